// A logged-in session whose server stops reading while the application keeps sending: the
// writer blocks in a send, where its keep-alive never runs. Once the send has made no
// progress for as long as an unanswered keep-alive takes to fail, the connection counts as
// lost by a failed send (114), the reconnection starts at once, and every message the
// application had sent and the connection had not taken goes out again after the log-in or
// is reported as failed when the log-in fails; none is lost silently. Over TCP and WebSocket.
#include <algorithm>
#include <map>
#include <optional>

#include "api/MessagingOperations.h"
#include "core/transport/Wirelane.h"
#include "journo/journo.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::Stanza;

struct BlockedCase {
  const char* name;
  int32_t connectType;
  bool reconnects;  // else the server drops every new connection from its first element on
};
void PrintTo(const BlockedCase& c, std::ostream* out) { *out << c.name; }

class BlockedWriterTest : public testing::LoggedInSession, public ::testing::WithParamInterface<BlockedCase> {
 protected:
  int32_t ConnectType() const override { return GetParam().connectType; }
  // The wait after a failed reconnection is long enough never to end within a test.
  std::string ExtraTestIni() const override { return "[SERVER]\nwaitlogin_time=3600\n"; }

  void TearDown() override {
    NWOS_SUC_MsgSendInfo_Free(large_);
    NWOS_SUC_MsgSendInfo_Free(small_);
    LoggedInSession::TearDown();
  }

  // Sends a one-to-one message with this id, of 16 MB or of a few bytes; whether it was
  // accepted. A large one is more than all the buffers between the writer and the stalled
  // server hold, so the writer blocks inside it, with megabytes of it still to go: what the
  // server's system may take now and then never finishes it.
  bool Send(const std::string& id, bool large) {
    NWOS_SUC_MsgSendInfo* message = large ? large_ : small_;
    CopyWideFit(message->szMsgId, qv::Utf8ToUtf16(id));
    return NWOA_SUC_SendMsg(message) == NWOA_RESULT_OK;
  }

  // The one-to-one messages a session received, by id.
  static std::map<std::string, size_t> MessagesOf(const testkit::xmpp::XmppSession& session) {
    std::map<std::string, size_t> ids;
    for (const Stanza& stanza : session.Received())
      if (stanza.name == "message") ++ids[stanza.Attr("id")];
    return ids;
  }

  // Whether the first callback about the lost session was kind 17 (a reconnection at once,
  // as after a failed send) and not kind 18 (the wait of a connection lost with the network).
  bool ReconnectedAtOnce() {
    for (const testing::Callback& callback : Callbacks()) {
      if (callback.kind == NWM_OFFLINEBRIEF) return true;
      if (callback.kind == NWM_OFFLINE) return false;
    }
    return false;
  }

  static NWOS_SUC_MsgSendInfo* NewMessage(size_t bodyChars) {
    NWOS_SUC_MsgSendInfo* message = NWOS_SUC_MsgSendInfo_New(1);
    message->sessionmsg = NWO_str_dup_w(std::u16string(bodyChars, u'w').c_str());
    message->to_jid = NWO_str_dup_w(u"bob@corp");
    message->stFont.nDefaultFont = 1;
    return message;
  }
  NWOS_SUC_MsgSendInfo* large_ = NewMessage(16u << 20);
  NWOS_SUC_MsgSendInfo* small_ = NewMessage(100);
};

TEST_P(BlockedWriterTest, TheLossIsAFailedSendAndNoAcceptedMessageIsLostSilently) {
  const BlockedCase& c = GetParam();
  constexpr std::chrono::seconds kGenerous{120};
  UseVirtualClock();  // no keep-alive joins the queue, and the send bound passes when the test says
  Session().Stall();
  // One message at a time, each once the writer took the one before, until the writer is
  // inside a send that the connection takes no more bytes of.
  std::vector<std::string> accepted;
  for (int i = 0; i < 10 && !WriterBlocked(); ++i) {
    ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0 || WriterBlocked(); }, kGenerous));
    if (WriterBlocked()) break;
    accepted.push_back("w-" + std::to_string(i));
    ASSERT_TRUE(Send(accepted.back(), true));
  }
  // Three more wait behind it.
  for (int i = 0; i < 3; ++i) {
    accepted.push_back("q-" + std::to_string(i));
    ASSERT_TRUE(Send(accepted.back(), false));
  }
  // The WebSocket writer marks each frame's send on its own: between two, the mark is off.
  ASSERT_TRUE(WaitUntil([] { return WriterBlocked(); }, kGenerous));
  const size_t queued = Proc()->queue()->Count();
  ASSERT_GE(queued, 3u);
  ASSERT_LT(queued, accepted.size());
  // The writer holds the message before the queued ones; what went before it left the
  // client for the stalled server.
  const std::vector<std::string> unsent(accepted.end() - static_cast<std::ptrdiff_t>(queued) - 1, accepted.end());
  if (!c.reconnects) Server().Expect({[](const Stanza&) { return true; }, {testkit::xmpp::act::Reset()}, 0});

  // As long as an unanswered keep-alive takes to count as lost, and that again until the
  // loss is reported, a few times at most: bytes the system still takes after a move are
  // progress, and the bound starts over from them. On a loaded machine loopback drains a
  // full send buffer late, so the writer's piece now and then finished after the move.
  std::optional<testing::Callback> lost;
  for (int i = 0; i < 4 && !lost; ++i) {
    AdvanceSeconds(NWO_StalledSendMs() / 1000 + 1);
    lost = WaitFor(NWM_OFFLINEBRIEF, 0, std::chrono::seconds(30));
  }
  ASSERT_TRUE(lost) << "the loss was not reported";
  EXPECT_TRUE(ReconnectedAtOnce()) << "a failed send reconnects at once";
  EXPECT_TRUE(journo::Contains("the connection is lost", "client_debug"));
  if (c.connectType == CONNECT_TCP) {
    EXPECT_TRUE(journo::Contains("tcp error, code: 114", "client_debug"));
  }

  std::map<std::string, size_t> sentAgain;
  if (c.reconnects) {
    const auto again = WaitFor(NWM_LOGIN_RESULT, 1, kGenerous);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->code, 0);
    ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
    const auto second = Server().Session(1, kGenerous);
    ASSERT_TRUE(second);
    // Sent after the log-in: once it is in, everything kept before it is too.
    ASSERT_TRUE(Send("after", false));
    ASSERT_TRUE(second->WaitFor([](const Stanza& stanza) { return stanza.Attr("id") == "after"; }, kGenerous));
    sentAgain = MessagesOf(*second);
    sentAgain.erase("after");
  } else {
    ASSERT_TRUE(WaitFor(NW_MSG_MESSAGE_FAILED, 0, kGenerous)) << "the kept messages were not reported";
    ASSERT_TRUE(WaitFor(NWM_OFFLINE, 0, kGenerous)) << "no wait for the next attempt";
    EXPECT_EQ(CountOf(NWM_LOGIN_RESULT), 1u) << "a failed reconnection waits for its next attempt";
  }
  const std::vector<std::string> reported = AllFailedIds();
  if (c.reconnects) {
    EXPECT_TRUE(reported.empty());
  } else {
    EXPECT_EQ(reported, unsent);
  }
  // Each message the connection had not taken is sent again or reported, once.
  for (const std::string& id : unsent) {
    const size_t times = sentAgain[id] + static_cast<size_t>(std::count(reported.begin(), reported.end(), id));
    EXPECT_EQ(times, 1u) << id;
  }
  for (const auto& [id, times] : sentAgain)
    EXPECT_NE(std::find(unsent.begin(), unsent.end(), id), unsent.end()) << id << " went out twice";
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StalledServer, BlockedWriterTest,
                         ::testing::Values(BlockedCase{"tcp_logs_in_again", CONNECT_TCP, true},
                                           BlockedCase{"tcp_reconnection_fails", CONNECT_TCP, false},
                                           BlockedCase{"ws_logs_in_again", CONNECT_WS, true},
                                           BlockedCase{"ws_reconnection_fails", CONNECT_WS, false}),
                         [](const ::testing::TestParamInfo<BlockedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wirelane
