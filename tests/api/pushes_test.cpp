// Pushes from the protocol server reach the application of a logged-in session as records.
#include <string>

#include "LoggedInSession.h"

namespace wirelane {
namespace {

// Sends stanzas from the server's side into a logged-in session and checks the records the
// application receives. Each push is sent, awaited by the kind of its event and then read through
// the record type belonging to that kind. The null check before each read matters, since the type
// of the result is only known at run time. One push is also followed back to the server, where its
// acknowledgement is compared.
class Pushes : public testing::LoggedInSession {};

TEST_F(Pushes, MessagesPresenceAndNoticesReachTheApplication) {
  ASSERT_TRUE(Session().Send(
      "<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='s1' client_id='c1'>"
      "<body>Hi &amp; welcome \xe4\xbd\xa0\xe5\xa5\xbd</body></message>"));
  const auto chat = WaitFor(SC_RECVSESSION);
  ASSERT_TRUE(chat);
  const auto* session = chat->result.As<NWOS_UserRecvSession>();
  ASSERT_NE(session, nullptr);
  // The record holds the bare JID: bob@corp/pc loses its resource.
  EXPECT_EQ(WideFieldUtf8(session->szFromJid), "bob@corp");
  EXPECT_EQ(qv::Utf16ToUtf8(session->buf), "Hi & welcome \xe4\xbd\xa0\xe5\xa5\xbd");
  EXPECT_EQ(WideFieldUtf8(session->szClientId), "c1");

  // The signed-in user's own message in a room and in a group is marked as such.
  ASSERT_TRUE(Session().Send(
      "<message type='groupchat' from='room@conf.corp/alice' id='1700000000000'><body>mine</body></message>"));
  const auto room = WaitFor(GC_RECVSESSION);
  ASSERT_TRUE(room);
  ASSERT_NE(room->result.As<NWOS_MUC_GroupChatInfo>(), nullptr);
  // In a room the sender is known by the nick after the slash, here alice, the name of the
  // signed-in user.
  EXPECT_EQ(room->result.As<NWOS_MUC_GroupChatInfo>()->nIsSelf, 1);

  ASSERT_TRUE(Session().Send("<message type='group' from='alice@corp/mobile' gid='g1' t='5'><body>g</body></message>"));
  const auto group = WaitFor(GS_RECVEDMESSAGE);
  ASSERT_TRUE(group);
  ASSERT_NE(group->result.As<NWOS_GS_MessageInfo>(), nullptr);
  // The group message comes from alice@corp/mobile while this session is alice@corp/PC, so the
  // user's other devices count as self too.
  EXPECT_EQ(group->result.As<NWOS_GS_MessageInfo>()->nIsSelf, 1);

  ASSERT_TRUE(Session().Send("<presence from='bob@corp/pc'><show>dnd</show></presence>"));
  const auto status = WaitFor(SC_STATUS);
  ASSERT_TRUE(status);
  ASSERT_NE(status->result.As<NWOS_UserStatus>(), nullptr);
  // The standard show value dnd reaches the application as the numeric status 40.
  EXPECT_EQ(status->result.As<NWOS_UserStatus>()->nStatus, 40);

  ASSERT_TRUE(Session().Send(
      "<iq type='set' from='es' to='alice@corp/PC' id='sys-1'><query xmlns='eicms:sys_msg'>"
      "<category>service</category><mid>m1</mid><payload type='upgrade'><reason>r</reason></payload></query></iq>"));
  const auto upgrade = WaitFor(SYSMSG_SERVICE_UPGRADE);
  ASSERT_TRUE(upgrade);
  ASSERT_NE(upgrade->result.As<NWOS_SysMsg_Service_Upgrade>(), nullptr);
  EXPECT_EQ(WideFieldUtf8(upgrade->result.As<NWOS_SysMsg_Service_Upgrade>()->szReason), "r");
}

// The push is marked reliable='1', and the test expects a receipt besides the event.
TEST_F(Pushes, SmsResultIsAcknowledgedToTheServer) {
  ASSERT_TRUE(Session().Send(
      "<iq type='set' from='es' to='alice@corp/PC' id='sms-7'><query xmlns='eicms:msg'><category>sms</category>"
      "<action type='deliver'/><delivery reliable='1'/><mid>mid-7</mid><payload type='sms-res'>"
      "<request-time>2024-03-01T12:00:00Z</request-time><segments><segment><msg>ok</msg></segment></segments>"
      "</payload></query></iq>"));
  const auto result = WaitFor(SMS_GETRESULT);
  ASSERT_TRUE(result);
  ASSERT_NE(result->result.As<NWOS_Sms_ResultInfo>(), nullptr);
  EXPECT_EQ(result->result.As<NWOS_Sms_ResultInfo>()->nSegmentInfoNum, 1u);
  // Matching on the mid as well keeps another eicms:msg query from being taken for the receipt.
  const auto ack = WaitSent(testkit::xmpp::match::All(
      {testkit::xmpp::match::Iq("set", "eicms:msg"), testkit::xmpp::match::Contains("mid-7")}));
  ASSERT_TRUE(ack);
  // The receipt is a new set query that reuses the id sms-7 of the push, swaps the two addresses
  // and repeats the category and mid, with the action receive.
  EXPECT_EQ(ack->Xml(),
            "<iq type='set' from='alice@corp/PC' to='es' id='sms-7'><query xmlns='eicms:msg'><action type='receive'/>"
            "<category>sms</category><mid>mid-7</mid></query></iq>");
}

}  // namespace
}  // namespace wirelane
