// The log-in road of a deployed client, end to end: servers from the location service,
// the retry that asks the location service again and tries only the servers that changed,
// the fall-back from a refused TCP server to the HTTP binding, the location refresh after a
// log-in on servers the application gave, and the look-up of the located server's name
// against a name server that never answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "core/transport/Wirelane.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "tests/api/LoginEnvironment.h"
#include "tests/testkit/TestClient.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/SilentResolver.h"
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"
#include "testkit/MainControlService.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace wirelane {
namespace login_road_test {
namespace {

using testing::LoginEnvironment;
using testkit::MainControlAnswer;
using testkit::MainControlServer;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;

constexpr const char* kSalt = "road-test-salt";
constexpr const char* kLocationSalt = "road-location-salt";

// The kinds the application saw, in order.
class Kinds {
 public:
  static void Callback(int32_t kind, int32_t code, void*, void*, void*, void* self) {
    auto* kinds = static_cast<Kinds*>(self);
    std::lock_guard<std::mutex> lock(kinds->mutex_);
    kinds->seen_.push_back({kind, code});
    kinds->changed_.notify_all();
  }
  // The code of the n-th callback of a kind (0 is the first), waiting up to 30 s for it.
  std::optional<int32_t> WaitFor(int32_t kind, size_t skip = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<int32_t> code;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t seen = 0;
      for (const auto& [k, c] : seen_)
        if (k == kind && seen++ == skip) return code = c, true;
      return false;
    });
    return code;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Position of the first callback of a kind, or -1.
  int IndexOf(int32_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < seen_.size(); ++i)
      if (seen_[i].first == kind) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, int32_t>> seen_;
};

class LoginRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-road");
    location_.Mount(environment_.Web(), "/mc");
    std::ostringstream ini;
    ini << "[WEBSERVICE]\nenabled=1\nkelda_salt_string=" << kSalt << "\n[SERVER]\nmc_salt_string=" << kLocationSalt
        << "\nmain_control=" << environment_.Web().BaseUrl() << "/mc\n";
    ini_ = ini.str();
    environment_.WriteTestIni(ini_);
    journo::ClearRecent();
  }

  void TearDown() override {
    LoginEnvironment::CloseLibrary();
    servers_.clear();
    environment_.Close();
  }

  // A protocol server that knows the tokens the OAuth service hands out.
  XmppServer& StartXmpp(XmppServerOptions options = {}) {
    for (int serial = 1; serial <= 4; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    servers_.push_back(std::make_unique<XmppServer>(options));
    return *servers_.back();
  }
  // The location service's answer for alice: these servers.
  void Locate(std::vector<MainControlServer> servers) {
    MainControlAnswer answer;
    answer.servers = std::move(servers);
    location_.AddAccount("alice@corp", "pa55", answer);
  }
  static MainControlServer Entry(const char* proto, uint16_t port, const char* host = "127.0.0.1") {
    return {host, std::to_string(port), proto};
  }

  NWOS_StartLoginInfo Info(int32_t connectType) { return LoginEnvironment::AliceLogin(connectType); }
  static void SetEntry(NWOS_ServerInfo& entry, int32_t proto, const char16_t* host, uint16_t port) {
    CopyWideFit(entry.szHost, host);
    entry.wPort = port;
    entry.nProto = proto;
  }
  void LogIn(const NWOS_StartLoginInfo& info) {
    ASSERT_EQ(NWOA_OpenAPI(&info, &Kinds::Callback, &kinds_), 0);
    ASSERT_EQ(NWOA_StartLogin(0), 0);
  }
  static CEIMNetworkProc* Current() { return CNetworkProcMgr::Instance()->Current(); }
  // A port nothing listens on: a server's, after it stopped.
  // A port that refuses connections for the whole test: a freed port could be taken by a
  // server of another test running beside this one.
  uint16_t RefusedPort() { return refusing_.emplace_back().Port(); }
  // How many journal lines hold `text`, once one does: the log-in log reaches the journal
  // after the log-in result (20 s at most).
  static size_t LogLines(const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      size_t count = 0;
      for (const journo::Line& line : journo::RecentLines())
        if (line.text.find(text) != std::string::npos) ++count;
      if (count > 0 || std::chrono::steady_clock::now() > limit) return count;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The name of a located server that only the silent resolver is asked for.
  static constexpr const char* kServerName = "xmpp.quorvel.test";
  static constexpr const char16_t* kWideServerName = u"xmpp.quorvel.test";
  // A log-in whose TCP server has a name, begun while the name server says nothing; the name
  // comes from the location service (looked up for the server set) or from the application
  // (looked up by the socket client's connect). Answers once the name has been asked.
  void LogInWhileTheNameServerIsSilent(testkit::SilentResolver& silent, bool located) {
    NWOS_StartLoginInfo info = Info(CONNECT_TCP);
    if (located) {
      Locate({Entry("tcp", RefusedPort(), kServerName)});
    } else {
      SetEntry(info.stServers.stTcp, 1, kWideServerName, RefusedPort());
    }
    LogIn(info);
    ASSERT_TRUE(silent.WaitAsked(1));
    EXPECT_EQ(silent.Names().front(), kServerName);
  }

  std::string ini_;
  testkit::MainControlService location_{kLocationSalt};
  LoginEnvironment environment_{kSalt};
  std::list<testclient::RefusingPort> refusing_;
  std::vector<std::unique_ptr<XmppServer>> servers_;
  Kinds kinds_;
};

TEST_F(LoginRoadTest, WithoutServersTheLocationServiceNamesThemAndTheLogInUsesThem) {
  XmppServer& xmpp = StartXmpp();
  Locate({Entry("tcp", xmpp.Port())});
  LogIn(Info(CONNECT_TCP));
  ASSERT_EQ(kinds_.WaitFor(NWM_LOGIN_RESULT), 0);
  EXPECT_LT(kinds_.IndexOf(NM_MAINCONTROL_INFO), kinds_.IndexOf(NWM_LOGIN_RESULT));
  const auto calls = location_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signValid);
  const NWOS_VUVServer& servers = Current()->servers;
  EXPECT_EQ(servers.bRedirect, 1);
  EXPECT_EQ(servers.stTcp.wPort, xmpp.Port());
  EXPECT_TRUE(Current()->serversFromMC);
  // The other connect types default to the TCP host on their well-known ports.
  EXPECT_EQ(qv::Utf16ToUtf8(WideFieldView(servers.stHttps.szHost)), "127.0.0.1");
  EXPECT_EQ(servers.stHttps.wPort, 443);
  EXPECT_EQ(servers.stWs.wPort, 445);
  EXPECT_EQ(xmpp.SessionCount(), 1u);
}

TEST_F(LoginRoadTest, AfterALogInOnGivenServersTheLocationIsRefreshedOnce) {
  XmppServer& xmpp = StartXmpp();
  Locate({Entry("tcp", 1)});
  NWOS_StartLoginInfo info = Info(CONNECT_TCP);
  SetEntry(info.stServers.stTcp, 1, u"127.0.0.1", xmpp.Port());
  LogIn(info);
  ASSERT_EQ(kinds_.WaitFor(NWM_LOGIN_RESULT), 0);
  ASSERT_EQ(kinds_.WaitFor(NM_MAINCONTROL_INFO), 0);
  EXPECT_GT(kinds_.IndexOf(NM_MAINCONTROL_INFO), kinds_.IndexOf(NWM_LOGIN_RESULT));
  EXPECT_EQ(location_.Calls().size(), 1u);
  // The refresh tells the application; the session keeps its servers.
  EXPECT_EQ(Current()->servers.stTcp.wPort, xmpp.Port());
  EXPECT_FALSE(Current()->serversFromMC);
}

TEST_F(LoginRoadTest, ARefusedTcpServerFallsBackToTheHttpBinding) {
  XmppServerOptions options;
  options.httpBinding = true;
  XmppServer& xmpp = StartXmpp(options);
  NWOS_StartLoginInfo info = Info(CONNECT_ALL);
  SetEntry(info.stServers.stTcp, 1, u"127.0.0.1", RefusedPort());
  SetEntry(info.stServers.stHttps, 3, u"localhost", xmpp.HttpBindingPort());
  LogIn(info);
  ASSERT_EQ(kinds_.WaitFor(NWM_LOGIN_RESULT), 0);
  EXPECT_EQ(Current()->connectType, CONNECT_HTTPS);
  EXPECT_EQ(LogLines("failed to connect vuv with tcp: 127.0.0.1"), 1u);
  EXPECT_EQ(LogLines("Connect succeeded with https, need notify ui"), 1u);
  EXPECT_EQ(NWOA_IsAuthReady(), 1);
}

TEST_F(LoginRoadTest, ARetryAsksTheLocationAgainAndTriesOnlyTheServersThatChanged) {
  XmppServerOptions busyOptions;
  busyOptions.authError = "service-busy";  // 102, worth a retry
  XmppServer& busy = StartXmpp(busyOptions);
  XmppServerOptions options;
  options.httpBinding = true;
  XmppServer& xmpp = StartXmpp(options);
  // The location service keeps the busy TCP server and names a working HTTP binding.
  Locate({Entry("tcp", busy.Port()), Entry("https", xmpp.HttpBindingPort(), "localhost")});
  NWOS_StartLoginInfo info = Info(CONNECT_ALL);
  SetEntry(info.stServers.stTcp, 1, u"127.0.0.1", busy.Port());
  SetEntry(info.stServers.stHttps, 3, u"127.0.0.1", RefusedPort());
  LogIn(info);
  ASSERT_EQ(kinds_.WaitFor(NWM_LOGIN_RESULT), 0);
  EXPECT_EQ(Current()->connectType, CONNECT_HTTPS);
  EXPECT_EQ(busy.SessionCount(), 1u) << "the unchanged TCP server is not tried again";
  EXPECT_EQ(xmpp.SessionCount(), 1u);
  EXPECT_TRUE(Current()->serversFromMC);
  EXPECT_EQ(location_.Calls().size(), 1u);
  EXPECT_GE(kinds_.IndexOf(NM_MAINCONTROL_INFO), 0);
}

// No connection of the log-in stands (the retry asks the location service, which names the
// same server): the result is 2, no session, never 0, which the application would take for
// a session and never ask again.
TEST_F(LoginRoadTest, ALogInWhoseOnlyServerRefusesEveryConnectionFailsWithACode) {
  const uint16_t refused = RefusedPort();
  Locate({Entry("tcp", refused)});
  NWOS_StartLoginInfo info = Info(CONNECT_TCP);
  SetEntry(info.stServers.stTcp, 1, u"127.0.0.1", refused);
  LogIn(info);
  const std::optional<int32_t> code = kinds_.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 2);
  EXPECT_EQ(location_.Calls().size(), 1u);
  EXPECT_EQ(NWOA_IsAuthReady(), 0);
}

// The server whose connections the log-in thread's hold resets (one test at a time), and how
// many it has reset.
std::atomic<XmppServer*> g_dropping{nullptr};
std::atomic<size_t> g_dropped{0};

// On the log-in thread, once a connection is made: the server resets it, and the hold waits
// until the engine has handled that (the receive thread reported the loss and left the
// transport).
void DropAndWaitUntilTheLossIsHandled(CWirelane& transport) {
  XmppServer* server = g_dropping.load();
  if (!server) return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->SessionCount() <= g_dropped && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server->SessionCount() > g_dropped) server->Session(g_dropped++)->Reset();
  while (!(transport.IsStopping() && !transport.Dispatching()) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The server resets each connection as soon as it is made, and the engine takes the loss
// before the log-in has marked the connection connected: the attempt ends there, as for a
// connection lost before the log-in took it (2, no session), and never authenticates on the
// lost connection, which waited for an answer until the authentication's bound (TCP's 30 s,
// the token request's 20 s over WebSocket).
TEST_F(LoginRoadTest, AConnectionLostBeforeItsAuthenticationBeginsEndsTheAttempt) {
  for (const int32_t type : {CONNECT_TCP, CONNECT_WS}) {
    SCOPED_TRACE(NWO_ConnectTypeName(type));
    XmppServerOptions options;
    options.webSocket = true;
    XmppServer& xmpp = StartXmpp(options);
    Locate({Entry("tcp", xmpp.Port())});
    const NWOS_StartLoginInfo info = type == CONNECT_WS ? LoginEnvironment::AliceOverWs(xmpp.WebSocketPort(), xmpp.Port())
                                                        : LoginEnvironment::AliceOverTcp(xmpp.Port());
    journo::ClearRecent();
    g_dropped = 0;
    g_dropping = &xmpp;
    NWO_HoldConnectedForTest(&DropAndWaitUntilTheLossIsHandled);
    LogIn(info);
    const std::optional<int32_t> code = kinds_.WaitFor(NWM_LOGIN_RESULT);
    NWO_HoldConnectedForTest(nullptr);
    g_dropping = nullptr;
    EXPECT_TRUE(code.has_value());
    EXPECT_EQ(code.value_or(-1), 2);
    EXPECT_GE(g_dropped.load(), 1u) << "no connection was made";
    EXPECT_TRUE(journo::Contains("the connection was lost before its authentication began"))
        << "the log-in authenticated on the lost connection";
    EXPECT_EQ(NWOA_IsAuthReady(), 0);
    LoginEnvironment::CloseLibrary();
    kinds_.Clear();
  }
}

// The location service names the TCP server; the log-in connects over HTTPS to a given
// address. The TCP server's name is still looked up for its address, with the engine's
// bounded look-up: one name, given up at its bound, and the log-in goes on to its result.
TEST_F(LoginRoadTest, TheLocatedServersNameIsLookedUpWithinTheLookupBound) {
  environment_.WriteTestIni(ini_ + "[TEST]\ntcp_connect_wait_ms=300\n");
  testkit::SilentResolver silent;
  Locate({Entry("tcp", RefusedPort(), kServerName), Entry("https", RefusedPort())});
  LogIn(Info(CONNECT_HTTPS));
  const std::optional<int32_t> code = kinds_.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_EQ(silent.Names(), std::vector<std::string>{kServerName}) << "the name went past the bounded look-up";
  EXPECT_EQ(location_.Calls().size(), 1u);
}

// A close or a log-out while the log-in waits for a server name's address ends that wait at
// once (the look-up's bound is 5 s here), whether the name came from the location service or
// from the application: the close returns well within its deadline, the log-in thread ends
// at once after a log-out, and the log-in ends without a result.
TEST_F(LoginRoadTest, ACloseOrALogOutDuringTheLookupOfAServersNameEndsItAtOnce) {
  const struct {
    const char* name;
    bool located;
    bool logOut;
  } cases[] = {
      {"close, located name", true, false},
      {"close, given name", false, false},
      {"log-out, located name", true, true},
      {"log-out, given name", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SilentResolver silent;
    LogInWhileTheNameServerIsSilent(silent, c.located);
    const auto ending = std::chrono::steady_clock::now();
    if (c.logOut) {
      NWOA_LogOut(0);
      ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
    } else {
      NWOA_CloseAPI();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::milliseconds(2500))
        << "the log-in waited for the look-up";
  }
  EXPECT_EQ(kinds_.IndexOf(NWM_LOGIN_RESULT), -1);
}

}  // namespace
}  // namespace login_road_test
}  // namespace wirelane
