// What every log-in test needs around the library: an application folder of its own, TLS
// that trusts the test CA, and the OAuth service on HTTPS (user alice@corp, password pa55)
// known to the address library as the gateway; Close() puts the process-wide state back.
//
//   LoginEnvironment env{"my-salt"};          // a fixture member, declared before servers
//   env.Open("wirelane-my");                  // SetUp; then WriteTestIni, servers, log-in
//   LoginEnvironment::CloseLibrary(); /* stop the protocol servers */ env.Close();  // TearDown
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api/NWOA.h"
#include "core/dispatch/StanzaId.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/NetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/TextFit.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace wirelane::testing {

class LoginEnvironment {
 public:
  explicit LoginEnvironment(const char* salt) : oauth_(salt) {}

  void Open(const std::string& folderPrefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (folderPrefix + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    setenv("QV_APP_DIR", folder_.c_str(), 1);
    const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
    qv::tls::SetPolicy({ca, false});
    TlsSettings tls;
    tls.caFile = ca;
    NWO_SetTlsSettings(tls);
    testkit::HttpServerOptions options;
    options.tls = true;
    web_ = std::make_unique<testkit::HttpServer>(options);
    oauth_.Mount(*web_);
    testkit::OAuthUser user;
    user.login = "alice@corp";
    user.password = "pa55";
    oauth_.AddUser(user);
    urlatlas::Reset();
    urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(web_->BaseUrl())});
  }

  void WriteTestIni(const std::string& text) { std::ofstream(folder_ / "eimtest.ini") << text; }

  // alice@corp (password pa55, resource PC) over TCP with TLS to a protocol server on
  // loopback at that port.
  static NWOS_StartLoginInfo AliceOverTcp(uint16_t port) {
    NWOS_StartLoginInfo info = AliceLogin(CONNECT_TCP);
    CopyWideFit(info.stServers.stTcp.szHost, u"127.0.0.1");
    info.stServers.stTcp.wPort = port;
    info.stServers.stTcp.nProto = 1;
    return info;
  }

  // The same over WebSocket (TLS from the start, the upgrade "GET /ws") at `wsPort`; the
  // TCP entry at `tcpPort` makes the server set count as given.
  static NWOS_StartLoginInfo AliceOverWs(uint16_t wsPort, uint16_t tcpPort) {
    NWOS_StartLoginInfo info = AliceOverTcp(tcpPort);
    info.nConnectType = CONNECT_WS;
    CopyWideFit(info.stServers.stWs.szHost, u"localhost");
    info.stServers.stWs.wPort = wsPort;
    info.stServers.stWs.nProto = 4;
    return info;
  }

  // The same over the HTTP binding (TLS) at `bindingPort`.
  static NWOS_StartLoginInfo AliceOverHttps(uint16_t bindingPort, uint16_t tcpPort) {
    NWOS_StartLoginInfo info = AliceOverTcp(tcpPort);
    info.nConnectType = CONNECT_HTTPS;
    CopyWideFit(info.stServers.stHttps.szHost, u"localhost");
    info.stServers.stHttps.wPort = bindingPort;
    return info;
  }

  // The log-in result reaches the application before the log-in thread has looked at the
  // outcome itself; a test that then plays with the connection state (a lost connection,
  // say) must wait for that thread, or the thread reads the played state as a failed log-in
  // and closes the connection it has just made.
  static bool WaitForLoginThread() {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    for (int i = 0; i < 6000 && proc && proc->loginThreadRunning; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return proc && !proc->loginThreadRunning;
  }

  // Closes the library and lets the retired object go, before the servers stop.
  static void CloseLibrary() {
    NWOA_CloseAPI();
    for (int i = 0; i < 3000 && CNetworkProcMgr::Instance()->RetiredCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Stops the web service and puts the library's process-wide state and the folder back.
  void Close() {
    web_.reset();
    CRequestList::Clear();
    NWO_FreeRestoreSessionToken();
    NWO_ReloadTlsSettings();
    NWO_SetSecurityMode(kSecurityEncrypted);
    NWO_SetStanzaIdPrefix(u"WIN_");
    urlatlas::Reset();
    unsetenv("QV_APP_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The start information of alice's log-in (password pa55, resource PC, TLS) over a
  // connect type, with no server yet.
  static NWOS_StartLoginInfo AliceLogin(int32_t connectType) {
    NWOS_StartLoginInfo info{};
    info.nConnectType = connectType;
    info.bTls = 1;
    CopyWideFit(info.stAccount.szAccount, u"alice@corp");
    CopyWideFit(info.stAccount.szPassword, u"pa55");
    CopyWideFit(info.stAccount.szResource, u"PC");
    return info;
  }

  const std::filesystem::path& Folder() const { return folder_; }
  testkit::HttpServer& Web() { return *web_; }
  testkit::OAuthService& OAuth() { return oauth_; }

 private:
  std::filesystem::path folder_;
  testkit::OAuthService oauth_;
  std::unique_ptr<testkit::HttpServer> web_;
};

}  // namespace wirelane::testing
