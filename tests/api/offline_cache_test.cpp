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
