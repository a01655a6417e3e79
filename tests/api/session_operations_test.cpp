// Opening, logging out and closing the engine through the exported operations, and the
// operations that read the session's connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/NWOA.h"
#include "core/http/EngineSettings.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/transport/RestoreToken.h"
#include "core/net/TestSwitches.h"
#include "core/tcp/SecurityMode.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "testkit/RefusingPort.h"
#include "testkit/TcpServer.h"
#include "togglebox/togglebox.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Checks the exported engine operations by their return codes and by what they leave in
// process-wide state: the current object, the restore token, the security mode, the proxy records
// and the test switches. The fixture gives each test its own application folder and closes the
// engine afterwards, because that state would otherwise carry over into the next test. A typical
// test builds its start information, opens the engine, sets fields or flags on the current object
// directly, then calls the operation and reads the state back. Logged-in sessions are simulated on
// the object, while the server tests near the end, which do without the fixture, connect to real
// local sockets.
struct Delivery {
  int32_t kind;
  int32_t code;
  void* userData;
};

// Guards g_deliveries. It is not recursive, so a test must not hold it while making a call that
// may run RecordCallback on the same thread.
std::mutex g_deliveriesLock;
std::vector<Delivery> g_deliveries;

// Keeps only the kind, the code and the user data. The three middle pointers are dropped, so no
// test can come to depend on how long they stay valid.
void RecordCallback(int32_t kind, int32_t code, void*, void*, void*, void* userData) {
  std::lock_guard<std::mutex> lock(g_deliveriesLock);
  g_deliveries.push_back({kind, code, userData});
}

// Everything not set here stays zero. In particular stHttp and stHttps have no host, which one
// test checks after opening and another fills in for itself.
NWOS_StartLoginInfo StartInfo(const char16_t* account, const char16_t* password) {
  NWOS_StartLoginInfo info{};
  info.bTls = 1;
  CopyWideFit(info.stAccount.szAccount, account);
  CopyWideFit(info.stAccount.szPassword, password);
  CopyWideFit(info.stServers.stTcp.szHost, u"im.corp.example");
  info.stServers.stTcp.wPort = 5222;
  info.stServers.stTcp.nProto = 1;
  CopyWideFit(info.stServers.stWs.szHost, u"ws.corp.example");
  info.stServers.stWs.wPort = 443;
  return info;
}

// A temporary application folder, so that eimtest.ini is the test's own.
class SessionOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the real
    // folder name is in pattern afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "wirelane-api-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern;
    setenv("QV_APP_DIR", m_folder.c_str(), 1);
    // The recent journal lines are shared by the whole process. Without this, a Contains check
    // could be met by a line that an earlier test caused.
    journo::ClearRecent();
    std::lock_guard<std::mutex> lock(g_deliveriesLock);
    g_deliveries.clear();
  }
  void TearDown() override {
    // The engine is closed before its folder setting and the folder itself go away.
    NWOA_CloseAPI();
    // The token is freed separately because it is not tied to one object: it can outlive the
    // object it was set under, as the reopening table shows.
    NWO_FreeRestoreSessionToken();
    unsetenv("QV_APP_DIR");
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  // Replaces the whole file on each call. The temporary stream is closed at the end of the
  // statement, so the text is on disk before the next call reads it.
  void WriteTestIni(const std::string& text) { std::ofstream(m_folder / "eimtest.ini") << text; }
  // Null before the first open and after a close, so a test opens the engine before it uses the
  // result.
  static CEIMNetworkProc* Current() { return CNetworkProcMgr::Instance()->Current(); }
  // Makes the current object look logged in as jid.
  static void Authenticate(const char16_t* jid) {
    // Current() is used unchecked here, so a successful open must come first.
    CopyWideFit(Current()->GetLoginInfo()->szJid, jid);
    Current()->EstablishForTest();
  }

  std::filesystem::path m_folder;
};

TEST_F(SessionOperationsTest, OpeningWithoutInformationChangesNothing) {
  EXPECT_EQ(NWOA_OpenAPI(nullptr, RecordCallback, nullptr), 1);
  EXPECT_TRUE(journo::Contains("Login info is null", "client_debug"));
  EXPECT_EQ(Current(), nullptr);
  EXPECT_TRUE(NWO_IsApiClosed());
}

TEST_F(SessionOperationsTest, OpeningMakesAReadyObjectWithTheGivenServers) {
  // These two calls move the stanza prefix and the keep-alive settings off the values expected
  // below, so finding "WIN_", 1 and 60 afterwards shows that opening set them.
  NWO_SetStanzaIdPrefixForNode(u"someone");
  NWO_SetKeepAlive(0, 0);
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  int marker = 0;
  EXPECT_EQ(NWOA_OpenAPI(&info, RecordCallback, &marker), 0);
  CEIMNetworkProc* proc = Current();
  ASSERT_NE(proc, nullptr);
  EXPECT_FALSE(NWO_IsApiClosed());
  EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_");
  EXPECT_EQ(NWO_GetGlobalCfgInfo().nPngEnabled, 1);
  EXPECT_EQ(NWO_GetGlobalCfgInfo().nPngInterval, 60);
  EXPECT_NE(NWO_GetAppThreadPool(), nullptr);
  EXPECT_EQ(qv::Utf16ToUtf8(proc->servers.stTcp.szHost), "im.corp.example");
  EXPECT_EQ(proc->servers.stTcp.wPort, 5222);
  EXPECT_EQ(qv::Utf16ToUtf8(proc->servers.stWs.szHost), "ws.corp.example");
  EXPECT_EQ(proc->servers.stHttp.szHost[0], 0);
  // Opening alone does not log in: the object exists, but authentication is not ready.
  EXPECT_EQ(NWOA_IsAuthReady(), 0);

  // The callback and its user data reach the application.
  APF_CallbackHandler(proc, NWM_OFFLINEBRIEF, 0, nullptr, nullptr, nullptr);
  // Taken only after the handler has returned, since RecordCallback takes the same lock. It is
  // released at the end of the test body, before TearDown closes the engine.
  std::lock_guard<std::mutex> lock(g_deliveriesLock);
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].kind, NWM_OFFLINEBRIEF);
  EXPECT_EQ(g_deliveries[0].userData, &marker);
}

TEST_F(SessionOperationsTest, EmptyAccountOrPasswordIsOnlyLogged) {
  const NWOS_StartLoginInfo noAccount = StartInfo(u"", u"secret");
  EXPECT_EQ(NWOA_OpenAPI(&noAccount, RecordCallback, nullptr), 0);
  EXPECT_TRUE(journo::Contains("the account is empty", "client_debug"));
  // An empty account does not stop the opening: the object is made all the same and the result is
  // 0.
  EXPECT_NE(Current(), nullptr);
  const NWOS_StartLoginInfo noPassword = StartInfo(u"alice", u"");
  EXPECT_EQ(NWOA_OpenAPI(&noPassword, RecordCallback, nullptr), 0);
  EXPECT_TRUE(journo::Contains("the password of accoutn is empty", "client_debug"));
}

TEST_F(SessionOperationsTest, ReopeningTheLoggedInAccountKeepsTheSessionAndItsToken) {
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  CEIMNetworkProc* first = Current();
  Authenticate(u"alice@corp.example");
  NWO_SetRestoreSessionToken("restore-1");
  EXPECT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  // The same address means the object was kept and not rebuilt, and the ready flag below shows
  // that its session still counts as logged in.
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(NWO_GetRestoreSessionToken(), "restore-1");
  EXPECT_EQ(NWOA_IsAuthReady(), 1);
}

// One row of the reopening table: the credentials of the second open, the state the first session
// is forced into, and what must survive.
struct ReopenCase {
  const char* what;
  const char16_t* account;
  const char16_t* password;
  // The session's state, with its log-in thread marked running where one runs.
  SessionState state;
  bool loginThreadRunning;
  // Whether the second open leaves the first object current. In the table this takes the same
  // account and password and a session that is established, logging in or waiting to reconnect.
  bool keeps;
  // Whether the restore token survives. It follows the credentials and not the object: reopening
  // alice while she is logging out builds a new object but keeps "restore-1", while bob or another
  // password drops it.
  bool tokenKept;
};

TEST_F(SessionOperationsTest, ReopeningOtherwiseBuildsANewObject) {
  const ReopenCase cases[] = {
      {"another account", u"bob", u"secret", SessionState::kEstablished, false, false, false},
      {"another password", u"alice", u"other", SessionState::kEstablished, false, false, false},
      {"the same account while logging out", u"alice", u"secret", SessionState::kLoggingOut, false, false, true},
      {"the same account, neither logged in nor logging in", u"alice", u"secret", SessionState::kIdle, false, false,
       true},
      {"the same account, logged in", u"alice", u"secret", SessionState::kEstablished, false, true, true},
      {"the same account, its log-in thread under way", u"alice", u"secret", SessionState::kLoggingIn, true, true,
       true},
      {"the same account, waiting to reconnect", u"alice", u"secret", SessionState::kWaiting, false, true, true},
      {"the same account, its log-in stopped by a log-out", u"alice", u"secret", SessionState::kAttemptEnding, true,
       false, true},
      {"another account, its log-in thread under way", u"bob", u"secret", SessionState::kLoggingIn, true, false,
       false},
  };
  for (const ReopenCase& c : cases) {
    SCOPED_TRACE(c.what);
    const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
    ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
    CEIMNetworkProc* first = Current();
    Authenticate(u"alice@corp.example");
    // Overrides the established state that Authenticate has just set, so this must come after it.
    first->SetSessionStateForTest(c.state);
    first->loginThreadRunning = c.loginThreadRunning;
    NWO_SetRestoreSessionToken("restore-1");
    const NWOS_StartLoginInfo again = StartInfo(c.account, c.password);
    EXPECT_EQ(NWOA_OpenAPI(&again, RecordCallback, nullptr), 0);
    EXPECT_EQ(Current() == first, c.keeps);
    // No log-in thread runs: the object may go once closed. Kept, or retired with the log-in
    // thread marked, it is still there.
    if (c.loginThreadRunning) first->loginThreadRunning = false;
    EXPECT_EQ(NWO_GetRestoreSessionToken(), c.tokenKept ? "restore-1" : "");
    // Ends the row with nothing open, so that the next row's first open builds its own object
    // instead of meeting this one.
    EXPECT_EQ(NWOA_CloseAPI(), 0);
  }
}

TEST_F(SessionOperationsTest, LogOutEndsTheStreamOfALoggedInSession) {
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  Authenticate(u"alice@corp.example");
  NWO_SetRestoreSessionToken("restore-1");
  EXPECT_EQ(NWOA_LogOut(0), 0);
  // The session only looks logged in, so the test takes the closing element off the queue itself.
  // It then owns a reference and must release it.
  CElement* element = Current()->queue()->ReadMsg();
  ASSERT_NE(element, nullptr);
  // Built from pointer and length, so the check does not rely on a terminating zero in the
  // element's data.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length())),
            "</stream:stream>");
  EXPECT_EQ(element->kind(), ELEMENT_LOGOUT);
  element->Release();
  // Logging out drops the token, unlike reopening the same account, which keeps it.
  EXPECT_EQ(NWO_GetRestoreSessionToken(), "");
  // A second log-out still answers 0 but must not queue another stream end. The count of 0 is
  // meaningful because the first element was already read above.
  EXPECT_EQ(NWOA_LogOut(0), 0);
  EXPECT_EQ(Current()->queue()->Count(), 0);
}

TEST_F(SessionOperationsTest, ClosingRetiresTheObjectAndAnotherOpenWorksAgain) {
  EXPECT_EQ(NWOA_CloseAPI(), 0);  // nothing open: still 0
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  // Gives closing something to clear: the address must be empty again afterwards.
  NWO_SetClientLocalIp(u"10.0.0.8");
  EXPECT_EQ(NWOA_CloseAPI(), 0);
  EXPECT_EQ(Current(), nullptr);
  EXPECT_TRUE(NWO_IsApiClosed());
  EXPECT_EQ(NWO_GetAppThreadPool(), nullptr);
  EXPECT_EQ(NWO_GetClientInfo().szPriIp[0], 0);
  EXPECT_EQ(NWOA_IsAuthReady(), 0);

  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  EXPECT_NE(Current(), nullptr);
  EXPECT_FALSE(NWO_IsApiClosed());
}

TEST_F(SessionOperationsTest, OpeningLoadsTheTestSwitches) {
  // Covers values other than plain 0 and 1: the negative waiting time is expected to read as 0,
  // and a TraceMessage of 3 counts as on. The receive switch is left out and must read as off.
  WriteTestIni("[MEDIA]\nfile_send_waiting=-4\nhttp_send_disabled=1\n[TEST]\nmsg_nosend_enabled=1\n[LOG]\nTraceMessage=3\n");
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  EXPECT_EQ(NWO_TestFileSendWaiting(), 0);
  EXPECT_TRUE(NWO_TestHttpSendDisabled());
  EXPECT_FALSE(NWO_TestHttpRecvDisabled());
  EXPECT_TRUE(NWO_TestMsgNoSendEnabled());
  EXPECT_TRUE(NWO_TestTraceMessage());
  // Loading again from an empty file must turn the switches off, not keep their earlier values.
  // This also leaves them off for later tests.
  WriteTestIni("");
  EXPECT_EQ(NWO_LoadTestSwitches(), 0);
  EXPECT_FALSE(NWO_TestHttpSendDisabled());
  EXPECT_FALSE(NWO_TestMsgNoSendEnabled());
}

TEST_F(SessionOperationsTest, NativeHttpFileSendsNeedTheSettingAndNoCurlFlag) {
  // No file has been written yet, so a missing setting means no.
  EXPECT_FALSE(NWO_UseNativeHttpForFileSend());
  WriteTestIni("[FT]\nhttp_send_use_native=0\n");
  EXPECT_FALSE(NWO_UseNativeHttpForFileSend());
  WriteTestIni("[FT]\nhttp_send_use_native=1\n");
  // Compared with the flag's own answer, so the test holds whichever way the flag stands. No open
  // or reload comes between writing the file and asking, so the answer must follow the file as it
  // is at the call.
  EXPECT_EQ(NWO_UseNativeHttpForFileSend(), !TOGGLEBOXA_FTUsingCURL());
}

TEST_F(SessionOperationsTest, TheTestServerSettingIsReadFromTheTestFile) {
  NWOS_VUVServer servers{};
  NWO_ReadTestVUVServer(&servers);  // no file: nothing
  EXPECT_EQ(servers.stTcp.szHost[0], 0);
  WriteTestIni("[SERVER]\nvuv_server=127.0.0.1:15222::8443\n");
  NWO_ReadTestVUVServer(&servers);
  EXPECT_EQ(qv::Utf16ToUtf8(servers.stHttps.szHost), "127.0.0.1");
  EXPECT_EQ(servers.stTcp.wPort, 15222);
  EXPECT_EQ(servers.stHttp.wPort, 80);
  EXPECT_EQ(servers.stHttps.wPort, 443);
  // Has no result to check: a null target only has to be survived.
  NWO_ReadTestVUVServer(nullptr);
}

TEST_F(SessionOperationsTest, TheAccountsUserNameGoesToTheCurrentUser) {
  NWOS_AccountInfo account{};
  CopyWideFit(account.szUserName, u"Alice \u00c4");
  // A null argument gives 1 even though no object is open, so the argument is checked before the
  // object. With a proper argument, the missing object gives -1.
  EXPECT_EQ(NWOA_SetCurrentUserAccountInfo(nullptr), 1);
  EXPECT_EQ(NWOA_SetCurrentUserAccountInfo(&account), -1);
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  EXPECT_EQ(NWOA_SetCurrentUserAccountInfo(&account), 0);
  // The name is held twice, as UTF-16 and as UTF-8, and both must be updated. U+00C4 becomes the
  // two bytes C3 84.
  EXPECT_EQ(qv::Utf16ToUtf8(Current()->GetLoginInfo()->szUserName), "Alice \xc3\x84");
  EXPECT_STREQ(Current()->GetLoginInfo()->szUserNameUtf8, "Alice \xc3\x84");
}

TEST_F(SessionOperationsTest, EachOpenSetsTheSecurityModeFromItsInformation) {
  NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  info.bTls = 0;
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  // bTls 0 gives mode 1 and bTls 1 gives mode 2.
  EXPECT_EQ(NWO_GetSecurityMode(), 1);
  info.bTls = 1;
  // Another account keeps the second open from being taken as a return to the first session.
  CopyWideFit(info.stAccount.szAccount, u"bob");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  EXPECT_EQ(NWO_GetSecurityMode(), 2);
}

// One row of the connection table. The transport, mode, proxy type and proxy user are put in; the
// last four fields are expected back.
struct ConnectInfoCase {
  const char* what;
  int32_t connectType;
  int32_t securityMode;
  int32_t proxyType;
  const char16_t* proxyUser;
  // 0 for TCP; in the rows over HTTP or web socket it is 2 when the security mode is 2 and 1 when
  // it is 1.
  uint16_t httpKind;
  // The TCP row gets its proxy type back, 2. The other rows depend on the proxy user alone: 0 with
  // a user, 3 without one.
  uint8_t proxyKind;
  const char* server;
  uint16_t port;
};

TEST_F(SessionOperationsTest, TheConnectionInformationDescribesTheTransportInUse) {
  const ConnectInfoCase cases[] = {
      {"tcp through a proxy", CONNECT_TCP, 2, 2, u"", 0, 2, "im.corp.example", 5222},
      {"https with a proxy user", CONNECT_HTTPS, 2, 0, u"jo", 2, 0, "https.corp.example", 8443},
      {"http without a proxy user", CONNECT_HTTP, 1, 0, u"", 1, 3, "http.corp.example", 8080},
      {"web socket, encrypted", CONNECT_WS, 2, 0, u"", 2, 3, "ws.corp.example", 443},
  };
  NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  CopyWideFit(info.stServers.stHttps.szHost, u"https.corp.example");
  info.stServers.stHttps.wPort = 8443;
  CopyWideFit(info.stServers.stHttp.szHost, u"http.corp.example");
  info.stServers.stHttp.wPort = 8080;
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  NWO_SetClientLocalIp(u"192.168.5.6");
  for (const ConnectInfoCase& c : cases) {
    SCOPED_TRACE(c.what);
    Current()->connectType = c.connectType;
    // Set after the open, because opening sets the mode from bTls and would overwrite it.
    NWO_SetSecurityMode(c.securityMode);
    NWOS_ProxyInfo proxy{};
    proxy.nProxyType = c.proxyType;
    NWOS_AuthInfo auth{};
    CopyWideFit(auth.szUser, c.proxyUser);
    NWOA_SetProxyInfo(&proxy, &auth);
    NWOS_ConnectInfo connection{};
    EXPECT_EQ(NWOA_GetConnectedInfo(&connection), 0);
    // No connection was really made; the object's valid flag is what counts here, as the next test
    // shows by clearing it.
    EXPECT_EQ(connection.nConnected, 1);
    EXPECT_EQ(connection.nMode, c.securityMode);
    EXPECT_EQ(qv::Utf16ToUtf8(connection.szLocalIp), "192.168.5.6");
    EXPECT_EQ(connection.wHttpKind, c.httpKind);
    EXPECT_EQ(connection.cProxyKind, c.proxyKind);
    EXPECT_EQ(qv::Utf16ToUtf8(connection.szServer), c.server);
    EXPECT_EQ(connection.wPort, c.port);
  }
  // The proxy records and the security mode belong to the process, not to the object, so they are
  // put back for the tests that follow.
  NWOS_ProxyInfo noProxy{};
  NWOS_AuthInfo noAuth{};
  NWOA_SetProxyInfo(&noProxy, &noAuth);
  NWO_SetSecurityMode(2);
}

TEST_F(SessionOperationsTest, AnObjectWithoutConnectionOnlySaysSo) {
  NWOS_ConnectInfo connection{};
  EXPECT_EQ(NWOA_GetConnectedInfo(nullptr), 1);
  EXPECT_EQ(NWOA_GetConnectedInfo(&connection), -1);
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  Current()->valid = false;
  // Values that a real answer would replace. Only nConnected may change, from 9 to 0; the two 77s
  // and the server text must come through as they are.
  connection.nConnected = 9;
  connection.wPort = 77;
  connection.nMode = 77;
  CopyWideFit(connection.szServer, u"untouched");
  EXPECT_EQ(NWOA_GetConnectedInfo(&connection), 0);
  EXPECT_EQ(connection.nConnected, 0);
  EXPECT_EQ(connection.wPort, 77);
  EXPECT_EQ(connection.nMode, 77);
  EXPECT_EQ(qv::Utf16ToUtf8(connection.szServer), "untouched");
}

TEST_F(SessionOperationsTest, TheConnectedAddressNeedsAValidObject) {
  char buffer[32] = {};
  EXPECT_EQ(NWOA_GetConnectedIP(buffer, sizeof buffer), -1);
  EXPECT_EQ(NWOA_GetValidConnectedIP(buffer, sizeof buffer), -1);
  EXPECT_TRUE(journo::Contains("The network is not connected!", "client_debug"));
  const NWOS_StartLoginInfo info = StartInfo(u"alice", u"secret");
  ASSERT_EQ(NWOA_OpenAPI(&info, RecordCallback, nullptr), 0);
  Current()->valid = false;
  // The same null buffer gives -1 on an invalid object and 1 on a valid one, so validity is
  // checked before the arguments.
  EXPECT_EQ(NWOA_GetConnectedIP(nullptr, 0), -1);
  Current()->valid = true;
  EXPECT_EQ(NWOA_GetConnectedIP(nullptr, 0), 1);
  // Unlike NWOA_GetConnectedIP, this operation answers -1 for a null buffer too, so callers can
  // tell the cases apart only by the journal.
  EXPECT_EQ(NWOA_GetValidConnectedIP(nullptr, 0), -1);
  EXPECT_TRUE(journo::Contains("Some parameter is null!", "client_debug"));

  NWO_SetClientLocalIp(u"10.20.30.40");
  EXPECT_EQ(NWOA_GetConnectedIP(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "10.20.30.40");
  char small[4] = {};
  EXPECT_EQ(NWOA_GetConnectedIP(small, sizeof small), -1);
  EXPECT_EQ(small[3], 0);
}

}  // namespace
}  // namespace wirelane


namespace wirelane {
namespace {

TEST(ServerTest, AReachableServerGivesZeroAndAClosedPortTwo) {
  // Held for the whole test: a port of a server that has gone may be taken again meanwhile.
  const testkit::RefusingPort closed;
  testkit::TcpServer server;
  NWOS_ServerInfo entry{};
  CopyWideFit(entry.szHost, u"127.0.0.1");
  entry.wPort = server.Port();
  NWOS_ProxyInfo direct{};
  EXPECT_EQ(NWOA_TestConVuvServer(&entry, &direct, nullptr), 0);
  // Shows that the 0 came from a connection that really reached the server.
  EXPECT_TRUE(server.WaitAccepted(1));
  entry.wPort = closed.Port();
  EXPECT_EQ(NWOA_TestConVuvServer(&entry, &direct, nullptr), 2);
  EXPECT_EQ(NWOA_CloseTestConVuvServer(), 0);
}

TEST(ServerTest, AServerWithoutHostIsABadArgument) {
  NWOS_ServerInfo entry{};
  // The port is filled in so that the empty host is what makes the entry bad.
  entry.wPort = 1;
  EXPECT_EQ(NWOA_TestConVuvServer(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(NWOA_TestConVuvServer(&entry, nullptr, nullptr), 1);
}

TEST(ProxySettings, WholeRecordsAreStoredAndANullLeavesItsCopy) {
  NWOS_ProxyInfo proxy{};
  proxy.nProxyType = 2;
  CopyWideFit(proxy.szHost, u"proxy.corp.example");
  proxy.nPort = 3128;
  NWOS_AuthInfo auth{};
  CopyWideFit(auth.szUser, u"j\u00f6rg");
  CopyWideFit(auth.szPassword, u"pw");
  EXPECT_EQ(NWOA_SetProxyInfo(&proxy, &auth), 0);
  char user[256] = {};
  char password[256] = {};
  bool hasUser = false;
  NWO_GetProxyAuthA(user, &hasUser, password);
  // The records hold UTF-16 and are read back as UTF-8: U+00F6 becomes C3 B6.
  EXPECT_STREQ(user, "j\xc3\xb6rg");
  EXPECT_STREQ(password, "pw");
  EXPECT_TRUE(hasUser);

  // An empty record is stored like any other, which clears the user, while the null proxy beside
  // it leaves the proxy record alone. That is why port 3128 is still there below.
  NWOS_AuthInfo none{};
  EXPECT_EQ(NWOA_SetProxyInfo(nullptr, &none), 0);
  // Null buffers are allowed when only the flag is wanted.
  NWO_GetProxyAuthA(nullptr, &hasUser, nullptr);
  EXPECT_FALSE(hasUser);
  EXPECT_EQ(NWO_GetProxySettings().nPort, 3128);
  EXPECT_EQ(NWOA_SetProxyInfo(nullptr, nullptr), 0);
  // Leaves no proxy behind for later tests. The user and password were already cleared by the
  // empty record above, so null is enough for them.
  NWOS_ProxyInfo cleared{};
  NWOA_SetProxyInfo(&cleared, nullptr);
}

}  // namespace
}  // namespace wirelane
