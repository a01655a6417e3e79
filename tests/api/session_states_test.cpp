// The reconnection's states, and the application's calls in each. A logged-in session is lost
// (the server resets it), and the reconnection is held in one of its states:
//   - lost: the loss seen, the lost session not left yet (the reconnection's first step);
//   - reconnecting: the reconnection's connection made, its log-in not begun;
//   - waiting: lost with no network, so the reconnection counts down.
// There the application logs in, logs out, closes, opens the same account or another, or
// sends. Whatever comes:
//   - a log-in asked is answered once, joins the reconnection under way, or starts the attempt
//     in place of the countdown's: one attempt and one countdown at a time;
//   - after a log-out no session is made until the application asks for one, and a later
//     log-out and log-in behave as after any log-out;
//   - a close returns and nothing of the session comes after it;
//   - each message told 0 is delivered once or reported once.
//
//   transport (TCP, WebSocket, HTTP binding) x state x call x the lost session's server
//   (reading; stalled: a message of the session sits unread when it is lost)
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "core/net/NetworkProcMgr.h"
#include "core/net/SessionState.h"
#include "core/transport/LibraryState.h"
#include "tests/HoldPoint.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

enum class Held { kLost, kReconnecting, kWaiting };
enum class Call { kLogIn, kLogOut, kClose, kOpenSame, kOpenOther, kSend };
// The lost session's server: reading (what was sent reached it), or stalled (a large message
// sits unread in its socket when the connection is lost, or a binding POST unanswered).
enum class Peer { kReading, kStalled };

using StateCase = std::tuple<int32_t, Held, Call, Peer>;

// The rows' names: transport, the code's name of the state, the input's ("tcp_waiting_login").
std::string StateCaseName(const ::testing::TestParamInfo<StateCase>& info) {
  const auto& [type, held, call, peer] = info.param;
  static const SessionState kStates[] = {SessionState::kLost, SessionState::kReconnecting, SessionState::kWaiting};
  static const char* const kCalls[] = {"login", "logout", "stop", "open_same", "open_other", "send"};
  return testing::TransportRowName(type) + "_" +
         SessionStateName(kStates[static_cast<int>(held)]) + "_" + kCalls[static_cast<int>(call)] +
         (peer == Peer::kReading ? "_reading" : "_stalled");
}

wirelane::test::HoldPoint& LostHold() {
  static wirelane::test::HoldPoint point;
  return point;
}
wirelane::test::HoldPoint& ConnectHold() {
  static wirelane::test::HoldPoint point;
  return point;
}

class SessionStatesTest : public testing::StallingServerTable<StateCase> {
 protected:

  // A message of the established session before its loss: short and read by a reading server,
  // or large and left unread by a stalled one.
  ::testing::AssertionResult SendBeforeTheLoss(const std::string& id) {
    const bool stalled = std::get<3>(GetParam()) == Peer::kStalled;
    if (stalled) Server().Session(0)->Stall();
    const std::u16string body(stalled && ConnectType() != CONNECT_HTTPS ? 256u << 10 : 100, u'o');
    if (SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()) != NWOA_RESULT_OK)
      return ::testing::AssertionFailure() << "the message was refused";
    if (!WaitUntil([] { return Proc()->queue()->Count() == 0; }, kGenerous))
      return ::testing::AssertionFailure() << "the writer took nothing";
    if (!stalled && !WaitUntil([&] { return DeliveredTimes(id) > 0; }, kGenerous))
      return ::testing::AssertionFailure() << "the reading server never got the message";
    if (!stalled && ConnectType() != CONNECT_HTTPS) return WaitAcknowledged();
    return ::testing::AssertionSuccess();
  }

  void TearDown() override {
    NWOA_SetInternetReachability(1);
    NWO_HoldLostSessionForTest(nullptr);
    NWO_HoldConnectedForTest(nullptr);
    LostHold().Release();
    ConnectHold().Release();
    if (acting_.joinable()) acting_.join();
    LoggedInSession::TearDown();
  }

  // The server resets the established session, and the reconnection is held in the row's state.
  ::testing::AssertionResult HoldTheReconnection(Held held) {
    const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
    if (!first) return ::testing::AssertionFailure() << "no session";
    if (held == Held::kWaiting) {
      // Lost with no network: the reconnection counts down first.
      NWOA_SetInternetReachability(0);
      first->Reset();
      const bool counting = WaitFor(NWM_OFFLINE, 0, kGenerous).has_value();
      NWOA_SetInternetReachability(1);
      if (!counting) return ::testing::AssertionFailure() << "no countdown began";
      if (Proc()->State() != SessionState::kWaiting)
        return ::testing::AssertionFailure() << "counting down in " << SessionStateName(Proc()->State());
      return ::testing::AssertionSuccess();
    }
    if (held == Held::kLost) {
      LostHold().Arm();
      NWO_HoldLostSessionForTest([](CEIMNetworkProc&) { LostHold().Hold(); });
    } else {
      ConnectHold().Arm();
      NWO_HoldConnectedForTest([](CWirelane&) { ConnectHold().Hold(); });
    }
    first->Reset();
    if (held == Held::kLost) {
      if (!LostHold().WaitReached()) return ::testing::AssertionFailure() << "the reconnection never began";
      if (Proc()->State() != SessionState::kLost)
        return ::testing::AssertionFailure() << "held in " << SessionStateName(Proc()->State());
      return ::testing::AssertionSuccess();
    }
    if (!ConnectHold().WaitReached()) return ::testing::AssertionFailure() << "the reconnection never connected";
    if (Proc()->State() != SessionState::kReconnecting)
      return ::testing::AssertionFailure() << "held in " << SessionStateName(Proc()->State());
    return ::testing::AssertionSuccess();
  }

  std::thread acting_;
};

TEST_P(SessionStatesTest, EachCallHasOneAnswerAndNothingIsLostOrDoubled) {
  const int32_t type = std::get<0>(GetParam());
  const Held held = std::get<1>(GetParam());
  const Call call = std::get<2>(GetParam());
  std::vector<std::string> ids;
  const std::string id = "kept-" + StateCaseName({GetParam(), 0});
  const std::string before = "before-" + StateCaseName({GetParam(), 0});
  ASSERT_TRUE(SendBeforeTheLoss(before));
  ids.push_back(before);
  // The lost session's connection, and the reconnection's one.
  const size_t connections = Server().SessionCount() + 1;
  ASSERT_TRUE(HoldTheReconnection(held));
  const size_t resultsBefore = CountOf(NWM_LOGIN_RESULT);
  const size_t countdownsBefore = CountOf(NWM_OFFLINE);
  // A message sent in the state: kept until the session stands, or reported.
  ASSERT_EQ(SendChat(u"bob@corp", u"while reconnecting", qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ids.push_back(id);

  std::atomic<int32_t> result{-100};
  const NWOS_StartLoginInfo same = AliceInfo();
  acting_ = std::thread([&] {
    switch (call) {
      case Call::kLogIn:
        result = NWOA_StartLogin(0);
        break;
      case Call::kLogOut:
        result = NWOA_LogOut(0);
        break;
      case Call::kClose:
        result = NWOA_CloseAPI();
        break;
      case Call::kOpenSame:
        result = NWOA_OpenAPI(&same, &LoggedInSession::OnCallback, this);
        break;
      case Call::kOpenOther:
        result = OpenAnotherAccount(same);
        break;
      case Call::kSend:
        result = SendChat(u"bob@corp", u"sent while reconnecting", qv::Utf8ToUtf16(id + "-2").c_str());
        break;
    }
  });
  // A close or an open waits for the held thread's end; the others return at once.
  if (call == Call::kClose || call == Call::kOpenOther || call == Call::kOpenSame) {
    const bool replaces = call != Call::kOpenSame;
    EXPECT_TRUE(WaitUntil(
        [&] { return result != -100 || (replaces && CNetworkProcMgr::Instance()->Current() != Proc()); }, kGenerous));
  }
  if (call == Call::kLogOut || call == Call::kLogIn || call == Call::kSend) {
    acting_.join();
  }
  LostHold().Release();
  ConnectHold().Release();
  if (acting_.joinable()) acting_.join();
  EXPECT_EQ(result.load(), 0);
  if (call == Call::kSend) ids.push_back(id + "-2");

  switch (call) {
    case Call::kLogIn:
    case Call::kSend:
    case Call::kOpenSame: {
      // The reconnection goes on, once, and the session stands again. A countdown goes on
      // until the application asks: its log-in starts the attempt in the countdown's place.
      if (held == Held::kWaiting && call != Call::kLogIn) EXPECT_EQ(NWOA_StartLogin(0), 0);
      const auto login = WaitFor(NWM_LOGIN_RESULT, resultsBefore, kGenerous);
      ASSERT_TRUE(login.has_value()) << "the reconnection never ended";
      EXPECT_EQ(login->code, 0);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      EXPECT_EQ(Proc()->State(), SessionState::kEstablished);
      EXPECT_EQ(CountOf(NWM_LOGIN_RESULT), resultsBefore + 1) << "a second attempt beside the reconnection";
      // A log-in asked during the countdown started the attempt in its place.
      EXPECT_EQ(CountOf(NWM_OFFLINE), countdownsBefore) << "a second countdown";
      // The session the reconnection's connection made is the one that stands: no attempt
      // began again beside it.
      EXPECT_EQ(Server().SessionCount(), connections) << "the reconnection connected more than once";
      break;
    }
    case Call::kLogOut: {
      // No session follows the log-out: the reconnection ends with no result. What the
      // application sees decides; the state only says when to look.
      WaitUntil([] { return Proc()->State() == SessionState::kIdle; }, kGenerous);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      EXPECT_EQ(CountOf(NWM_LOGIN_RESULT), resultsBefore) << "a session was made after the log-out";
      EXPECT_FALSE(Proc()->authenticated.load());
      // Sends are refused, a second log-out does nothing more, and a log-in makes a session.
      EXPECT_EQ(SendChat(u"bob@corp", u"after the log-out", u"refused-1"), NWOA_RESULT_NOT_CONNECTED);
      EXPECT_EQ(NWOA_LogOut(0), 0);
      ASSERT_EQ(NWOA_StartLogin(0), 0);
      const auto login = WaitFor(NWM_LOGIN_RESULT, resultsBefore, kGenerous);
      ASSERT_TRUE(login.has_value()) << "the log-in after the log-out was never answered";
      EXPECT_EQ(login->code, 0);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      // That session is the application's own: its loss is reconnected, not lost in silence.
      const std::shared_ptr<testkit::xmpp::XmppSession> next = Server().Session(Server().SessionCount() - 1);
      ASSERT_TRUE(next);
      next->Reset();
      const auto again = WaitFor(NWM_LOGIN_RESULT, resultsBefore + 1, kGenerous);
      ASSERT_TRUE(again.has_value()) << "the session the log-in made was lost without a word";
      EXPECT_EQ(again->code, 0);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      // And a log-out of it ends it.
      EXPECT_EQ(NWOA_LogOut(0), 0);
      EXPECT_TRUE(WaitUntil([] { return Proc()->State() == SessionState::kIdle; }, kGenerous))
          << "the log-out of the new session never ended: " << SessionStateName(Proc()->State());
      break;
    }
    case Call::kClose:
    case Call::kOpenOther:
      break;
  }
  testing::LoginEnvironment::CloseLibrary();
  for (const std::string& each : ids) {
    ASSERT_TRUE(WaitUntil([&] { return DeliveredTimes(each) + ReportedTimes(each) > 0; }, kGenerous))
        << "message " << each << " was neither delivered nor reported";
    EXPECT_EQ(DeliveredTimes(each) + ReportedTimes(each), 1u)
        << "message " << each << " delivered " << DeliveredTimes(each) << " times, reported " << ReportedTimes(each)
        << " times";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryReconnectionState, SessionStatesTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                                            ::testing::Values(Held::kLost, Held::kReconnecting, Held::kWaiting),
                                            ::testing::Values(Call::kLogIn, Call::kLogOut, Call::kClose,
                                                              Call::kOpenSame, Call::kOpenOther, Call::kSend),
                                            ::testing::Values(Peer::kReading, Peer::kStalled)),
                         StateCaseName);

// A reconnection that fails where no location service answers: its reload of the servers
// fails, and the servers the session had stay, so that the countdown's next attempt connects
// once the server accepts again.
class FailedReloadTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=1\n"; }
  void BeforeLogIn() override {
    // Every authentication is reset while `refusing_`.
    Server().Expect({[this](const testkit::xmpp::Stanza& stanza) {
                       return refusing_.load() && testkit::xmpp::match::Iq("set", "jabber:iq:auth")(stanza);
                     },
                     {testkit::xmpp::act::Reset()},
                     0});
  }
  void TearDown() override {
    refusing_ = false;
    LoggedInSession::TearDown();
  }
  std::atomic<bool> refusing_{false};
};

TEST_P(FailedReloadTest, TheCountdownsNextAttemptReachesTheSessionsServers) {
  const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
  ASSERT_TRUE(first);
  const size_t resultsBefore = CountOf(NWM_LOGIN_RESULT);
  refusing_ = true;
  first->Reset();
  // The reconnection's attempt failed, and so did its reload: a countdown begins.
  ASSERT_TRUE(WaitFor(NWM_OFFLINE, 0, std::chrono::seconds(60)).has_value()) << "no countdown began";
  refusing_ = false;
  const auto login = WaitFor(NWM_LOGIN_RESULT, resultsBefore, std::chrono::seconds(60));
  ASSERT_TRUE(login.has_value()) << "no attempt of the countdown reached the server again";
  EXPECT_EQ(login->code, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, FailedReloadTest, ::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                         [](const ::testing::TestParamInfo<int32_t>& info) { return testing::TransportRowName(info.param); });

}  // namespace
}  // namespace wirelane
