// The log-out's states, and every call and event that can come in each. A log-out passes
// through four: its package queued, the drain (the writer sent it and lets the socket settle),
// the end of its connection pending (the task that ends it has not run), and ended. In each,
// the application may log in, close, open the same account or another, send, or log out
// again, and the server may reset the connection or end its stream. Whatever comes:
//   - a log-in asked is made and answered, and its connection's first bytes are the new
//     stream's own: no message of the old connection goes out before the session stands;
//   - every message the application was told 0 for is delivered once or reported once.
//
//   transport (TCP, WebSocket, HTTP binding) x moment of the log-out (at once, during the
//   drain, with the end pending, after the end) x what comes x server (reading; stalled: the
//   message sits unread in the socket, or the binding's terminate is held unanswered)
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "core/net/NetworkProcMgr.h"
#include "core/transport/LibraryState.h"
#include "core/util/AsyncTask.h"
#include "tests/HoldPoint.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

enum class Moment { kAtOnce, kDraining, kEndPending, kEnded };
enum class Comes { kLogIn, kClose, kOpenSame, kOpenOther, kSend, kLogOutAgain, kServerReset, kServerEnds, kNoNetwork };
enum class Peer { kReading, kStalled };

using LogoutCase = std::tuple<int32_t, Moment, Comes, Peer>;

std::string LogoutCaseName(const ::testing::TestParamInfo<LogoutCase>& info) {
  const auto& [type, moment, comes, peer] = info.param;
  static const char* const kMoments[] = {"at_once", "draining", "end_pending", "ended"};
  static const char* const kComes[] = {"login",  "close",      "open_same",    "open_other",
                                       "send",   "logout_again", "server_reset", "server_ends",
                                       "no_network"};
  return testing::TransportRowName(type) + "_" +
         kMoments[static_cast<int>(moment)] + "_" + kComes[static_cast<int>(comes)] + "_" +
         (peer == Peer::kReading ? "reading" : "stalled");
}

// Where the log-out's end begins, before it ends the connection.
wirelane::test::HoldPoint& EndHold() {
  static wirelane::test::HoldPoint point;
  return point;
}
void HoldTheEnd(CEIMNetworkProc&) { EndHold().Hold(); }

class LogoutStatesTest : public testing::StallingServerTable<LogoutCase> {
 protected:

  void TearDown() override {
    if (ConnectType() == CONNECT_HTTPS) Server().HoldHttpTerminateAnswers(false);
    NetRefuseTaskThreads(false);
    NWOA_SetInternetReachability(1);
    EndHold().Release();
    NWO_HoldLogoutEndForTest(nullptr);
    if (acting_.joinable()) acting_.join();
    LoggedInSession::TearDown();
  }

  static bool LogoutEnding(CEIMNetworkProc* proc) {
    const SessionState state = proc->State();
    return state == SessionState::kLoggingOut || state == SessionState::kLogoutEnding ||
           state == SessionState::kLogoutEndingThenLogIn;
  }
  static bool LoginAsked(CEIMNetworkProc* proc) {
    const SessionState state = proc->State();
    return state == SessionState::kLogoutEndingThenLogIn || state == SessionState::kAttemptEndingThenLogIn;
  }
  static bool NoConnection() {
    auto* tcp = static_cast<CWirelaneTcp*>(Proc()->tcpTransport.get());
    auto* ws = static_cast<CWirelaneWS*>(Proc()->wsTransport.get());
    return (!tcp || !tcp->CurrentClient()) && (!ws || !ws->CurrentClient());
  }

  // The new stream's opening comes first, and the session's request before any message.
  static void ExpectTheNewStreamFirst(const testkit::xmpp::XmppSession& session, int32_t type) {
    const std::string sent = session.Transcript();
    if (type == CONNECT_TCP) {
      const bool opens = sent.rfind("<?xml", 0) == 0 || sent.rfind("<stream:stream", 0) == 0;
      EXPECT_TRUE(opens) << "the new connection began with: " << sent.substr(0, 120);
    }
    const size_t message = sent.find("<message");
    if (message != std::string::npos) {
      const size_t standing = sent.find("urn:ietf:params:xml:ns:xmpp-session");
      EXPECT_TRUE(standing != std::string::npos && standing < message)
          << "a message went out before the session stood: " << sent.substr(0, std::min<size_t>(message + 120, 400));
    }
  }

  // The server as the row has it, and a message of the session that the writer took: short
  // and acknowledged from a reading server, or large and left in the socket by a stalled one.
  // A stalled binding server holds the log-out's terminate unanswered: one that held the
  // message's POST would have the stall bound end the connection as lost, before the log-out
  // on a busy machine (its held POSTs are the accepted messages' table's).
  ::testing::AssertionResult SendTheMessage(const std::string& id) {
    const bool socket = ConnectType() != CONNECT_HTTPS;
    const bool stalled = std::get<3>(GetParam()) == Peer::kStalled;
    if (stalled) {
      if (socket)
        Server().Session(0)->Stall();
      else
        Server().HoldHttpTerminateAnswers(true);
    }
    const std::u16string body(stalled && socket ? 256u << 10 : 100, u'o');
    if (SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()) != NWOA_RESULT_OK)
      return ::testing::AssertionFailure() << "the message was refused";
    if (!WaitUntil([] { return Proc()->queue()->Count() == 0; }, kGenerous))
      return ::testing::AssertionFailure() << "the writer took nothing";
    if (socket && !stalled) return WaitAcknowledged();
    return ::testing::AssertionSuccess();
  }

  std::thread acting_;
};

TEST_P(LogoutStatesTest, ALogInAskedIsAnsweredAndEachMessageIsDeliveredOrReportedOnce) {
  const int32_t type = std::get<0>(GetParam());
  const Moment moment = std::get<1>(GetParam());
  const Comes comes = std::get<2>(GetParam());
  const Peer peer = std::get<3>(GetParam());
  const bool socket = type != CONNECT_HTTPS;
  const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
  ASSERT_TRUE(first);
  CEIMNetworkProc* const proc = Proc();
  std::vector<std::string> ids;
  const std::string id = "out-" + LogoutCaseName({GetParam(), 0});
  ids.push_back(id);
  ASSERT_TRUE(SendTheMessage(id));

  if (moment == Moment::kEndPending) {
    EndHold().Arm();
    NWO_HoldLogoutEndForTest(&HoldTheEnd);
  }
  ASSERT_EQ(NWOA_LogOut(0), 0);
  switch (moment) {
    case Moment::kAtOnce:
      break;
    case Moment::kDraining:
      // The writer took the log-out's package: it sends it and lets the socket settle.
      ASSERT_TRUE(WaitUntil([proc] { return proc->queue()->Count() == 0 || !LogoutEnding(proc); }, kGenerous));
      break;
    case Moment::kEndPending:
      ASSERT_TRUE(EndHold().WaitReached()) << "the log-out's end never began";
      break;
    case Moment::kEnded:
      ASSERT_TRUE(WaitUntil([proc] { return !LogoutEnding(proc); }, kGenerous)) << "the log-out never ended";
      // One that held what the server never read is ended at once; a drained one waits for
      // the next log-in or the session's end.
      if (socket && peer == Peer::kStalled)
        ASSERT_TRUE(WaitUntil(&NoConnection, kGenerous)) << "the log-out left its connection in doubt";
      break;
  }

  // What comes, on a thread of its own: with the end held, a close or an open waits for it.
  // The hold is let go once the call has had its effect.
  const NWOS_StartLoginInfo same = AliceInfo();
  const size_t resultsBefore = CountOf(NWM_LOGIN_RESULT);
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{-100};
  const std::string second = id + "-during";
  acting_ = std::thread([&] {
    switch (comes) {
      case Comes::kLogIn:
        result = NWOA_StartLogin(0);
        break;
      case Comes::kClose:
        result = NWOA_CloseAPI();
        break;
      case Comes::kOpenSame:
        result = NWOA_OpenAPI(&same, &LoggedInSession::OnCallback, this);
        break;
      case Comes::kOpenOther: {
        // Its callbacks are recorded too: a report the ended session could not make with its
        // own context is carried to the next session's (docs/CLOSE.md, rule 15).
        result = OpenAnotherAccount(same);
        break;
      }
      case Comes::kSend:
        result = SendChat(u"bob@corp", u"sent while logging out", qv::Utf8ToUtf16(second).c_str());
        break;
      case Comes::kLogOutAgain:
        result = NWOA_LogOut(0);
        break;
      case Comes::kServerReset:
        first->Reset();
        result = 0;
        break;
      case Comes::kServerEnds:
        first->EndStream();
        first->Close();
        result = 0;
        break;
      case Comes::kNoNetwork:
        NWOA_SetInternetReachability(0);
        result = 0;
        break;
    }
    done = true;
  });
  if (moment == Moment::kEndPending) {
    const auto hadItsEffect = [&] {
      switch (comes) {
        case Comes::kLogIn: return done.load() && LoginAsked(proc);
        case Comes::kClose: return NWO_IsApiClosed();
        case Comes::kOpenSame:
        case Comes::kOpenOther: return CNetworkProcMgr::Instance()->Current() != proc;
        case Comes::kServerReset:
        case Comes::kServerEnds: return done.load() && (!socket || first->WaitClosed(std::chrono::milliseconds(0)));
        default: return done.load();
      }
    };
    EXPECT_TRUE(WaitUntil(hadItsEffect, kGenerous)) << "the call had no effect while the log-out's end waited";
    EndHold().Release();
  }
  acting_.join();
  NWO_HoldLogoutEndForTest(nullptr);
  // A send refused outright was never accepted: only one told 0 is owed. Once the
  // connection has reported its end, the session sends nothing.
  if (comes == Comes::kSend) {
    if (moment == Moment::kEndPending || moment == Moment::kEnded)
      EXPECT_EQ(result.load(), NWOA_RESULT_NOT_CONNECTED);
    if (result == NWOA_RESULT_OK) ids.push_back(second);
  } else {
    EXPECT_EQ(result.load(), 0);
  }

  if (comes == Comes::kNoNetwork) {
    // The log-out ends with no network, and the log-in is asked once it is back.
    ASSERT_TRUE(WaitUntil([proc] { return !LogoutEnding(proc); }, kGenerous)) << "the log-out never ended";
    NWOA_SetInternetReachability(1);
  }
  const bool closed = comes == Comes::kClose || comes == Comes::kOpenOther;
  if (!closed) {
    // A log-in follows whatever came: the application asks for it now (again, where it
    // asked already), and its result comes.
    // After the world's event, once the log-out has ended: a log-in then must find nothing of
    // the old connection on its way.
    if (comes == Comes::kServerReset || comes == Comes::kServerEnds)
      ASSERT_TRUE(WaitUntil([proc] { return !LogoutEnding(proc); }, kGenerous)) << "the log-out never ended";
    if (comes != Comes::kLogIn) ASSERT_EQ(NWOA_StartLogin(0), 0);
    const auto login = WaitFor(NWM_LOGIN_RESULT, resultsBefore, kGenerous);
    ASSERT_TRUE(login.has_value()) << "a log-in asked after the log-out was never answered";
    ASSERT_EQ(login->code, 0) << "the log-in after the log-out failed";
    ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
    const std::shared_ptr<testkit::xmpp::XmppSession> next = Server().Session(Server().SessionCount() - 1);
    ASSERT_TRUE(next);
    ASSERT_NE(next.get(), first.get()) << "no new connection";
    for (const std::string& each : ids)
      EXPECT_TRUE(WaitUntil([&] { return DeliveredTimes(each) + ReportedTimes(each) > 0; }, kGenerous))
          << "message " << each << " neither delivered nor reported after the log-in";
    ExpectTheNewStreamFirst(*next, type);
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

// The same ends with no task thread to be had: the log-out's end, and a reconnection, are
// made where the task would have run them, so the log-in still comes and nothing of the old
// connection opens the new one.
// Its rows reuse the table's names: "login" is a log-in asked as the log-out returns,
// "logout_again" one asked once it ended, "server_reset" a reset of the standing session.
class NoTaskThreadsTest : public LogoutStatesTest {};

TEST_P(NoTaskThreadsTest, TheLogInComesAndEachMessageIsDeliveredOrReportedOnce) {
  const int32_t type = std::get<0>(GetParam());
  const Comes comes = std::get<2>(GetParam());
  if (type == CONNECT_HTTPS && comes == Comes::kServerReset && std::get<3>(GetParam()) == Peer::kReading)
    GTEST_SKIP() << "a POST the server read whole, whose answer the reset may purge, is sent again: one of "
                    "the things the engine cannot know (docs/CLOSE.md)";
  const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
  ASSERT_TRUE(first);
  CEIMNetworkProc* const proc = Proc();
  const std::string id = "notask-" + LogoutCaseName({GetParam(), 0});
  ASSERT_TRUE(SendTheMessage(id));
  NetRefuseTaskThreads(true);
  const size_t resultsBefore = CountOf(NWM_LOGIN_RESULT);
  switch (comes) {
    case Comes::kLogIn:  // a log-in asked as soon as the log-out returned
      ASSERT_EQ(NWOA_LogOut(0), 0);
      ASSERT_EQ(NWOA_StartLogin(0), 0);
      break;
    case Comes::kLogOutAgain:  // a log-in asked once the log-out has ended
      ASSERT_EQ(NWOA_LogOut(0), 0);
      ASSERT_TRUE(WaitUntil([proc] { return !LogoutEnding(proc); }, kGenerous)) << "the log-out never ended";
      ASSERT_EQ(NWOA_StartLogin(0), 0);
      break;
    default:  // the server resets the connection of the standing session: it reconnects
      first->Reset();
      break;
  }
  const auto login = WaitFor(NWM_LOGIN_RESULT, resultsBefore, kGenerous);
  NetRefuseTaskThreads(false);
  ASSERT_TRUE(login.has_value()) << "no log-in result";
  ASSERT_EQ(login->code, 0) << "the log-in failed";
  ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
  const std::shared_ptr<testkit::xmpp::XmppSession> next = Server().Session(Server().SessionCount() - 1);
  ASSERT_TRUE(next);
  ASSERT_NE(next.get(), first.get()) << "no new connection";
  EXPECT_TRUE(WaitUntil([&] { return DeliveredTimes(id) + ReportedTimes(id) > 0; }, kGenerous))
      << "message " << id << " neither delivered nor reported after the log-in";
  ExpectTheNewStreamFirst(*next, type);
  testing::LoginEnvironment::CloseLibrary();
  EXPECT_EQ(DeliveredTimes(id) + ReportedTimes(id), 1u)
      << "message " << id << " delivered " << DeliveredTimes(id) << " times, reported " << ReportedTimes(id) << " times";
}

INSTANTIATE_TEST_SUITE_P(WithoutTasks, NoTaskThreadsTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                                            ::testing::Values(Moment::kAtOnce),
                                            ::testing::Values(Comes::kLogIn, Comes::kLogOutAgain,
                                                              Comes::kServerReset),
                                            ::testing::Values(Peer::kReading, Peer::kStalled)),
                         LogoutCaseName);

INSTANTIATE_TEST_SUITE_P(EveryState, LogoutStatesTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                                            ::testing::Values(Moment::kAtOnce, Moment::kDraining,
                                                              Moment::kEndPending, Moment::kEnded),
                                            ::testing::Values(Comes::kLogIn, Comes::kClose, Comes::kOpenSame,
                                                              Comes::kOpenOther, Comes::kSend, Comes::kLogOutAgain,
                                                              Comes::kServerReset, Comes::kServerEnds,
                                                              Comes::kNoNetwork),
                                            ::testing::Values(Peer::kReading, Peer::kStalled)),
                         LogoutCaseName);

}  // namespace
}  // namespace wirelane
