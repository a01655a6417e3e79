// Chat-room, offline-message, token, vCard and SMS operations end to end against the
// protocol test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/net/TestSwitches.h"
#include "core/util/NetworkUtil.h"
#include "tests/api/SentStanza.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Contains;
using testkit::xmpp::match::Iq;

using testing::Utf8;

// Drives the room, offline, token, vCard and SMS calls through a live session with the test server
// and checks both directions. Going out, a record is filled, the call is made, and the stanza
// found by a marker text is compared with {id} in place of the real id. Coming back, the answer or
// time-out is read from the callback, together with the input the request kept. Time-out tests
// switch to the virtual clock before making the request and then move it by hand. The records
// belong to the test, which frees them after the call.
class RoomOperationsTest : public testing::OperationSession {};

TEST_F(RoomOperationsTest, RoomMessageWithMentionsAndItsFixedBlanks) {
  NWOS_MUC_MsgSendInfo* msg = NWOS_MUC_MsgSendInfo_New(1);
  msg->stFont.nDefaultFont = 1;
  msg->body = NWO_str_dup_w(u"hi <all> & 'you'");
  CopyWideFit(msg->szRoomJid, u"r1@muc.corp");
  CopyWideFit(msg->szClientId, u"c-7");
  // The three entries take three ways: the first goes into the at_all element, the second into
  // at_to with its JID, and the third is left out for want of one.
  msg->pAtBuddies = NWOS_GS_AtBuddy_New(3);
  msg->nAtBuddiesNum = 3;
  msg->pAtBuddies[0].bAtAll = 1;
  msg->pAtBuddies[0].nPos = 3;
  msg->pAtBuddies[0].nLength = 4;
  msg->pAtBuddies[1].nPos = 1;
  msg->pAtBuddies[1].nLength = 2;
  msg->pAtBuddies[1].pszJID = NWO_str_dup_w(u"bob@corp");
  msg->pAtBuddies[2].nPos = 9;  // no JID: dropped
  ASSERT_EQ(NWOA_MUC_SendMsg(msg), NWOA_RESULT_OK);
  // The blanks inside the body tag are part of the text sent. They stay behind where optional
  // attributes are left out, so the comparison must keep them.
  EXPECT_EQ(SentText("client_id='c-7'", "message"),
            "<message to='r1@muc.corp' type='groupchat' client_id='c-7'><body   >hi &lt;all&gt; &amp; &apos;you&apos;"
            "</body><x xmlns='eicms:chat_notify'><composing/></x><x xmlns='eicms:at_to'><to pos='1' length='2'>bob@corp"
            "</to></x><x xmlns='eicms:at_all'><position pos='3' length='4'/></x></message>");

  // The call above did not take over the record, so it is changed and sent again. The new client
  // id lets SentText tell the second message from the first.
  msg->bFace = 1;
  CopyWideFit(msg->szResp, u"q'1");
  CopyWideFit(msg->szClientId, u"c-8");
  msg->pUploadFile = NWOS_UploadFileInfo_New(1);
  // The count decides what is sent; the array itself stays in the record.
  msg->nAtBuddiesNum = 0;
  ASSERT_EQ(NWOA_MUC_SendMsg(msg), NWOA_RESULT_OK);
  const std::string sent = SentText("client_id='c-8'", "message");
  // Only the beginning is compared, up to the end of the body tag: face and resp now fill their
  // places, with two blanks between them, and the quote in q'1 is escaped.
  EXPECT_EQ(sent.rfind("<message to='r1@muc.corp' type='groupchat' client_id='c-8'><body face='1'  resp='q&apos;1'>", 0),
            0u)
      << sent;
  // With this record, which now has a file attached, the composing element of the first message
  // must be gone.
  EXPECT_EQ(sent.find("composing"), std::string::npos);
  NWOS_MUC_MsgSendInfo_Free(msg);
}

TEST_F(RoomOperationsTest, RoomStanzas) {
  for (const char* ns : {"eicms:muc", "eicms:muc:history", "http://jabber.org/protocol/disco#info",
                         "http://jabber.org/protocol/muc#owner"})
    IgnoreIq("", ns);
  // The records are filled before the table because the lambdas below only refer to them; they
  // must live until the loop has made its calls.
  NWOS_MUC_GetNewMsgByStamp* byStamp = NWOS_MUC_GetNewMsgByStamp_New(1);
  CopyWideFit(byStamp->szRoomId, u"room&1");
  byStamp->llTime = 1700000000000;
  byStamp->nNumber = 20;
  NWOS_MUC_GetNewMsg* byId = NWOS_MUC_GetNewMsg_New(1);
  CopyWideFit(byId->szRoomId, u"room2");
  CopyWideFit(byId->szMsgId, u"m<9>");
  byId->nNumber = 5;
  NWOS_MUC_CheckNewMsg* check = NWOS_MUC_CheckNewMsg_New(1);
  check->pIds = NWOS_MUC_MsgId_New(2);
  check->nIdsNum = 2;
  CopyWideFit(check->pIds[0].szRoomId, u"a");
  CopyWideFit(check->pIds[0].szRecvId, u"r-a");
  // The second room gets no received id, which must show up as an empty recv_id attribute and not
  // as a missing one.
  CopyWideFit(check->pIds[1].szRoomId, u"b");
  // Set once for the whole request but written on each room, so both entries below carry last='1'.
  check->nLast = 1;
  struct Case {
    std::function<NWOA_RESULT()> call;
    // The marker is a piece of text found in this case's stanza, by which it is picked out of the
    // traffic; the text is the whole stanza expected.
    std::string marker, text;
  };
  const std::string me = "alice@corp/PC";
  // Some things here are easy to miss: the number given to QueryRoomList does not appear in the
  // stanza, a null reason still produces an empty reason element, and the peer bob@corp is sent
  // with /PC added. The queries about one room go to the room's own address, while those on eicms
  // namespaces go to es.
  const std::vector<Case> cases = {
      {[] { return NWOA_MUC_QueryRoomList(4); }, "room_list",
       "<iq type='get' from='" + me + "' to='es' id='{id}'><query xmlns='eicms:muc'><action type='room_list'/></query></iq>"},
      {[&] { return NWOA_MUC_QueryRoomNewMsgByStamp(byStamp); }, "room&amp;1",
       "<iq type='get' from='" + me + "' to='es' id='{id}'><query xmlns='eicms:muc:history'><action type='poll_list'/>"
       "<roomid>room&amp;1</roomid><record time='1700000000000' number='20'/></query></iq>"},
      {[&] { return NWOA_MUC_QueryRoomNewMsg(byId); }, "poll_list2",
       "<iq type='get' from='" + me + "' to='es' id='{id}'><query xmlns='eicms:muc:history'><action type='poll_list2'/>"
       "<roomid>room2</roomid><record msgid='m&lt;9&gt;' number='5'/></query></iq>"},
      {[&] { return NWOA_MUC_CheckRoomNewMsg(check); }, "check_new_record",
       "<iq type='get' from='" + me + "' to='es' id='{id}'><query xmlns='eicms:muc:history'><action type='check_new_record'/>"
       "<list><room id='a' recv_id='r-a' last='1'/><room id='b' recv_id='' last='1'/></list></query></iq>"},
      {[] { return NWOA_MUC_QueryRoom(u"r3@muc"); }, "r3@muc",
       "<iq type='get' from='" + me + "' to='r3@muc' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>"},
      {[] { return NWOA_MUC_DestroyRoom(u"r4@muc", nullptr); }, "r4@muc",
       "<iq id='{id}' from='" + me + "' to='r4@muc' type='set'><query xmlns='http://jabber.org/protocol/muc#owner'>"
       "<destroy><reason></reason></destroy></query></iq>"},
      {[] { return NWOA_ChatToMuc_GetHistoryRecord(u"r5@muc", u"bob@corp", 30); }, "chat-history",
       "<iq id='{id}' from='" + me + "' to='r5@muc' type='set'><query xmlns='http://jabber.org/protocol/muc#owner'>"
       "<chat-history peer='bob@corp/PC' count='30'/></query></iq>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Taken anew for each case and directly before the call, so that the stanza is tied to this
    // call and not to the one before.
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(cases[i].call(), NWOA_RESULT_OK) << "case " << i;
    EXPECT_EQ(Sent(cases[i].marker, id), cases[i].text) << "case " << i;
  }
  // Freed only after the loop, since the lambdas read the records when they are called.
  NWOS_MUC_GetNewMsgByStamp_Free(byStamp);
  NWOS_MUC_GetNewMsg_Free(byId);
  NWOS_MUC_CheckNewMsg_Free(check);
}

TEST_F(RoomOperationsTest, PresenceAndMessageStanzasOfRooms) {
  NWOS_MUC_IJoinRoom* join = NWOS_MUC_IJoinRoom_New(1);
  // The same record serves joining and quitting. The quit uses only the room and nick from it, so
  // lookat and the history record must not appear in the unavailable presence.
  CopyWideFit(join->szRoomJid, u"r6@muc");
  CopyWideFit(join->szNick, u"al'ice");
  join->nLookAt = 1;
  join->llTime = 5;
  join->nNumber = 10;
  NWOS_MUC_ModifySubject* subject = NWOS_MUC_ModifySubject_New(1);
  CopyWideFit(subject->szRoomJid, u"r7@muc");
  CopyWideFit(subject->szSubject, u"plan & do");
  // The expected stanza shows the value 2 as action='edit'.
  subject->nEdit = 2;
  NWOS_MUC_Kickout* kick = NWOS_MUC_Kickout_New(1);
  CopyWideFit(kick->szRoomJid, u"r8@muc");
  CopyWideFit(kick->szUserJid, u"eve@corp");
  const std::string me = "alice@corp/PC";
  struct Case {
    std::function<NWOA_RESULT()> call;
    // These operations travel as presence or message and not as iq, so each case also names the
    // element to search.
    std::string marker, element, text;
  };
  // A created room is entered under the user's own name, the part before the @ of alice@corp,
  // while a join uses the nick of the record. The typing event 0x101 becomes a composing element
  // of type begin, and its message has no id.
  const std::vector<Case> cases = {
      {[] { return NWOA_MUC_CreateRoom(u"r9@muc"); }, "r9@muc", "presence",
       "<presence id='{id}' from='" + me + "' to='r9@muc/alice'><x xmlns='http://jabber.org/protocol/muc'/></presence>"},
      {[&] { return NWOA_MUC_IJoinRoom(join); }, "lookat", "presence",
       "<presence id='{id}' from='" + me + "' to='r6@muc/al&apos;ice'><x xmlns='http://jabber.org/protocol/muc'><lookat/>"
       "<record time='5' number='10'/></x></presence>"},
      {[&] { return NWOA_MUC_IQuitRoom(join); }, "unavailable", "presence",
       "<presence id='{id}' from='" + me + "' to='r6@muc/al&apos;ice' type='unavailable'><x "
       "xmlns='http://jabber.org/protocol/muc'/></presence>"},
      {[&] { return NWOA_MUC_ModifySubject(subject); }, "plan &amp; do", "message",
       "<message id='{id}' to='r7@muc' type='groupchat'><subject action='edit'>plan &amp; do</subject></message>"},
      {[&] { return NWOA_MUC_KickoutUser(kick); }, "kickout", "message",
       "<message from='" + me + "' to='r8@muc'><x xmlns='http://jabber.org/protocol/muc'><kickout to='eve@corp'/></x></message>"},
      {[] { return NWOA_MUC_SendMsgEvent(0x101, u"r10@muc"); }, "r10@muc", "message",
       "<message to='r10@muc' type='groupchat'><x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(cases[i].call(), NWOA_RESULT_OK) << "case " << i;
    EXPECT_EQ(Sent(cases[i].marker, id, cases[i].element), cases[i].text) << "case " << i;
  }
  NWOS_MUC_IJoinRoom_Free(join);
  NWOS_MUC_ModifySubject_Free(subject);
  NWOS_MUC_Kickout_Free(kick);
}

// With 120 users, the messages must hold 51, 51 and 18 invitations, beginning at u0, u51 and u102.
TEST_F(RoomOperationsTest, InvitationsGoFiftyOneToAMessage) {
  NWOS_MUC_AddUserToRoom* add = NWOS_MUC_AddUserToRoom_New(1);
  CopyWideFit(add->szRoomJid, u"big@muc");
  add->userJIDList = NWOS_MUC_AddUserToRoom_UserInfo_New(120);
  add->nUserJIDListNum = 120;
  for (int i = 0; i < 120; ++i) CopyWideFit(add->userJIDList[i].szUserJid, qv::Utf8ToUtf16("u" + std::to_string(i) + "@corp"));
  // The flag belongs to one user: u0 gets a continue element inside the invitation and u1 does
  // not.
  add->userJIDList[0].nContinue = 1;
  ASSERT_EQ(NWOA_MUC_InviteUserToRoom(add), NWOA_RESULT_OK);
  // The record may go as soon as the call returns, even though the messages are only looked at
  // afterwards.
  NWOS_MUC_AddUserToRoom_Free(add);
  // The leading u keeps the search exact: u0@corp does not occur within u10@corp or u100@corp.
  const std::string first = SentText("u0@corp", "message");
  const std::string second = SentText("u51@corp", "message");
  const std::string third = SentText("u102@corp", "message");
  // Counts opening invite tags; the blank in the search text keeps closing tags and longer names
  // out.
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<invite "); at != std::string::npos; at = text.find("<invite ", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(first), 51u);
  EXPECT_EQ(count(second), 51u);
  EXPECT_EQ(count(third), 18u);
  EXPECT_NE(first.find("<invite to='u0@corp'><reason>MUC</reason><continue/></invite><invite to='u1@corp'><reason>MUC"
                       "</reason></invite>"),
            std::string::npos);
  EXPECT_EQ(first.rfind("<message id='", 0), 0u);
  EXPECT_NE(first.find("' from='alice@corp/PC' to='big@muc'><x xmlns='http://jabber.org/protocol/muc#user'><invite"),
            std::string::npos);
  // Forty characters reach past the id, which stands right after the start of the message, so two
  // messages that share an id would compare equal here.
  EXPECT_NE(first.substr(0, 40), second.substr(0, 40));  // each message has its own id
}

TEST_F(RoomOperationsTest, HistoryCopiedIntoARoom) {
  // The server gives no answer, so the request stays pending until the clock is moved.
  IgnoreIq("set", "eicms:muc");
  NWOS_MUC_ChatToMucMsgSendInfo* history = NWOS_MUC_ChatToMucMsgSendInfo_New(1);
  CopyWideFit(history->szRoomId, u"r11");
  history->pItems = NWOS_MUC_ChatToMucItem_New(2);
  history->nItemsNum = 2;
  history->pItems[0].stFont.nDefaultFont = 1;
  // The sender is given as a bare JID, and the stanza must name it with /PC added, for both items.
  history->pItems[0].cFromJID = NWO_str_dup_w(u"bob@corp");
  history->pItems[0].sessionmsg = NWO_str_dup_w(u"a<b");
  history->pItems[0].llStamp = 123;
  history->pItems[0].pszImageIds = NWO_str_dup_w(u"img");  // face 0: no element at all
  // Neither the image ids without a face nor the attached file may leave a trace in the expected
  // text of this item.
  history->pItems[0].pUploadFile = NWOS_UploadFileInfo_New(1);
  // The second item sets no stamp, and the first no client id. Both attributes are still written,
  // as stamp='0' and client_id=''.
  history->pItems[1].stFont.nDefaultFont = 1;
  history->pItems[1].cFromJID = NWO_str_dup_w(u"carl@corp");
  history->pItems[1].sessionmsg = NWO_str_dup_w(u"x");
  CopyWideFit(history->pItems[1].szClientId, u"c&1");
  // Has to come before the call, so that the request takes its creation time from the same clock
  // that is moved later.
  UseVirtualClock();
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_ChatToMuc_SendMsg(history), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("push_history", id),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:muc'><action type='push_history'/>"
            "<room_id>r11</room_id><list><message from='bob@corp/PC' stamp='123' client_id=''><body  >a&lt;b</body>"
            "</message><message from='carl@corp/PC' stamp='0' client_id='c&amp;1'><body  >x</body></message></list>"
            "</query></iq>");
  // Moves past the request's time limit in one step instead of waiting two minutes.
  AdvanceSeconds(121);
  const auto seen = WaitFor(GC_SENDCHATTOMUCMSG);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  // The time-out hands back the whole input with both items, so the application can tell which
  // history was not delivered.
  ASSERT_NE(seen->input.As<NWOS_MUC_ChatToMucMsgSendInfo>(), nullptr);
  EXPECT_EQ(seen->input.As<NWOS_MUC_ChatToMucMsgSendInfo>()->nItemsNum, 2u);
  NWOS_MUC_ChatToMucMsgSendInfo_Free(history);
}

TEST_F(RoomOperationsTest, RoomListAnswerAndJoinTimeOut) {
  AnswerIq("get", "eicms:muc",
           "<iq type='result' id='{id}'><query xmlns='eicms:muc'><room_list><item><room id='1' jid='r1@muc' "
           "subject='S'/><creator name='Ann'>ann@corp</creator></item></room_list></query></iq>");
  ASSERT_EQ(NWOA_MUC_QueryRoomList(9), NWOA_RESULT_OK);
  const auto list = WaitFor(GC_QUERYROOMLIST);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->code, 0);
  // The number passed to the call is not sent to the server; it is kept with the request and comes
  // back as its input.
  EXPECT_EQ(list->input.Int(), 9);
  const NWOS_MUC_RoomList* rooms = list->result.As<NWOS_MUC_RoomList>();
  // The result is tested for null and for its length before the first room is read, because a
  // failed ASSERT leaves the test at once.
  ASSERT_NE(rooms, nullptr);
  ASSERT_EQ(rooms->nRoomsNum, 1u);
  EXPECT_EQ(Utf8(rooms->rooms[0].szCreatorName), "Ann");

  NWOS_MUC_IJoinRoom* join = NWOS_MUC_IJoinRoom_New(1);
  CopyWideFit(join->szRoomJid, u"quiet@muc");
  CopyWideFit(join->szNick, u"alice");
  // Switched on only now: the list query above is answered in real time, while the join gets no
  // answer and has to time out.
  UseVirtualClock();
  ASSERT_EQ(NWOA_MUC_IJoinRoom(join), NWOA_RESULT_OK);
  // Freed before the time-out arrives, yet the room's JID is read from the callback below, so the
  // pending request must hold a copy of its own.
  NWOS_MUC_IJoinRoom_Free(join);
  // Waits until the join is out before the clock moves, so that the time runs out on a request
  // that was really sent.
  ASSERT_TRUE(WaitSent(Contains("quiet@muc")).has_value());
  // The join is expected to give up after 61 seconds, sooner than the 120 seconds for which a
  // plain CNonRequest of this kind stays alive.
  AdvanceSeconds(61);
  const auto joined = WaitFor(ME_JOINROOM);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->code, REQUEST_TIMEOUT);
  ASSERT_NE(joined->input.As<NWOS_MUC_IJoinRoom>(), nullptr);
  EXPECT_EQ(Utf8(joined->input.As<NWOS_MUC_IJoinRoom>()->szRoomJid), "quiet@muc");
}

TEST_F(RoomOperationsTest, RoomBadArgumentsAndNoConnection) {
  NWOS_MUC_MsgSendInfo* noBody = NWOS_MUC_MsgSendInfo_New(1);
  CopyWideFit(noBody->szRoomJid, u"nobody-room@muc");
  NWOS_MUC_CheckNewMsg* noIds = NWOS_MUC_CheckNewMsg_New(1);
  NWOS_MUC_AddUserToRoom* noUsers = NWOS_MUC_AddUserToRoom_New(1);
  // The calls run while this list is being built, not in the loop below, so the connection state
  // at this point is what counts for them.
  const std::vector<std::pair<NWOA_RESULT, NWOA_RESULT>> refused = {
      {NWOA_MUC_SendMsgEvent(3, u"nobody-event@muc"), 1},
      {NWOA_MUC_SendMsgEvent(0, u""), 1},
      {NWOA_MUC_SendMsg(noBody), 1},
      {NWOA_MUC_QueryRoomNewMsgByStamp(nullptr), 1},
      {NWOA_MUC_CheckRoomNewMsg(noIds), 1},
      {NWOA_MUC_QueryRoom(u""), 1},
      {NWOA_MUC_CreateRoom(nullptr), 1},
      {NWOA_MUC_DestroyRoom(u"", u"r"), 1},
      {NWOA_MUC_IJoinRoom(nullptr), 1},
      {NWOA_MUC_AddUserToRoom(noUsers), 1},
      {NWOA_ChatToMuc_GetHistoryRecord(u"r", u"", 1), 1},
      {NWOA_ChatToMuc_SendMsg(nullptr), 1},
      {NWOA_Offline_GetMsg(u""), 1},
      {NWOA_Offline_DelMsg(nullptr), 1},
      {NWOA_GetCloudMessageToken(nullptr), 1},
      {NWOA_GetVCard(u""), 1},
      {NWOA_UpLoadPhoto(u""), 1},
      {NWOA_Sms_Send(nullptr), 1},
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused[i].first, refused[i].second) << "case " << i;
  // The rooms of the refused calls have names beginning with nobody-, so finding none in the
  // transcript shows that a refused call sends nothing.
  EXPECT_EQ(TranscriptAfterMarker().find("nobody-"), std::string::npos);

  SetConnected(false);
  // With a body the record passes the argument check that refused it above, so now the missing
  // connection decides the result.
  noBody->body = NWO_str_dup_w(u"x");
  // Sending a room message reports 4 without a connection, while the queries report 2, so a caller
  // cannot test for one value alone.
  const std::vector<std::pair<NWOA_RESULT, NWOA_RESULT>> offline = {
      {NWOA_MUC_SendMsg(noBody), 4},        {NWOA_MUC_QueryRoomList(1), 2}, {NWOA_MUC_QueryRoom(u"r@muc"), 2},
      {NWOA_Offline_GetNum(), 2},          {NWOA_DelvCardPhoto(), 2},       {NWOA_GetVCard(u"a@corp"), 2},
      {NWOA_Offline_DelMsg(u"1,2"), 2},
  };
  for (size_t i = 0; i < offline.size(); ++i) EXPECT_EQ(offline[i].first, offline[i].second) << "case " << i;
  // Reconnects before the test ends, as the calls of the second list have already been made.
  SetConnected(true);
  NWOS_MUC_MsgSendInfo_Free(noBody);
  NWOS_MUC_CheckNewMsg_Free(noIds);
  NWOS_MUC_AddUserToRoom_Free(noUsers);
}

TEST_F(RoomOperationsTest, OfflineStanzas) {
  // These queries must stay unanswered, because only the outgoing text is of interest here.
  IgnoreIq("", "http://jabber.org/protocol/offline");
  IgnoreIq("", "http://jabber.org/protocol/disco#info");
  IgnoreIq("", "http://jabber.org/protocol/disco#items");
  IgnoreIq("", "eicms:offline");
  NWOS_Offline_PollInfo* poll = NWOS_Offline_PollInfo_New(1);
  poll->pszIds = NWO_str_dup_w(u"o1,o2");
  struct Case {
    std::function<NWOA_RESULT()> call;
    std::string marker, text;
  };
  // Only the query for a list of ids names a sender and receiver; the others leave both addresses
  // out. In the delete case the comma at the end of d1,d2, counts as a separator, so a third item
  // with an empty id is expected.
  const std::vector<Case> cases = {
      {[] { return NWOA_Offline_GetNum(); }, "disco#info",
       "<iq type='get' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info' "
       "node='http://jabber.org/protocol/offline'/></iq>"},
      {[] { return NWOA_Offline_GetHead(); }, "disco#items",
       "<iq type='get' id='{id}'><query xmlns='http://jabber.org/protocol/disco#items' "
       "node='http://jabber.org/protocol/offline'/></iq>"},
      {[] { return NWOA_Offline_GetMsg(u"v1"); }, "'view'",
       "<iq type='get' id='{id}'><offline xmlns='http://jabber.org/protocol/offline'><item action='view' id='v1'/>"
       "</offline></iq>"},
      {[&] { return NWOA_Offline_GetMsgs(poll); }, "o1,o2",
       "<iq type='get' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:offline'><action type='poll_list'/>"
       "<ids>o1,o2</ids></query></iq>"},
      {[] { return NWOA_Offline_GetAllMsg(); }, "<fetch/>",
       "<iq type='get' id='{id}'><offline xmlns='http://jabber.org/protocol/offline'><fetch/></offline></iq>"},
      {[] { return NWOA_Offline_DelAllMsg(); }, "<purge/>",
       "<iq type='set' id='{id}'><offline xmlns='http://jabber.org/protocol/offline'><purge/></offline></iq>"},
      {[] { return NWOA_Offline_DelMsg(u"d1,d2,"); }, "'d1'",
       "<iq type='set' id='{id}'><offline xmlns='http://jabber.org/protocol/offline'><item action='remove' id='d1'/>"
       "<item action='remove' id='d2'/><item action='remove' id=''/></offline></iq>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(cases[i].call(), NWOA_RESULT_OK) << "case " << i;
    EXPECT_EQ(Sent(cases[i].marker, id), cases[i].text) << "case " << i;
  }
  // The GetMsgs case refers to this record, so it has to outlive the loop.
  NWOS_Offline_PollInfo_Free(poll);
}

TEST_F(RoomOperationsTest, OfflineDeletesGoInBatchesOfAHundred) {
  IgnoreIq("set", "http://jabber.org/protocol/offline");
  std::u16string ids;
  // Gives x0,x1 and so on up to x249, with commas only between the ids, so that the last batch has
  // no empty item.
  for (int i = 0; i < 250; ++i) ids += (i ? u"," : u"") + qv::Utf8ToUtf16("x" + std::to_string(i));
  // Switched on before the call, because the batches are later timed out by moving this clock.
  UseVirtualClock();
  ASSERT_EQ(NWOA_Offline_DelMsg(ids.c_str()), NWOA_RESULT_OK);
  // Counts the items of one stanza; the blank after the name keeps other tags out.
  auto items = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("<item "); at != std::string::npos; at = text.find("<item ", at + 1)) ++n;
    return n;
  };
  // The quotes belong to the markers: without them x0 would still be unique, but x10 would also be
  // found in x100. The markers are the first ids of the three batches.
  const std::string first = SentText("'x0'"), second = SentText("'x100'"), third = SentText("'x200'");
  EXPECT_EQ(items(first), 100u);
  EXPECT_EQ(items(second), 100u);
  EXPECT_EQ(items(third), 50u);
  // The first batch ends at x99, so the id that opens the second must not be in it too.
  EXPECT_EQ(first.find("'x100'"), std::string::npos);
  AdvanceSeconds(121);
  // The time-out pass takes one request at a time and then waits 50 ms on the clock.
  for (int step = 0; step < 4000 && CountOf(OFFLINE_DELMSG) < 3; ++step) {
    // A step of 100 ms on the clock gets past the 50 ms pause, and the short real sleep gives the
    // other thread time to run. With 4000 steps the loop gives up after about 20 seconds of real
    // time.
    qv::clock::Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> inputs;
  // Each batch is a request of its own, so one call to the operation leads to three callbacks,
  // each with the ids of its batch as input.
  for (size_t i = 0; i < 3; ++i) {
    const auto seen = WaitFor(OFFLINE_DELMSG, i);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
    inputs.push_back(seen->input.Text());
  }
  // The order in which the batches time out is not relied on. Sorted as text they begin with x0,
  // x100 and x200, which puts them back in the order of sending.
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs[0].rfind("x0,x1,", 0), 0u);
  EXPECT_EQ(inputs[0].back(), ',');  // another batch follows
  EXPECT_EQ(inputs[2].rfind("x200,", 0), 0u);
  // The last batch has no further one after it, so its input ends with the id itself and not with
  // a comma.
  EXPECT_EQ(inputs[2].substr(inputs[2].size() - 4), "x249");
}

TEST_F(RoomOperationsTest, OfflineCountAndServerErrors) {
  AnswerIq("get", "http://jabber.org/protocol/disco#info",
           "<iq type='result' id='{id}'><query xmlns='http://jabber.org/protocol/disco#info' "
           "node='http://jabber.org/protocol/offline'><x><field var='number_of_messages'><value>4</value></field></x>"
           "</query></iq>");
  // This namespace is answered with an error, the other with a count, so the test sees one request
  // succeed and the other fail in the same session.
  AnswerIq("get", "http://jabber.org/protocol/offline",
           "<iq type='error' id='{id}'><error type='cancel'><service-unavailable "
           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  ASSERT_EQ(NWOA_Offline_GetNum(), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_Offline_GetAllMsg(), NWOA_RESULT_OK);
  const auto count = WaitFor(OFFLINE_GETNUM);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->code, 0);
  const auto all = WaitFor(OFFLINE_GETALLMSG);
  ASSERT_TRUE(all.has_value());
  // The code must be the server's error: it may be neither success nor a time-out, which would
  // mean that the error answer had been overlooked.
  EXPECT_NE(all->code, 0);
  EXPECT_NE(all->code, REQUEST_TIMEOUT);
}

TEST_F(RoomOperationsTest, TokensVCardAndSms) {
  AnswerIq("get", "eicms:token", "<iq type='result' id='{id}'><query xmlns='eicms:token'><token ttl='60'>tk</token></query></iq>");
  // The last argument allows three answers, one for each of the three cloud token calls made
  // below.
  AnswerIq("get", "eicms:msgcloud:token", "<iq type='result' id='{id}'><query><token>ct</token><url>u</url></query></iq>", 3);
  AnswerIq("get", "vcard-temp",
           "<iq type='result' id='{id}' from='bob@corp/pc'><vCard xmlns='vcard-temp'><FN>Bob</FN></vCard></iq>");
  AnswerIq("set", "eicms:sms", "<iq type='result' id='{id}'><query xmlns='eicms:sms'><action type='mt'/><return>ok</return></query></iq>");
  NWOS_GetToken* token = NWOS_GetToken_New(1);
  // This value is not part of the stanza; it is the caller's own mark and must come back in the
  // input of the callback.
  token->nValue1 = 42;
  auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetToken(token), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("eicms:token", id), "<iq type='get' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:token'/></iq>");
  const auto got = WaitFor(GETTOKEN);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(got->result.As<NWOS_TokenInfo>(), nullptr);
  EXPECT_EQ(Utf8(got->result.As<NWOS_TokenInfo>()->pszToken), "tk");
  EXPECT_EQ(got->result.As<NWOS_TokenInfo>()->nTtl, 60);
  // The input is checked besides the result, since the caller needs it to match an answer to its
  // request.
  ASSERT_NE(got->input.As<NWOS_GetToken>(), nullptr);
  EXPECT_EQ(got->input.As<NWOS_GetToken>()->nValue1, 42);

  NWOS_GetCloundMsgToken* cloud = NWOS_GetCloundMsgToken_New(1);
  CopyWideFit(cloud->szResourceId, u"g&1");
  cloud->nResourceType = 2;
  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetCloudMessageToken(cloud), NWOA_RESULT_OK);
  // Resource type 2 puts /group/ before the id, and the id is escaped: g&1 becomes /group/g&amp;1.
  EXPECT_EQ(Sent("/group/", id), "<iq type='get' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msgcloud:token'>"
                                 "<resource_id>/group/g&amp;1</resource_id></query></iq>");
  cloud->nResourceType = 3;
  CopyWideFit(cloud->szResourceId, u"other");
  ASSERT_EQ(NWOA_GetCloudMessageToken(cloud), NWOA_RESULT_OK);
  // This call takes the finished resource path and sends it unchanged, with no prefix added. It is
  // given the plain token record, so the same kind of request can carry either of two input types.
  ASSERT_EQ(NWOA_GetCloudMessageToken_ex(token, "/chat/raw"), NWOA_RESULT_OK);
  EXPECT_NE(SentText("/chat/raw").find("<resource_id>/chat/raw</resource_id>"), std::string::npos);
  // Returns one of the answers to the cloud token calls; they are scripted alike, so it does not
  // matter which.
  const auto cloudSeen = WaitFor(GETCLOUDMESSAGETOKEN);
  ASSERT_TRUE(cloudSeen.has_value());
  ASSERT_NE(cloudSeen->result.As<NWOS_TokenInfo>(), nullptr);
  EXPECT_EQ(Utf8(cloudSeen->result.As<NWOS_TokenInfo>()->pszUrl), "u");
  NWOS_GetToken_Free(token);
  NWOS_GetCloundMsgToken_Free(cloud);

  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GetVCard(u"bob@corp"), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("vcard-temp", id), "<iq type='get' from='alice@corp/PC' to='bob@corp' id='{id}'><vCard xmlns='vcard-temp'/></iq>");
  const auto card = WaitFor(VCARD_GETVCARD);
  ASSERT_TRUE(card.has_value());
  ASSERT_NE(card->result.As<NWOS_vCard_Info>(), nullptr);
  EXPECT_EQ(Utf8(card->result.As<NWOS_vCard_Info>()->szFullName), "Bob");
  // The answer came from bob@corp/pc, but the record names the bare JID, the same form as the
  // input.
  EXPECT_EQ(Utf8(card->result.As<NWOS_vCard_Info>()->szJid), "bob@corp");
  EXPECT_EQ(card->input.Text(), "bob@corp");

  NWOS_SMS_SendInfo* sms = NWOS_SMS_SendInfo_New(1);
  sms->cMobileNo = NWO_str_dup_w(u"+47 123");
  sms->cMsg = NWO_str_dup_w(u"see you <soon> & 'then'");
  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Sms_Send(sms), NWOA_RESULT_OK);
  // Freed before the callback is read, so the mobile number checked at the end comes from the copy
  // kept with the request.
  NWOS_SMS_SendInfo_Free(sms);
  // The long run of blanks before the action element is part of what is sent and has to stay in
  // the expected text.
  EXPECT_EQ(Sent("eicms:sms", id), "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:sms'>"
                                   "                    <action type='mt'/><no>+47 123</no><msg>see you &lt;soon&gt; "
                                   "&amp; &apos;then&apos;</msg></query></iq>");
  const auto sent = WaitFor(SMS_SEND);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->code, 0);
  // The result is the text of the return element in the server's answer.
  EXPECT_EQ(sent->result.Text(), "ok");
  ASSERT_NE(sent->input.As<NWOS_SMS_SendInfo>(), nullptr);
  EXPECT_EQ(Utf8(sent->input.As<NWOS_SMS_SendInfo>()->cMobileNo), "+47 123");
}

TEST_F(RoomOperationsTest, PhotoUploads) {
  IgnoreIq("set", "vcard-temp");
  // A file that cannot be read is reported twice: by the callback and by the result.
  EXPECT_EQ(NWOA_UpLoadPhoto(u"/nonexistent/photo.png"), 4);
  // The callback reports 3 where the call itself returned 4, so the two codes must not be mixed
  // up. The input still carries the path, which tells the application which file failed.
  const auto failed = WaitFor(VCARD_UPLOADPHOTO);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, 3);
  ASSERT_NE(failed->input.As<NWOS_vCard_UploadPhoto>(), nullptr);
  EXPECT_EQ(Utf8(failed->input.As<NWOS_vCard_UploadPhoto>()->szFilePath), "/nonexistent/photo.png");

  NWOS_vCard_UploadPhoto* photo = NWOS_vCard_UploadPhoto_New(1);
  photo->cPhotoBuf = static_cast<BYTE*>(NWO_alloc(3));
  photo->cPhotoBuf[0] = 'a', photo->cPhotoBuf[1] = 'b', photo->cPhotoBuf[2] = 'c';
  // The length goes with the buffer by hand, because the bytes of a picture have no end mark.
  photo->nPhotoBufLength = 3;
  auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_UpLoadPhotoNew(photo), NWOA_RESULT_OK);
  // The three bytes abc become YWJj in base64, with no padding. The record names no type, so
  // image/jpeg is sent.
  EXPECT_EQ(Sent("YWJj", id), "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><vCard xmlns='vcard-temp'><PHOTO>"
                              "<TYPE>image/jpeg</TYPE><BINVAL>YWJj</BINVAL></PHOTO></vCard></iq>");
  NWOS_vCard_UploadPhoto_Free(photo);

  // Deleting is done by setting a vCard whose PHOTO element is empty, so the marker is that empty
  // element.
  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_DelvCardPhoto(), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("<PHOTO/>", id), "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><vCard xmlns='vcard-temp'><PHOTO/>"
                                  "</vCard></iq>");
}

TEST_F(RoomOperationsTest, PhotoFromAFileCarriesTheFilesType) {
  IgnoreIq("set", "vcard-temp");
  const std::string path = std::string(getenv("QV_APP_DIR")) + "/me.png";
  // The eight bytes of the PNG signature come first, then six more, 14 in all; this gives 20
  // base64 characters with one padding sign at the end.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the file is read.
  std::ofstream(path, std::ios::binary) << bytes;
  char fileType[200] = {};
  BYTE* data = nullptr;
  int32_t length = 0;
  // Asks the library's own reader for the type, so that the test compares with whatever it finds
  // and does not fix the text itself. The bytes are not needed and are given back with NWO_free.
  ASSERT_EQ(NWO_ReadPhotoFile(qv::Utf8ToUtf16(path).c_str(), fileType, &data, &length), 0);
  NWO_free(data);
  ASSERT_NE(fileType[0], 0);

  // The record names no type and holds no bytes: they come from the file, and the stanza
  // names the file's type while the kept record keeps the default one.
  UseVirtualClock();
  NWOS_vCard_UploadPhoto* photo = NWOS_vCard_UploadPhoto_New(1);
  CopyWideFit(photo->szFilePath, qv::Utf8ToUtf16(path));
  auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_UpLoadPhotoNew(photo), NWOA_RESULT_OK);
  NWOS_vCard_UploadPhoto_Free(photo);
  const std::string base64 = "iVBORw0KGgpwaXhlbHM=";
  EXPECT_EQ(Sent(base64, id), "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><vCard xmlns='vcard-temp'><PHOTO>"
                              "<TYPE>" + std::string(fileType) + "</TYPE><BINVAL>" + base64 +
                              "</BINVAL></PHOTO></vCard></iq>");
  ASSERT_EQ(NWOA_UpLoadPhoto(qv::Utf8ToUtf16(path).c_str()), NWOA_RESULT_OK);
  // Passes over the first match, because both uploads carry the same bytes; only the second stanza
  // proves that the upload by path was sent.
  ASSERT_TRUE(WaitSent(Contains(base64), 1).has_value());
  AdvanceSeconds(121);
  // The time-out pass takes one request at a time and then waits 50 ms on the clock.
  for (int step = 0; step < 4000 && CountOf(VCARD_UPLOADPHOTO) < 2; ++step) {
    // Moves the clock past the pause between two passes and then lets the other thread work, until
    // both uploads have timed out or the steps are used up.
    qv::clock::Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The upload from the record was made first and is expected to time out first, so index 0 is
  // taken as that one and index 1 as the upload by path.
  const auto fromRecord = WaitFor(VCARD_UPLOADPHOTO, 0);
  const auto fromFile = WaitFor(VCARD_UPLOADPHOTO, 1);
  ASSERT_TRUE(fromRecord.has_value() && fromFile.has_value());
  EXPECT_EQ(fromRecord->code, REQUEST_TIMEOUT);
  ASSERT_NE(fromRecord->input.As<NWOS_vCard_UploadPhoto>(), nullptr);
  EXPECT_EQ(Utf8(fromRecord->input.As<NWOS_vCard_UploadPhoto>()->szPhotoType), "image/jpeg");
  // The record was passed without bytes, so a length of 14 shows that the kept input was filled
  // from the file.
  EXPECT_EQ(fromRecord->input.As<NWOS_vCard_UploadPhoto>()->nPhotoBufLength, bytes.size());
  ASSERT_NE(fromFile->input.As<NWOS_vCard_UploadPhoto>(), nullptr);
  // Unlike the record above, the input made from a bare path takes over the type found in the
  // file.
  EXPECT_EQ(Utf8(fromFile->input.As<NWOS_vCard_UploadPhoto>()->szPhotoType), fileType);
}

TEST_F(RoomOperationsTest, HistoryItemThatCannotBeEncodedLeavesItsRequestToTimeOut) {
  // Comes before the call, because the request is registered in it even though the call fails.
  UseVirtualClock();
  NWOS_MUC_ChatToMucMsgSendInfo* history = NWOS_MUC_ChatToMucMsgSendInfo_New(1);
  CopyWideFit(history->szRoomId, u"r12");
  history->pItems = NWOS_MUC_ChatToMucItem_New(1);
  history->nItemsNum = 1;
  history->pItems[0].cFromJID = NWO_str_dup_w(u"bob@corp");  // no body text at all
  // The failure is reported at once, but the request is already pending by then and is not
  // withdrawn. The caller therefore hears of it a second time, as a time-out.
  EXPECT_EQ(NWOA_ChatToMuc_SendMsg(history), NWOA_RESULT_ENCODING_FAILED);
  NWOS_MUC_ChatToMucMsgSendInfo_Free(history);
  AdvanceSeconds(121);
  const auto seen = WaitFor(GC_SENDCHATTOMUCMSG);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  // No part of the stanza may have gone out: the room id r12 would show it.
  EXPECT_EQ(TranscriptAfterMarker().find("r12"), std::string::npos);
}

TEST_F(RoomOperationsTest, MessagesAreNotSentUnderTheTestSwitch) {
  const std::string ini = std::string(getenv("QV_APP_DIR")) + "/eimtest.ini";
  // The lines are added to the end of the file, which keeps what the session already stands on.
  std::ofstream(ini, std::ios::app) << "[TEST]\nmsg_nosend_enabled=1\n";
  // A change in the file has no effect until the switches are loaded again, which is why each
  // write is followed by a load.
  NWO_LoadTestSwitches();
  NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
  chat->sessionmsg = NWO_str_dup_w(u"nosend-chat");
  chat->to_jid = NWO_str_dup_w(u"bob@corp");
  NWOS_MUC_MsgSendInfo* room = NWOS_MUC_MsgSendInfo_New(1);
  room->body = NWO_str_dup_w(u"nosend-room");
  CopyWideFit(room->szRoomJid, u"r@muc");
  // Even a null record gives OK here, so the switch is looked at before the arguments are.
  EXPECT_EQ(NWOA_SUC_SendMsg(nullptr), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_MUC_SendMsg(nullptr), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_SUC_SendMsg(chat), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_MUC_SendMsg(room), NWOA_RESULT_OK);
  // Goes into the [TEST] section that was opened above, as that is where the file ends, and is
  // loaded at once so that the switch does not outlast this test.
  std::ofstream(ini, std::ios::app) << "msg_nosend_enabled=0\n";
  NWO_LoadTestSwitches();
  // Both texts begin with nosend-, so one search covers the chat and the room message.
  EXPECT_EQ(TranscriptAfterMarker().find("nosend-"), std::string::npos);
  NWOS_SUC_MsgSendInfo_Free(chat);
  NWOS_MUC_MsgSendInfo_Free(room);
}

}  // namespace
}  // namespace wirelane
