// How the socket TLS of the engine checks its servers. By default the peer's certificate
// must chain to the system's trust store (plus an optional CA file) and name the host that
// was connected to; only explicit settings of eimtest.ini relax that, for test servers.
//
// eimtest.ini, section [TLS] (ca_file and allow_insecure through the process-wide TLS policy):
//   ca_file               a PEM file of further trusted authorities
//   allow_insecure=1      accept any server certificate (test servers only)
//   allow_plain_fallback=1  log in without TLS when a server in encrypted mode offers no
//                         STARTTLS (otherwise that is a TLS failure)
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace wirelane {

struct TlsSettings {
  std::string caFile;
  bool allowInsecure = false;
  bool allowPlainFallback = false;
};

// The settings in force: read from eimtest.ini on first use.
TlsSettings NWO_GetTlsSettings();
// Replaces the settings (tests) until the next reload.
void NWO_SetTlsSettings(const TlsSettings& settings);
// Forgets the settings so that the next use reads eimtest.ini again.
void NWO_ReloadTlsSettings();

// A client context that verifies peers as the settings say, with a reference for the
// caller to free; null (logged) on failure.
SSL_CTX* NWO_NewTlsClientContext(const TlsSettings& settings);
// Offers the connection the session that the server at `host` and `port` gave the last
// connection of the same context, if any, and keeps the sessions this one will be given.
// Whether the handshake resumed it: SSL_session_reused.
void NWO_ResumeTlsSession(SSL* ssl, const std::string& host, uint16_t port);
// Makes the connection check that the certificate names `host` (a DNS name or an IPv4
// address) and sends the name as SNI when it is not an address. False on failure.
bool NWO_SetTlsPeerName(SSL* ssl, const std::string& host, const TlsSettings& settings);

}  // namespace wirelane
