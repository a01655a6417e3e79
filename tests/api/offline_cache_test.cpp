// Messages the application sends while its session is down and the reconnection is under
// way: kept, sent after the log-in succeeds, or reported as failed when it does not.
#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::Stanza;
namespace match = testkit::xmpp::match;

constexpr const char* kSessionNs = "urn:ietf:params:xml:ns:xmpp-session";

// One message of each kind the cache keeps, owned here.
struct OfflineMessages {
  OfflineMessages() {
    chat->sessionmsg = NWO_str_dup_w(u"hello <bob>");
    chat->to_jid = NWO_str_dup_w(u"bob@corp");
    chat->stFont.nDefaultFont = 1;
    CopyWideFit(chat->szMsgId, u"s-1");
    room->body = NWO_str_dup_w(u"to the room");
    room->stFont.nDefaultFont = 1;
    CopyWideFit(room->szRoomJid, u"r1@muc.corp");
    CopyWideFit(room->szResp, u"r-1");
    group->body = NWO_str_dup_w(u"to the group");
    group->stFont.nDefaultFont = 1;
    CopyWideFit(group->szGroupId, u"g1");
    CopyWideFit(group->szMsgId, u"g-1");
  }
  ~OfflineMessages() {
    NWOS_SUC_MsgSendInfo_Free(chat);
    NWOS_MUC_MsgSendInfo_Free(room);
    NWOS_GS_MsgSendInfo_Free(group);
  }
  NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
  NWOS_MUC_MsgSendInfo* room = NWOS_MUC_MsgSendInfo_New(1);
  NWOS_GS_MsgSendInfo* group = NWOS_GS_MsgSendInfo_New(1);
};

class OfflineCacheTest : public testing::LoggedInSession {
 protected:
  // Ends the session from the server and holds the reconnection's session request, so the
  // library is offline with a log-in under way; the held request, or nothing.
  std::optional<Stanza> DropAndHoldReconnection() {
    Server().Expect({match::Iq("set", kSessionNs), {}, 1});
    Session().EndStream();
    if (!WaitFor(NWM_OFFLINEBRIEF)) return std::nullopt;
    second_ = Server().Session(1);
    if (!second_) return std::nullopt;
    return second_->WaitFor(match::Iq("set", kSessionNs));
  }
  std::shared_ptr<testkit::xmpp::XmppSession> second_;
};

TEST_F(OfflineCacheTest, MessagesSentWhileReconnectingGoOutAfterTheLogIn) {
  const auto held = DropAndHoldReconnection();
  ASSERT_TRUE(held);
  OfflineMessages messages;
  EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_OK);
  EXPECT_EQ(Proc()->briefCache.Count(), 3u);

  ASSERT_TRUE(second_->Send("<iq type='result' id='" + held->Attr("id") + "'><session xmlns='" + kSessionNs +
                            "'/></iq>"));
  const auto chat = second_->WaitFor(match::All({match::Name("message"), match::Contains("hello")}));
  const auto room = second_->WaitFor(match::All({match::Name("message"), match::Contains("to the room")}));
  const auto group = second_->WaitFor(match::All({match::Name("message"), match::Contains("to the group")}));
  ASSERT_TRUE(chat && room && group);
  EXPECT_EQ(chat->Attr("id"), "s-1");
  EXPECT_EQ(chat->Attr("to"), "bob@corp/PC");
  EXPECT_EQ(room->Attr("to"), "r1@muc.corp");
  EXPECT_EQ(group->Attr("gid"), "g1");
  // In the order they were kept by kind: stanzas, room messages, group messages.
  const std::string transcript = second_->Transcript();
  EXPECT_LT(transcript.find("hello"), transcript.find("to the room"));
  EXPECT_LT(transcript.find("to the room"), transcript.find("to the group"));
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 0u);
  // Nothing went out over the lost connection.
  EXPECT_EQ(SentCount(match::Name("message")), 0u);
}

TEST_F(OfflineCacheTest, MessagesOfAFailedLogInAreReportedByTheirIds) {
  const auto held = DropAndHoldReconnection();
  ASSERT_TRUE(held);
  OfflineMessages messages;
  ASSERT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_MUC_SendMsg(messages.room), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_OK);

  ASSERT_TRUE(second_->Send(testkit::xmpp::texts::IqError(held->Attr("id"), "not-authorized")));
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->code, 0) << "the code of the failed attempt";
  const auto* record = failed->result.As<NWOS_FailedMessages>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(testing::Utf8(record->failedMsgIDs), "s-1;r-1;g-1");
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  for (const Stanza& stanza : second_->Received()) EXPECT_NE(stanza.name, "message");
}

// Messages sent while the session was up but still on the send queue when the connection
// was lost: the server stops reading, so the writer stays inside the send of a message too
// large for the sockets' buffers and what is sent next waits behind it.
class UnsentMessagesTest : public OfflineCacheTest {
 protected:
  // A one-to-one message well beyond what loopback buffers take (about 4 MB here).
  static constexpr size_t kBlockingBodyUnits = 16u * 1024 * 1024;

  // The ids of the four messages, in the order they were sent.
  static constexpr const char* kIds[] = {"s-0", "s-1", "r-1", "g-1"};

  // Stalls the server, sends the blocking message and, once the writer has taken it, the
  // three messages of OfflineMessages; false when a step did not happen.
  bool QueueBehindABlockedWriter(OfflineMessages& messages) {
    Session().Stall();
    const std::u16string body(kBlockingBodyUnits, u'x');
    blocking_->sessionmsg = NWO_str_dup_w(body.c_str());
    blocking_->to_jid = NWO_str_dup_w(u"bob@corp");
    blocking_->stFont.nDefaultFont = 1;
    CopyWideFit(blocking_->szMsgId, u"s-0");
    if (NWOA_SUC_SendMsg(blocking_) != NWOA_RESULT_OK) return false;
    if (!WaitUntil([] { return Proc()->queue()->Count() == 0; })) return false;
    return NWOA_SUC_SendMsg(messages.chat) == NWOA_RESULT_OK && NWOA_MUC_SendMsg(messages.room) == NWOA_RESULT_OK &&
           NWOA_GS_SendMsg(messages.group) == NWOA_RESULT_OK && Proc()->queue()->Count() == 3;
  }

  static bool WaitUntil(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The application messages a session received with this id (a room message is known by
  // its body's resp).
  static size_t MessagesWithId(const testkit::xmpp::XmppSession& session, const std::string& id) {
    size_t count = 0;
    for (const Stanza& stanza : session.Received()) {
      if (stanza.name != "message") continue;
      const Stanza* body = stanza.Child("body");
      count += stanza.Attr("id") == id || (body && body->Attr("resp") == id);
    }
    return count;
  }

  void TearDown() override {
    NWOS_SUC_MsgSendInfo_Free(blocking_);
    OfflineCacheTest::TearDown();
  }

  NWOS_SUC_MsgSendInfo* blocking_ = NWOS_SUC_MsgSendInfo_New(1);
};

TEST_F(UnsentMessagesTest, QueuedMessagesOfALostConnectionArriveOnceAfterTheReconnection) {
  OfflineMessages messages;
  ASSERT_TRUE(QueueBehindABlockedWriter(messages));
  Session().Reset();
  const auto again = WaitFor(NWM_LOGIN_RESULT, 1);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->code, 0);
  // The kept messages go out as the log-in thread ends.
  ASSERT_TRUE(testing::LoginEnvironment::WaitForLoginThread());
  second_ = Server().Session(1);
  ASSERT_TRUE(second_);
  // Sent after that: once it is in, everything queued before it is too.
  OfflineMessages after;
  CopyWideFit(after.chat->szMsgId, u"s-2");
  ASSERT_EQ(NWOA_SUC_SendMsg(after.chat), NWOA_RESULT_OK);
  ASSERT_TRUE(second_->WaitFor([](const Stanza& stanza) { return stanza.Attr("id") == "s-2"; }));
  for (const char* id : kIds) {
    EXPECT_EQ(MessagesWithId(Session(), id), 0u) << id;
    EXPECT_EQ(MessagesWithId(*second_, id), 1u) << id;
  }
  EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 0u);
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
}

TEST_F(UnsentMessagesTest, QueuedMessagesOfALostConnectionAreReportedWhenTheLogInFails) {
  Server().Expect({match::Iq("set", kSessionNs), {}, 1});
  OfflineMessages messages;
  ASSERT_TRUE(QueueBehindABlockedWriter(messages));
  Session().Reset();
  second_ = Server().Session(1);
  ASSERT_TRUE(second_);
  const auto held = second_->WaitFor(match::Iq("set", kSessionNs));
  ASSERT_TRUE(held);
  ASSERT_TRUE(second_->Send(testkit::xmpp::texts::IqError(held->Attr("id"), "not-authorized")));
  const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED);
  ASSERT_TRUE(failed);
  const auto* record = failed->result.As<NWOS_FailedMessages>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(testing::Utf8(record->failedMsgIDs), "s-0;s-1;r-1;g-1");
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  for (const char* id : kIds) {
    EXPECT_EQ(MessagesWithId(Session(), id), 0u) << id;
    EXPECT_EQ(MessagesWithId(*second_, id), 0u) << id;
  }
}

// With no log-in under way a send is refused as before: nothing waits for a log-in that
// will not come.
TEST_F(OfflineCacheTest, WithoutALogInUnderWaySendsAreRefused) {
  SetConnected(false);
  OfflineMessages messages;
  EXPECT_EQ(NWOA_SUC_SendMsg(messages.chat), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_MUC_SendMsg(messages.room), 4);
  EXPECT_EQ(NWOA_GS_SendMsg(messages.group), NWOA_RESULT_FAILED);
  EXPECT_EQ(Proc()->briefCache.Count(), 0u);
  SetConnected(true);
}

}  // namespace
}  // namespace wirelane
