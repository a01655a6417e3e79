#include "core/tcp/TlsSettings.h"

#include <arpa/inet.h>

#include <mutex>
#include <optional>

#include <openssl/x509v3.h>

#include "core/util/WirelaneLog.h"
#include "win32/ini.h"
#include "wininet/tlspolicy.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

std::mutex settingsLock;
std::optional<TlsSettings> current;

// The trust store and the test relaxation come from the process-wide TLS policy, so the
// sockets and the HTTP clients can never disagree about them.
TlsSettings ReadSettings() {
  TlsSettings read;
  const qv::tls::Policy policy = qv::tls::CurrentPolicy();
  read.caFile = policy.caFile;
  read.allowInsecure = policy.allowInsecure;
  read.allowPlainFallback = GetPrivateProfileIntW(u"TLS", u"allow_plain_fallback", 0, u"eimtest.ini") > 0;
  return read;
}

bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 || inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

TlsSettings NWO_GetTlsSettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (!current) current = ReadSettings();
  return *current;
}

void NWO_SetTlsSettings(const TlsSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsLock);
  current = settings;
}

void NWO_ReloadTlsSettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  qv::tls::ReloadPolicy();
  current.reset();
}

namespace {

// Loading the trust store is the slow part of a handshake: contexts are made once per
// settings and shared (each user holds a reference of its own).
std::mutex contextLock;
SSL_CTX* cachedContext = nullptr;
TlsSettings cachedFor;

bool SameSettings(const TlsSettings& a, const TlsSettings& b) {
  return a.caFile == b.caFile && a.allowInsecure == b.allowInsecure;
}

SSL_CTX* MakeContext(const TlsSettings& settings) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    WL_LOG("client_debug", "TLS context could not be made");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A write that must wait is retried from the caller's buffer, which may have moved.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (settings.allowInsecure) {
    WL_LOG("client_debug", "TLS server certificates are not verified (eimtest.ini [TLS] allow_insecure)");
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return context;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The system's store is looked up by subject hash in its folder, as the HTTP clients'
  // libcurl does: loading its whole bundle would parse every authority into memory that the
  // engine then holds for as long as it runs (about 1 MB) to verify one server.
  SSL_CTX_set_default_verify_dir(context);
  if (!settings.caFile.empty() && SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) != 1) {
    WL_LOG("client_debug", "TLS CA file could not be read: %s", settings.caFile.c_str());
  }
  return context;
}

}  // namespace

SSL_CTX* NWO_NewTlsClientContext(const TlsSettings& settings) {
  std::lock_guard<std::mutex> lock(contextLock);
  if (!cachedContext || !SameSettings(cachedFor, settings)) {
    SSL_CTX* made = MakeContext(settings);
    if (!made) return nullptr;
    if (cachedContext) SSL_CTX_free(cachedContext);
    cachedContext = made;
    cachedFor = settings;
  }
  SSL_CTX_up_ref(cachedContext);
  return cachedContext;
}

bool NWO_SetTlsPeerName(SSL* ssl, const std::string& host, const TlsSettings& settings) {
  if (!ssl || host.empty()) return false;
  const bool address = IsAddress(host);
  if (!address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  if (settings.allowInsecure) return true;
  if (address) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace wirelane
