// The readers of the notice, history, advert, sync, user-configuration, pinned-dialog,
// chat-poll and recent-dialog answers, fed with stanzas parsed by the real parser.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatch/IqDispatch.h"
#include "core/dispatch/Carriers.h"
#include "stanza/RequestClasses.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "tests/core/dispatch/StanzaFixture.h"
#include "win32/textconv.h"

namespace wirelane {
namespace chat_results_test {
namespace {

// Feeds hand-written iq stanzas to the request classes and checks what each request holds
// afterwards. Answer builds a request, parses the text and calls IqResult; the tests then look at
// done, errorCode and the record behind request.result, one by one through RecordOf or as a table
// through RunOutcomes. Logged looks for refusal texts in the journo buffer of recent lines, which
// carries over from one request to the next until it is cleared. The last test makes no request:
// it sends a pushed set through ENR_ProcessIq and checks the callback.
constexpr int32_t kNoInfo = 0x7FFFFFFF;

// Null becomes "<null>", so a missing string and an empty one fail different comparisons: the sync
// test for type 'x' expects "" and would fail on a null pointer.
std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(text) : std::string("<null>"); }

// The cast is not checked at run time, so T has to be the record type that this request class
// produces. The pointer is reached through request.result, so keep the request alive while reading
// it. Null comes back both for no result and for a result without a value.
template <class T> T* RecordOf(const CRequest& request) {
  return request.result ? static_cast<T*>(request.result->GetValue()) : nullptr;
}

// The whole line has to match; part of a line does not count. A line left by an earlier request
// still matches, so a test that must know which stanza caused it calls journo::ClearRecent first.
bool Logged(const std::string& text) {
  for (const journo::Line& line : journo::RecentLines())
    if (line.text == text) return true;
  return false;
}

// The request is handed out while the parsed stanza dies on return, so the checks on a record run
// when its source is already gone. A reader that kept pointers into the stanza would show up here.
// Callers declare proc before the request, so it is destroyed after it.
template <class Request> std::unique_ptr<Request> Answer(TestProc& proc, const std::string& text) {
  std::unique_ptr<Request> request;
  // Classes whose kKind equals kKindGiven take their kind as a second constructor argument. The
  // test is made at compile time and the other branch is not instantiated, so a request class
  // needs only the constructor that fits its kKind.
  if constexpr (Request::kKind == kKindGiven)
    request = std::make_unique<Request>(&proc, 41);
  else
    request = std::make_unique<Request>(&proc);
  // A named local keeps the parsed tree alive for the whole of IqResult, which gets only a node
  // from it.
  ParsedStanza answer(text);
  request->IqResult(answer.node(), &proc);
  return request;
}

// How an answer ends: read (done, code 0), refused (done, an error code) or left as it
// stands (not done).
struct OutcomeCase {
  const char* what;
  const char* answer;
  bool done;
  // A request that is not done is also expected to show 0, so the code tells success only together
  // with done.
  int32_t code;
  // Kept apart from done and code, because an answer can succeed without a record: the notice row
  // "empty mid" is done with code 0 and has none.
  bool record;
};

// Each row gets its own TestProc and request, so done, errorCode and result never carry over
// between rows; only the log does. The checks are EXPECTs, so a failing row does not hide the rows
// after it, and the trace names the family and the row.
template <class Request> void RunOutcomes(const char* family, const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(std::string(family) + ": " + c.what);
    TestProc proc;
    auto request = Answer<Request>(proc, c.answer);
    EXPECT_EQ(request->done, c.done);
    EXPECT_EQ(request->errorCode, c.code);
    // A missing result and a result whose GetValue is null both count as no record, the same way
    // RecordOf treats them.
    EXPECT_EQ(request->result != nullptr && request->result->GetValue() != nullptr, c.record);
  }
}

// A result whose query holds no usable mid is still a success, just without a record, while a
// result without a query is refused with kNoInfo. In the error row the item-not-found condition
// becomes code 13. A set, or an iq without a type, leaves the request waiting with code 0.
TEST(NoticeAnswers, TheServersMessageIdIsRead) {
  RunOutcomes<CIqSendMsgMulti>(
      "notice", {
                    {"mid", "<iq type='result'><query xmlns='eicms:msg'><mid>m-1</mid></query></iq>", true, 0, true},
                    {"no mid", "<iq type='result'><query xmlns='eicms:msg'/></iq>", true, 0, false},
                    {"empty mid", "<iq type='result'><query><mid/></query></iq>", true, 0, false},
                    {"no query", "<iq type='result'/>", true, kNoInfo, false},
                    {"error", "<iq type='error'><error><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
                     true, 13, false},
                    {"no type", "<iq><query><mid>m</mid></query></iq>", false, 0, false},
                    {"set", "<iq type='set'><query><mid>m</mid></query></iq>", false, 0, false},
                });
  TestProc proc;
  // The parser resolves the references in the text, so srv-&lt;7&gt; has to arrive in the record
  // as srv-<7>.
  auto request = Answer<CIqSendMsgMulti>(proc, "<iq type='result'><query><mid>srv-&lt;7&gt;</mid></query></iq>");
  ASSERT_NE(RecordOf<NWOS_BRT_MsgServerBack>(*request), nullptr);
  EXPECT_EQ(Utf8(RecordOf<NWOS_BRT_MsgServerBack>(*request)->szMid), "srv-<7>");
}

// Both readers refuse with kNoInfo when their value cannot be looked for, but they differ on a
// missing one: history still makes a record, holding 0, while an advert without a home page is
// refused.
TEST(HistoryAndAdvertAnswers, ReadTheirOneValue) {
  RunOutcomes<CIqGetChatHistory>(
      "history", {
                     {"count", "<iq type='result'><query xmlns='eicms:chat_history'><msg-num>12x</msg-num></query></iq>",
                      true, 0, true},
                     {"other xmlns", "<iq type='result'><query xmlns='eicms:other'/></iq>", true, kNoInfo, false},
                     {"no xmlns", "<iq type='result'><query/></iq>", true, kNoInfo, false},
                 });
  TestProc proc;
  auto history = Answer<CIqGetChatHistory>(
      proc, "<iq type='result'><query xmlns='eicms:chat_history'><msg-num>12x</msg-num></query></iq>");
  // The number is read up to the first character that is not a digit, so "12x" gives 12 and is not
  // refused.
  EXPECT_EQ(RecordOf<NWOS_SCHistory>(*history)->nMsgNum, 12);
  // Without a msg-num the record is still there, with the count at 0; RecordOf is dereferenced
  // here and on the next line on that ground.
  auto none = Answer<CIqGetChatHistory>(proc, "<iq type='result'><query xmlns='eicms:chat_history'/></iq>");
  EXPECT_EQ(RecordOf<NWOS_SCHistory>(*none)->nMsgNum, 0);

  RunOutcomes<CIqGetAdvert>(
      "advert", {
                    {"page", "<iq type='result'><query xmlns='eicms:advert'><advert><home-page>h</home-page></advert></query></iq>",
                     true, 0, true},
                    {"no page", "<iq type='result'><query xmlns='eicms:advert'><advert/></query></iq>", true, kNoInfo, false},
                    {"no advert", "<iq type='result'><query xmlns='eicms:advert'/></iq>", true, kNoInfo, false},
                });
  // The two escaped bytes are the UTF-8 form of one accented letter. They pass through the
  // record's UTF-16 string and back through Utf8, so the check covers both conversions as well as
  // the &amp; in the address.
  auto advert = Answer<CIqGetAdvert>(
      proc, "<iq type='result'><query xmlns='eicms:advert'><advert><home-page>https://ad.example/?a=1&amp;b=\xC3\xA9</home-page>"
            "</advert></query></iq>");
  EXPECT_EQ(Utf8(RecordOf<NWOS_AdvertInfo>(*advert)->szHomePage), "https://ad.example/?a=1&b=\xC3\xA9");
}

// A set is read just like a result. Unlike the notice reader, sync takes a result without a query
// as a success with no record. The two versions are told apart by xmlns alone, and each refuses
// the other's with kNoInfo; a get leaves the request waiting.
TEST(SyncAnswers, OutcomesOfBothVersions) {
  RunOutcomes<CIqSync>("sync", {
                                   {"empty", "<iq type='result'><query xmlns='eicms:sync'/></iq>", true, 0, true},
                                   {"pushed set", "<iq type='set'><query xmlns='eicms:sync'/></iq>", true, 0, true},
                                   {"no query", "<iq type='result'/>", true, 0, false},
                                   {"other xmlns", "<iq type='result'><query xmlns='eicms:m_sync'/></iq>", true, kNoInfo, false},
                                   {"error", "<iq type='error'/>", true, kNoInfo, false},
                                   {"get", "<iq type='get'><query xmlns='eicms:sync'/></iq>", false, 0, false},
                               });
  RunOutcomes<CIqSync2>("sync2", {
                                     {"pushed set", "<iq type='set'><query xmlns='eicms:m_sync'/></iq>", true, 0, true},
                                     {"other xmlns", "<iq type='result'><query xmlns='eicms:sync'/></iq>", true, kNoInfo, false},
                                 });
}

TEST(SyncAnswers, FirstVersionReadsEveryKnownChild) {
  TestProc proc;
  // One stanza carries the known children along with some that must leave no mark: an sms of type
  // 'other', a Version that differs from version only in case, and an unknown element.
  auto request = Answer<CIqSync>(
      proc,
      "<iq type='result'><query xmlns='eicms:sync'><version/><dept ver='9'/><gconf/><perm/><advert/>"
      "<corp_info type='resource'/><msg count='3x'><ids>a,b,c</ids></msg><sms count='2'><ids>s1,s2</ids></sms>"
      "<sms type='zf' count='1'><ids>z</ids></sms><sms type='reply' count='4'/><sms type='other' count='9'><ids>o</ids></sms>"
      "<mail count='5' u_num='2'><ids>m</ids></mail><ft count='1'><ids>f</ids></ft><un_list ver='7'/>"
      "<un_org_buddy><id>ob</id></un_org_buddy><un_org_local><id>ol</id></un_org_local>"
      "<un_info_buddy><id>ib</id></un_info_buddy><un_info_card><id>ic</id></un_info_card><un_group/>"
      "<udef type='contacts' action='group-rank' ver='3'><gid>g1</gid></udef><info_card><id>card</id></info_card>"
      "<Version/><unknown/></query></iq>");
  NWOS_SyncInfo* info = RecordOf<NWOS_SyncInfo>(*request);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->nVersion, 1);
  EXPECT_EQ(info->nDept, 1);
  EXPECT_EQ(info->deptVersion, nullptr);  // the version is read by the second protocol only
  EXPECT_EQ(info->nGconf + info->nPerm + info->nAdvert, 3);
  EXPECT_EQ(info->nCorpInfo, 1);
  // The type is stored as a short code and not copied: 'resource' becomes "r". The second
  // version's test shows that an unmatched type becomes an empty string.
  EXPECT_EQ(Utf8(info->szCorpInfoType), "r");
  EXPECT_EQ(info->nMsg, 1);
  // Counts follow the same leading-digits rule as the history number: '3x' gives 3.
  EXPECT_EQ(info->nMsgCount, 3);
  EXPECT_EQ(Utf8(info->cMsgIds), "a,b,c");
  EXPECT_EQ(info->nSmsRes, 1);
  // Only the sms without a type belongs here. The sms elements that follow carry counts 1, 4 and
  // 9, and none of them may overwrite this 2 or the ids beside it.
  EXPECT_EQ(info->nSmsResCount, 2);
  EXPECT_EQ(Utf8(info->cSmsIds), "s1,s2");
  EXPECT_EQ(info->nSmsZF, 1);
  EXPECT_EQ(Utf8(info->cSms_ZFIds), "z");
  EXPECT_EQ(info->nSmsReply, 1);
  EXPECT_EQ(info->nSmsReplyCount, 4);
  // The reply sms has a count but no ids child, so the count is set while the ids stay null, not
  // empty.
  EXPECT_EQ(info->cSms_replyIds, nullptr);
  EXPECT_EQ(info->nMail, 1);
  // The mail element has no type attribute, and the reader fills in "new" for it.
  EXPECT_EQ(Utf8(info->szMailType), "new");
  EXPECT_EQ(info->nMailCount, 5);
  EXPECT_EQ(info->nMailUserNum, 2);
  EXPECT_EQ(Utf8(info->cMailIds), "m");
  EXPECT_EQ(info->nFt, 1);
  EXPECT_EQ(Utf8(info->cSids), "f");
  EXPECT_EQ(info->nUnList, 1);
  EXPECT_EQ(info->unlistVersion, nullptr);
  EXPECT_EQ(Utf8(info->szUnOrgBuddyId), "ob");
  EXPECT_EQ(Utf8(info->szUnOrgLocalId), "ol");
  EXPECT_EQ(Utf8(info->szUnInfoBuddyId), "ib");
  EXPECT_EQ(Utf8(info->szUnInfoCardId), "ic");
  EXPECT_EQ(info->nUnGroup, 1);
  EXPECT_EQ(info->nUdefContacts, 1);
  EXPECT_EQ(info->byUdefAction, 4);
  EXPECT_EQ(info->udfVersion, nullptr);
  EXPECT_EQ(Utf8(info->udef_contacts_gids), "g1");
  EXPECT_EQ(info->nInfoCard, 1);
  EXPECT_EQ(Utf8(info->szInfoCardId), "card");
}

// The second version keeps the fields it shares with the first in stSyncInfo and adds the message
// groups around it. It is fed a set here, so this also covers the reading of a full pushed stanza.
TEST(SyncAnswers, SecondVersionReadsVersionsAndMessageGroups) {
  TestProc proc;
  auto request = Answer<CIqSync2>(
      proc,
      "<iq type='set'><query xmlns='eicms:m_sync'><dept ver='9'/><un_list ver='7'/><udef type='groups' ver='3'/>"
      "<corp_info type='x'/><msg count='3'><general><ids>g1,g2</ids></general>"
      "<offline_suc><users><user jid='a@x' ids='1,2'/><user jid='b@x' ids='3'/></users></offline_suc>"
      "<event><e id='t1'><ids>e1</ids></e></event></msg></query></iq>");
  NWOS_SyncInfo2* second = RecordOf<NWOS_SyncInfo2>(*request);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Utf8(second->stSyncInfo.deptVersion), "9");
  EXPECT_EQ(Utf8(second->stSyncInfo.unlistVersion), "7");
  EXPECT_EQ(Utf8(second->stSyncInfo.udfVersion), "3");
  // The udef type is 'groups', so it does not count as contacts, yet its version "3" has been read
  // in the check above.
  EXPECT_EQ(second->stSyncInfo.nUdefContacts, 0);
  EXPECT_EQ(second->stSyncInfo.nCorpInfo, 1);
  // The element is counted although its type 'x' matches no code; the code is then empty and not
  // null.
  EXPECT_EQ(Utf8(second->stSyncInfo.szCorpInfoType), "");
  // Messages arrive in groups in this version, so the shared message field stays 0 even though msg
  // has count='3'; the general, offline_suc and event parts report them instead.
  EXPECT_EQ(second->stSyncInfo.nMsg, 0);
  EXPECT_EQ(second->bGeneral, 1);
  EXPECT_EQ(Utf8(second->generalMsgIds), "g1,g2");
  EXPECT_EQ(second->bOfflineSuc, 1);
  // Asserted, not just expected, because the next lines index the array and must not run past a
  // short one.
  ASSERT_EQ(second->nUserOffLinesNum, 2u);
  EXPECT_EQ(Utf8(second->cUserOffLines[1].cUserJID), "b@x");
  // The id list stays one comma-separated string; splitting "1,2" is left to whoever uses the
  // record.
  EXPECT_EQ(Utf8(second->cUserOffLines[0].cMsgIds), "1,2");
  EXPECT_EQ(second->bEvent, 1);
  ASSERT_EQ(second->nSyncEventsNum, 1u);
  EXPECT_EQ(Utf8(second->syncEvents[0].cTypeID), "t1");
  EXPECT_EQ(Utf8(second->syncEvents[0].cMsgIds), "e1");
}

// Action names map to the codes 1 to 5, and the comparison minds case: "ADD" is not "add" and
// leaves 0, the code for no match.
TEST(SyncAnswers, UdefActions) {
  const std::pair<const char*, int> cases[] = {{"add", 1}, {"delete", 2}, {"modify", 3}, {"group-rank", 4},
                                               {"move-user-cross", 5}, {"ADD", 0}};
  for (const auto& [action, code] : cases) {
    TestProc proc;
    auto request = Answer<CIqSync>(proc, std::string("<iq type='result'><query xmlns='eicms:sync'><udef type='contacts' action='") +
                                             action + "'/></query></iq>");
    EXPECT_EQ(RecordOf<NWOS_SyncInfo>(*request)->byUdefAction, code) << action;
  }
}

// The poll reader refuses an iq without a type, where the notice reader leaves it waiting. For the
// update reader a missing errorlist means success without a record, but the action still has to be
// its own.
TEST(UserConfigurationAnswers, ItemsAreReadAndOthersSkipped) {
  RunOutcomes<CUConfPollIQ>(
      "poll", {
                  {"no uconf", "<iq type='result'><query xmlns='eicms:uconf'><action type='poll'/></query></iq>", true, kNoInfo, false},
                  {"update action", "<iq type='result'><query xmlns='eicms:uconf'><action type='update'/><uconf/></query></iq>",
                   true, kNoInfo, false},
                  {"no type", "<iq><query xmlns='eicms:uconf'><action type='poll'/><uconf/></query></iq>", true, kNoInfo, false},
                  {"other xmlns", "<iq type='result'><query xmlns='eicms:x'><action type='poll'/><uconf/></query></iq>", true,
                   kNoInfo, false},
              });
  // Logged by the "other xmlns" row just above; that request is gone, but its line stays in the
  // buffer.
  EXPECT_TRUE(Logged("xmlns is eicms:x but not eicms:uconf"));
  RunOutcomes<CUConfUpdateIQ>(
      "update", {
                    {"no errorlist", "<iq type='result'><query xmlns='eicms:uconf'><action type='update'/></query></iq>", true, 0, false},
                    {"poll action", "<iq type='result'><query xmlns='eicms:uconf'><action type='poll'/></query></iq>", true, kNoInfo,
                     false},
                });
  TestProc proc;
  // The value is escaped twice and resolved in two steps: the parser turns "a &amp;amp; b" into "a
  // &amp; b", and the reader then turns that into "a & b".
  auto request = Answer<CUConfPollIQ>(
      proc, "<iq type='result'><query xmlns='eicms:uconf'><action type='poll'/><uconf>"
            "<item><key>k1</key><value>a &amp;amp; b</value></item><note>stray</note><item><key>k2</key></item>"
            "</uconf></query></iq>");
  NWOS_UConfResults* results = RecordOf<NWOS_UConfResults>(*request);
  ASSERT_NE(results, nullptr);
  // The stray note between the items takes no slot: three children give two results, and k2
  // follows k1 directly.
  ASSERT_EQ(results->resultCount, 2u);
  EXPECT_EQ(Utf8(results->results[0].key), "k1");
  EXPECT_EQ(Utf8(results->results[0].value), "a & b");  // read in mode 1: references resolved
  EXPECT_EQ(Utf8(results->results[1].key), "k2");
  // An item without a value keeps its place with a null value, so code that uses the results has
  // to test for null.
  EXPECT_EQ(results->results[1].value, nullptr);
  EXPECT_TRUE(Logged("the stray node is not item node"));
}

// Each failed test of a poll's answer is logged in the words of its reader.
TEST(PollAnswerChecks, EachFailureIsLoggedInItsReadersWords) {
  using AnswerFn = void (*)(TestProc&, const std::string&);
  struct Case {
    const char* what;
    // A plain function pointer lets one table hold readers of different request types.
    AnswerFn answer;
    const char* stanza;
    const char* logged;
  };
  // None of these lambdas captures anything, which is what lets them convert to AnswerFn. The
  // request that Answer returns is dropped at once, since only the line it logged matters here.
  auto uconfPoll = [](TestProc& p, const std::string& s) { Answer<CUConfPollIQ>(p, s); };
  auto uconfUpdate = [](TestProc& p, const std::string& s) { Answer<CUConfUpdateIQ>(p, s); };
  auto stick = [](TestProc& p, const std::string& s) { Answer<CDialogStickIQ>(p, s); };
  auto chatPoll = [](TestProc& p, const std::string& s) { Answer<CChatMessagePollListIQ>(p, s); };
  auto lastDialog = [](TestProc& p, const std::string& s) { Answer<CLastDialogIQ>(p, s); };
  const Case cases[] = {
      {"uconf get", uconfPoll, "<iq type='get'><query xmlns='eicms:uconf'/></iq>", "type is get but not result"},
      {"uconf no query", uconfPoll, "<iq type='result'/>", "query node is null"},
      {"uconf no action", uconfPoll, "<iq type='result'><query xmlns='eicms:uconf'/></iq>", "action node is null"},
      {"uconf poll answered as update", uconfPoll,
       "<iq type='result'><query xmlns='eicms:uconf'><action type='update'/></query></iq>",
       "action type is update but not poll"},
      {"uconf update answered as poll", uconfUpdate,
       "<iq type='result'><query xmlns='eicms:uconf'><action type='poll'/></query></iq>", "the action is poll, expected update"},
      {"stick get", stick, "<iq type='get'/>", "the iq type is get but should be result"},
      {"stick other xmlns", stick, "<iq type='result'><query xmlns='eicms:x'/></iq>",
       "the xmlns is eicms:x but should be eicms:dialog_stick"},
      {"stick no list", stick, "<iq type='result'><query xmlns='eicms:dialog_stick'><action type='poll'/></query></iq>",
       "not found list node"},
      {"chat poll no query", chatPoll, "<iq type='result'/>", "not found query node"},
      {"chat poll no action", chatPoll, "<iq type='result'><query xmlns='eicms:chat:history'/></iq>", "not found action node"},
      {"chat poll no list", chatPoll,
       "<iq type='result'><query xmlns='eicms:chat:history'><action type='poll_list'/></query></iq>", "list node is null"},
      {"last dialog other xmlns", lastDialog, "<iq type='result'><query xmlns='eicms:x'/></iq>",
       "xmlns is eicms:x but not eicms:history"},
      {"last dialog no list", lastDialog,
       "<iq type='result'><query xmlns='eicms:history'><action type='poll_last_dialog'/></query></iq>", "list node is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows can expect the same words: "list node is null" is due from both the chat poll and the
    // recent dialogs. Without clearing, the line of the first would satisfy the second.
    journo::ClearRecent();
    TestProc proc;
    c.answer(proc, c.stanza);
    EXPECT_TRUE(Logged(c.logged));
  }
}

TEST(PinnedDialogAnswers, DialogsAreRead) {
  RunOutcomes<CDialogStickIQ>(
      "stick", {
                   {"no list", "<iq type='result'><query xmlns='eicms:dialog_stick'><action type='poll'/></query></iq>", true,
                    kNoInfo, false},
                   {"wrong action", "<iq type='result'><query xmlns='eicms:dialog_stick'><action type='clear'/><list/></query></iq>",
                    true, kNoInfo, false},
               });
  EXPECT_TRUE(Logged("the action is clear but should be poll"));
  TestProc proc;
  // The element between the two dialogs is skipped without a slot, and the second dialog is kept
  // although it has no stamp.
  auto request = Answer<CDialogStickIQ>(
      proc, "<iq type='result'><query xmlns='eicms:dialog_stick'><action type='poll'/><list>"
            "<dialog type='chat' id='a@x' stamp='1700000000123'/><other/><dialog type='muc' id='r1'/></list></query></iq>");
  NWOS_DialogSticks* sticks = RecordOf<NWOS_DialogSticks>(*request);
  ASSERT_NE(sticks, nullptr);
  ASSERT_EQ(sticks->stickDialgsCount, 2u);
  EXPECT_EQ(Utf8(sticks->stickDialgs[0].type), "chat");
  EXPECT_EQ(Utf8(sticks->stickDialgs[0].sID), "a@x");
  // This stamp does not fit in 32 bits, so a reader or field that narrowed it would fail here.
  EXPECT_EQ(sticks->stickDialgs[0].stamp, 1700000000123);
  EXPECT_EQ(Utf8(sticks->stickDialgs[1].sID), "r1");
}

TEST(ChatPollAnswers, ItemsKeepStampAndServerId) {
  RunOutcomes<CChatMessagePollListIQ>(
      "poll", {
                  {"no list", "<iq type='result'><query xmlns='eicms:chat:history'><action type='poll_list'/></query></iq>", true,
                   kNoInfo, false},
                  {"wrong xmlns", "<iq type='result'><query xmlns='eicms:history'><action type='poll_list'/><list/></query></iq>",
                   true, kNoInfo, false},
              });
  TestProc proc;
  // The second item has no message inside. It still takes a slot with its stamp and server id, and
  // a log line is the only sign of the gap; the skip element takes none.
  auto request = Answer<CChatMessagePollListIQ>(
      proc, "<iq type='result'><query xmlns='eicms:chat:history'><action type='poll_list'/><user jid='peer@x'/><list>"
            "<item stamp='42' serv_id='s-1'><message to='me@x' from='peer@x/pc' type='chat'><body>hi</body></message></item>"
            "<skip/><item stamp='43' serv_id='s-2'/></list></query></iq>");
  NWOS_ChatMessageList* list = RecordOf<NWOS_ChatMessageList>(*request);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Utf8(list->jid), "peer@x");
  ASSERT_EQ(list->messageCount, 2u);
  EXPECT_EQ(list->messages[0].stamp, 42);
  // The inner message has no id of its own; its szMsgId is the serv_id of the item around it.
  EXPECT_EQ(Utf8(list->messages[0].message.szMsgId), "s-1");
  EXPECT_EQ(Utf8(list->messages[0].message.buf), "hi");
  EXPECT_EQ(Utf8(list->messages[1].serv_id), "s-2");
  EXPECT_TRUE(Logged("not found message node"));
}

TEST(RecentDialogAnswers, EachTypeFillsItsMembers) {
  TestProc proc;
  // Each type names its id by another attribute: jid for chat, room_id for muc, group_id for
  // group, and all of them land in fromID. In the same way name or subject lands in nameOrSubject.
  auto request = Answer<CLastDialogIQ>(
      proc, "<iq type='result'><query xmlns='eicms:history'><action type='poll_last_dialog'/><list>"
            "<dialog type='chat' jid='a@x' name='A &amp;amp; B' stamp='17x' last_id='L1'>"
            "<message from='a@x/pc' to='me@x' type='chat'><body>last words</body></message></dialog>"
            "<dialog type='muc' room_id='r@muc' subject='S' creator='c@x' creator_name='C'/>"
            "<dialog type='group' group_id='g1' name='G' creator='ignored'/>"
            "<dialog type='other'/><dialog/><junk/></list></query></iq>");
  NWOS_LastDialogList* list = RecordOf<NWOS_LastDialogList>(*request);
  ASSERT_NE(list, nullptr);
  // Six children give five entries: junk is skipped, but a dialog of unknown type and one without
  // a type keep their slots, with the members that cannot be filled left null.
  ASSERT_EQ(list->lastDialogCount, 5u);
  const NWOS_LastDialog* d = list->lastDialogs;
  EXPECT_EQ(Utf8(d[0].fromID), "a@x");
  EXPECT_EQ(Utf8(d[0].nameOrSubject), "A & B");
  EXPECT_EQ(d[0].stamp, 17);
  EXPECT_EQ(Utf8(d[0].last_id), "L1");
  EXPECT_EQ(Utf8(d[0].message.body), "last words");
  EXPECT_EQ(Utf8(d[1].fromID), "r@muc");
  EXPECT_EQ(Utf8(d[1].nameOrSubject), "S");
  EXPECT_EQ(Utf8(d[1].creator), "c@x");
  EXPECT_EQ(Utf8(d[1].creator_name), "C");
  EXPECT_EQ(Utf8(d[2].fromID), "g1");
  // The group does carry a creator attribute, but it is not read for this type; the muc entry
  // above has one.
  EXPECT_EQ(d[2].creator, nullptr);
  EXPECT_EQ(d[3].fromID, nullptr);
  EXPECT_EQ(d[4].type, nullptr);
  EXPECT_TRUE(Logged("fromID is not found"));
  EXPECT_TRUE(Logged("type is null"));
  RunOutcomes<CLastDialogIQ>(
      "recent", {
                    {"no list", "<iq type='result'><query xmlns='eicms:history'><action type='poll_last_dialog'/></query></iq>",
                     true, kNoInfo, false},
                    {"other action", "<iq type='result'><query xmlns='eicms:history'><action type='poll'/><list/></query></iq>",
                     true, kNoInfo, false},
                });
}

// A sync set that the server pushes is read like an answer and reported with its kind.
TEST(SyncAnswers, PushedSetsReachTheCallback) {
  TestProc proc;
  ParsedStanza pushed("<iq type='set' from='es' to='me@x/pc' id='p1'><query xmlns='eicms:m_sync'><perm/></query></iq>");
  // Starts at a value the stanza cannot give, so a callback that never came or had another kind is
  // told apart from a perm of 0.
  int32_t perm = -1;
  // The record is read inside the callback and only the number is kept, so the check does not
  // depend on the record outliving the call.
  proc.onCallback = [&](const TestProc::Callback& c) {
    if (c.kind == SYNC_QUERYUPDATEV2 && c.result) perm = static_cast<NWOS_SyncInfo2*>(c.result)->stSyncInfo.nPerm;
  };
  ENR_ProcessIq(pushed.node(), &proc);
  ASSERT_EQ(proc.callbacks.size(), 1u);
  EXPECT_EQ(proc.callbacks[0].kind, SYNC_QUERYUPDATEV2);
  EXPECT_EQ(proc.callbacks[0].code, 0);
  // No request made here stands behind the push, and the callback's input is null.
  EXPECT_EQ(proc.callbacks[0].input, nullptr);
  EXPECT_EQ(perm, 1);
}

}  // namespace
}  // namespace chat_results_test
}  // namespace wirelane
