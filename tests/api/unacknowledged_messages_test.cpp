// A message counts as sent only once the server's system has acknowledged its last byte. The
// socket takes a chat message whole, and then holds it in doubt in one of two ways: a server
// that reads nothing more (its bytes stay unsent behind a shut window), or a link that drops
// every packet (they are sent, none acknowledged). Then the connection ends in each way the
// application or the world ends it. Each message is delivered once or reported failed once:
// never lost with the old socket, and never sent twice by it once the link comes back.
//
//   transport (TCP, WebSocket) x end (close; log-out then close; log-out alone; a log-in
//   asked while logged in; an open of another account; the keep-alive unanswered; the
//   server's reset; the server's orderly end of the stream; the server's push while the
//   close shuts the socket) x hold (unsent; sent, unacknowledged); and the application's ends
//   again on a kernel that refuses TCP_INFO, whose sockets cannot say their state: the
//   messages stay in doubt until the count says otherwise, so a log-out's drain cannot settle
//   them and the engine ends the connection.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>

#include "core/net/NetworkProcMgr.h"
#include "core/tcp/SocketAcks.h"
#include "core/transport/LibraryState.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {


enum class End {
  kClose,
  kLogOutThenClose,
  kLogOut,
  kLogInAgain,
  kOpenAnotherAccount,
  kKeepAlive,
  kServerReset,
  kServerEndsTheStream,
  kPushAtTheClose,
};
enum class Hold { kUnsent, kUnacknowledged };
enum class Kernel { kTellsTheState, kRefusesTcpInfo };

using DoubtCase = std::tuple<int32_t, End, Hold, Kernel>;

std::string DoubtCaseName(const ::testing::TestParamInfo<DoubtCase>& info) {
  const auto& [type, end, hold, kernel] = info.param;
  static const char* const kEnds[] = {"close",        "logout_close",     "logout",
                                      "login_again",  "open_another",     "keepalive",
                                      "server_reset", "server_ends",      "push_at_the_close"};
  return std::string(type == CONNECT_TCP ? "tcp" : "ws") + "_" + kEnds[static_cast<int>(end)] + "_" +
         (hold == Hold::kUnsent ? "unsent" : "unacknowledged") +
         (kernel == Kernel::kRefusesTcpInfo ? "_no_tcp_info" : "");
}

class UnacknowledgedMessagesTest : public testing::LoggedInSession, public ::testing::WithParamInterface<DoubtCase> {
 protected:
  static constexpr int kPingSeconds = 30;

  int32_t ConnectType() const override { return std::get<0>(GetParam()); }
  // The client's socket takes the whole message at once, while a stalled server's buffer
  // takes a few kilobytes of it. The reconnection of the rows that lose the connection logs in
  // again at once.
  std::string ExtraTestIni() const override {
    return "[SERVER]\nwaitlogin_time=3600\n[TEST]\nsend_buffer_bytes=4194304\n[PING]\ninterval=" +
           std::to_string(kPingSeconds) + "\n";
  }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override { options.receiveBufferBytes = 4096; }

  void TearDown() override {
    pushing_ = false;
    if (pusher_.joinable()) pusher_.join();
    LoggedInSession::TearDown();
    NWO_RefuseTcpInfoForTest(false);
  }


  // The keep-alive's interval and its resends pass, a few seconds at a time, until the
  // engine has logged in again on a new connection.
  bool LoseTheConnectionToTheKeepAlive() {
    for (int step = 0; step < 60; ++step) {
      AdvanceSeconds(5);
      if (WaitUntil([&] { return Server().SessionCount() >= 2; }, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }

  // The transports hold no connection: the engine ended it.
  static bool NoConnection() {
    auto* tcp = static_cast<CWirelaneTcp*>(Proc()->tcpTransport.get());
    auto* ws = static_cast<CWirelaneWS*>(Proc()->wsTransport.get());
    return (!tcp || !tcp->CurrentClient()) && (!ws || !ws->CurrentClient());
  }

  std::atomic<bool> pushing_{false};
  std::thread pusher_;
};

TEST_P(UnacknowledgedMessagesTest, EachMessageTheSocketHeldIsDeliveredOrReportedOnce) {
  const auto& [type, end, hold, kernel] = GetParam();
  constexpr std::chrono::seconds kGenerous{60};
  if (end == End::kKeepAlive) {
    UseVirtualClock();
    IgnoreIq("set", "eicms:ping");
  }
  const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
  ASSERT_TRUE(first);
  if (hold == Hold::kUnsent) {
    first->Stall();
  } else {
    ASSERT_TRUE(first->DropIncoming(true)) << "the server's socket refused the filter";
  }

  const std::string id = "doubt-" + DoubtCaseName({GetParam(), 0});
  if (kernel == Kernel::kRefusesTcpInfo) NWO_RefuseTcpInfoForTest(true);
  const std::u16string body(256u << 10, u'd');
  ASSERT_EQ(SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; }, kGenerous)) << "the writer took nothing";

  bool closed = false;
  switch (end) {
    case End::kClose:
      NWOA_CloseAPI();
      closed = true;
      break;
    case End::kLogOutThenClose:
      ASSERT_EQ(NWOA_LogOut(0), 0);
      NWOA_CloseAPI();
      closed = true;
      break;
    case End::kLogOut:
      ASSERT_EQ(NWOA_LogOut(0), 0);
      // The log-out's share runs out, and the engine ends the connection it could not drain.
      ASSERT_TRUE(WaitUntil(&NoConnection, kGenerous)) << "the log-out left the connection in doubt";
      break;
    case End::kLogInAgain:
      ASSERT_EQ(NWOA_StartLogin(0), 0);
      ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
      break;
    case End::kOpenAnotherAccount: {
      // The open ends the session: it reports what the session could not send before it
      // returns, with the session's own context.
      NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(type);
      CopyWideFit(info.stAccount.szAccount, u"carol@corp");
      ASSERT_EQ(NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr), NWOA_RESULT_OK);
      closed = true;
      break;
    }
    case End::kKeepAlive:
      ASSERT_TRUE(LoseTheConnectionToTheKeepAlive()) << "the unanswered keep-alive never ended the connection";
      break;
    case End::kServerEndsTheStream:
      first->EndStream();
      first->Close();
      ASSERT_TRUE(WaitUntil([&] { return Server().SessionCount() >= 2; }, kGenerous)) << "no reconnection";
      break;
    case End::kServerReset:
      first->Reset();
      ASSERT_TRUE(WaitUntil([&] { return Server().SessionCount() >= 2; }, kGenerous)) << "no reconnection";
      break;
    case End::kPushAtTheClose:
      // Whatever the server sends after the close has shut the socket for reading resets the
      // connection, and the kernel purges what it held.
      pushing_ = true;
      pusher_ = std::thread([this, first] {
        while (pushing_ && first->Send("<presence from='bob@corp/pc'/>"))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      NWOA_CloseAPI();
      closed = true;
      break;
  }
  const bool reconnects = end == End::kKeepAlive || end == End::kServerReset || end == End::kServerEndsTheStream;
  // Without a new connection the message waits for the session's end.
  if (!closed && !reconnects) {
    testing::LoginEnvironment::CloseLibrary();
    closed = true;
  }
  ASSERT_TRUE(WaitUntil([&] { return DeliveredTimes(id) + ReportedTimes(id) > 0; }, kGenerous))
      << "message " << id << " was neither delivered nor reported";
  if (!closed || end == End::kOpenAnotherAccount) testing::LoginEnvironment::CloseLibrary();
  pushing_ = false;
  if (hold == Hold::kUnacknowledged && end != End::kServerReset && end != End::kServerEndsTheStream) {
    // The link comes back. An old socket that still held the bytes would send them again now,
    // and the old session would take the message a second time; a reset one answers the
    // server's next word with a reset.
    ASSERT_TRUE(first->DropIncoming(false));
    first->Send(" ");
    ASSERT_TRUE(first->WaitClosed(kGenerous)) << "the old connection lives on";
  }
  EXPECT_EQ(DeliveredTimes(id) + ReportedTimes(id), 1u)
      << "message " << id << " delivered " << DeliveredTimes(id) << " times, reported " << ReportedTimes(id) << " times";
  if (reconnects) EXPECT_EQ(DeliveredTimes(id), 1u) << "the reconnection did not send it again";
}

// A close lets the socket drain first: a message whose acknowledgement comes while the close
// runs (the link drops every packet until the close has begun, then comes back, and the
// kernel sends it again) is delivered, and neither reset away nor reported.
class LateAcknowledgementTest : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  std::string ExtraTestIni() const override { return "[TEST]\nsend_buffer_bytes=4194304\n"; }
};

TEST_P(LateAcknowledgementTest, AMessageAcknowledgedDuringTheCloseIsDeliveredAndNotReported) {
  const std::shared_ptr<testkit::xmpp::XmppSession> first = Server().Session(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->DropIncoming(true));
  const std::string id = std::string("late-") + (GetParam() == CONNECT_TCP ? "tcp" : "ws");
  const std::u16string body(1000, u'l');
  ASSERT_EQ(SendChat(u"bob@corp", body.c_str(), qv::Utf8ToUtf16(id).c_str()), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; })) << "the writer took nothing";
  std::thread closer([] { NWOA_CloseAPI(); });
  // The close marks the library closed before it stops the connections.
  const bool begun = WaitUntil([] { return NWO_IsApiClosed(); });
  first->DropIncoming(false);
  closer.join();
  ASSERT_TRUE(begun);
  const auto delivered = first->WaitFor(testkit::xmpp::match::Name("message"), std::chrono::seconds(20));
  ASSERT_TRUE(delivered.has_value()) << "the close reset the connection before its share ran out";
  EXPECT_EQ(delivered->Attr("id"), id);
  const std::vector<std::string> failed = AllFailedIds();
  EXPECT_EQ(std::count(failed.begin(), failed.end(), id), 0) << "a message the server took was reported";
}

INSTANTIATE_TEST_SUITE_P(SocketTransports, LateAcknowledgementTest, ::testing::Values(CONNECT_TCP, CONNECT_WS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == CONNECT_TCP ? "tcp" : "ws");
                         });

INSTANTIATE_TEST_SUITE_P(EveryEnd, UnacknowledgedMessagesTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS),
                                            ::testing::Values(End::kClose, End::kLogOutThenClose, End::kLogOut,
                                                              End::kLogInAgain, End::kOpenAnotherAccount,
                                                              End::kKeepAlive, End::kServerReset,
                                                              End::kServerEndsTheStream, End::kPushAtTheClose),
                                            ::testing::Values(Hold::kUnsent, Hold::kUnacknowledged),
                                            ::testing::Values(Kernel::kTellsTheState)),
                         DoubtCaseName);

INSTANTIATE_TEST_SUITE_P(UnreadableState, UnacknowledgedMessagesTest,
                         ::testing::Combine(::testing::Values(CONNECT_TCP, CONNECT_WS),
                                            ::testing::Values(End::kClose, End::kLogOutThenClose, End::kLogOut),
                                            ::testing::Values(Hold::kUnsent, Hold::kUnacknowledged),
                                            ::testing::Values(Kernel::kRefusesTcpInfo)),
                         DoubtCaseName);

}  // namespace
}  // namespace wirelane
