// The TLS context of the TCP transport: which authorities it trusts.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tcp/TlsSettings.h"
#include "testkit/TestCA.h"

namespace wirelane::test {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Cert ReadCert(const std::filesystem::path& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* cert = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  return Cert(cert, &X509_free);
}

// Whether the context's store verifies the certificate (a self-signed authority verifies
// when the store holds it).
bool Verifies(SSL_CTX* context, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!check || X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(context), cert, nullptr) != 1) return false;
  return X509_verify_cert(check.get()) == 1;
}

TEST(TlsContext, TrustsTheSystemsAuthoritiesAndTheConfiguredFileOnly) {
  // A few of the system's authorities, as the store's folder holds them by subject hash.
  std::vector<Cert> system;
  for (const auto& path : testkit::SystemAuthorityFiles(3)) system.push_back(ReadCert(path));
  if (system.empty()) GTEST_SKIP() << "the system has no authorities in /etc/ssl/certs";

  testkit::TestCA own;
  const Cert ownRoot = ReadCert(own.CaPemPath());
  ASSERT_TRUE(ownRoot);
  struct Case {
    std::string caFile;
    bool trustsOwn;
  } cases[] = {{"", false}, {own.CaPemPath().string(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caFile);
    TlsSettings settings;
    settings.caFile = c.caFile;
    SSL_CTX* context = NWO_NewTlsClientContext(settings);
    ASSERT_NE(context, nullptr);
    for (const Cert& cert : system) EXPECT_TRUE(Verifies(context, cert.get()));
    EXPECT_EQ(Verifies(context, ownRoot.get()), c.trustsOwn);
    SSL_CTX_free(context);
  }
}

}  // namespace
}  // namespace wirelane::test
