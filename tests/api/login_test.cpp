// The log-in end to end: the exported operations against the test kit's OAuth service and
// protocol server on loopback, the callbacks the application gets, the lost connection
// and the reconnection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/TextFit.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "win32/clock.h"
#include "wininet/tlspolicy.h"

namespace wirelane {
namespace login_test {
namespace {

using testing::LoginEnvironment;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;

// One callback as the application saw it.
struct Seen {
  int32_t kind;
  int32_t code;
  std::string jid;      // of a log-in result
  bool hasServers;      // the log-in result carries a server set
  int32_t value;        // of an NWOS_Int32
};

class Application {
 public:
  static void Callback(int32_t kind, int32_t code, void*, void* result, void*, void* self) {
    static_cast<Application*>(self)->Record(kind, code, result);
  }

  // Waits for the n-th callback of a kind (0 is the first); null after the guard time.
  std::optional<Seen> WaitFor(int32_t kind, size_t skip = 0, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<Seen> found;
    m_changed.wait_for(lock, guard, [&] {
      size_t seen = 0;
      for (const Seen& s : m_seen)
        if (s.kind == kind && seen++ == skip) {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<int32_t> Kinds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int32_t> kinds;
    for (const Seen& s : m_seen) kinds.push_back(s.kind);
    return kinds;
  }
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

 private:
  void Record(int32_t kind, int32_t code, void* result) {
    Seen seen{kind, code, {}, false, 0};
    if (kind == NWM_LOGIN_RESULT && result) {
      const auto* login = static_cast<const NWOS_LoginRes*>(result);
      seen.jid = login->pszJID ? qv::Utf16ToUtf8(qv::WideView(login->pszJID)) : "";
      seen.hasServers = login->pVUVServer != nullptr;
    }
    if ((kind == NWM_OFFLINE || kind == NWM_OFFLINE_WAITING || kind == NWM_OFFLINE_AUTO_CONNECT) && result)
      seen.value = static_cast<const NWOS_Int32*>(result)->nValue;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(seen);
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Seen> m_seen;
};

constexpr const char* kSalt = "login-test-salt";

std::string IniWithSalt(const std::string& more = "") {
  return std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n" + more;
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_environment.Open("wirelane-login");
    WriteTestIni("");
  }

  void TearDown() override {
    // A test that stopped the clock and failed before giving it back.
    qv::clock::UseReal();
    LoginEnvironment::CloseLibrary();
    m_xmpp.reset();
    m_environment.Close();
  }

  void WriteTestIni(const std::string& text) { m_environment.WriteTestIni(text); }

  // A protocol server that knows the access tokens the OAuth service will hand out.
  void StartXmpp(XmppServerOptions options = {}) {
    for (int serial = 1; serial <= 4; ++serial)
      options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    m_xmpp = std::make_unique<XmppServer>(options);
  }

  NWOS_StartLoginInfo Info(bool withServer = true) {
    NWOS_StartLoginInfo info = LoginEnvironment::AliceLogin(CONNECT_TCP);
    if (withServer && m_xmpp) {
      CopyWideFit(info.stServers.stTcp.szHost, u"127.0.0.1");
      info.stServers.stTcp.wPort = m_xmpp->Port();
      info.stServers.stTcp.nProto = 1;
    }
    return info;
  }

  void OpenAndLogIn(const NWOS_StartLoginInfo& info) {
    ASSERT_EQ(NWOA_OpenAPI(&info, Application::Callback, &m_app), 0);
    ASSERT_EQ(NWOA_StartLogin(0), 0);
  }

  static CEIMNetworkProc* Current() { return CNetworkProcMgr::Instance()->Current(); }

  // Moves the virtual clock on a second at a time until the log-in's result comes (60 s of
  // real time at most), then puts the real clock back.
  std::optional<Seen> AdvanceUntilTheResult() {
    std::optional<Seen> result;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result && std::chrono::steady_clock::now() < guard) {
      qv::clock::Advance(1000);
      result = m_app.WaitFor(NWM_LOGIN_RESULT, 0, std::chrono::seconds(0));
      if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    qv::clock::UseReal();
    return result;
  }

  // A log-in whose authentication the server leaves unanswered, once it waits for the answer.
  void LogInToAnUnansweredAuthentication() {
    StartXmpp();
    m_xmpp->Expect({testkit::xmpp::match::Iq("set", "jabber:iq:auth"), {testkit::xmpp::act::Stall()}});
    WriteTestIni(IniWithSalt("[SERVER]\nconnect_mode=1\nvuv_server=127.0.0.1:" + std::to_string(m_xmpp->Port()) + "\n"));
    OpenAndLogIn(Info(false));
    auto session = m_xmpp->Session(0);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->WaitFor(testkit::xmpp::match::Iq("set", "jabber:iq:auth")).has_value());
    for (int i = 0; i < 1000 && Current()->loginPhase != LOGIN_AUTHENTICATING; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Current()->loginPhase.load(), LOGIN_AUTHENTICATING);
  }

  LoginEnvironment m_environment{kSalt};
  std::unique_ptr<XmppServer> m_xmpp;
  Application m_app;
};

TEST_F(LoginTest, ALogInReportsItsStepsAndEstablishesTheSession) {
  WriteTestIni(IniWithSalt());
  StartXmpp();
  OpenAndLogIn(Info());
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->jid, "alice@corp");
  EXPECT_TRUE(result->hasServers);

  const std::vector<int32_t> kinds = m_app.Kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], 6);  // the log-in started
  EXPECT_EQ(kinds[1], 3);  // the internal-token answer
  EXPECT_EQ(kinds[2], NWM_LOGIN_RESULT);
  EXPECT_EQ(NWOA_IsAuthReady(), 1);
  EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_alice_");
  EXPECT_EQ(qv::Utf16ToUtf8(WideFieldView(Current()->GetLoginInfo()->szJid)), "alice@corp");
  EXPECT_STREQ(Current()->GetLoginInfo()->szResourceUtf8, "PC");
  EXPECT_EQ(qv::Utf16ToUtf8(WideFieldView(Current()->GetLoginInfo()->szResourceLower)), "pc");
  // The bind carried the account's resource and the client's device id.
  auto session = m_xmpp->Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Jid(), "alice@corp/PC");
  EXPECT_NE(session->Transcript().find("<device_id>" + NWO_GetClientGuid() + "</device_id>"), std::string::npos);
  // A second start while logged in starts nothing.
  EXPECT_EQ(NWOA_StartLogin(0), 0);

  // The stanza of a request made now carries the new prefix.
  const int32_t id = NWO_AddRequest<CIqKickUser>(Current(), std::make_unique<CParam_WString>(u"alice@corp/mobile"));
  EXPECT_EQ(NWO_StanzaIdOf(id), "WIN_alice_" + std::to_string(id));

  EXPECT_EQ(NWOA_LogOut(0), 0);
  EXPECT_TRUE(session->WaitEvent("end"));
  EXPECT_EQ(NWOA_CloseAPI(), 0);
  EXPECT_EQ(NWOA_StartLogin(0), -1);
  // And the library opens again.
  const NWOS_StartLoginInfo again = Info();
  EXPECT_EQ(NWOA_OpenAPI(&again, Application::Callback, &m_app), 0);
}

TEST_F(LoginTest, AQueuedRequestCarriesThePrefixAndTheNextIdAndItsAnswerComesBack) {
  EXPECT_EQ(NWOA_KickUser(u"mobile"), 2);  // nothing open
  WriteTestIni(IniWithSalt());
  StartXmpp();
  m_xmpp->Expect({testkit::xmpp::match::Iq("set", "eicms:stop_service"),
                  {testkit::xmpp::act::Send("<iq type='result' id='{id}'/>")}});
  OpenAndLogIn(Info());
  ASSERT_TRUE(m_app.WaitFor(NWM_LOGIN_RESULT).has_value());
  EXPECT_EQ(NWOA_KickUser(nullptr), 1);
  EXPECT_EQ(NWOA_KickUser(u""), 1);

  // The library's own threads take ids too: read the one this thread's call took.
  const uint64_t taken = RequestIdsTakenOnThisThread();
  EXPECT_EQ(NWOA_KickUser(u"mob'ile"), 0);
  const int32_t kickId = RequestIdTakenOnThisThread(taken);
  auto session = m_xmpp->Session(0);
  const auto kick = session->WaitFor(testkit::xmpp::match::Iq("set", "eicms:stop_service"));
  ASSERT_TRUE(kick.has_value());
  EXPECT_EQ(kick->Attr("id"), "WIN_alice_" + std::to_string(kickId));
  EXPECT_EQ(kick->Attr("from"), "alice@corp/PC");
  EXPECT_EQ(kick->Attr("to"), "es");
  ASSERT_NE(kick->Child("query"), nullptr);
  EXPECT_EQ(kick->Child("query")->Child("target")->text, "alice@corp/mob'ile");
  const auto answer = m_app.WaitFor(KICK_USER);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->code, 0);

  ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
  Current()->authenticated = false;
  EXPECT_EQ(NWOA_KickUser(u"mobile"), 2);
  Current()->EstablishForTest();
}

TEST_F(LoginTest, TheAuthenticationIsSentAgainOnTheOpenConnection) {
  EXPECT_EQ(NWOA_AgainUngracefulLogin(), 2);  // nothing open
  WriteTestIni(IniWithSalt());
  StartXmpp();
  const NWOS_StartLoginInfo info = Info();
  ASSERT_EQ(NWOA_OpenAPI(&info, Application::Callback, &m_app), 0);
  EXPECT_EQ(NWOA_AgainUngracefulLogin(), 2);  // no transport yet
  ASSERT_EQ(NWOA_StartLogin(1), 0);
  ASSERT_TRUE(m_app.WaitFor(NWM_LOGIN_RESULT).has_value());
  EXPECT_EQ(NWOA_AgainUngracefulLogin(), 0);
  auto session = m_xmpp->Session(0);
  EXPECT_TRUE(session->WaitFor(testkit::xmpp::match::Iq("set", "jabber:iq:auth"), std::chrono::seconds(10), 1).has_value());
  EXPECT_EQ(m_xmpp->SessionCount(), 1u);
}

TEST_F(LoginTest, AnAccountWithCompaniesLogsInWithTheOneUsedLast) {
  WriteTestIni(IniWithSalt());
  testkit::OAuthUser user;
  user.login = "bob@corp";
  user.password = "pa55";
  user.companies = {{"bob@c1.example", "bob.c1", 1700000000000, 0, "c1", "C1", "Company One", "One"},
                    {"bob@c2.example", "bob.c2", 1700000009999, 0, "c2", "C2", "Company Two", "Two"}};
  m_environment.OAuth().AddUser(user);
  XmppServerOptions options;
  options.accounts.push_back({"at-bob@corp-1", "bob@c2.example"});
  m_xmpp = std::make_unique<XmppServer>(options);
  NWOS_StartLoginInfo info = Info();
  CopyWideFit(info.stAccount.szAccount, u"bob@corp");
  OpenAndLogIn(info);
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 0);
  const std::vector<int32_t> kinds = m_app.Kinds();
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(std::vector<int32_t>(kinds.begin(), kinds.begin() + 5), (std::vector<int32_t>{6, 3, 1, 5, 7}));
  EXPECT_EQ(qv::Utf16ToUtf8(WideFieldView(Current()->GetLoginInfo()->stLoginAccount.szAccount)), "bob.c2");
  EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_bob_");
  const auto calls = m_environment.OAuth().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, testkit::OAuthService::kSwitchAccountPath);
  EXPECT_NE(calls[1].body.find("c2.example"), std::string::npos);
}

struct PickCase {
  const char* what;
  const char16_t* name;
  bool strict;
  const char* chosen;  // null: none
};

TEST(CompanyAccounts, TheNamedAccountElseTheOneUsedLast) {
  NWOS_SubAccountsModel* accounts = NWOS_SubAccountsModel_New(1);
  accounts->pSubAccounts = NWOS_CorpAccountModel_New(3);
  accounts->nSubAccountsNum = 3;
  const char16_t* jids[] = {u"a@one.example", u"a@two.example", u"a@three.example"};
  const char16_t* logins[] = {u"a.one", u"a.two", u"a.three"};
  const int64_t lastLogins[] = {100, 300, 300};
  for (int i = 0; i < 3; ++i) {
    accounts->pSubAccounts[i].jid = NWO_str_dup_w(jids[i]);
    accounts->pSubAccounts[i].loginName = NWO_str_dup_w(logins[i]);
    accounts->pSubAccounts[i].lastLogin = lastLogins[i];
  }
  const PickCase cases[] = {
      {"no name: the first of the latest", nullptr, false, "a@two.example"},
      {"a login name, any case", u"A.ONE", false, "a@one.example"},
      {"a JID", u"a@three.example", false, "a@three.example"},
      {"an unknown name", u"nobody", false, "a@two.example"},
      {"strict with a known name", u"a.one", true, "a@one.example"},
      {"strict with an unknown name", u"nobody", true, nullptr},
      {"strict without a name", nullptr, true, nullptr},
  };
  for (const PickCase& c : cases) {
    const NWOS_CorpAccountModel* chosen = CEIMNetworkProc::PickCorpAccount(*accounts, c.name, c.strict);
    if (!c.chosen) {
      EXPECT_EQ(chosen, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(chosen, nullptr) << c.what;
    EXPECT_EQ(qv::Utf16ToUtf8(qv::WideView(chosen->jid)), c.chosen) << c.what;
  }
  NWOS_SubAccountsModel_Free(accounts);
}

TEST_F(LoginTest, ARefusalThatIsNotRetriedEndsTheAttemptAtOnce) {
  WriteTestIni(IniWithSalt());
  XmppServerOptions options;
  options.authError = "not-authorized";
  StartXmpp(options);
  OpenAndLogIn(Info());
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 100);
  EXPECT_EQ(NWOA_IsAuthReady(), 0);
  EXPECT_EQ(m_xmpp->SessionCount(), 1u);
}

// The application asks for the log-in again from inside the failure's callback, on the log-in
// thread itself, which is still ending: that thread makes it at its end, and its result comes.
TEST_F(LoginTest, ALogInAskedInsideTheFailuresCallbackIsMade) {
  WriteTestIni(IniWithSalt());
  XmppServerOptions options;
  options.authError = "not-authorized";
  StartXmpp(options);
  struct Retrying {
    Application* app;
    std::atomic<int> asked{0};
    std::atomic<int32_t> answer{-100};
    static void Callback(int32_t kind, int32_t code, void* input, void* result, void* extra, void* self) {
      auto* retrying = static_cast<Retrying*>(self);
      Application::Callback(kind, code, input, result, extra, retrying->app);
      if (kind == NWM_LOGIN_RESULT && code != 0 && retrying->asked.fetch_add(1) == 0)
        retrying->answer = NWOA_StartLogin(0);
    }
  } retrying{&m_app};
  const NWOS_StartLoginInfo info = Info();
  ASSERT_EQ(NWOA_OpenAPI(&info, &Retrying::Callback, &retrying), 0);
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  const auto second = m_app.WaitFor(NWM_LOGIN_RESULT, 1);
  EXPECT_EQ(retrying.answer.load(), 0);
  ASSERT_TRUE(second.has_value()) << "the log-in asked inside the callback was never made";
  EXPECT_EQ(second->code, 100);
  EXPECT_EQ(m_xmpp->SessionCount(), 2u);
  ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
  NWOA_CloseAPI();
}

TEST_F(LoginTest, AWrongPasswordIsTheTokenServicesRefusal) {
  WriteTestIni(IniWithSalt());
  StartXmpp();
  NWOS_StartLoginInfo info = Info();
  CopyWideFit(info.stAccount.szPassword, u"wrong");
  OpenAndLogIn(info);
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 770000);
  EXPECT_EQ(m_xmpp->SessionCount(), 0u);
}

TEST_F(LoginTest, ARedirectWithServersLogsInAtTheNewServerAtOnce) {
  WriteTestIni(IniWithSalt());
  StartXmpp();
  XmppServerOptions redirecting;
  auto first = std::make_unique<XmppServer>(redirecting);
  first->Expect({testkit::xmpp::match::Iq("set", "jabber:iq:auth"),
                 {testkit::xmpp::act::Send(testkit::xmpp::texts::IqError(
                     "{id}", "ITEM-NOT-FOUND",
                     testkit::xmpp::texts::EimServer({{"tcp", "127.0.0.1", static_cast<int>(m_xmpp->Port())}})))}});
  NWOS_StartLoginInfo info = Info();
  info.stServers.stTcp.wPort = first->Port();
  OpenAndLogIn(info);
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(first->SessionCount(), 1u);
  EXPECT_EQ(m_xmpp->SessionCount(), 1u);
  EXPECT_EQ(Current()->servers.stTcp.wPort, m_xmpp->Port());
  NWOA_CloseAPI();
}

TEST_F(LoginTest, TestModeWithoutAServerGivesFifty) {
  WriteTestIni(IniWithSalt("[SERVER]\nconnect_mode=1\n"));
  StartXmpp();
  OpenAndLogIn(Info(false));
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 50);
}

TEST_F(LoginTest, TestModeConnectsToTheServerOfTheTestFile) {
  StartXmpp();
  WriteTestIni(IniWithSalt("[SERVER]\nconnect_mode=1\nvuv_server=127.0.0.1:" + std::to_string(m_xmpp->Port()) + "\n"));
  OpenAndLogIn(Info(false));
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 0);
}

TEST_F(LoginTest, AnAuthenticationLeftUnansweredEndsAfterThirtySecondsWithTwo) {
  ASSERT_NO_FATAL_FAILURE(LogInToAnUnansweredAuthentication());

  // From here the clock moves only when the test says so, once the log-in thread waits on it
  // (beside the time-out pass and the send watch): a thread that read its start only after the
  // test's seconds had passed would wait for a clock that then stood still. The clock moves on
  // until the result comes.
  qv::clock::UseVirtual(qv::NowMs());
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(3));
  const std::optional<Seen> result = AdvanceUntilTheResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 2);
  EXPECT_EQ(NWOA_IsAuthReady(), 0);
}

// The application asks for a log-in while one waits for its authentication answer: the
// attempt under way is the answer. Its wait goes on (a "reconnect now" that ended it would
// drop the server's answer on the way), and it ends once, when its 30 s are up.
TEST_F(LoginTest, ALogInAskedForDuringTheAuthenticationJoinsIt) {
  ASSERT_NO_FATAL_FAILURE(LogInToAnUnansweredAuthentication());

  // The clock stands still: only its advance can end the wait. The log-in thread records the
  // connection in the statistics before it waits; the log-in is asked once it waits, beside
  // the pending requests' time-out pass and the writer's send watch.
  qv::clock::UseVirtual(qv::NowMs());
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(3));
  EXPECT_EQ(NWOA_StartLogin(0), 0);
  EXPECT_EQ(Current()->loginPhase.load(), LOGIN_AUTHENTICATING) << "the log-in asked ended the attempt under way";
  EXPECT_EQ(Current()->State(), SessionState::kLoggingIn);
  const std::optional<Seen> result = AdvanceUntilTheResult();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 2);
  ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
  const std::vector<int32_t> kinds = m_app.Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), NWM_LOGIN_RESULT), 1) << "the log-in asked made a second attempt";
}

// The server forgets an HTTP-binding session while the log-in waits for its resource
// binding: the refused poll ends the wait at once. The clock stands still from then on, so
// the authentication's own 30 s cannot end it.
TEST_F(LoginTest, AnHttpBindingSessionLostDuringTheAuthenticationEndsItsWaitAtOnce) {
  WriteTestIni(IniWithSalt());
  XmppServerOptions options;
  options.httpBinding = true;
  StartXmpp(options);
  const auto bind = testkit::xmpp::match::Iq("set", "urn:ietf:params:xml:ns:xmpp-bind");
  // Taken and left unanswered.
  m_xmpp->Expect({bind, {}});
  NWOS_StartLoginInfo info = Info();
  info.nConnectType = CONNECT_HTTPS;
  CopyWideFit(info.stServers.stHttps.szHost, u"localhost");
  info.stServers.stHttps.wPort = m_xmpp->HttpBindingPort();
  OpenAndLogIn(info);
  auto session = m_xmpp->Session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->WaitFor(bind).has_value());
  // Once its POST is answered, the close reaches only the poll.
  for (int i = 0; i < 2000 && m_xmpp->HttpSendsInFlight() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(m_xmpp->HttpSendsInFlight(), 0u);
  qv::clock::UseVirtual(qv::NowMs());
  session->Close();
  const auto result = m_app.WaitFor(NWM_LOGIN_RESULT);
  qv::clock::UseReal();
  ASSERT_TRUE(result.has_value()) << "the log-in still waits for its authentication";
  // The failure of the retry, which asks a location service that this test does not run.
  EXPECT_NE(result->code, 0);
  EXPECT_EQ(NWOA_IsAuthReady(), 0);
}

// A connected mark that outlived its connection: each log-in starts on the TCP type, of which
// no transport exists here. The attempt's first step ends every earlier connection with its
// mark, so the attempt connects instead of taking the mark for a connection.
TEST_F(LoginTest, AConnectedMarkWithoutItsConnectionFailsNoAttempt) {
  StartXmpp();
  WriteTestIni(IniWithSalt("[SERVER]\nconnect_mode=1\nvuv_server=127.0.0.1:" + std::to_string(m_xmpp->Port()) + "\n"));
  const NWOS_StartLoginInfo info = Info(false);
  ASSERT_EQ(NWOA_OpenAPI(&info, Application::Callback, &m_app), 0);
  Current()->connected = true;
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  const auto first = m_app.WaitFor(NWM_LOGIN_RESULT);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->code, 0);
  EXPECT_EQ(m_xmpp->SessionCount(), 1u);
  EXPECT_EQ(NWOA_IsAuthReady(), 1);
}

TEST_F(LoginTest, ALostConnectionFailsThePendingRequestsAndLogsInAgainAtOnce) {
  WriteTestIni(IniWithSalt());
  StartXmpp();
  OpenAndLogIn(Info());
  ASSERT_TRUE(m_app.WaitFor(NWM_LOGIN_RESULT).has_value());
  // A request the server leaves unanswered.
  NWO_AddRequest<CIqKickUser>(Current(), std::make_unique<CParam_WString>(u"alice@corp/mobile"));
  m_xmpp->Session(0)->Reset();

  const auto lost = m_app.WaitFor(KICK_USER);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->code, 3);
  ASSERT_TRUE(m_app.WaitFor(NWM_OFFLINEBRIEF).has_value());
  const auto again = m_app.WaitFor(NWM_LOGIN_RESULT, 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 0);
  // The second log-in used the refresh token the first one got.
  const auto calls = m_environment.OAuth().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, testkit::OAuthService::kRefreshTokenPath);
  EXPECT_EQ(m_xmpp->SessionCount(), 2u);
  EXPECT_EQ(NWOA_IsAuthReady(), 1);
}

TEST_F(LoginTest, ALostNetworkWaitsCountingDownBeforeLoggingInAgain) {
  WriteTestIni(IniWithSalt("[SERVER]\nwaitlogin_time=2\n"));
  StartXmpp();
  OpenAndLogIn(Info());
  ASSERT_TRUE(m_app.WaitFor(NWM_LOGIN_RESULT).has_value());
  // The transport's report of a keep-alive that went unanswered without a network.
  APF_CallbackHandler(Current(), SOCKNET_CLOSE, 117, nullptr, nullptr, nullptr);

  const auto offline = m_app.WaitFor(NWM_OFFLINE);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->value, 2000);
  const auto waiting = m_app.WaitFor(NWM_OFFLINE_WAITING);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_LE(waiting->value, 1000);
  const auto reconnect = m_app.WaitFor(NWM_OFFLINE_AUTO_CONNECT);
  ASSERT_TRUE(reconnect.has_value());
  EXPECT_EQ(reconnect->value, 1);
  const auto again = m_app.WaitFor(NWM_LOGIN_RESULT, 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(m_app.WaitFor(NWM_OFFLINEBRIEF, 0, std::chrono::seconds(0)), std::nullopt);
}

TEST_F(LoginTest, AConnectionLostAfterTheLogOutIsNotReported) {
  WriteTestIni(IniWithSalt());
  StartXmpp();
  OpenAndLogIn(Info());
  ASSERT_TRUE(m_app.WaitFor(NWM_LOGIN_RESULT).has_value());
  auto session = m_xmpp->Session(0);
  EXPECT_EQ(NWOA_LogOut(0), 0);
  ASSERT_TRUE(session->WaitEvent("end"));
  session->Close();
  EXPECT_TRUE(session->WaitClosed());
  for (int i = 0; i < 2000 && Current()->authenticated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Current()->authenticated);
  for (int32_t kind : m_app.Kinds()) {
    EXPECT_NE(kind, SOCKNET_CLOSE);
    EXPECT_NE(kind, NWM_OFFLINEBRIEF);
  }
}

}  // namespace
}  // namespace login_test
}  // namespace wirelane

namespace wirelane {
namespace login_test {
namespace {

// The log-in over the transports other than TCP: the session is established, a request is
// answered, a lost connection is reported once and the engine logs in again.
TEST_F(LoginTest, EachConnectTypeLogsInAnswersAndLogsInAgainAfterALoss) {
  struct Case {
    const char* name;
    int32_t connectType;
  };
  size_t round = 0;  // the callbacks of earlier rounds are still in the list
  for (const Case c : {Case{"websocket", CONNECT_WS}, Case{"https", CONNECT_HTTPS}}) {
    SCOPED_TRACE(c.name);
    WriteTestIni(IniWithSalt());
    XmppServerOptions options;
    options.webSocket = true;
    options.httpBinding = true;
    StartXmpp(options);
    // The TCP entry makes the set count as given; only the requested type is tried.
    NWOS_StartLoginInfo info = Info();
    info.nConnectType = c.connectType;
    NWOS_ServerInfo* entry = c.connectType == CONNECT_WS ? &info.stServers.stWs : &info.stServers.stHttps;
    CopyWideFit(entry->szHost, u"localhost");
    entry->wPort = c.connectType == CONNECT_WS ? m_xmpp->WebSocketPort() : m_xmpp->HttpBindingPort();
    OpenAndLogIn(info);
    const auto result = m_app.WaitFor(NWM_LOGIN_RESULT, 2 * round);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->jid, "alice@corp");
    EXPECT_EQ(NWO_GetStanzaIdPrefixA(), "WIN_alice_");
    auto session = m_xmpp->Session(0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->Jid(), "alice@corp/PC");

    // A pending request fails with 3 when the connection is lost.
    NWO_AddRequest<CIqKickUser>(Current(), std::make_unique<CParam_WString>(u"alice@corp/mobile"));
    session->Reset();
    // Over HTTP the loss shows at the next POST.
    Current()->WritePackage("<presence/>", ELEMENT_STANZA);
    const auto lost = m_app.WaitFor(KICK_USER, round);
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->code, 3);
    const auto again = m_app.WaitFor(NWM_LOGIN_RESULT, 2 * round + 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, 0);
    EXPECT_EQ(m_xmpp->SessionCount(), 2u);
    EXPECT_EQ(NWOA_IsAuthReady(), 1);
    EXPECT_EQ(NWOA_CloseAPI(), 0);
    ++round;
  }
}

}  // namespace
}  // namespace login_test
}  // namespace wirelane
