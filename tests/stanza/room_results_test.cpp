// The readers of the room, offline-message, token, vCard and SMS answers, fed with stanzas
// parsed by the real parser.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "stanza/RequestClasses.h"
#include "core/util/TextFit.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "stanza/RoomResults.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace room_results_test {
namespace {

// The errorCode expected when an answer ends a request as failed without giving a code of its own.
// An error stanza with no child gives it too, as the first case of type 'error' shows.
constexpr int32_t kNoInfo = 0x7FFFFFFF;

// Null turns into the text "<null>", so a missing string fails a comparison with a readable
// message and can't be mistaken for an empty one.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string("<null>"); }

// The cast is unchecked, so T has to be the record type that this request class delivers. Null
// covers both a request without a result and a result without a value. Nothing here frees the
// record; callers keep the request alive while they read it.
template <class T> T* RecordOf(const CRequest& request) {
  return request.result ? static_cast<T*>(request.result->GetValue()) : nullptr;
}

// Builds the request, parses the text and hands the node straight to IqResult, with no sending or
// matching of ids in between. The parsed stanza is destroyed on return, before the caller looks at
// the record. The request keeps working with proc, so proc must outlive it.
template <class Request> std::unique_ptr<Request> Answer(CNetworkProc& proc, const std::string& text) {
  std::unique_ptr<Request> request;
  // Some request classes take a second constructor argument and others don't. With if constexpr
  // the branch not chosen is never instantiated, so a class needs just the one constructor that
  // fits its kKind.
  if constexpr (Request::kKind == kKindGiven)
    request = std::make_unique<Request>(&proc, 100);
  else
    request = std::make_unique<Request>(&proc);
  ParsedStanza answer(text);
  request->IqResult(answer.node(), &proc);
  return request;
}

// One answer and the state it must leave behind. The three expectations are independent: done with
// code 0 can still come without a record, and done false with code 0 means that the answer left
// the request open.
struct OutcomeCase {
  const char* what;
  const char* answer;
  bool done;
  int32_t code;
  bool record;
};

// Runs the table against one request class. A new proc and a new request for each case keep an
// earlier answer from influencing a later one; the request is declared after proc, so it is
// destroyed first.
template <class Request> void RunOutcomes(const char* family, const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    // The checks below sit in a shared helper, so a failure would show the same line for each
    // family. The trace adds a label such as "list: no type".
    SCOPED_TRACE(std::string(family) + ": " + c.what);
    TestProc proc;
    auto request = Answer<Request>(proc, c.answer);
    EXPECT_EQ(request->done, c.done);
    EXPECT_EQ(request->errorCode, c.code);
    // A record counts as present when both the carrier and its value exist. The first test guards
    // the call in the second.
    EXPECT_EQ(request->result != nullptr && request->result->GetValue() != nullptr, c.record);
  }
}

// The type tests of the three families.
TEST(RoomAnswers, TypeTestsOfTheFamilies) {
  // Here a missing type is treated like a get: the request stays open. An empty <room_list/>
  // succeeds with code 0 but delivers no record, so a null record alone doesn't mean failure; a
  // query without the list does fail.
  RunOutcomes<CIqQueryRoomList>("list", {
                                            {"no type", "<iq><query><room_list/></query></iq>", false, 0, false},
                                            {"get", "<iq type='get'><query><room_list/></query></iq>", false, 0, false},
                                            {"error", "<iq type='error'/>", true, kNoInfo, false},
                                            {"empty list", "<iq type='result'><query><room_list/></query></iq>", true, 0, false},
                                            {"no list", "<iq type='result'><query/></iq>", true, kNoInfo, false},
                                        });
  // Unlike the room list, a missing type ends this request with kNoInfo, and so does a missing
  // from. A bare <query/> is enough for success and, again unlike the list, yields a record.
  RunOutcomes<CIqMUCGetNewMsg>("history", {
                                              {"no type", "<iq from='r@muc'><query/></iq>", true, kNoInfo, false},
                                              {"no from", "<iq type='result'><query/></iq>", true, kNoInfo, false},
                                              {"get", "<iq type='get' from='r@muc'><query/></iq>", false, 0, false},
                                              {"no query", "<iq type='result' from='r@muc'/>", true, kNoInfo, false},
                                              {"empty", "<iq type='result' from='r@muc'><query/></iq>", true, 0, true},
                                          });
  // An empty <token/> is handled as a missing one and fails. Type 'set' leaves the request open,
  // while no type at all ends it.
  RunOutcomes<CIqGetToken>("token", {
                                        {"no type", "<iq><query><token>t</token></query></iq>", true, kNoInfo, false},
                                        {"no text", "<iq type='result'><query><token/></query></iq>", true, kNoInfo, false},
                                        {"set", "<iq type='set'><query><token>t</token></query></iq>", false, 0, false},
                                    });
  // The result stanza alone is the success signal: no query is needed and no record is made.
  RunOutcomes<CIqSendSUCToMUCMsg>("push", {{"result", "<iq type='result' from='r@muc'/>", true, 0, false}});
}

TEST(RoomAnswers, SubjectOfARoom) {
  // Two kinds of gap are told apart. A form without a usable subject leaves the request open with
  // code 0, whereas a missing from or a missing <x> ends it with kNoInfo.
  RunOutcomes<CIqQueryRoom>(
      "room", {
                  {"no subject field", "<iq type='result' from='r@muc'><query><x><field var='other'><value>v</value></field></x></query></iq>",
                   false, 0, false},
                  {"field without value", "<iq type='result' from='r@muc'><query><x><FIELD var='muc#roominfo_subject'/></x></query></iq>",
                   false, 0, false},
                  {"no from", "<iq type='result'><query><x/></query></iq>", true, kNoInfo, false},
                  {"no form", "<iq type='result' from='r@muc'><query/></iq>", true, kNoInfo, false},
              });
  TestProc proc;
  // The first field has another var and is passed over; the second is found although its tag is
  // written <Field>. The subject mixes escaped markup with a three-byte UTF-8 character to check
  // both unescaping and the conversion to WCHAR.
  auto request = Answer<CIqQueryRoom>(
      proc, "<iq type='result' from='room1@muc.x'><query><x><field var='a'/><Field var='muc#roominfo_subject'>"
            "<value>Plans &lt;&amp;&gt; \xE4\xBC\x9A</value></Field></x></query></iq>");
  NWOS_MUC_QueryRoomRes* room = RecordOf<NWOS_MUC_QueryRoomRes>(*request);
  // ASSERT leaves the test here on null, before the lines below dereference the record.
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(Utf8(room->szRoomJid), "room1@muc.x");
  EXPECT_EQ(Utf8(room->szSubject), "Plans <&> \xE4\xBC\x9A");
}

TEST(RoomAnswers, RoomListReadsItemsAndFailsOnABrokenOne) {
  TestProc proc;
  // The <note/> between the items takes no slot, and <ITEM> in capitals is read like <item>, which
  // makes two rooms. The second room leaves out status, creator name and record id, so these must
  // be optional.
  auto request = Answer<CIqQueryRoomList>(
      proc, "<iq type='result'><query><room_list><item><room id='1' jid='r1@muc' subject='a &amp;amp; b' status='2'/>"
            "<creator name='Ann'>ann@x</creator><record id='rec9'/></item><note/>"
            "<ITEM><room id='2' jid='r2@muc'/><creator>bob@x</creator></ITEM></room_list></query></iq>");
  NWOS_MUC_RoomList* list = RecordOf<NWOS_MUC_RoomList>(*request);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nRoomsNum, 2u);
  EXPECT_EQ(Utf8(list->rooms[0].szRoomId), "1");
  EXPECT_EQ(Utf8(list->rooms[0].szRoomJid), "r1@muc");
  // The attribute is escaped twice in the stanza: &amp;amp; becomes &amp; after one step and &
  // after the next. The expected text shows that both levels are removed.
  EXPECT_EQ(Utf8(list->rooms[0].szSubject), "a & b");
  EXPECT_EQ(list->rooms[0].nStatus, 2);
  // The creator's JID is the text of <creator>, the display name its name attribute.
  EXPECT_EQ(Utf8(list->rooms[0].szCreator), "ann@x");
  EXPECT_EQ(Utf8(list->rooms[0].szCreatorName), "Ann");
  EXPECT_EQ(Utf8(list->rooms[0].szLastMsgId), "rec9");
  EXPECT_EQ(Utf8(list->rooms[1].szCreator), "bob@x");
  // The second room has no status attribute, which reads as 0.
  EXPECT_EQ(list->rooms[1].nStatus, 0);

  // The second item lacks its <creator>. One broken item fails the whole answer: the good first
  // room isn't delivered either, and the request ends with kNoInfo rather than with a shorter
  // list.
  auto broken = Answer<CIqQueryRoomList>(
      proc, "<iq type='result'><query><room_list><item><room id='1' jid='r1@muc'/><creator>a</creator></item>"
            "<item><room id='2' jid='r2@muc'/></item></room_list></query></iq>");
  EXPECT_TRUE(broken->done);
  EXPECT_EQ(broken->errorCode, kNoInfo);
  EXPECT_EQ(broken->result, nullptr);
}

TEST(RoomAnswers, ChatHistoryIntoARoom) {
  // An answer without a query counts as success with no record. Once <chat-history> is there it
  // needs its <again/> child, or the request ends with kNoInfo.
  RunOutcomes<CIqSUCToMUCHistory>(
      "copy", {
                  {"no query", "<iq type='result' from='r@muc'/>", true, 0, false},
                  {"no again", "<iq type='result' from='r@muc'><query xmlns='http://jabber.org/protocol/muc#owner'>"
                               "<chat-history peer='p@x/pc' count='3'/></query></iq>", true, kNoInfo, false},
              });
  TestProc proc;
  auto request = Answer<CIqSUCToMUCHistory>(
      proc, "<iq type='result' from='r@muc'><query xmlns='http://jabber.org/protocol/muc#owner'>"
            "<chat-history peer='p@x/pc' count='3'><again/></chat-history></query></iq>");
  NWOS_ChatToMuc_GetHistory* history = RecordOf<NWOS_ChatToMuc_GetHistory>(*request);
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(Utf8(history->szRoomJid), "r@muc");
  // The peer attribute carries the resource /pc, which is cut off before the JID is stored.
  EXPECT_EQ(Utf8(history->szPeer), "p@x");
  EXPECT_EQ(history->nCount, 3);
}

// Fixture for readers whose result depends on who is logged in: own messages are marked and
// offline heads are picked by account. It therefore uses a CEIMNetworkProc with login data in
// place of the plain TestProc.
class RoomMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login record holds the account's JID in a wide and a UTF-8 form. Both are set to the
    // same address, so a reader finds the same account whichever one it compares with.
    CopyWideFit(proc.GetLoginInfo()->szJid, u"me@corp.example");
    ProcCopyUtf8(proc.GetLoginInfo()->szJidUtf8, sizeof proc.GetLoginInfo()->szJidUtf8, "me@corp.example");
  }
  // Declared before proc, which is given its address: members are constructed in order of
  // declaration and destroyed in reverse, so start exists for the whole life of proc.
  NWOS_StartLoginInfo start{};
  CEIMNetworkProc proc{&start};
};

TEST_F(RoomMessages, HistoryReadsEveryChildIntoItsEntry) {
  // Five children of <list> cover the ways through the message reader: a full message, an element
  // that isn't a message, a subject change, a location without a body and a message with neither
  // body nor location.
  auto request = Answer<CIqMUCGetNewMsg>(
      proc,
      "<iq type='result' from='r@muc'><query><roomid>room-&amp;1</roomid><muc-history count='7'/><list>"
      "<message from='r@muc/me' type='groupchat' jid='me@corp.example/pc' client_id='c1' id='1700000000000'>"
      "<body face='1' font='FN=Arial;SZ=10' resp='q1'>hello &lt;all&gt;</body>"
      "<x xmlns='eicms:muc_history' stamp='2024-03-01T12:00:00Z' all='N'/><x xmlns='eicms:revoked'/></message>"
      "<presence/>"
      "<message from='r@muc/bob' type='groupchat' jid='bob@x'><subject>new</subject><body>s</body></message>"
      "<message from='r@muc/bob' type='groupchat' jid='bob@x' id='55'>"
      "<x xmlns='eicms:location'><location><type>2</type><info><city>Oslo</city><location_provider>3</location_provider>"
      "</info><map><url>u</url><pic>AAEC</pic></map></location></x></message>"
      "<message from='r@muc/bob' type='groupchat' jid='bob@x'/>"
      "</list></query></iq>");
  NWOS_MUC_NewMsg* history = RecordOf<NWOS_MUC_NewMsg>(*request);
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(Utf8(history->roomId), "room-&1");
  EXPECT_EQ(history->historyCount, 7);
  // The count is that of the children of <list>, not of the readable messages. Each child keeps
  // the index of its position, so a caller must expect zeroed entries between filled ones.
  ASSERT_EQ(history->msgCount, 5u);
  const NWOS_MUC_GroupChatInfo& first = history->msgs[0];
  EXPECT_EQ(Utf8(first.pszText), "hello <all>");
  EXPECT_EQ(first.bFace, 1);
  // A font attribute on the body turns the default font off; the location message further down has
  // no body and gets 1.
  EXPECT_EQ(first.stFont.nDefaultFont, 0);
  EXPECT_EQ(Utf8(first.stFont.szFontName), "Arial");
  EXPECT_EQ(Utf8(first.szResp), "q1");
  // The from attribute is split at the slash, the room before it and the user in the room after
  // it. The sender's JID comes from the separate jid attribute and keeps its resource.
  EXPECT_EQ(Utf8(first.szRoomJid), "r@muc");
  EXPECT_EQ(Utf8(first.szFromUser), "me");
  EXPECT_EQ(Utf8(first.szFromUser2), "me");
  EXPECT_EQ(Utf8(first.szJid), "me@corp.example/pc");
  EXPECT_EQ(Utf8(first.szClientId), "c1");
  EXPECT_EQ(Utf8(first.szMsgId), "1700000000000");
  // Seconds since 1970, taken from the stamp attribute: 1709251200 for the midnight that begins
  // that day plus 12 * 3600 = 43200 for noon. The message id also looks like a time, but it isn't
  // what fills the member here.
  EXPECT_EQ(first.llStamp, 1709294400);
  EXPECT_EQ(first.wAll, 0);
  // The message counts as the account's own, although its jid has a resource that the login JID
  // lacks.
  EXPECT_EQ(first.nIsSelf, 1);
  // The two <x> elements of the message are both applied: the history one sets this flag and the
  // stamp, the revoked one the flag below.
  EXPECT_EQ(first.nHistory, 1);
  EXPECT_EQ(first.nRevoked, 1);
  // Not a message, and a subject change: zeroed entries.
  EXPECT_EQ(history->msgs[1].pszText, nullptr);
  EXPECT_EQ(history->msgs[1].szRoomJid[0], 0);
  // The subject change has a body as well, and its entry still stays zeroed.
  EXPECT_EQ(history->msgs[2].szRoomJid[0], 0);
  // A location without body text is read; the time comes from the id.
  const NWOS_MUC_GroupChatInfo& place = history->msgs[3];
  ASSERT_NE(place.pLocation, nullptr);
  EXPECT_EQ(place.pLocation->type, 2);
  EXPECT_EQ(Utf8(place.pLocation->city), "Oslo");
  EXPECT_EQ(place.pLocation->location_provider, 3);
  EXPECT_EQ(Utf8(place.pLocation->url), "u");
  // The picture arrives as base64: four characters without padding give 4 / 4 * 3 = 3 bytes.
  ASSERT_EQ(place.pLocation->pic_len, 3u);
  EXPECT_EQ(place.pLocation->pic[2], 2);
  EXPECT_EQ(Utf8(place.szRoomJid), "r@muc");
  EXPECT_EQ(place.stFont.nDefaultFont, 1);
  // A missing body leaves the pointer null, not pointing to an empty string, so code that shows a
  // message has to test it.
  EXPECT_EQ(place.pszText, nullptr);
  EXPECT_EQ(place.llStamp, 0);  // the body could not be read: the later members stay zero
  // Neither body text nor location: zeroed.
  EXPECT_EQ(history->msgs[4].szRoomJid[0], 0);
}

TEST_F(RoomMessages, MentionsPutEverybodyFirstAndImagesAreGathered) {
  // The mention of one user stands before the mention of everybody, so that the order in the
  // record can differ from the order in the stanza. The last <x> has an xmlns the reader doesn't
  // know and must not disturb the rest.
  ParsedStanza message(
      "<message from='r@muc/bob' type='groupchat' jid='bob@x' client_id='c'><body>hey</body>"
      "<x xmlns='eicms:at_to'><to pos='0' length='3'>me@corp.example</to></x>"
      "<x xmlns='eicms:at_all'><position pos='4' length='4'/></x>"
      "<x xmlns='eicms:img_format' format='ORIG'><imgids>i1,i2</imgids></x>"
      "<x xmlns='eicms:unknown'/></message>");
  // Here the reader is called directly on a record of the test's own, made with a count of 1. No
  // request carries it, so the test has to free it at the end.
  NWOS_MUC_GroupChatInfo* record = NWOS_MUC_GroupChatInfo_New(1);
  AnalyzeMUCMsgXmlNode(&proc, message.node(), record);
  // One <to> and one <position> add up to two entries in a single array.
  ASSERT_EQ(record->nAtBuddiesNum, 2u);
  // Position 4 belongs to the mention of everybody, which comes second in the stanza but first in
  // the array; the single user at position 0 follows it.
  EXPECT_EQ(record->pAtBuddies[0].nPos, 4);
  EXPECT_EQ(record->pAtBuddies[1].nPos, 0);
  EXPECT_EQ(Utf8(record->pAtBuddies[1].pszJID), "me@corp.example");
  ASSERT_NE(record->pImageInfo, nullptr);
  // The image ids stay one comma-separated string; splitting is left to whoever reads the record.
  EXPECT_EQ(Utf8(record->pImageInfo->pszImageIds), "i1,i2");
  EXPECT_EQ(record->pImageInfo->bOrigFormat, 1);
  EXPECT_EQ(Utf8(record->pszText), "hey");
  NWOS_MUC_GroupChatInfo_Free(record);
}

// The body has text, yet nothing of it may reach the record: without the jid attribute the message
// is given up as a whole and only a log line tells of it.
TEST_F(RoomMessages, AMessageWithoutSenderJidIsLoggedAndLeftZeroed) {
  ParsedStanza message("<message from='r@muc/bob' type='groupchat'><body>x</body></message>");
  NWOS_MUC_GroupChatInfo* record = NWOS_MUC_GroupChatInfo_New(1);
  AnalyzeMUCMsgXmlNode(&proc, message.node(), record);
  EXPECT_EQ(record->pszText, nullptr);
  bool logged = false;
  // Other lines may stand in the log, so all recent ones are searched. The text is compared in
  // full; a change of the wording in the reader breaks this test.
  for (const journo::Line& line : journo::RecentLines())
    logged |= line.text == "can not parse jid from MUCMsgXmlNode sent by server";
  EXPECT_TRUE(logged);
  NWOS_MUC_GroupChatInfo_Free(record);
}

TEST_F(RoomMessages, CheckOfSeveralRooms) {
  // The stanza's from names no room, so the JID comes from each <room> element. The element
  // without a jid takes no slot, and the third one moves up to index 1; in the history answer
  // above, unusable children keep their place.
  auto request = Answer<CIqMUCCheckNewMsg>(
      proc, "<iq type='result' from='es'><query><list><room id='r1@muc' num='4'>"
            "<message from='r1@muc/bob' type='groupchat' jid='bob@x' id='9'><body>last</body></message></room>"
            "<Room id='skipped'/><room id='r2@muc' num='x'/></list></query></iq>");
  NOWS_MUC_NewMsgInfos* infos = RecordOf<NOWS_MUC_NewMsgInfos>(*request);
  ASSERT_NE(infos, nullptr);
  ASSERT_EQ(infos->nNewMsgInfoNum, 2u);
  EXPECT_EQ(Utf8(infos->pNewMsgInfo[0].pszRoomJID), "r1@muc");
  EXPECT_EQ(infos->pNewMsgInfo[0].nNewMsgNum, 4);
  ASSERT_NE(infos->pNewMsgInfo[0].pGroupChatInfo, nullptr);
  EXPECT_EQ(Utf8(infos->pNewMsgInfo[0].pGroupChatInfo->pszText), "last");
  // The nested message goes through the same checks as a history entry, including the one for the
  // account's own messages.
  EXPECT_EQ(infos->pNewMsgInfo[0].pGroupChatInfo->nIsSelf, 0);
  EXPECT_EQ(Utf8(infos->pNewMsgInfo[1].pszRoomJID), "r2@muc");
  // A room without a <message> is still listed, with a null pointer where its last message would
  // be.
  EXPECT_EQ(infos->pNewMsgInfo[1].pGroupChatInfo, nullptr);

  // A query without a list gives a record with a count of 0. The room list, by contrast, reports
  // emptiness by giving no record.
  auto empty = Answer<CIqMUCCheckNewMsg>(proc, "<iq type='result' from='es'><query/></iq>");
  ASSERT_NE(RecordOf<NOWS_MUC_NewMsgInfos>(*empty), nullptr);
  EXPECT_EQ(RecordOf<NOWS_MUC_NewMsgInfos>(*empty)->nNewMsgInfoNum, 0u);
}

TEST_F(RoomMessages, OfflineCountAndHeads) {
  // The first field holds the value 1, which would be delivered if the reader took the first value
  // and not the one whose var is number_of_messages.
  const char* kCount =
      "<iq type='result'><query xmlns='http://jabber.org/protocol/disco#info' node='http://jabber.org/protocol/offline'>"
      "<x><field var='other'><value>1</value></field><field var='number_of_messages'><value>12</value></field></x></query></iq>";
  auto count = Answer<CIqGetOfflineNum>(proc, kCount);
  ASSERT_NE(count->result, nullptr);
  // The count is handed on as text, not as a number, and the carrier itself holds it: there is no
  // record behind GetValue to cast.
  EXPECT_STREQ(static_cast<CParam_String*>(count->result)->text(), "12");
  // An empty value finishes the request with code 0 and no result, so a caller must test result
  // before reading the count. The query has no xmlns here; the node attribute is enough.
  auto empty = Answer<CIqGetOfflineNum>(
      proc, "<iq type='result'><query node='http://jabber.org/protocol/offline'><x><field var='number_of_messages'>"
            "<value/></field></x></query></iq>");
  EXPECT_TRUE(empty->done);
  EXPECT_EQ(empty->errorCode, 0);
  EXPECT_EQ(empty->result, nullptr);
  // With the field missing altogether the request stays open, whereas a wrong node, next, ends it
  // with kNoInfo.
  auto none = Answer<CIqGetOfflineNum>(
      proc, "<iq type='result'><query node='http://jabber.org/protocol/offline'><x/></query></iq>");
  EXPECT_FALSE(none->done);
  auto wrong = Answer<CIqGetOfflineNum>(proc, "<iq type='result'><query node='other'><x/></query></iq>");
  EXPECT_EQ(wrong->errorCode, kNoInfo);

  // Four heads go in and two come out. The second is meant for another account and the fourth has
  // no node attribute to take a time from; m1 and m3 remain, in their order and without a gap.
  auto heads = Answer<CIqGetOfflineHead>(
      proc, "<iq type='result'><query node='http://jabber.org/protocol/offline'>"
            "<item jid='me@corp.example' node='2024-03-01T12:00:00Z' name='bob@x/pc' id='m1'/>"
            "<item jid='other@corp.example' node='2024-03-01T12:00:00Z' name='eve@x' id='m2'/>"
            "<item jid='me@corp.example' node='2024-03-01T12:00:01Z' name='carl@x' id='m3'/>"
            "<item jid='me@corp.example' name='dan@x' id='m4'/></query></iq>");
  NWOS_Offline_Head* list = RecordOf<NWOS_Offline_Head>(*heads);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nHeadListNum, 2u);
  EXPECT_EQ(Utf8(list->pHeadList[0].szId), "m1");
  EXPECT_EQ(Utf8(list->pHeadList[0].szFrom), "bob@x");
  EXPECT_EQ(Utf8(list->pHeadList[0].szFromResource), "pc");
  EXPECT_EQ(list->pHeadList[0].llStamp, 1709294400);
  EXPECT_EQ(Utf8(list->pHeadList[1].szFrom), "carl@x");
  // A sender without a slash gives an empty resource.
  EXPECT_EQ(Utf8(list->pHeadList[1].szFromResource), "");
}

TEST(OfflineAnswers, MessageListIsReadByTheMessageReader) {
  // The answer needs both the action type poll_list and a <list>; if either is wrong it ends with
  // kNoInfo. A stanza without a type leaves the request open, unlike the token answer.
  RunOutcomes<CIqGetOfflineMsgList>(
      "offline", {
                     {"no list", "<iq type='result'><query xmlns='eicms:offline'><action type='poll_list'/></query></iq>", true,
                      kNoInfo, false},
                     {"other action", "<iq type='result'><query xmlns='eicms:offline'><action type='poll'/><list/></query></iq>",
                      true, kNoInfo, false},
                     {"no type", "<iq><query xmlns='eicms:offline'><action type='poll_list'/><list/></query></iq>", false, 0,
                      false},
                 });
  TestProc proc;
  auto request = Answer<CIqGetOfflineMsgList>(
      proc, "<iq type='result'><query xmlns='eicms:offline'><action type='poll_list'/><list>"
            "<message from='bob@x/pc' to='me@x' type='chat' id='o1'><body>while you were away</body></message>"
            "</list></query></iq>");
  NWOS_Offline_SUCInfoList* list = RecordOf<NWOS_Offline_SUCInfoList>(*request);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->nItemsNum, 1u);
  EXPECT_EQ(Utf8(list->pItems[0].buf), "while you were away");
}

TEST(TokenAnswers, TokenTtlAndUrl) {
  TestProc proc;
  // Both token requests fill the same record type but different members of it. This one takes the
  // ttl and leaves pszUrl null although the answer has a <url>.
  auto token = Answer<CIqGetToken>(proc, "<iq type='result'><query><token ttl='3600'>abc.def</token><url>ignored</url></query></iq>");
  NWOS_TokenInfo* info = RecordOf<NWOS_TokenInfo>(*token);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Utf8(info->pszToken), "abc.def");
  EXPECT_EQ(info->nTtl, 3600);
  EXPECT_EQ(info->pszUrl, nullptr);
  // The cloud variant does the reverse: it reads the url, with its &amp; unescaped, and leaves
  // nTtl at 0 although the token carries a ttl of 3600.
  auto cloud = Answer<CIqGetCloudMessageToken>(
      proc, "<iq type='result'><query><token ttl='3600'>xyz</token><url>https://c.example/p?a=1&amp;b=2</url></query></iq>");
  info = RecordOf<NWOS_TokenInfo>(*cloud);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Utf8(info->pszToken), "xyz");
  EXPECT_EQ(info->nTtl, 0);
  EXPECT_EQ(Utf8(info->pszUrl), "https://c.example/p?a=1&b=2");
}

TEST(VCardAnswers, CardMembersAndPhoto) {
  // The card is accepted only under its own xmlns and in a stanza of type 'result'. An empty card
  // is still a success with a record, so its members can all be blank.
  RunOutcomes<CIqGetvCard>("card", {
                                       {"no card", "<iq type='result'/>", true, kNoInfo, false},
                                       {"other xmlns", "<iq type='result'><vCard xmlns='x'/></iq>", true, kNoInfo, false},
                                       {"no type", "<iq><vCard xmlns='vcard-temp'/></iq>", true, kNoInfo, false},
                                       {"empty card", "<iq type='result'><vCard xmlns='vcard-temp'/></iq>", true, 0, true},
                                   });
  TestProc proc;
  // Two mobile numbers are given on purpose: the later one, 456, replaces 123. One <tel> is in
  // lower case to show that the case of the tag doesn't matter.
  auto request = Answer<CIqGetvCard>(
      proc, "<iq type='result' from='ann@corp.example/pc'><vCard xmlns='vcard-temp'><FN>Ann &amp; Co</FN>"
            "<NICKNAME>\xC3\x85sa</NICKNAME><GENDER>f</GENDER><TEL><CELL/><NUMBER>123</NUMBER></TEL>"
            "<tel><VOICE/><NUMBER>555</NUMBER></tel><TEL><EXT/><NUMBER>77</NUMBER></TEL><TEL><CELL/><NUMBER>456</NUMBER></TEL>"
            "<EMAIL><USERID>ann@mail</USERID></EMAIL><REMARK>note</REMARK>"
            "<PHOTO><TYPE>image/png</TYPE><BINVAL>iVBORw==</BINVAL></PHOTO></vCard></iq>");
  NWOS_vCard_Info* card = RecordOf<NWOS_vCard_Info>(*request);
  ASSERT_NE(card, nullptr);
  // The owner's JID comes from the stanza's from, less the resource.
  EXPECT_EQ(Utf8(card->szJid), "ann@corp.example");
  EXPECT_EQ(Utf8(card->szFullName), "Ann & Co");
  EXPECT_EQ(Utf8(card->szNickName), "\xC3\x85sa");
  EXPECT_EQ(Utf8(card->szGender), "f");
  EXPECT_EQ(Utf8(card->szCell), "456");
  EXPECT_EQ(Utf8(card->szVoice), "555");
  EXPECT_EQ(Utf8(card->szExt), "77");
  EXPECT_EQ(Utf8(card->szEmail), "ann@mail");
  EXPECT_EQ(Utf8(card->pRemark), "note");
  EXPECT_EQ(Utf8(card->szPhotoType), "image/png");
  // The photo is stored decoded: eight base64 characters with two of padding give 8 / 4 * 3 - 2 =
  // 4 bytes.
  ASSERT_EQ(card->nPhotoLength, 4u);
  EXPECT_EQ(card->cPhoto_Buffer[1], 'P');
}

TEST(SmsAnswers, TheReturnTextIsDelivered) {
  // The action must be 'mt' and a <return> must be present; without either one the text isn't
  // delivered and the request ends with kNoInfo.
  RunOutcomes<CIqSendSMS>("sms", {
                                     {"no return", "<iq type='result'><query xmlns='eicms:sms'><action type='mt'/></query></iq>",
                                      true, kNoInfo, false},
                                     {"other action", "<iq type='result'><query xmlns='eicms:sms'><action type='mo'/>"
                                                      "<return>ok</return></query></iq>", true, kNoInfo, false},
                                 });
  TestProc proc;
  auto request = Answer<CIqSendSMS>(
      proc, "<iq type='result'><query xmlns='eicms:sms'><action type='mt'/><return>sent</return></query></iq>");
  ASSERT_NE(request->result, nullptr);
  // The text sits directly in a wide-string carrier, as the offline count does in a narrow one.
  EXPECT_EQ(Utf8(static_cast<CParam_WString*>(request->result)->text()), "sent");
}

}  // namespace
}  // namespace room_results_test
}  // namespace wirelane
