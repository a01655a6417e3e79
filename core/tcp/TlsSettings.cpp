#include "core/tcp/TlsSettings.h"

#include <arpa/inet.h>

#include <map>
#include <memory>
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

// The last session each server gave a connection of the cached context, by host and port,
// so that the next connection to it resumes and skips decoding and checking the server's
// certificate chain again. A resumed session keeps the check that made it, so sessions of
// a context made under other settings are never offered: they go with their context.
// Guarded by contextLock; never destroyed, as the context is not, so that a connection
// ending during the process's exit still finds it.
std::map<std::string, SSL_SESSION*>& keptSessions = *new std::map<std::string, SSL_SESSION*>;
constexpr size_t kKeptSessions = 16;  // servers; a seventeenth's session drops one of theirs

// The index and its free function are OpenSSL's, for the whole process: they go with this
// library, which may be unloaded while the process goes on, when OpenSSL would otherwise call
// the free function, no longer mapped, at the end of every TLS connection of the process.
struct PeerIndexOwner {
  int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* peer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(peer); });
  ~PeerIndexOwner() {
    if (index >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL, index);
  }
};

int PeerIndex() {
  static const PeerIndexOwner owner;
  return owner.index;
}

void ForgetSessionsLocked() {
  for (auto& kept : keptSessions) SSL_SESSION_free(kept.second);
  keptSessions.clear();
}

// OpenSSL hands each new session here (in TLS 1.3 the server's tickets arrive after the
// handshake, with the first reads). A copy is kept: OpenSSL marks the connection's own
// session as not to be resumed when the connection ends without a closing alert, as a lost
// one does, though since TLS 1.1 such an end no longer forbids resuming.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  const auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, PeerIndex()));
  if (!peer || !SSL_SESSION_is_resumable(session)) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (!copy) return 0;
  std::lock_guard<std::mutex> lock(contextLock);
  if (SSL_get_SSL_CTX(ssl) != cachedContext) {
    SSL_SESSION_free(copy);
    return 0;
  }
  if (keptSessions.size() >= kKeptSessions && !keptSessions.count(*peer)) {
    SSL_SESSION_free(keptSessions.begin()->second);
    keptSessions.erase(keptSessions.begin());
  }
  SSL_SESSION*& kept = keptSessions[*peer];
  SSL_SESSION_free(kept);  // the session it replaces, or null
  kept = copy;
  return 0;
}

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
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, KeepSession);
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
    ForgetSessionsLocked();
    if (cachedContext) SSL_CTX_free(cachedContext);
    cachedContext = made;
    cachedFor = settings;
  }
  SSL_CTX_up_ref(cachedContext);
  return cachedContext;
}

void NWO_ResumeTlsSession(SSL* ssl, const std::string& host, uint16_t port) {
  auto peer = std::make_unique<std::string>(host + ":" + std::to_string(port));
  if (!ssl || SSL_set_ex_data(ssl, PeerIndex(), peer.get()) != 1) return;
  const std::string& key = *peer.release();
  std::lock_guard<std::mutex> lock(contextLock);
  if (SSL_get_SSL_CTX(ssl) != cachedContext) return;
  const auto found = keptSessions.find(key);
  if (found == keptSessions.end()) return;
  // A copy again, so that this connection's end cannot spoil the kept one (TLS 1.2 gives
  // a resumed connection no new session to replace it).
  SSL_SESSION* offered = SSL_SESSION_dup(found->second);
  if (offered) SSL_set_session(ssl, offered);
  SSL_SESSION_free(offered);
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
