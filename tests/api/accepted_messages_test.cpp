// Every message the engine accepted reaches the server whole, in its own session, or is
// reported failed by its id (kind 80), exactly once: on each transport, at each way a session
// ends, for a message of one piece and of many, and with the end coming at several moments of
// its send. A loss and a double both fail.
//
//   transport (TCP, WebSocket, HTTP binding) x end (close; log-out then close; log-out alone;
//   a reconnection; a log-in asked while logged in) x size (one frame; many frames) x timing (at once; once the writer took
//   it; with the shut of the socket held, or over the HTTP binding with the POST held; with
//   the socket writer holding the message it took until the close marks it stopping)
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <tuple>

#include "api/MessagingOperations.h"
#include "core/net/BriefMessagesCache.h"
#include "core/tcp/SocketTransport.h"
#include "core/transport/Wirelane.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {


enum class End { kClose, kLogOutThenClose, kLogOut, kReconnection, kLogInAgain };
enum class Size { kOneFrame, kManyFrames };
// kHeld: over a socket, the stop's shut of the socket is held until the writer has ended, as
// a closing thread descheduled there holds it, so that a writer between two frames goes on
// to its next check; over the HTTP binding, the server holds the POST unanswered.
// kStopping: a socket writer takes the message and sends its first byte only once the close
// has marked the transport stopping; the close's drain lets it finish, so it is delivered.
enum class Timing { kAtOnce, kTaken, kHeld, kStopping };

using AcceptedCase = std::tuple<int32_t, End, Size, Timing>;

std::string AcceptedCaseName(const ::testing::TestParamInfo<AcceptedCase>& info) {
  const auto& [type, end, size, timing] = info.param;
  static const char* const kEnds[] = {"close", "logout_close", "logout", "reconnection", "login_again"};
  static const char* const kTimings[] = {"at_once", "taken", "held", "at_the_stop"};
  return testing::TransportRowName(type) + "_" + kEnds[static_cast<int>(end)] + "_" +
         (size == Size::kOneFrame ? "one_frame" : "many_frames") + "_" + kTimings[static_cast<int>(timing)];
}

// How often the server took a message whole, and the application was told it failed.
class DeliveryCounts : public testing::LoggedInSession {
 protected:
};

class AcceptedMessagesTest : public DeliveryCounts, public ::testing::WithParamInterface<AcceptedCase> {
 protected:
  int32_t ConnectType() const override { return std::get<0>(GetParam()); }
  // A failed reconnection waits long; the reconnection row logs in again at once.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n"; }
  // A stalled HTTP-binding session holds its POSTs unanswered, their stanzas unread.
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override { options.httpHoldWhenStalled = true; }

  // The shut of every socket transport's stop waits until that transport's writer has ended:
  // the writer, told to stop, finishes the frame it is in and must not count the rest as sent.
  static void HoldShutUntilTheWriterEnded(CSocketTransport& transport) {
    WaitUntil([&] { return !transport.WriterRunning(); }, std::chrono::seconds(10));
  }

  // The writer took the message and waits in the hold: the close then finds it taken.
  static inline std::atomic<bool> heldTaken{false};
  static void HoldTakenUntilStopping(CSocketTransport& transport) {
    heldTaken = true;
    WaitUntil([&] { return transport.IsStopping(); }, std::chrono::seconds(10));
  }

  void TearDown() override {
    NWO_HoldTakenForTest(nullptr);
    NWO_HoldShutForTest(nullptr);
    LoggedInSession::TearDown();
  }

  // Many frames: four WebSocket frames, and several pieces of a socket's send.
  static std::u16string Body(Size size) { return std::u16string(size == Size::kOneFrame ? 100 : 256u << 10, u'm'); }
};

TEST_P(AcceptedMessagesTest, EachAcceptedMessageIsDeliveredOrReportedOnce) {
  const auto& [type, end, size, timing] = GetParam();
  const bool socket = type != CONNECT_HTTPS;
  constexpr std::chrono::seconds kGenerous{60};
  if (timing == Timing::kHeld && (end == End::kLogOut || end == End::kLogInAgain))
    GTEST_SKIP() << "a log-out alone shuts no socket and waits for a held POST's answer like any send";
  if (timing == Timing::kStopping && (!socket || (end != End::kClose && end != End::kLogOutThenClose)))
    GTEST_SKIP() << "only a close's drain marks a socket transport stopping while its writer holds a message";
  if (timing == Timing::kStopping) {
    heldTaken = false;
    NWO_HoldTakenForTest(&HoldTakenUntilStopping);
  }

  if (timing == Timing::kHeld) {
    if (socket) {
      NWO_HoldShutForTest(&HoldShutUntilTheWriterEnded);
    } else {
      // Held unanswered and its stanzas unread: the message never reached the server.
      Server().StallSessions();
    }
  }
  if (end == End::kReconnection) {
    // The session is gone before the message is sent; over the HTTP binding the end is met by
    // the send's POST (the poll is held), as the reset session of a server meets it.
    if (!socket) Server().HoldEndedHttpPolls(true, true);
    Session().Reset();
    if (socket) ASSERT_TRUE(Session().WaitClosed(kGenerous));
  }

  const std::string id = "accepted-" + AcceptedCaseName({GetParam(), 0});
  const std::u16string body = Body(size);
  ASSERT_EQ(SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  if (timing == Timing::kTaken)
    ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; }, kGenerous)) << "the writer took nothing";
  if (timing == Timing::kStopping)
    ASSERT_TRUE(WaitUntil([] { return heldTaken.load(); }, kGenerous)) << "the writer took nothing";

  switch (end) {
    case End::kClose:
      NWOA_CloseAPI();
      break;
    case End::kLogOutThenClose:
      NWOA_LogOut(0);
      NWOA_CloseAPI();
      break;
    case End::kLogOut:
      // The log-out goes out behind the message, which is delivered before it.
      ASSERT_EQ(NWOA_LogOut(0), 0);
      break;
    case End::kLogInAgain: {
      // The application asks for a log-in while logged in.
      ASSERT_EQ(NWOA_StartLogin(0), 0);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      break;
    }
    case End::kReconnection: {
      if (!socket) Server().HoldEndedHttpPolls(false);
      const auto again = WaitFor(NWM_LOGIN_RESULT, 1, kGenerous);
      ASSERT_TRUE(again) << "no second log-in";
      ASSERT_EQ(again->code, 0);
      break;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTimes(id) + ReportedTimes(id) > 0; }, kGenerous))
      << "message " << id << " was neither delivered nor reported";
  if (end == End::kClose || end == End::kLogOutThenClose) {
    // Nothing is left over for a session that never comes.
    EXPECT_EQ(CBriefMessagesCache::CarriedCount(), 0u);
  } else {
    testing::LoginEnvironment::CloseLibrary();
  }
  EXPECT_EQ(DeliveredTimes(id) + ReportedTimes(id), 1u)
      << "message " << id << " delivered " << DeliveredTimes(id) << " times, reported " << ReportedTimes(id) << " times";
  // The ends that let the connection finish its work deliver: only a close cuts it short.
  if (end == End::kLogOut || end == End::kReconnection || end == End::kLogInAgain) {
    EXPECT_EQ(DeliveredTimes(id), 1u);
  }
  // A message the writer took before the close goes out whole within the drain's share.
  if (timing == Timing::kStopping) {
    EXPECT_EQ(DeliveredTimes(id), 1u) << "the close cut the message its writer had taken";
  }
  // A message the server never read is one it did not take.
  if (timing == Timing::kHeld && !socket && end != End::kReconnection) {
    EXPECT_EQ(ReportedTimes(id), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryTransport, AcceptedMessagesTest,
    ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                       ::testing::Values(End::kClose, End::kLogOutThenClose, End::kLogOut, End::kReconnection,
                                         End::kLogInAgain),
                       ::testing::Values(Size::kOneFrame, Size::kManyFrames),
                       ::testing::Values(Timing::kAtOnce, Timing::kTaken, Timing::kHeld, Timing::kStopping)),
    AcceptedCaseName);

// Over the HTTP binding, the server answers a message's POST otherwise than 200 `times` times
// in a row, and a second message waits behind it. A refusal (the POST read, answered 413 as a
// proxy's body limit answers, 400 or 500) is reported once and never sent again, the message
// behind goes on in the same session. A lost POST (here a session the server no longer knows:
// 404) goes back to the head of the queue and out again after the reconnection; after its
// third send it is reported instead.
struct RefusedPostCase {
  const char* name;
  int status;
  int times;
  bool reported;
  size_t sends;   // how often the server saw its POST refused or lost
  size_t logIns;  // sessions the server saw in all
};

class RefusedPostTest : public DeliveryCounts, public ::testing::WithParamInterface<RefusedPostCase> {
 protected:
  int32_t ConnectType() const override { return CONNECT_HTTPS; }
  // A lost connection logs in again at once; a failed log-in would wait long.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n"; }
};

TEST_P(RefusedPostTest, IsReportedOnceOrSentAgainAndTheNextMessageGoesOn) {
  const RefusedPostCase& row = GetParam();
  constexpr std::chrono::seconds kGenerous{30};
  const std::string refused = std::string("refused-") + row.name;
  const std::string behind = std::string("behind-") + row.name;
  Server().RefuseHttpSends("id='" + refused + "'", row.status, row.times);
  ASSERT_EQ(SendChat(u"bob@corp", u"big", qv::Utf8ToUtf16(refused).c_str()), NWOA_RESULT_OK);
  ASSERT_EQ(SendChat(u"bob@corp", u"small", qv::Utf8ToUtf16(behind).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil(
      [&] { return DeliveredTimes(refused) + ReportedTimes(refused) > 0 && DeliveredTimes(behind) + ReportedTimes(behind) > 0; }, kGenerous))
      << "sends " << Server().RefusedHttpSends() << ", log-ins " << Server().SessionCount() << "; " << refused
      << " delivered " << DeliveredTimes(refused) << " reported " << ReportedTimes(refused) << "; " << behind << " delivered "
      << DeliveredTimes(behind) << " reported " << ReportedTimes(behind);
  const size_t logIns = Server().SessionCount();
  // Nothing more comes at the session's end.
  testing::LoginEnvironment::CloseLibrary();
  EXPECT_EQ(ReportedTimes(refused), row.reported ? 1u : 0u);
  EXPECT_EQ(DeliveredTimes(refused), row.reported ? 0u : 1u);
  EXPECT_EQ(DeliveredTimes(behind), 1u);
  EXPECT_EQ(ReportedTimes(behind), 0u);
  EXPECT_EQ(Server().RefusedHttpSends(), row.sends) << "the refused or lost POSTs the server saw";
  EXPECT_EQ(logIns, row.logIns) << "the log-ins the server saw";
}

INSTANTIATE_TEST_SUITE_P(Binding, RefusedPostTest,
                         ::testing::Values(RefusedPostCase{"refused_413", 413, 1000, true, 1, 1},
                                           RefusedPostCase{"refused_400", 400, 1000, true, 1, 1},
                                           RefusedPostCase{"refused_500", 500, 1000, true, 1, 1},
                                           RefusedPostCase{"unknown_session_once", 404, 1, false, 1, 2},
                                           RefusedPostCase{"unknown_session_thrice", 404, 1000, true, 3, 4}),
                         [](const ::testing::TestParamInfo<RefusedPostCase>& info) { return info.param.name; });

// The server's session takes the message and ends as it reads it, before the send's answer:
// its stream ended and its connection closed, or its connection closed alone. The message is
// delivered once and never reported, nor sent again after the reconnection. Over the HTTP
// binding the server answers that POST as taken, with the session's end; a 404 there (a
// session the server no longer knows) would say it never reached the session, and the engine
// would send it again.
// kAfterTheEnd: over a socket, the writer that sent the message notes it only once the
// receive side has met the end and written what it answers with (a TLS alert, a WebSocket
// close frame), as a writer descheduled there does; the server acknowledges none of that.
enum class EndAtTheRead { kStreamEndThenClose, kClose };
enum class NoteTiming { kAtOnce, kAfterTheEnd };
using EndAtTheReadCase = std::tuple<int32_t, EndAtTheRead, NoteTiming>;

class EndAtTheReadTest : public DeliveryCounts, public ::testing::WithParamInterface<EndAtTheReadCase> {
 protected:
  int32_t ConnectType() const override { return std::get<0>(GetParam()); }
  // The lost session logs in again at once; a failed log-in would wait long.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n"; }
  void TearDown() override {
    NWO_HoldHandedForTest(nullptr);
    DeliveryCounts::TearDown();
  }
  static void HoldUntilTheReceiveSideAnswered(CTcpClient& tcp, uint64_t end) {
    WaitUntil([&] { return tcp.HandedBytes() > end || tcp.ReceiveEnded(); }, std::chrono::seconds(10));
  }
};

TEST_P(EndAtTheReadTest, TheMessageTheSessionTookIsDeliveredOnceAndNeverReported) {
  constexpr std::chrono::seconds kGenerous{60};
  const auto& [type, end, timing] = GetParam();
  if (timing == NoteTiming::kAfterTheEnd && type == CONNECT_HTTPS) GTEST_SKIP() << "the binding notes nothing";
  const std::string id = "taken-at-the-end-" + testing::TransportRowName(type) +
                         (end == EndAtTheRead::kClose ? "-close" : "-stream-end");
  std::vector<testkit::xmpp::Action> actions;
  if (end == EndAtTheRead::kStreamEndThenClose) actions.push_back(testkit::xmpp::act::EndStream());
  actions.push_back(testkit::xmpp::act::Close());
  Session().Expect({testkit::xmpp::match::All({testkit::xmpp::match::Name("message"),
                                               testkit::xmpp::match::Contains("id='" + id + "'")}),
                    actions});
  if (timing == NoteTiming::kAfterTheEnd) NWO_HoldHandedForTest(&HoldUntilTheReceiveSideAnswered);
  const size_t resultsBefore = CountOf(NWM_LOGIN_RESULT);
  ASSERT_EQ(SendChat(u"bob@corp", u"taken as the session ends", qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(Session().WaitClosed(kGenerous)) << "the server's session did not end";
  const auto again = WaitFor(NWM_LOGIN_RESULT, resultsBefore, kGenerous);
  ASSERT_TRUE(again) << "the lost session was not logged in again";
  ASSERT_EQ(again->code, 0);
  ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
  // Anything kept for the new session has been taken by its writer.
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; }, kGenerous));
  testing::LoginEnvironment::CloseLibrary();
  EXPECT_EQ(DeliveredTimes(id), 1u) << "delivered " << DeliveredTimes(id) << " times";
  EXPECT_EQ(ReportedTimes(id), 0u) << "a message the server took was reported failed";
}

INSTANTIATE_TEST_SUITE_P(EveryTransport, EndAtTheReadTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS, CONNECT_HTTPS),
                                            ::testing::Values(EndAtTheRead::kStreamEndThenClose,
                                                              EndAtTheRead::kClose),
                                            ::testing::Values(NoteTiming::kAtOnce, NoteTiming::kAfterTheEnd)),
                         [](const ::testing::TestParamInfo<EndAtTheReadCase>& info) {
                           return testing::TransportRowName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == EndAtTheRead::kClose ? "_close"
                                                                                   : "_stream_end_then_close") +
                                  (std::get<2>(info.param) == NoteTiming::kAfterTheEnd ? "_noted_after_the_end" : "");
                         });

}  // namespace
}  // namespace wirelane
