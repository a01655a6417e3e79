// Group-session operations end to end: the IQs the protocol test server receives for a
// group, its answers read into the callback's records, the group service's error codes,
// the group message, and the long time-out of group requests.
#include <gtest/gtest.h>

#include "api/GroupSessionOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Contains;
using testkit::xmpp::match::Iq;

using testing::U8;
using testing::W;

// Takes its session, server and callback helpers from LoggedInSession unchanged. Several tests
// make the same request repeatedly; they find the stanza by its id and the answer by its position
// among those of one kind.
class GroupSessionOperationsTest : public testing::LoggedInSession {};

// Follows one request through: the record goes in, the IQ goes out, and the answer comes back with
// both the input record and a filled result record.
TEST_F(GroupSessionOperationsTest, GroupInformationIsAskedOfTheGroupAndRead) {
  AnswerIq("get", "eicms:gs:info",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:info'><group id='g&amp;1' code='77' name='Team'>"
           "<title>T</title><notice>N &lt;b&gt;</notice><owner name='Bob'>bob@corp</owner>"
           "<createtime>2024-03-01T00:00:00Z</createtime><member count='5' limit='200'/>"
           "<option auth='1' list='0' type='corp'/></group></query></iq>");
  // The ampersand in the id has to be escaped in two places of the request, the address and the
  // group attribute, and turned back into & when the answer is read.
  NWOS_GS_Input input{};
  input.pszId = W(u"g&1");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_GetGroupInfo(&input), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:gs:info"), "<iq type='get' from='alice@corp/PC' to='g&amp;1@gs' id='" + StanzaId(id) +
                                           "'><query xmlns='eicms:gs:info'><action type='poll'/>"
                                           "<group id='g&amp;1'/></query></iq>");
  const auto seen = WaitFor(GS_GETGROUPINFO);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  // The input comes back as the record type that the call was given, so it has to be read as
  // NWOS_GS_Input.
  ASSERT_NE(seen->input.As<NWOS_GS_Input>(), nullptr);
  EXPECT_EQ(U8(seen->input.As<NWOS_GS_Input>()->pszId), "g&1");
  const auto* info = seen->result.As<NWOS_GS_GroupInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(U8(info->pszId), "g&1");
  // The answer's N &lt;b&gt; is delivered as plain text with its references resolved.
  EXPECT_EQ(U8(info->pszNotice), "N <b>");
  EXPECT_EQ(U8(info->pszOwner), "bob@corp");
  EXPECT_EQ(U8(info->pszOwnerName), "Bob");
  // 2024-03-01T00:00:00Z as seconds since 1970, not milliseconds.
  EXPECT_EQ(info->llCreateTime, 1709251200);
  EXPECT_EQ(info->nMemberCount, 5);
  EXPECT_EQ(info->nMemberLimit, 200);
  // The type attribute 'corp' is turned into the number 1.
  EXPECT_EQ(info->nGroupType, 1);
}

// Shows where an error code is looked for, with one leave-group request per form of answer.
TEST_F(GroupSessionOperationsTest, GroupErrorsGiveTheServiceCodes) {
  struct Case {
    const char* answer;
    int32_t code;
  };
  // A known condition name gives its code whether or not the element has a namespace:
  // group-not-exists 137, service-busy 125. An error inside the query counts even when the IQ is
  // of type 'result', as with not-authorized and 120. For an unknown name the code attribute is
  // used, here 404. With neither a known name nor a code, or with no error element at all, the
  // result is REQUEST_NO_ERROR_INFO.
  const Case cases[] = {
      {"<iq type='error' id='{id}'><error><group-not-exists xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
       "</error></iq>",
       137},
      {"<iq type='error' id='{id}'><error><odd xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       REQUEST_NO_ERROR_INFO},
      {"<iq type='error' id='{id}'><error><service-busy/></error></iq>", 125},
      {"<iq type='result' id='{id}'><query xmlns='eicms:gs:user'><error><not-authorized/></error></query></iq>",
       120},
      {"<iq type='error' id='{id}'><error code='404'><odd/></error></iq>", 404},
      {"<iq type='error' id='{id}'/>", REQUEST_NO_ERROR_INFO},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer);
    // Set up just before its own request, so that each round meets the answer of its row.
    AnswerIq("get", "eicms:gs:user", cases[i].answer);
    ASSERT_EQ(NWOA_GS_ExitGroup(u"g1"), NWOA_RESULT_OK);
    // The answers all arrive under the same kind, so the index tells WaitFor how many earlier ones
    // to pass over: in round i there have been i of them.
    const auto seen = WaitFor(GS_EXITGROUP, i);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, cases[i].code);
    // Leaving a group takes a plain text and no record, so the input is read back as text.
    EXPECT_EQ(seen->input.Text(), "g1");
  }
}

// The last id decides two attributes at once, recv_id and use.
TEST_F(GroupSessionOperationsTest, HistoryStartsFromTheLastIdUnlessItIsZero) {
  IgnoreIq("get", "eicms:gs:history");
  struct Case {
    const char16_t* last;
    const char* msg;
  };
  // nUse is 1 in every row, yet it is written only for m5. With a null or empty id, or one that
  // begins with 0, the stanza has recv_id='0' and use='0'. The row 0abc shows that more than the
  // exact text 0 is treated this way.
  const Case cases[] = {
      {u"m5", "<msg recv_id='m5' num='20' use='1'/>"}, {u"0", "<msg recv_id='0' num='20' use='0'/>"},
      {u"0abc", "<msg recv_id='0' num='20' use='0'/>"}, {u"", "<msg recv_id='0' num='20' use='0'/>"},
      {nullptr, "<msg recv_id='0' num='20' use='0'/>"},
  };
  for (const Case& c : cases) {
    NWOS_GS_GetGroupMsg query{};
    query.pszGroupId = W(u"g1");
    query.pszLastMsgId = W(c.last);
    query.nNum = 20;
    query.nUse = 1;
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(NWOA_GS_GetGroupMsg(&query), NWOA_RESULT_OK);
    // Looked up by id, because the stanzas of the other rows have the same namespace and action.
    EXPECT_EQ(SentText("id='" + StanzaId(id) + "'"),
              "<iq type='get' from='alice@corp/PC' to='g1@gs' id='" + StanzaId(id) +
                  "'><query xmlns='eicms:gs:history'><action type='poll_list2'/><group id='g1'/>" + c.msg +
                  "</query></iq>");
  }
}

// Null and empty mean different things in an update: a null part is left out, an empty one is
// written.
TEST_F(GroupSessionOperationsTest, GroupUpdateWritesOnlyTheGivenParts) {
  IgnoreIq("set", "eicms:gs:info");
  struct Case {
    const char16_t* auth;
    const char16_t* pub;
    const char16_t* title;
    const char* inner;
  };
  // The option element appears when at least one of its two values is given. The missing one
  // leaves its space behind, hence two spaces before list in the first row and one before the
  // slash in the second. A title of u"" gives an empty title element, and with both options null
  // there is no option element. The notice stays null throughout and is not written.
  const Case cases[] = {
      {nullptr, u"1", nullptr, "<option  list='1'/>"},
      {u"2", nullptr, u"", "<option auth='2' /><title></title>"},
      {u"2", u"1", u"T<", "<option auth='2' list='1'/><title>T&lt;</title>"},
      {nullptr, nullptr, u"", "<title></title>"},
  };
  for (const Case& c : cases) {
    NWOS_GS_EditGroupInfo edit{};
    edit.pszId = W(u"g1");
    // The apostrophe would end the attribute, which is quoted with the same sign, so it has to
    // become &apos;.
    edit.pszName = W(u"N'");
    edit.pszAuth = W(c.auth);
    edit.pszPub = W(c.pub);
    edit.pszTitle = W(c.title);
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(NWOA_GS_EditGroupInfo(&edit), NWOA_RESULT_OK);
    EXPECT_EQ(SentText("id='" + StanzaId(id) + "'"),
              "<iq type='set' from='alice@corp/PC' to='g1@gs' id='" + StanzaId(id) +
                  "'><query xmlns='eicms:gs:info'><action type='update'/><group id='g1' name='N&apos;'>" + c.inner +
                  "</group></query></iq>");
  }
}

TEST_F(GroupSessionOperationsTest, MembersCountOnlyUserElements) {
  // The x element between the two users has an i attribute as well, so it is the element name that
  // keeps it out of the list.
  AnswerIq("get", "eicms:gs:user",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:user'><group id='g1'/><member>"
           "<u i='a@corp' n='A' r='owner'/><x i='skip'/><u i='b@corp' n='B' r='member'/></member></query></iq>");
  ASSERT_EQ(NWOA_GS_GetGroupAdmin(u"g1"), NWOA_RESULT_OK);
  // The kind of the admin list answer, for which the test uses the number itself.
  const auto seen = WaitFor(210);
  ASSERT_TRUE(seen.has_value());
  // The group id passed as text can also be read as an NWOS_String record.
  ASSERT_NE(seen->input.As<NWOS_String>(), nullptr);
  EXPECT_EQ(U8(seen->input.As<NWOS_String>()->string), "g1");
  const auto* list = seen->result.As<NWOS_GS_GroupMemberList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(U8(list->pszGroupId), "g1");
  // An ASSERT, since the lines below index into members. With x passed over, b@corp is at index 1
  // and not 2.
  ASSERT_EQ(list->nMembersNum, 2u);
  EXPECT_EQ(U8(list->members[1].pszUserId), "b@corp");
  EXPECT_EQ(U8(list->members[0].pszRole), "owner");
  EXPECT_NE(SentText("poll_admin").find("<action type='poll_admin'/>"), std::string::npos);
}

// Covers the two successful answers to a join request: one without a query and one that reports
// the join as done.
TEST_F(GroupSessionOperationsTest, JoinRequestAnswers) {
  // Two answers for the same request, used in the order they are registered: the empty one serves
  // the first call, the one with succeed the second.
  AnswerIq("set", "eicms:gs:user", "<iq type='result' id='{id}'/>");
  AnswerIq("set", "eicms:gs:user",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:user'><succeed/><group id='g9'/></query></iq>");
  NWOS_GS_JoinRequestParam join{};
  join.pszGroupId = W(u"g9");
  join.pszReason = W(u"let me <in>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_JoinRequest(&join), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("id='" + StanzaId(id) + "'"),
            "<iq type='set' from='alice@corp/PC' to='g9@gs' id='" + StanzaId(id) +
                "'><query xmlns='eicms:gs:user'><action type='join'/><group id='g9'/><user name=''/><request/>"
                "<reason>let me &lt;in&gt;</reason></query></iq>");
  auto seen = WaitFor(GS_JOIN_REQUEST);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  // An answer without a query is a success with code 0 but has no record, so a callback must check
  // the result before reading it.
  EXPECT_TRUE(seen->result.IsNull());
  ASSERT_EQ(NWOA_GS_JoinRequest(&join), NWOA_RESULT_OK);
  // The 1 passes over the answer to the first call, which has the same kind.
  seen = WaitFor(GS_JOIN_REQUEST, 1);
  ASSERT_TRUE(seen.has_value());
  // The code is not zero here although the join went through: 138 comes together with a filled
  // record whose nSucceed is 1. Code that takes a non-zero value for failure would misread this
  // kind.
  EXPECT_EQ(seen->code, 138);
  const auto* joined = seen->result.As<NWOS_GS_JoinRequestResult>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(U8(joined->pszGroupId), "g9");
  EXPECT_EQ(joined->nSucceed, 1);
}

TEST_F(GroupSessionOperationsTest, HistoryAnswersWithAndWithoutTheirParts) {
  // First an empty query, then one with a group and a count but no messages. The two calls below
  // receive them in this order.
  AnswerIq("get", "eicms:gs:history", "<iq type='result' id='{id}'><query xmlns='eicms:gs:history'/></iq>");
  AnswerIq("get", "eicms:gs:history",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:history'><group id='g1' at='3'/>"
           "<gro-history count='42'/></query></iq>");
  NWOS_GS_GetGroupMsgByStamp query{};
  query.pszGroupId = W(u"g1");
  query.llRecvTime = 1700000000123;
  query.nNum = 5;
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_GetGroupMsgByStamp(&query), NWOA_RESULT_OK);
  // Finding the msg element is enough here; the stanza as a whole is compared in the IQ table
  // test.
  EXPECT_NE(SentText("id='" + StanzaId(id) + "'").find("<msg recv_time='1700000000123' num='5'/>"),
            std::string::npos);
  auto seen = WaitFor(GS_GETMSGBYSTAMP);
  ASSERT_TRUE(seen.has_value());
  // The server answered with 'result', but without the expected parts there is nothing to read, so
  // the application gets an error code.
  EXPECT_EQ(seen->code, REQUEST_NO_ERROR_INFO);
  ASSERT_EQ(NWOA_GS_GetGroupMsgByStamp(&query), NWOA_RESULT_OK);
  seen = WaitFor(GS_GETMSGBYSTAMP, 1);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  const auto* history = seen->result.As<NWOS_GS_HistroyMsgInfo>();
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(U8(history->szGroupId), "g1");
  // at='3' is delivered as 1: the attribute is reduced to a flag and its number is lost.
  EXPECT_EQ(history->nAt, 1);
  EXPECT_EQ(history->nCount, 42);
  // A history without messages is still a success, and the count of 42 is independent of the
  // number of items delivered.
  EXPECT_EQ(history->nItemsNum, 0u);
}

// The same sender, bob@corp/PC2, is delivered in two forms: without its resource in the file list,
// in full for a single file.
TEST_F(GroupSessionOperationsTest, FileListKeepsBareSendersAndOneFileKeepsItsSender) {
  // The date attribute and the stamp element differ by one second, so the test can tell which of
  // them is read. The other element must not count as a file.
  AnswerIq("get", "eicms:gs:fs_list",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:fs_list'><group id='g1'>"
           "<files limit='100' update='1' ver='v3'><file id='f1' name='a.txt' hash='h' size='12' "
           "date='2024-03-01T00:00:00Z'><sender name='Bob'>bob@corp/PC2</sender><stamp>2024-03-01T00:00:01Z</stamp>"
           "</file><other/></files></group></query></iq>");
  AnswerIq("get", "eicms:gs:ft",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:ft'><group id='g1'/><sid>f1</sid>"
           "<sender name='Bob'>bob@corp/PC2</sender><file name='b.png' size='9' type='simg' imgid='i1'/>"
           "</query></iq>");
  // A null version asks for the list with ver='' and does not drop the attribute.
  ASSERT_EQ(NWOA_GS_GetGroupFSList(u"g1", nullptr), NWOA_RESULT_OK);
  EXPECT_NE(SentText("eicms:gs:fs_list").find("<group id='g1'><files ver=''/></group>"), std::string::npos);
  auto seen = WaitFor(GS_FS_GETLIST);
  ASSERT_TRUE(seen.has_value());
  const auto* list = seen->result.As<NWOS_GS_FSList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->nLimit, 100);
  EXPECT_EQ(U8(list->pszFSVersion), "v3");
  ASSERT_EQ(list->nArrFilesNum, 1u);
  // The part from the slash on has been cut off.
  EXPECT_EQ(U8(list->pArrFiles[0].pszSenderId), "bob@corp");
  EXPECT_EQ(U8(list->pArrFiles[0].pszSenderName), "Bob");
  EXPECT_EQ(list->pArrFiles[0].llSize, 12);
  // One second past 1709251200, the value of the date attribute, so it was read from the stamp
  // element.
  EXPECT_EQ(list->pArrFiles[0].llStamp, 1709251201);

  NWOS_GS_FileIds ids{};
  ids.pszGroupId = W(u"g1");
  ids.pszIds = W(u"f1");
  ASSERT_EQ(NWOA_GS_GetGroupFSFileBySid(&ids), NWOA_RESULT_OK);
  EXPECT_NE(SentText("poll_file_info").find("<group id='g1'/><sid>f1</sid>"), std::string::npos);
  seen = WaitFor(GS_FS_GETFILEBYSID);
  ASSERT_TRUE(seen.has_value());
  const auto* file = seen->result.As<NWOS_GS_FSFileInfo>();
  ASSERT_NE(file, nullptr);
  // Here the resource is kept, so a sender from this record does not compare equal to the one from
  // the list.
  EXPECT_EQ(U8(file->stFile.pszSenderId), "bob@corp/PC2");
  // Type 'simg' is turned into 1, and the imgid attribute beside it is delivered as well.
  EXPECT_EQ(file->nFileType, 1);
  EXPECT_EQ(U8(file->pszImageId), "i1");
}

// Unlike the other group calls tested here, a search returns its request id, and it is accepted
// without a finished log-in.
TEST_F(GroupSessionOperationsTest, SearchRunsBeforeTheLogInAndChecksItsPages) {
  using testkit::xmpp::match::All;
  namespace act = testkit::xmpp::act;
  // Each search is answered by its keywords.
  Server().Expect({All({Iq("get", "eicms:gs:groups"), Contains("two")}),
                   {act::Send("<iq type='result' id='{id}'><query xmlns='eicms:gs:groups'>"
                              "<groups total='1' current_page='1'/></query></iq>")},
                   1});
  // Declares two groups and page_count, which the answer for "two" lacks. The second group is a g
  // element with nothing but an id.
  Server().Expect({All({Iq("get", "eicms:gs:groups"), Contains("three")}),
                   {act::Send("<iq type='result' id='{id}'><query xmlns='eicms:gs:groups'><groups total='2' "
                              "page_count='1' current_page='1'><group id='g1' name='One'><owner name='Bob'>bob@corp"
                              "</owner><member count='3' limit='9'/></group><g id='g2'/></groups></query></iq>")},
                   1});
  // Meant for the search for "one", whose keywords fit neither expectation above. It gets no
  // answer and so does not add to the count of GS_SEARCH answers.
  IgnoreIq("get", "eicms:gs:groups");
  NWOS_GS_GroupSearchParam search{};
  search.pszKeywords = W(u"one");
  search.nPageCount = 10;
  search.nCurrentPage = 1;
  // Before the log-in has finished the search is registered all the same.
  SetConnected(false);
  // Predicted while disconnected, to show that this search takes an id in the usual way.
  auto expected = IdTakenByNextCall();
  EXPECT_EQ(NWOA_GS_Search(&search), expected);
  SetConnected(true);

  // The record is reused and just the keywords change. The ampersand makes the text recognisable
  // in its escaped form below.
  search.pszKeywords = W(u"two &");
  expected = IdTakenByNextCall();
  EXPECT_EQ(NWOA_GS_Search(&search), expected);
  // The page values come from the record; internal is written as 0 and the keywords' type is
  // empty. The request goes to 'es', as no single group is concerned.
  EXPECT_EQ(SentText("two &amp;"),
            "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(expected) +
                "'><query xmlns='eicms:gs:groups'><action type='search'/><internal>0</internal>"
                "<keywords type=''>two &amp;</keywords><page count='10' current='1'/></query></iq>");
  // The first answer of this kind belongs to "two", since "one" stays unanswered.
  auto seen = WaitFor(GS_SEARCH);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_NO_ERROR_INFO);  // page_count is missing

  search.pszKeywords = W(u"three");
  ASSERT_GT(NWOA_GS_Search(&search), 0);
  // Passes over the answer for "two".
  seen = WaitFor(GS_SEARCH, 1);
  ASSERT_TRUE(seen.has_value());
  const auto* found = seen->result.As<NWOS_GS_GroupsList>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->total, 2);
  ASSERT_EQ(found->groups_count, 2u);
  EXPECT_EQ(U8(found->groups[0].pszOwnerName), "Bob");
  EXPECT_EQ(found->groups[0].nMemberLimit, 9);
  EXPECT_EQ(U8(found->groups[1].pszId), "g2");  // any element name is a group
  // Without keywords the search is refused. Its result is NWOA_RESULT_FAILED, while other group
  // calls report a missing text as NWOA_RESULT_BAD_ARGUMENT.
  NWOS_GS_GroupSearchParam noKeys{};
  EXPECT_EQ(NWOA_GS_Search(&noKeys), NWOA_RESULT_FAILED);
}

// Joins the two requests that go to 'es' and not to a group's own address: the list of groups and
// the creation of one.
TEST_F(GroupSessionOperationsTest, MyGroupsAndCreatedGroups) {
  // The first name is escaped twice. Reading the XML turns A &amp;amp; B into A &amp; B, and a
  // second pass makes it A & B.
  AnswerIq("get", "eicms:gs:list",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:list'><resource member='3' total='10'/>"
           "<groups><group id='g1' name='A &amp;amp; B' type='corp'/><junk/><group id='g2'/></groups></query></iq>");
  AnswerIq("set", "eicms:gs:manage",
           "<iq type='result' id='{id}'><query xmlns='eicms:gs:manage'><group id='g3' code='c3' name='New'/>"
           "</query></iq>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_GetList(), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:gs:list"), "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                           "'><query xmlns='eicms:gs:list'><action type='poll'/></query></iq>");
  auto seen = WaitFor(GS_GETLIST);
  ASSERT_TRUE(seen.has_value());
  const auto* groups = seen->result.As<NWOS_GS_Groups>();
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(groups->nMember, 3);
  EXPECT_EQ(groups->nTotal, 10);
  // The resource element has no attribute for this value, so it is delivered as 0 and the answer
  // is still accepted.
  EXPECT_EQ(groups->nAvail, 0);
  // The junk element is left out. This list takes group elements alone, unlike the search result,
  // where g counted as a group too.
  ASSERT_EQ(groups->nGroupsNum, 2u);
  EXPECT_EQ(U8(groups->pGroups[0].pszName), "A & B");  // the name's own references are resolved
  EXPECT_EQ(groups->pGroups[0].nGroupType, 1);
  EXPECT_EQ(U8(groups->pGroups[1].pszId), "g2");

  // One of the two options is set. Creation writes the other as list='', whereas an update leaves
  // a missing option out.
  NWOS_GS_CreateGroup create{};
  create.pszName = W(u"New'");
  create.pszTitle = W(u"t");
  create.pszAuthOption = W(u"1");
  const auto createId = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_CreateGroup(&create), NWOA_RESULT_OK);
  // Found by its action, which tells it apart from the list request sent earlier in this test.
  EXPECT_EQ(SentText("create_group"),
            "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(createId) +
                "'><query xmlns='eicms:gs:manage'><action type='create_group'/><group name='New&apos;'>"
                "<option auth='1' list=''/><title>t</title></group></query></iq>");
  seen = WaitFor(GS_CREATEGROUP);
  ASSERT_TRUE(seen.has_value());
  const auto* created = seen->result.As<NWOS_GS_CreateGroupRes>();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(U8(created->pszGroupCode), "c3");
}

// A group message is a message stanza and not an IQ. It is sent under the caller's own ids, so no
// request id is predicted here.
TEST_F(GroupSessionOperationsTest, GroupMessageWithMentionsOfEveryoneOnly) {
  // The first entry mentions everyone and needs no JID; its position and length cover "@all", four
  // characters from 0. The second has neither the flag nor a JID, so it leaves no trace in the
  // stanza.
  NWOS_GS_AtBuddy at[2] = {};
  at[0].bAtAll = 1;
  at[0].nPos = 0;
  at[0].nLength = 4;
  at[1].nPos = 5;  // no JID: skipped
  NWOS_GS_MsgSendInfo message{};
  // The face and font values set here do not show up in the expected stanza.
  message.bFace = 2;
  message.stFont.nDefaultFont = 1;
  message.body = W(u"@all <hi>");
  // These ids are arrays inside the record, so the text is copied in, whereas body is a pointer.
  CopyWideFit(message.szGroupId, u"g1");
  CopyWideFit(message.szMsgId, u"m1");
  CopyWideFit(message.szClientId, u"c1");
  message.nAtBuddiesNum = 2;
  message.pAtBuddies = at;
  ASSERT_EQ(NWOA_GS_SendMsg(&message), NWOA_RESULT_OK);
  // The message id m1 appears twice, as the stanza's id and as resp on the body. The at_all
  // element follows the body and carries the position of the mention.
  EXPECT_EQ(SentText("type='group'", "message"),
            "<message type='group' from='alice@corp/PC' gid='g1' id='m1' client_id='c1'><from name=''/>"
            "<body resp='m1'>@all &lt;hi&gt;</body><x xmlns='eicms:at_all'><position pos='0' length='4'/></x>"
            "</message>");
  // An empty body is refused even though the rest of the record is unchanged and was accepted a
  // moment ago.
  message.body = W(u"");
  EXPECT_EQ(NWOA_GS_SendMsg(&message), NWOA_RESULT_BAD_ARGUMENT);
}

// A missing group id is not an error in this call; the entry is dropped and the rest goes out.
TEST_F(GroupSessionOperationsTest, NewMessageCheckSkipsEntriesWithoutGroup) {
  IgnoreIq("get", "eicms:gs:history");
  // Neither entry has a group id, and the second has a message id alone, which is not enough to be
  // listed.
  NWOS_GS_MsgId entries[2] = {};
  entries[1].pszMsgId = W(u"m1");
  NWOS_GS_CheckNewMsg check{};
  check.nIdsNum = 2;
  check.pIds = entries;
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_GS_CheckGroupNewMsg(&check), NWOA_RESULT_OK);
  // With no entry left the request is still sent, with an empty list element written as a pair of
  // tags.
  EXPECT_EQ(SentText("check_new_record2"),
            "<iq type='get' from='alice@corp/PC' to='gs' id='" + StanzaId(id) +
                "'><query xmlns='eicms:gs:history'><action type='check_new_record2'/><list></list></query></iq>");
}

// First the argument checks on a live connection, then the same session without one, where the
// result code depends on the call.
TEST_F(GroupSessionOperationsTest, ChecksAndConnectionResults) {
  NWOS_GS_User noUser{};
  noUser.pszGroupId = W(u"g1");
  // The group is given but the user is null, so one missing field is enough for a refusal.
  EXPECT_EQ(NWOA_GS_InviteMember(&noUser), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_GS_GetGroupMember(u""), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_GS_CreateGroup(nullptr), NWOA_RESULT_BAD_ARGUMENT);
  // Null arguments are accepted by this call and the next one, in contrast to the calls above.
  EXPECT_EQ(NWOA_GS_SetGroupServerAddr(nullptr, nullptr), NWOA_RESULT_OK);
  EXPECT_EQ(NWOA_GS_RestartUploadFSFile(nullptr), NWOA_RESULT_OK);
  SetConnected(false);
  NWOS_GS_Input input{};
  input.pszId = W(u"g1");
  NWOS_GS_CreateGroup create{};
  create.pszName = W(u"n");
  // The arguments are valid from here on, so the refusal is due to the connection. Group
  // information and roles give NWOA_RESULT_FAILED; the group list and both creation calls give
  // NWOA_RESULT_NOT_CONNECTED. A caller that tests for one of the two codes would miss the other.
  EXPECT_EQ(NWOA_GS_GetGroupInfo(&input), NWOA_RESULT_FAILED);
  EXPECT_EQ(NWOA_GS_GetRole(u"g1"), NWOA_RESULT_FAILED);
  // The same null argument gave NWOA_RESULT_OK above, so here the result follows the connection.
  EXPECT_EQ(NWOA_GS_RestartUploadFSFile(nullptr), NWOA_RESULT_FAILED);
  EXPECT_EQ(NWOA_GS_GetList(), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_GS_CreateGroup(&create), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_GS_CreateCorpGroup(), NWOA_RESULT_NOT_CONNECTED);
  SetConnected(true);
}

// Checks the waiting time from both sides: still open after 121 seconds, timed out by 301.
TEST_F(GroupSessionOperationsTest, GroupRequestsWaitFiveMinutes) {
  IgnoreIq("get", "eicms:gs:role");
  UseVirtualClock();
  ASSERT_EQ(NWOA_GS_GetRole(u"g1"), NWOA_RESULT_OK);
  // Time may be moved only once the request is out; advancing earlier would not count towards its
  // waiting time.
  ASSERT_TRUE(WaitSent(Iq("get", "eicms:gs:role")).has_value());
  // Just over two minutes. A request with a two-minute limit would have timed out by now, and the
  // next line shows that none has.
  AdvanceSeconds(121);
  EXPECT_EQ(CountOf(GS_GET_ROLE), 0u);
  // 121 and 180 make 301 seconds, one more than the five minutes.
  AdvanceSeconds(180);
  const auto seen = WaitFor(GS_GET_ROLE);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  // A request that timed out still gives back its input, so the application knows which group was
  // asked about.
  EXPECT_EQ(seen->input.Text(), "g1");
}

}  // namespace
}  // namespace wirelane
