// What the host program and the session benchmark share: the messaging library loaded by
// name as the main client loads it, the log-in record filled for a TCP server, the test
// servers' OAuth side, the library's settings folder, and the process's resident memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "api/NWOA.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/textconv.h"

namespace qvhost {

using OpenApi = NWOA_RESULT (*)(const NWOS_StartLoginInfo*, NWOA_CALLBACK, void*);
using NoArgument = NWOA_RESULT (*)();
using OneArgument = NWOA_RESULT (*)(int32_t);
using MessageName = const char* (*)(int32_t);

// The exports the host calls, bound by name from the loaded library.
struct Wirelane {
  OpenApi openApi = nullptr;
  OneArgument startLogin = nullptr;
  OneArgument logOut = nullptr;
  NoArgument closeApi = nullptr;
  MessageName messageName = nullptr;

  // Loads the library; false (said on stderr) when it or an operation is missing.
  bool Load();
};

// Loads the maker's data manager (Recordhub) once and holds it for the process's run, as
// the main client does; missing, it is only missing (the stamps are then 0).
void HoldDataManager();

template <size_t N> void SetText(WCHAR (&field)[N], const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  const size_t n = wide.size() < N ? wide.size() : N - 1;
  wide.copy(field, n);
  field[n] = 0;
}

// A log-in with TLS to one protocol server on 127.0.0.1.
NWOS_StartLoginInfo TcpLogin(const std::string& account, const std::string& password, const std::string& resource,
                             uint16_t port);

// The OAuth service over HTTPS with one user, whose access tokens the protocol server
// accepts as `TokenAccounts` lists them.
struct OAuthGateway {
  OAuthGateway(const std::string& salt, const std::string& login, const std::string& password);
  testkit::HttpServer web;
  testkit::OAuthService oauth;
};

// The protocol server's accounts for the first `count` access tokens the OAuth service
// hands `login`, one per log-in.
testkit::xmpp::XmppServerOptions TokenAccounts(const std::string& login, int count);

// Points the library's OAuth gateway at `url`.
void SetGateway(const std::string& url);

// A private application folder for the library's settings (`prefix` names it), made the
// library's through QV_APP_DIR; empty when it could not be made.
std::filesystem::path MakeAppFolder(const std::string& prefix);

// Writes the settings trusting the test authority `ca` and signing with `salt`, with
// `more` appended, and has the TLS policy trust `ca` too.
void TrustTestServers(const std::filesystem::path& folder, const std::string& ca, const std::string& salt,
                      const std::string& more = {});

// Resident memory of this process in kB, -1 when unknown.
long ResidentKb();

bool WriteAll(int fd, const std::string& text);
// Reads up to a newline (not kept) or the end.
std::string ReadLine(int fd);

}  // namespace qvhost
