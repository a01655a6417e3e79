/*
 * Makes a throwaway certificate authority in a temporary folder and issues server certificates
 * signed by it, both as PEM strings and as PEM files. The constructor builds the self-signed CA,
 * and Issue then uses its key, subject and key identifier for each server certificate. A failed
 * OpenSSL step throws, and the smart pointers release what was built so far. The folder lives as
 * long as the TestCA object, so the paths handed out stop working once it is destroyed.
 * SystemAuthorityFiles stands apart and only looks through the machine's own certificates.
 */
#include "testkit/TestCA.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace testkit {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that a later
// failure does not show a leftover from this one.
[[noreturn]] void Fail(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error("testkit CA: " + what + (code != 0 ? std::string(": ") + text : std::string()));
}

// Suits calls that return 1 or a positive size, such as X509_sign, which gives the signature
// length. Pointer tests come in as a bool, so null arrives as 0 and throws.
void Check(int result, const char* what) {
  if (result <= 0) Fail(what);
}

KeyPtr MakeKey(KeyKind kind) {
  // The key size travels through a variadic call that reads a size_t, so the cast is needed: a
  // plain int could be read wrongly.
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) Fail("key generation");
  return KeyPtr(key);
}

void SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_new(), BN_free);
  if (!bn) Fail("serial");
  // At most 120 bits make 15 bytes, within the 20 octets X.509 allows for a serial.
  Check(BN_rand(bn.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  Check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr, "serial");
}

// Appends O and then CN to the subject. With alsoIssuer the same name becomes the issuer, as a
// self-signed certificate needs.
void SetName(X509* cert, const std::string& commonName, bool alsoIssuer) {
  X509_NAME* name = X509_get_subject_name(cert);
  const auto* org = reinterpret_cast<const unsigned char*>("Quorvel Test");
  const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, org, -1, -1, 0), "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0), "subject");
  if (alsoIssuer) Check(X509_set_issuer_name(cert, name), "issuer");
}

// The issuer is consulted for values such as the authority key identifier, and the certificate
// itself for the subject key hash, so the public key must be set before this is called.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension " + value);
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed in either case, and before the check that may
  // throw.
  X509_EXTENSION_free(ext);
  Check(added, "extension");
}

CertPtr NewCert(EVP_PKEY* key, std::chrono::hours notBefore, std::chrono::hours notAfter) {
  CertPtr cert(X509_new());
  if (!cert) Fail("certificate");
  Check(X509_set_version(cert.get(), X509_VERSION_3), "version");
  SetRandomSerial(cert.get());
  const long from = static_cast<long>(std::chrono::seconds(notBefore).count());
  const long to = static_cast<long>(std::chrono::seconds(notAfter).count());
  // Offsets count from the current time: -24 hours becomes -86400 seconds, a start one day ago,
  // which tolerates a clock that runs slightly behind.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) != nullptr, "validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) != nullptr, "validity");
  Check(X509_set_pubkey(cert.get(), key), "public key");
  return cert;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert), "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key is written unencrypted.
  Check(bio != nullptr && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("testkit CA: cannot write " + path.string());
}

std::filesystem::path MakeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "testkit-ca-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("testkit CA: cannot make a temporary folder");
  return pattern;
}

}  // namespace

struct TestCA::Impl {
  std::filesystem::path folder;
  std::filesystem::path caPath;
  KeyPtr caKey;
  CertPtr caCert;
  std::string caPem;
  // Guards issued and localhost. The other fields are set in the constructor and only read later,
  // so they need no lock.
  std::mutex mutex;
  int issued = 0;
  std::optional<ServerCert> localhost;
};

TestCA::TestCA(KeyKind key) : impl_(std::make_unique<Impl>()) {
  impl_->folder = MakeTempFolder();
  try {
    impl_->caKey = MakeKey(key);
    impl_->caCert = NewCert(impl_->caKey.get(), std::chrono::hours(-24), std::chrono::hours(24 * 365));
    X509* ca = impl_->caCert.get();
    SetName(ca, "Quorvel Test CA", true);
    AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca, ca, NID_subject_key_identifier, "hash");
    // The signature covers the names and extensions, so signing comes after all of them.
    Check(X509_sign(ca, impl_->caKey.get(), EVP_sha256()), "signing the CA");
    impl_->caPem = ToPem(ca);
    impl_->caPath = impl_->folder / "ca.pem";
    WriteFile(impl_->caPath, impl_->caPem);
  } catch (...) {
    std::error_code ignored;
    // The destructor does not run when a constructor throws, so the folder is removed here.
    std::filesystem::remove_all(impl_->folder, ignored);
    throw;
  }
}

TestCA::~TestCA() {
  std::error_code ignored;
  std::filesystem::remove_all(impl_->folder, ignored);
}

TestCA& TestCA::Shared() {
  // Built on the first call, thread-safely, and destroyed at normal program exit, which removes
  // its folder.
  static TestCA shared;
  return shared;
}

const std::string& TestCA::CaPem() const { return impl_->caPem; }
const std::filesystem::path& TestCA::CaPemPath() const { return impl_->caPath; }
const std::filesystem::path& TestCA::Folder() const { return impl_->folder; }

ServerCert TestCA::Issue(const CertRequest& request) {
  KeyPtr key = MakeKey(request.key);
  CertPtr cert = NewCert(key.get(), request.notBefore, request.notAfter);
  SetName(cert.get(), request.commonName, false);
  X509* ca = impl_->caCert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)), "issuer");
  AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca, NID_subject_key_identifier, "hash");
  // Copies the CA's subject key identifier and fails if there is none, so the constructor must
  // have added it to the CA.
  AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& dns : request.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : request.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), ca, NID_subject_alt_name, san);
  Check(X509_sign(cert.get(), impl_->caKey.get(), EVP_sha256()), "signing");

  ServerCert out;
  out.certPem = ToPem(cert.get());
  out.keyPem = ToPem(key.get());
  // Taken only now, so that slow key generation can run in parallel. The counter is raised before
  // use, so the first files are server-1.pem and server-1.key.
  std::lock_guard lock(impl_->mutex);
  const std::string stem = "server-" + std::to_string(++impl_->issued);
  out.certPath = impl_->folder / (stem + ".pem");
  out.keyPath = impl_->folder / (stem + ".key");
  WriteFile(out.certPath, out.certPem);
  WriteFile(out.keyPath, out.keyPem);
  return out;
}

const ServerCert& TestCA::LocalhostCert() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->localhost) return *impl_->localhost;
  }
  // Issue takes the same non-recursive mutex, so the lock must be released first. Two threads may
  // therefore both issue; the first to store wins, and the stored value is never replaced, so
  // returned references stay valid.
  ServerCert cert = Issue();
  std::lock_guard lock(impl_->mutex);
  if (!impl_->localhost) impl_->localhost = std::move(cert);
  return *impl_->localhost;
}

std::vector<std::filesystem::path> SystemAuthorityFiles(size_t most) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  // If the folder cannot be opened, the loop has no entries and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/ssl/certs", ignored)) {
    if (found.size() >= most) break;
    if (entry.path().extension() != ".pem") continue;
    FILE* file = std::fopen(entry.path().c_str(), "r");
    X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file) std::fclose(file);
    // Keeps only files whose first certificate names itself as issuer, as root authorities do; the
    // signature is not verified here.
    if (cert && X509_check_issued(cert, cert) == X509_V_OK) found.push_back(entry.path());
    X509_free(cert);
  }
  return found;
}

}  // namespace testkit
