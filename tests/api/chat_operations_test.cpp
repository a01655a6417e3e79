// Chat, broadcast, history, sync, dialog and user-configuration operations end to end
// against the protocol test server: the exact stanzas, the results for bad arguments and
// no connection, the answers in the callbacks, server errors and time-outs.
#include <gtest/gtest.h>

#include <string>

#include "api/MessagingOperations.h"
#include "tests/api/SentStanza.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Contains;
using testkit::xmpp::match::Iq;

constexpr int32_t kNoInfo = 0x7FFFFFFF;

using testing::Utf8;

// The tests that compare stanzas follow one order: script the server with AnswerIq or IgnoreIq,
// take the id with IdTakenByNextCall directly before the operation, make the call, then compare
// the whole text through Sent, where {id} stands for that id. Another library call between taking
// the id and the operation could use that id up.
class ChatOperationsTest : public testing::OperationSession {
 protected:
  // The n-th callback of a kind once the clock has been stepped past its time-out. The
  // time-out thread reports one expired request per 50 ms pass of the clock, so a request
  // behind others that expired with the step (a keep-alive whose answer is still on its way
  // on a loaded machine) comes as many passes later. Each wait moves the clock on a little
  // while it waits, however late the time-out thread gets to its passes.
  std::optional<testing::Callback> WaitForTimeOut(int32_t kind, size_t skip = 0) {
    // Up to 40 waits of a second each, so a callback that never comes costs about 40 s of real
    // time before the empty result. The skip stays the same in each turn: it counts from the first
    // callback of the kind, not from the last wait.
    for (int wait = 0; wait < 40; ++wait)
      if (auto seen = WaitFor(kind, skip, std::chrono::seconds(1))) return seen;
    return std::nullopt;
  }
};

// Fills nearly every field once, so that each one's place in the stanza is pinned, then follows
// the answer's mid into the callback.
TEST_F(ChatOperationsTest, CompanyBroadcastIsSentAndItsMessageIdComesBack) {
  // Scripted before the call, because the server may answer as soon as the stanza reaches it.
  AnswerIq("set", "eicms:msg", "<iq type='result' id='{id}'><query xmlns='eicms:msg'><mid>srv-9</mid></query></iq>");
  NWOS_BRT_MsgSendAll* msg = NWOS_BRT_MsgSendAll_New(1);
  msg->bFace = 1;
  msg->stFont.nDefaultFont = 1;
  // With bRoom 1 the form is muc and carries the room id. The part broadcast below sets 3 and gets
  // the form multi with an empty roomid, although its szRoomId is filled.
  msg->bRoom = 1;
  CopyWideFit(msg->szRoomId, u"room-7");
  msg->nReliable = 1;
  // Shows up twice in the stanza: as nc='1' in the delivery element and as the nc-type require.
  // The part broadcast leaves it unset and has nc='0' and no nc-type.
  msg->nNc = 1;
  msg->cSubject = NWO_str_dup_w(u"Q&A <today>");
  msg->cBody = NWO_str_dup_w(u"it's \u00e9t\u00e9");
  msg->cNone = NWO_str_dup_w(u"n1");
  msg->llValue = 77;
  // A buddy's lists become child elements of its buddy element. Its titles are left null here and
  // no titles element is sent for them.
  msg->pToBudList = NWOS_BuddyTosInfo_New(1);
  msg->nToBudListNum = 1;
  msg->pToBudList[0].cBudID = NWO_str_dup_w(u"c1");
  msg->pToBudList[0].cDepts = NWO_str_dup_w(u"d1,d2");
  msg->pToBudList[0].cUsers = NWO_str_dup_w(u"u1");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_BRT_SendAll(msg), NWOA_RESULT_OK);
  // Freed before the stanza and the callback are looked at: the input checked below has to be the
  // library's own copy, not this structure.
  NWOS_BRT_MsgSendAll_Free(msg);
  // The comparison is exact down to the two spaces in the body tag, so a change of spacing in the
  // library's template fails here too.
  EXPECT_EQ(Sent("multi='1'", id),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
                "<delivery reliable='1' nc='1' multi='1'/><nc-type>require</nc-type><to><company>1</company>"
                "<buddy id='c1'><depts>d1,d2</depts><users>u1</users></buddy><none>n1</none></to><payload>"
                "<form roomid='room-7'>muc</form><subject>Q&amp;A &lt;today&gt;</subject><body  face='1'>it&apos;s "
                "\xC3\xA9t\xC3\xA9</body></payload></query></iq>");
  const auto seen = WaitFor(MSG_MULTI_SENDCOMPANY);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  ASSERT_NE(seen->result.As<NWOS_BRT_MsgServerBack>(), nullptr);
  EXPECT_EQ(Utf8(seen->result.As<NWOS_BRT_MsgServerBack>()->szMid), "srv-9");
  // The copy handed back is not a full one: the room flag and room id come back cleared, while the
  // caller's llValue and the unescaped body survive.
  const NWOS_BRT_MsgSendAll* kept = seen->input.As<NWOS_BRT_MsgSendAll>();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->bRoom, 0);
  EXPECT_EQ(kept->szRoomId[0], 0);
  EXPECT_EQ(kept->llValue, 77);
  EXPECT_EQ(Utf8(kept->cBody), "it's \xC3\xA9t\xC3\xA9");
}

// Here the none list stands before the buddy element, whereas the company broadcast puts it after.
// The server refuses the request, which covers the callback for an error answer as well.
TEST_F(ChatOperationsTest, PartBroadcastListsComeBeforeTheAddressees) {
  AnswerIq("set", "eicms:msg", "<iq type='error' id='{id}'><error type='cancel'><forbidden "
                               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  NWOS_BRT_MsgSendPart* msg = NWOS_BRT_MsgSendPart_New(1);
  msg->stFont.nDefaultFont = 1;
  msg->bRoom = 3;
  CopyWideFit(msg->szRoomId, u"ignored");
  msg->cDepts = NWO_str_dup_w(u"d9");
  msg->cGroups = NWO_str_dup_w(u"g9");
  msg->cNone = NWO_str_dup_w(u"n9");
  // An empty list counts as no list: the stanza has no users element, and the copy in the callback
  // holds null instead of an empty string.
  msg->cUsers = NWO_str_dup_w(u"");
  msg->pToBudList = NWOS_BuddyTosInfo_New(1);
  msg->nToBudListNum = 1;
  msg->pToBudList[0].cBudID = NWO_str_dup_w(u"c2");
  msg->pToBudList[0].cTitles = NWO_str_dup_w(u"t2");
  msg->cBody = NWO_str_dup_w(u"b");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_BRT_SendPart(msg), NWOA_RESULT_OK);
  NWOS_BRT_MsgSendPart_Free(msg);
  EXPECT_EQ(Sent("multi='1'", id),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
                "<delivery reliable='0' nc='0' multi='1'/><to><depts>d9</depts><groups>g9</groups><none>n9</none>"
                "<buddy id='c2'><titles>t2</titles></buddy></to><payload><form roomid=''>multi</form><subject></subject>"
                "<body  >b</body></payload></query></iq>");
  const auto seen = WaitFor(MSG_MULTI_SENDGROUP);
  ASSERT_TRUE(seen.has_value());
  // Only the fact of an error is pinned, not its number. An error answer brings no result
  // structure, but the input still comes back.
  EXPECT_NE(seen->code, 0);
  EXPECT_TRUE(seen->result.IsNull());
  ASSERT_NE(seen->input.As<NWOS_BRT_MsgSendPart>(), nullptr);
  EXPECT_EQ(seen->input.As<NWOS_BRT_MsgSendPart>()->cUsers, nullptr);
}

// Names of three bytes a character (and four for a character beyond the basic plane) make
// a list's UTF-8 longer than twice its length: every list goes out whole, escaped.
TEST_F(ChatOperationsTest, PartBroadcastListsOfCjkNamesGoOutWhole) {
  // The numbers for this list: 40 names of 4 UTF-16 units, 2 units for the last character and 3
  // for the signs make 165 units. In UTF-8 that is 40 x 10 + 4 + 3 = 407 bytes, more than twice
  // 165, and escaping the three signs brings it to 417.
  std::u16string users;
  std::string usersSent;
  for (int i = 0; i < 40; ++i) {
    users += u"张伟伟,";
    usersSent += "\xE5\xBC\xA0\xE4\xBC\x9F\xE4\xBC\x9F,";
  }
  // Placed at the very end, so that a list cut short would lose them first. U+20000 takes a
  // surrogate pair in UTF-16 and four bytes in UTF-8, and the signs grow only when escaped.
  users += u"\U00020000&<>";
  usersSent += "\xF0\xA0\x80\x80&amp;&lt;&gt;";
  // 14 characters and 3 commas: 17 units become 45 bytes, again more than twice the length.
  // Nothing in it needs escaping, so the plain conversion below gives the expected text.
  const std::u16string depts = u"研发部,市场部,财务部,人力资源部";
  const std::u16string titles = u"总经理";

  NWOS_BRT_MsgSendPart* msg = NWOS_BRT_MsgSendPart_New(1);
  msg->stFont.nDefaultFont = 1;
  msg->cDepts = NWO_str_dup_w(depts.c_str());
  msg->cTitles = NWO_str_dup_w(titles.c_str());
  // The same long list goes into groups, users, none and the buddy's users, so each of these
  // places is tested with it, not just one.
  msg->cGroups = NWO_str_dup_w(users.c_str());
  msg->cUsers = NWO_str_dup_w(users.c_str());
  msg->cNone = NWO_str_dup_w(users.c_str());
  msg->pToBudList = NWOS_BuddyTosInfo_New(1);
  msg->nToBudListNum = 1;
  msg->pToBudList[0].cBudID = NWO_str_dup_w(u"c2");
  msg->pToBudList[0].cDepts = NWO_str_dup_w(depts.c_str());
  msg->pToBudList[0].cTitles = NWO_str_dup_w(titles.c_str());
  msg->pToBudList[0].cUsers = NWO_str_dup_w(users.c_str());
  msg->cBody = NWO_str_dup_w(u"b");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_BRT_SendPart(msg), NWOA_RESULT_OK);
  NWOS_BRT_MsgSendPart_Free(msg);
  const std::string d = Utf8(depts.c_str()), t = Utf8(titles.c_str());
  EXPECT_EQ(Sent("multi='1'", id),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'><action type='deliver'/><category>general</category>"
            "<delivery reliable='0' nc='0' multi='1'/><to><depts>" + d + "</depts><titles>" + t + "</titles><groups>" +
                usersSent + "</groups><users>" + usersSent + "</users><none>" + usersSent + "</none><buddy id='c2'><depts>" + d +
                "</depts><titles>" + t + "</titles><users>" + usersSent +
                "</users></buddy></to><payload><form roomid=''>multi</form><subject></subject><body  >b</body></payload></query></iq>");
}

// The two halves of one exchange: the notice goes out with the nc-type require, the reply with
// revert and the mid of the notice it answers.
TEST_F(ChatOperationsTest, NoticesAskingForAReplyAndTheirReplies) {
  NWOS_SUC_MsgSendReqRevert* ask = NWOS_SUC_MsgSendReqRevert_New(1);
  ask->stFont.nDefaultFont = 1;
  // Only reliable is asked for here; nc='1' in the expected stanza comes with the operation
  // itself. The reply, which sets neither, has 0 for both.
  ask->nReliable = 1;
  CopyWideFit(ask->szTo, u"bob@corp");
  ask->cSubject = NWO_str_dup_w(u"s");
  ask->cBody = NWO_str_dup_w(u"<b>");
  const auto askId = IdTakenByNextCall();
  ASSERT_EQ(NWOA_SUC_SendMsg_RequireRevert(ask), NWOA_RESULT_OK);
  NWOS_SUC_MsgSendReqRevert_Free(ask);
  // The long runs of spaces belong to the text the library sends and must stay as they are for the
  // comparison to hold.
  EXPECT_EQ(Sent("<nc-type>require", askId),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'><action type='deliver'/>                <category>general</category>"
                "<delivery reliable='1' nc='1' multi='0'/><nc-type>require</nc-type><to>bob@corp</to>                "
                "<payload><form>chat</form><subject>s</subject><body  >&lt;b&gt;</body></payload></query></iq>");

  NWOS_SUC_MsgRevert* reply = NWOS_SUC_MsgRevert_New(1);
  reply->stFont.nDefaultFont = 1;
  CopyWideFit(reply->szTo, u"bob@corp");
  // Names the notice being answered. Subject and body are left null and go out as empty elements
  // instead of being dropped.
  CopyWideFit(reply->szMid, u"m-5");
  const auto replyId = IdTakenByNextCall();
  ASSERT_EQ(NWOA_SUC_Revert(reply), NWOA_RESULT_OK);
  NWOS_SUC_MsgRevert_Free(reply);
  EXPECT_EQ(Sent("<mid>m-5", replyId),
            "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'><action type='deliver'/>                <category>general</category>"
                "<delivery reliable='0' nc='0' multi='0'/><nc-type>revert</nc-type><mid>m-5</mid><to>bob@corp</to>"
                "                <payload><form>chat</form><subject></subject><body  ></body></payload></query></iq>");
}

// Sends a broadcast notice to bob that nobody answers.
void SendUnansweredNotice() {
  NWOS_BRT_MsgRevert* msg = NWOS_BRT_MsgRevert_New(1);
  CopyWideFit(msg->szTo, u"bob@corp");
  msg->stFont.nDefaultFont = 1;
  // A failed ASSERT leaves only this helper, not the test that called it. The callers therefore
  // wrap it in ASSERT_NO_FATAL_FAILURE, which stops them as well.
  ASSERT_EQ(NWOA_BRT_Revert(msg), NWOA_RESULT_OK);
  NWOS_BRT_MsgRevert_Free(msg);
}

TEST_F(ChatOperationsTest, NoticeWithoutAnswerTimesOut) {
  // An answer of any kind would complete the request before its time-out, so the server is told to
  // stay silent.
  IgnoreIq("set", "eicms:msg");
  // Switched before the notice is sent, so that the request's age is counted on the clock that
  // AdvanceSeconds moves.
  UseVirtualClock();
  ASSERT_NO_FATAL_FAILURE(SendUnansweredNotice());
  // The clock moves only once the server has the stanza; otherwise the request could expire while
  // it still waits to be written.
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:msg")).has_value());
  AdvanceSeconds(121);
  const auto seen = WaitForTimeOut(MSG_MULTI_REVERT);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
}

// Many requests expire with one step of the clock: each is reported, one per pass, the last
// long after the first.
TEST_F(ChatOperationsTest, NoticesThatExpireTogetherAllTimeOut) {
  IgnoreIq("set", "eicms:msg");
  UseVirtualClock();
  // At one report per 50 ms pass, 24 requests need at least 24 x 50 = 1200 ms of clock after the
  // step, which the repeated waits supply.
  constexpr size_t kNotices = 24;
  for (size_t i = 0; i < kNotices; ++i) ASSERT_NO_FATAL_FAILURE(SendUnansweredNotice());
  // The skip counts from zero: 23 passes over the first 23 stanzas and waits for the 24th, so
  // every notice is out before the clock moves. The wait for the time-outs below uses the same
  // count.
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:msg"), kNotices - 1).has_value());
  AdvanceSeconds(121);
  ASSERT_TRUE(WaitForTimeOut(MSG_MULTI_REVERT, kNotices - 1).has_value())
      << CountOf(MSG_MULTI_REVERT) << " of " << kNotices << " reported";
  // Waiting for the last report says nothing about the codes of the earlier ones, so all are
  // checked here. Callbacks of other kinds, such as those of a keep-alive, are passed over.
  for (const testing::Callback& seen : Callbacks()) {
    if (seen.kind == MSG_MULTI_REVERT) {
      EXPECT_EQ(seen.code, REQUEST_TIMEOUT);
    }
  }
}

// The first send leaves the ids and the resource to the library, the second sets them all, using
// the same structure again.
TEST_F(ChatOperationsTest, ChatMessageNumbersItselfAndUsesTheOwnResource) {
  NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
  msg->stFont.nDefaultFont = 1;
  msg->sessionmsg = NWO_str_dup_w(u"a<b & c's");
  // A recipient without a resource gets the sender's own: alice is logged in as alice@corp/PC, so
  // the message goes to bob@corp/PC.
  msg->to_jid = NWO_str_dup_w(u"bob@corp");
  msg->nAutoReply = 1;
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_SUC_SendMsg(msg), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("a&lt;b", id, "message"),
            "<message to='bob@corp/PC' type='chat' id='{id}' client_id=''><body  >a&lt;b &amp; c&apos;s</body><x xmlns='eicms:chat_notify'><composing/></x>"
                "<x xmlns='eicms:auto_reply'></x></message>");

  msg->nAutoReply = 0;
  msg->toResource = NWO_str_dup_w(u"phone");
  // The caller's id replaces the number the library would take. That is why the stanza is looked
  // up with SentText by id='own-1' and not with an id from IdTakenByNextCall.
  CopyWideFit(msg->szMsgId, u"own-1");
  CopyWideFit(msg->szClientId, u"cl-1");
  msg->pUploadFile = NWOS_UploadFileInfo_New(1);
  ASSERT_EQ(NWOA_SUC_SendMsg(msg), NWOA_RESULT_OK);
  const std::string sent = SentText("id='own-1'", "message");
  // rfind with position 0 matches only at the start, so this is a prefix test. It ends at the body
  // tag, as the content of the upload element is checked only by its namespace.
  EXPECT_EQ(sent.rfind("<message to='bob@corp/phone' type='chat' id='own-1' client_id='cl-1'><body  >", 0), 0u) << sent;
  EXPECT_EQ(sent.find("composing"), std::string::npos);
  EXPECT_NE(sent.find("eicms:upload_file"), std::string::npos);
  NWOS_SUC_MsgSendInfo_Free(msg);
}

TEST_F(ChatOperationsTest, TypingFlashAndImageStatusTexts) {
  // Each case has a marker found in no other case's stanza (r0, r1, r2, notify, query), so
  // SentText picks out the right one.
  struct Case {
    int32_t result;
    std::function<NWOA_RESULT()> call;
    const char* marker;
    const char* text;
  };
  // One structure serves both image cases, which change it through a captured reference when the
  // loop calls them. Their order matters for anyone adding a case: the query runs with the status
  // the notify left behind.
  NWOS_ImageMsg_Send* image = NWOS_ImageMsg_Send_New(1);
  CopyWideFit(image->szTo, u"room@muc");
  CopyWideFit(image->szImageId, u"img1");
  // The event codes 0, 1 and 2 stand for composing, composing with type begin, and flash; 3 is
  // refused in the test of bad arguments. For images, chat type 2 adds type='groupchat' and 1 adds
  // no type at all.
  const std::vector<Case> cases = {
      {0, [] { return NWOA_SUC_SendMsgEvent(0, u"bob@corp", u"r0"); }, "bob@corp/r0",
       "<message to='bob@corp/r0'><x xmlns='eicms:chat_notify'><composing/></x></message>"},
      {0, [] { return NWOA_SUC_SendMsgEvent(1, u"bob@corp", u"r1"); }, "bob@corp/r1",
       "<message to='bob@corp/r1'><x xmlns='eicms:chat_notify'><composing type='begin'/></x></message>"},
      {0, [] { return NWOA_SUC_SendMsgEvent(2, u"bob@corp", u"r2"); }, "bob@corp/r2",
       "<message to='bob@corp/r2'><x xmlns='eicms:chat_notify'><flash/></x></message>"},
      {0, [&] { image->bChatType = 2, image->bStatus = 2; return NWOA_MSG_ImageStatus_Notify(image); }, "'notify'",
       "<message to='room@muc' type='groupchat'><x xmlns='eicms:chat_notify'><ft action='notify'>"
       "<image id='img1' status='sending'/></ft></x></message>"},
      {0, [&] { image->bChatType = 1; return NWOA_MSG_ImageStatus_Query(image); }, "'query'",
       "<message to='room@muc'><x xmlns='eicms:chat_notify'><ft action='query'><image id='img1'/></ft></x></message>"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.call(), c.result) << c.marker;
    EXPECT_EQ(SentText(c.marker, "message"), c.text);
  }
  NWOS_ImageMsg_Send_Free(image);
}

// The results for refusal differ by operation (1, 3 or -1) and callers may rely on them, so each
// is pinned as it is.
TEST_F(ChatOperationsTest, BadArgumentsAndNoConnection) {
  NWOS_SUC_MsgSendInfo* emptyBody = NWOS_SUC_MsgSendInfo_New(1);
  emptyBody->sessionmsg = NWO_str_dup_w(u"");
  // Recipients of refused calls start with nobody-, so one search of the transcript shows that
  // none of those stanzas went out.
  emptyBody->to_jid = NWO_str_dup_w(u"nobody-empty@corp");
  NWOS_BRT_MsgRevert* noTo = NWOS_BRT_MsgRevert_New(1);
  NWOS_ImageMsg_Send* image = NWOS_ImageMsg_Send_New(1);
  CopyWideFit(image->szTo, u"nobody-image@corp");
  CopyWideFit(image->szImageId, u"i");
  image->bChatType = 3;
  // The calls are made while this list is built, in the order written and with the session still
  // connected. The loop below only compares the stored results, hence the case number in its
  // message.
  const std::vector<std::pair<NWOA_RESULT, NWOA_RESULT>> refused = {
      {NWOA_BRT_SendAll(nullptr), 1},
      {NWOA_BRT_SendPart(nullptr), 1},
      {NWOA_BRT_Revert(noTo), 1},
      {NWOA_SUC_Revert(nullptr), 1},
      {NWOA_SUC_SendMsg_RequireRevert(nullptr), 1},
      {NWOA_SUC_SendMsg(nullptr), 1},
      {NWOA_SUC_SendMsg(emptyBody), 3},
      {NWOA_SUC_SendMsgEvent(3, u"nobody-event@corp", u"r"), 1},
      {NWOA_SUC_SendMsgEvent(0, u"", u"r"), 1},
      {NWOA_MSG_ImageStatus_Notify(image), 1},
      {NWOA_MSG_ImageStatus_Query(image), 1},
      {NWOA_Msg_DelMsg(1, nullptr), -1},
      {NWOA_Msg_GetMsgByIds(1, nullptr), 1},
      {NWOA_EventReceived(1, u""), 1},
      {NWOA_UConf_Poll(u"", u"t"), -1},
      {NWOA_UConf_Poll(u";a", u"t"), -1},
      {NWOA_UConf_Update(nullptr, 0, 0, nullptr), -1},
      {NWOA_SetLastSUCMsgID(u"peer@corp", u"", 1), -1},
      {NWOA_SUC_MsgRevoke(nullptr), -1},
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused[i].first, refused[i].second) << "case " << i;
  const std::string transcript = TranscriptAfterMarker();
  EXPECT_EQ(transcript.find("nobody-"), std::string::npos);

  SetConnected(false);
  NWOS_SUC_MsgSendInfo* msg = NWOS_SUC_MsgSendInfo_New(1);
  msg->sessionmsg = NWO_str_dup_w(u"x");
  msg->to_jid = NWO_str_dup_w(u"bob@corp");
  // With a recipient this structure is valid. The same call that returned 1 above for the empty
  // one now gets as far as the connection check and returns 2.
  CopyWideFit(noTo->szTo, u"bob@corp");
  // These arguments pass the checks, so the result comes from the missing connection: 2 for some
  // operations and -1 for others.
  const std::vector<std::pair<NWOA_RESULT, NWOA_RESULT>> offline = {
      {NWOA_SUC_SendMsg(msg), 2},        {NWOA_BRT_Revert(noTo), 2},       {NWOA_SUC_GetHistory(), 2},
      {NWOA_Sync_QueryUpdate2(1), 2},    {NWOA_Msg_GetMsgByNum(0, 1), 2},  {NWOA_EventReceived(1, u"e"), 2},
      {NWOA_PollLastDialog(0, 1, 0), -1}, {NWOA_DialogStickPoll(), -1},   {NWOA_UConf_PollOne(u"k", nullptr), -1},
      {NWOA_CheckUnreadSUCMessage(1), -1}, {NWOA_SetFTHttpDNSEnable(1), -1},
  };
  for (size_t i = 0; i < offline.size(); ++i) EXPECT_EQ(offline[i].first, offline[i].second) << "case " << i;
  SetConnected(true);
  NWOS_SUC_MsgSendInfo_Free(msg);
  NWOS_SUC_MsgSendInfo_Free(emptyBody);
  NWOS_BRT_MsgRevert_Free(noTo);
  NWOS_ImageMsg_Send_Free(image);
}

TEST_F(ChatOperationsTest, MessageStorePollsByCategory) {
  struct Case {
    std::function<NWOA_RESULT()> call;
    bool request;  // a request is registered (the id comes from it) or only a number taken
    std::string query;
  };
  // A category code is not read alike by all operations: 0 adds no category to a poll but means
  // general in a deletion. Code 7 adds none to a poll by ids either. A count of 0 is sent as it
  // is, while -1 leaves the num element out.
  const std::vector<Case> cases = {
      {[] { return NWOA_Msg_GetMsgByNum(0, 0); }, true, "<action type='poll'/><num>0</num>"},
      {[] { return NWOA_Msg_GetMsgByNum(2, -1); }, true, "<action type='poll'/><category>event</category>"},
      {[] { return NWOA_Msg_GetMsgByIds(10, u"i1,i2"); }, true,
       "<action type='poll'/><category>normal</category><ids>i1,i2</ids>"},
      {[] { return NWOA_Msg_GetMsgByIds(7, u"i3"); }, true, "<action type='poll'/><ids>i3</ids>"},
      {[] { return NWOA_Msg_GetMsgByIds(0, nullptr); }, true, "<action type='poll'/>"},
      {[] { return NWOA_Msg_DelMsg(0, u"m1"); }, false, "<action type='receive'/><category>general</category><mid>m1</mid>"},
      {[] { return NWOA_Msg_DelMsg(5, u"m2"); }, false,
       "<action type='receive'/><category>sms-reply</category><mid>m2</mid>"},
  };
  IgnoreIq("", "eicms:msg");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(cases[i].call(), NWOA_RESULT_OK);
    // Polls register a request and go out as get; deletions only take a number and go out as set.
    const std::string type = cases[i].request ? "get" : "set";
    // The closing tag is part of the marker because one query can be the start of another: the
    // bare poll action opens every poll here, and only with </query> behind it does it name a
    // single case.
    const std::string sent = Sent(cases[i].query + "</query>", id);
    EXPECT_EQ(sent, "<iq type='" + type + "' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:msg'>" + cases[i].query + "</query></iq>")
        << "case " << i;
  }
}

TEST_F(ChatOperationsTest, SyncCarriesItsInputAndReadsTheAnswer) {
  AnswerIq("get", "eicms:m_sync",
           "<iq type='result' id='{id}'><query xmlns='eicms:m_sync'><dept ver='4'/><msg><general><ids>g1</ids></general>"
           "</msg></query></iq>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_Sync_QueryUpdate2(3), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("eicms:m_sync", id),
            "<iq type='get' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:m_sync'/></iq>");
  const auto seen = WaitFor(SYNC_QUERYUPDATEV2);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  // The input packs two numbers: 3 x 65536 + 1 = 196609, that is the argument 3 in the upper 16
  // bits and 1 in the lower. The older query below, which has no argument, brings back just 1.
  EXPECT_EQ(seen->input.Int(), 196609);
  const NWOS_SyncInfo2* sync = seen->result.As<NWOS_SyncInfo2>();
  ASSERT_NE(sync, nullptr);
  // The presence of the dept element sets the flag, and its ver attribute is kept as text. The
  // empty perm element in the second answer sets nPerm in the same way.
  EXPECT_EQ(sync->stSyncInfo.nDept, 1);
  EXPECT_EQ(Utf8(sync->stSyncInfo.deptVersion), "4");
  EXPECT_EQ(Utf8(sync->generalMsgIds), "g1");

  AnswerIq("get", "eicms:sync", "<iq type='result' id='{id}'><query xmlns='eicms:sync'><perm/></query></iq>");
  ASSERT_EQ(NWOA_Sync_QueryUpdate(), NWOA_RESULT_OK);
  const auto first = WaitFor(SYNC_QUERYUPDATE);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->input.Int(), 1);
  ASSERT_NE(first->result.As<NWOS_SyncInfo>(), nullptr);
  EXPECT_EQ(first->result.As<NWOS_SyncInfo>()->nPerm, 1);
}

TEST_F(ChatOperationsTest, HistoryAndAdvertAnswers) {
  // Both answers are scripted before either call, and each callback is awaited by its kind, so the
  // order in which the two arrive does not matter.
  AnswerIq("get", "eicms:chat_history",
           "<iq type='result' id='{id}'><query xmlns='eicms:chat_history'><msg-num>8</msg-num></query></iq>");
  AnswerIq("get", "eicms:advert",
           "<iq type='result' id='{id}'><query xmlns='eicms:advert'><advert><home-page>https://a.example/</home-page>"
           "</advert></query></iq>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_SUC_GetHistory(), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("eicms:chat_history", id), "<iq type='get' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:chat_history'><action type='get-last-push'/>"
                                                "</query></iq>");
  ASSERT_EQ(NWOA_Ad_GetAdInfo(), NWOA_RESULT_OK);
  const auto history = WaitFor(SC_GETHISTORY);
  ASSERT_TRUE(history.has_value());
  ASSERT_NE(history->result.As<NWOS_SCHistory>(), nullptr);
  EXPECT_EQ(history->result.As<NWOS_SCHistory>()->nMsgNum, 8);
  const auto advert = WaitFor(ADVERT_GETINFO);
  ASSERT_TRUE(advert.has_value());
  ASSERT_NE(advert->result.As<NWOS_AdvertInfo>(), nullptr);
  EXPECT_EQ(Utf8(advert->result.As<NWOS_AdvertInfo>()->szHomePage), "https://a.example/");
}

TEST_F(ChatOperationsTest, DialogStanzas) {
  IgnoreIq("", "eicms:dialog_stick");
  IgnoreIq("", "eicms:history");
  IgnoreIq("", "eicms:chat:history");
  IgnoreIq("", "eicms:event");
  struct Case {
    std::function<NWOA_RESULT()> call;
    std::string type, to, query;
  };
  const std::string me = "alice@corp/PC";
  // The last argument of the dialog poll acts as a flag, 5 going out as 1, whereas the unread
  // check sends its 5 unchanged. For the stick operation a null type becomes type='', and its
  // final argument does not appear in the stanza.
  const std::vector<Case> cases = {
      {[] { return NWOA_PollLastDialog(2, 30, 5); }, "get", me,
       "<query xmlns='eicms:history'><action type='poll_last_dialog'/><start_idx>2</start_idx><count>30</count>"
       "<include_last_msg>1</include_last_msg></query>"},
      {[] { return NWOA_DialogStick(u"add", nullptr, u"a&b'", u"t"); }, "set", me,
       "<query xmlns='eicms:dialog_stick'><action type='add'/><dialog type=''  id='a&amp;b&apos;'/></query>"},
      {[] { return NWOA_DialogStickClear(); }, "set", me, "<query xmlns='eicms:dialog_stick'><action type='clear'/></query>"},
      {[] { return NWOA_DialogStickPoll(); }, "get", me, "<query xmlns='eicms:dialog_stick'><action type='poll'/></query>"},
      {[] { return NWOA_CheckUnreadMUCMessage(5); }, "get", me,
       "<query xmlns='eicms:chat:history'><action type='muc_check_unread'/><include_last_msg>5</include_last_msg></query>"},
      {[] { return NWOA_PollChatMessage(u"bob@corp", u"r9", 20, 1); }, "get", "es",
       "<query xmlns='eicms:chat:history'><action type='poll_list'/><user jid='bob@corp'/>"
       "<msg recv_id='r9' num='20' option='1'/></query>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(cases[i].call(), NWOA_RESULT_OK) << "case " << i;
    // The marker is the query up to its first double space, which only the stick case has;
    // elsewhere find returns npos and substr keeps the whole query. The full text is compared in
    // either case.
    EXPECT_EQ(Sent(cases[i].query.substr(0, cases[i].query.find("  ")), id), "<iq type='" + cases[i].type + "' from='" + me + "' to='" +
                                                         cases[i].to + "' id='{id}'>" + cases[i].query +
                                                         "</iq>")
        << "case " << i;
  }
}

TEST_F(ChatOperationsTest, EventReceiptsTakeANumberAndNameTheirEvent) {
  IgnoreIq("", "eicms:event");
  // Codes 1 and 29 have an event name; 2 has none, and its receipt is still sent, without the
  // attribute and with two spaces before mid.
  const std::pair<uint32_t, std::string> cases[] = {{1, "event='gs_group_update'"}, {29, "event='gs_mpop_join_reject'"},
                                                    {2, ""}};
  for (const auto& [code, attribute] : cases) {
    const auto id = IdTakenByNextCall();
    // The angle brackets test the escaping of the id, and the code between them keeps the three
    // markers apart: ev&lt;2&gt; is not contained in ev&lt;29&gt;.
    const std::u16string mid = u"ev<" + qv::Utf8ToUtf16(std::to_string(code)) + u">";
    ASSERT_EQ(NWOA_EventReceived(code, mid.c_str()), NWOA_RESULT_OK);
    EXPECT_EQ(Sent("ev&lt;" + std::to_string(code) + "&gt;", id),
              "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:event'><action type='receive' " + attribute +
                  " mid='ev&lt;" + std::to_string(code) + "&gt;'/></query></iq>");
  }
}

TEST_F(ChatOperationsTest, UserConfigurationPollsAndUpdates) {
  AnswerIq("get", "eicms:uconf",
           "<iq type='result' id='{id}'><query xmlns='eicms:uconf'><action type='poll'/><uconf><item><key>k1</key>"
           "<value>v1</value></item></uconf></query></iq>");
  auto id = IdTakenByNextCall();
  // The key list ends at the first empty entry: k1 and k<2> are sent, k3 after the double
  // semicolon is not. This fits the refusal of ;a in the test of bad arguments, where the first
  // entry is already empty.
  ASSERT_EQ(NWOA_UConf_Poll(u"k1;k<2>;;k3", u"caller"), NWOA_RESULT_OK);
  EXPECT_EQ(Sent("<key>k1</key></item><item>", id),
            "<iq type='get' from='alice@corp/PC' to='alice@corp/PC' id='{id}'><query xmlns='eicms:uconf'><action type='poll'/><uconf><item><key>k1</key></item>"
                "<item><key>k&lt;2&gt;</key></item></uconf></query></iq>");
  const auto poll = WaitFor(MSG_UCONF_POLL);
  ASSERT_TRUE(poll.has_value());
  // The second argument never reaches the server; it comes back as the callback's input, for the
  // caller to recognise its request.
  EXPECT_EQ(poll->input.Text(), "caller");
  const NWOS_UConfResults* results = poll->result.As<NWOS_UConfResults>();
  ASSERT_NE(results, nullptr);
  ASSERT_EQ(results->resultCount, 1u);
  EXPECT_EQ(Utf8(results->results[0].value), "v1");

  IgnoreIq("", "eicms:uconf");
  // In the array form a null key is skipped and the rest still goes out, unlike the empty entry
  // that ends the list in the string form.
  const WCHAR* keys[] = {u"a", nullptr, u"b"};
  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_UConf_Poll2(keys, 3, nullptr), NWOA_RESULT_OK);
  EXPECT_NE(Sent("<key>a</key>", id).find("<uconf><item><key>a</key></item><item><key>b</key></item></uconf>"),
            std::string::npos);

  // Three kinds of value: an empty one is sent as an empty value element, a null one drops its
  // whole item, and one with special characters is escaped, as is its key.
  NWOS_UConfItem* items = NWOS_UConfItem_New(3);
  items[0].key = NWO_str_dup_w(u"k");
  items[0].value = NWO_str_dup_w(u"");
  items[1].key = NWO_str_dup_w(u"no-value");
  items[2].key = NWO_str_dup_w(u"x&y");
  items[2].value = NWO_str_dup_w(u"'v'");
  id = IdTakenByNextCall();
  // The sync argument goes out as 0 or 1: the 9 here becomes 1, and the 0 of the single update
  // below stays 0.
  ASSERT_EQ(NWOA_UConf_Update(items, 3, 9, nullptr), NWOA_RESULT_OK);
  NWOS_UConfItem_Free(items);
  EXPECT_EQ(Sent("x&amp;y", id),
            "<iq type='set' from='alice@corp/PC' to='alice@corp/PC' id='{id}'><query xmlns='eicms:uconf'><action type='update'/><sync>1</sync><uconf><item><key>k</key><value>"
                "</value></item><item><key>x&amp;y</key><value>&apos;v&apos;</value></item></uconf></query></iq>");
  id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_UConf_UpdateOne(u"one", u"1", 0, nullptr), NWOA_RESULT_OK);
  EXPECT_NE(Sent("<key>one</key>", id).find("<sync>0</sync><uconf><item><key>one</key><value>1</value>"),
            std::string::npos);
}

// Unlike the chat message, which returns 2 without a connection, the revoke is accepted and its
// stanza still goes out. The rest follows it to its time-out.
TEST_F(ChatOperationsTest, RevokeIsQueuedEvenWhenNotAuthenticated) {
  IgnoreIq("", "eicms:chat");
  NWOS_SUCSendRevoke* revoke = NWOS_SUCSendRevoke_New(1);
  revoke->jid = NWO_str_dup_w(u"bob@corp");
  revoke->clientId = NWO_str_dup_w(u"c-1");
  UseVirtualClock();
  SetConnected(false);
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_SUC_MsgRevoke(revoke), NWOA_RESULT_OK);
  SetConnected(true);
  NWOS_SUCSendRevoke_Free(revoke);
  EXPECT_EQ(Sent("eicms:chat'", id), "<iq type='set' from='alice@corp/PC' to='es' id='{id}'><query xmlns='eicms:chat'><action type='revoke'/><jid>bob@corp</jid>"
                                         "<client_id>c-1</client_id></query></iq>");
  AdvanceSeconds(121);
  const auto seen = WaitFor(SC_MSG_REVOKE);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  // The caller's structure was freed long before the time-out, so the client id read here comes
  // from the copy kept with the request.
  ASSERT_NE(seen->input.As<NWOS_SUCSendRevoke>(), nullptr);
  EXPECT_EQ(Utf8(seen->input.As<NWOS_SUCSendRevoke>()->clientId), "c-1");
}

// The group revoke takes the opposite course to the chat revoke above: without a connection it
// returns -1 and writes a log line.
TEST_F(ChatOperationsTest, GroupRevokeNeedsAnAuthenticatedObject) {
  IgnoreIq("set", "eicms:group");
  NWOS_GSSendRevoke* revoke = NWOS_GSSendRevoke_New(1);
  revoke->gid = NWO_str_dup_w(u"g77");
  revoke->clientId = NWO_str_dup_w(u"c-9");
  SetConnected(false);
  EXPECT_EQ(NWOA_GS_MsgRevoke(revoke), -1);
  SetConnected(true);
  bool logged = false;
  // The text must equal the library's log line letter for letter, its spelling included. All
  // recent lines are searched, since others may have been written after it.
  for (const journo::Line& line : journo::RecentLines()) logged |= line.text == "Not authoried";
  EXPECT_TRUE(logged);
  // Taken only now, after the refused call, so that it belongs to the revoke that is really sent.
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_MsgRevoke(revoke), 0);
  NWOS_GSSendRevoke_Free(revoke);
  // The address is built from the group id: g77 becomes g77@gs, while the gid element carries the
  // bare id.
  EXPECT_EQ(Sent("<gid>g77", id), "<iq type='set' from='alice@corp/PC' to='g77@gs' id='{id}'><query xmlns='eicms:group'>"
                                  "<action type='revoke'/><gid>g77</gid><client_id>c-9</client_id></query></iq>");
}

TEST_F(ChatOperationsTest, ReadMarksGoToTheProcessObject) {
  EXPECT_EQ(NWOA_SetLastSUCMsgID(u"bob@corp", u"m1", 10), 0);
  EXPECT_EQ(NWOA_SetLastMUCMsgID(u"room1", u"m2", 11), 0);
  // An empty group id is refused before any mark is set for it, and the log line checked below
  // tells this refusal from another -1.
  EXPECT_EQ(NWOA_SetLastGSMsgID(u"", u"m3", 12), -1);
  bool logged = false;
  for (const journo::Line& line : journo::RecentLines()) logged |= line.text == "group_id empty";
  EXPECT_TRUE(logged);
}

}  // namespace

}  // namespace wirelane
