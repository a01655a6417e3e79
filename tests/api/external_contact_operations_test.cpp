// External-network operations end to end: the stanzas the protocol test server receives,
// its answers read into the callback's records, errors and time-outs.
#include <gtest/gtest.h>

#include "api/ExternalContactOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

using testing::U8;

// Exercises the external-network calls from a logged-in session, following a request out to the
// test server and its answer back into the callback. A test queues the answer for a stanza type
// and namespace before it makes the call, then waits for the matching message and reads code,
// input and result from it. Some tests also compare the stanza that was sent. The argument test
// looks at return values alone, and the last test lets a request expire on a virtual clock.
class ExternalContactOperationsTest : public testing::LoggedInSession {};

TEST_F(ExternalContactOperationsTest, CompanyListIsAskedAndReadWithItsSubscriptions) {
  // The answer must be queued before the call that triggers it. The id placeholder stands for the
  // request's own id, which pairs the two.
  AnswerIq("get", "eicms:un:list",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:list'><list ver='7'/>"
           "<item id='c1' code='K1' name='Kelda &amp; Co' num='12' subscription='stop-t' ver='3'/>"
           "<item id='c2' subscription='STOP-T'/></query></iq>");
  const auto id = IdTakenByNextCall();
  // This text does not appear in the stanza; it just comes back as the callback's input, so a
  // caller can use it to recognise its request.
  ASSERT_EQ(NWOA_un_GetList(u"carry me"), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:un:list"), "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                           "'><query xmlns='eicms:un:list'><action type='org-list'/></query></iq>");
  const auto seen = WaitFor(UN_GETLIST);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  EXPECT_EQ(seen->input.Text(), "carry me");
  const auto* list = seen->result.As<NWOS_un_List>();
  ASSERT_NE(list, nullptr);
  // The version comes from the list element, not from an item's own ver, and the list element is
  // not counted among the items.
  EXPECT_EQ(U8(list->szVer), "7");
  ASSERT_EQ(list->nListNum, 2u);
  EXPECT_EQ(U8(list->pList[0].szName), "Kelda & Co");
  EXPECT_EQ(U8(list->pList[0].szCode), "K1");
  EXPECT_EQ(list->pList[0].nNum, 12);
  // The word stop-t reads as 4; a word that is not recognised leaves 0.
  EXPECT_EQ(list->pList[0].bSubscription, 4);
  EXPECT_EQ(list->pList[1].bSubscription, 0);  // the words compare exactly
}

TEST_F(ExternalContactOperationsTest, EmptyListTextIsNotCarried) {
  AnswerIq("get", "eicms:un:list", "<iq type='result' id='{id}'><query xmlns='eicms:un:list'/></iq>");
  ASSERT_EQ(NWOA_un_GetList(u""), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETLIST);
  ASSERT_TRUE(seen.has_value());
  // An empty text arrives as a null input, so a callback has to check for null before reading it.
  EXPECT_TRUE(seen->input.IsNull());
}

TEST_F(ExternalContactOperationsTest, CompanyPeopleKeepDepartmentOrderAndParents) {
  // The answer holds users, titles and a nested department tree, in that order. People are
  // attached to departments by user id and title id, and a department's parent follows from the
  // nesting.
  AnswerIq("get", "eicms:un:org:buddy",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:org:buddy'><company id='c1' ver='9'>"
           "<us><u i='u1' a='bob' n='Bob' m='1'/><x i='u2' n='Eve'/></us>"
           "<ts><t i='undefined' n='None'/><t i='t1' n='Boss'/></ts>"
           "<ds><d i='1' n='Top'><d i='2' n='Sub'><u i='u2' f='t1'/></d></d><u i='u1' f='t1'/></ds>"
           "</company></query></iq>");
  const auto id = IdTakenByNextCall();
  // The number 5 is not sent; it travels with the request and returns in the input record.
  ASSERT_EQ(NWOA_un_GetOrgBuddy(u"c'1", 5), NWOA_RESULT_OK);
  // The id is escaped, so the quote cannot end the attribute.
  EXPECT_EQ(SentText("eicms:un:org:buddy"), "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                                "'><query xmlns='eicms:un:org:buddy'><company id='c&apos;1'/>"
                                                "</query></iq>");
  const auto seen = WaitFor(UN_GETORGBUDDY);
  ASSERT_TRUE(seen.has_value());
  const auto* input = seen->input.As<NWOS_un_GetOrg>();
  ASSERT_NE(input, nullptr);
  // Escaping applies to the stanza alone; the input keeps the id as the caller wrote it.
  EXPECT_EQ(U8(input->szCompanyId), "c'1");
  EXPECT_EQ(input->nValue, 5);
  const auto* org = seen->result.As<NWOS_un_OrgBud>();
  ASSERT_NE(org, nullptr);
  // The id in the result is the one the server answered with, not the one that was asked for.
  EXPECT_EQ(U8(org->szCompanyId), "c1");
  ASSERT_EQ(org->nUserListNum, 2u);
  EXPECT_EQ(U8(org->pUserList[1].szName), "Eve");  // any element name fills a user
  ASSERT_EQ(org->nTitleListNum, 2u);
  // A title whose id is the word undefined is stored under id 0.
  EXPECT_EQ(U8(org->pTitleList[0].szId), "0");
  // The tree is flattened with a parent ahead of its children: Top is entry 0 and the nested Sub
  // is entry 1, linked by the parent id 1. A top-level department has an empty parent id.
  ASSERT_EQ(org->nDeptListNum, 2u);
  EXPECT_EQ(U8(org->pDeptList[0].szId), "1");
  EXPECT_EQ(U8(org->pDeptList[0].szParentId), "");
  EXPECT_EQ(U8(org->pDeptList[1].szId), "2");
  EXPECT_EQ(U8(org->pDeptList[1].szParentId), "1");
  // A person belongs to the innermost department around the entry, so u2 is listed under Sub.
  ASSERT_EQ(org->pDeptList[1].nUserTitleListNum, 1u);
  EXPECT_EQ(U8(org->pDeptList[1].pUserTitleList[0].szUserId), "u2");
  // The entry for u1 stands outside the departments, so it goes into the company's own list.
  ASSERT_EQ(org->nUserTitleListNum, 1u);
  EXPECT_EQ(U8(org->pUserTitleList[0].szTitleId), "t1");
}

TEST_F(ExternalContactOperationsTest, LocalUsersSplitAtEveryComma) {
  AnswerIq("get", "eicms:un:org:local",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:org:local'><company buddy='c1'>"
           "<us>a,b,</us><ts>t</ts><ds/></company></query></iq>");
  ASSERT_EQ(NWOA_un_GetOrgLocal(u"c1"), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETORGLOCAL);
  ASSERT_TRUE(seen.has_value());
  // Unlike the call for a company's people, this one does not hand its id back as input.
  EXPECT_TRUE(seen->input.IsNull());
  const auto* local = seen->result.As<NWOS_un_OrgLoc>();
  ASSERT_NE(local, nullptr);
  // The text "a,b," has two commas and so gives three entries, the last with an empty id. Code
  // that walks this list must cope with empty ids.
  ASSERT_EQ(local->nUserListNum, 3u);
  EXPECT_EQ(U8(local->pUserList[1].szId), "b");
  EXPECT_EQ(U8(local->pUserList[2].szId), "");
  EXPECT_EQ(local->nTitleListNum, 1u);
  // An empty element gives no entries at all, rather than one empty entry.
  EXPECT_EQ(local->nDeptListNum, 0u);
}

TEST_F(ExternalContactOperationsTest, OrgAnswersWithoutCompanyCompleteWithElementMissing) {
  AnswerIq("get", "eicms:un:org:local", "<iq type='result' id='{id}'><query xmlns='eicms:un:org:local'/></iq>");
  ASSERT_EQ(NWOA_un_GetOrgLocal(u"c1"), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETORGLOCAL);
  ASSERT_TRUE(seen.has_value());
  // The server answered with success, but without a company element there is nothing to read, so
  // the operation itself completes with 11 and no record.
  EXPECT_EQ(seen->code, 11);
  EXPECT_TRUE(seen->result.IsNull());
}

TEST_F(ExternalContactOperationsTest, CompanyCardReadsAddressLogoAndEdition) {
  // The card mixes tel and TEL on purpose of the check: both spellings are read, and each number
  // goes to the phone or the fax field by the element beside it.
  AnswerIq("get", "eicms:un:info:buddy",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:info:buddy'><id>c1</id><addr>"
           "<name><full>Kelda Ltd</full><short>Kelda</short></name><adr><pcode>1234</pcode></adr>"
           "<tel><voice><number>111</number></voice></tel><TEL><fax><number>222</number></fax></TEL>"
           "<tel><voice><number>333</number></voice></tel><logo><type>image/png</type><binval>AQID</binval></logo>"
           "<cert>1</cert></addr><edition><enterprise start='2024-03-01T00:00:00Z' end='' activate='1'/>"
           "</edition></query></iq>");
  ASSERT_EQ(NWOA_un_GetBuddyCorpInfo(u"c1"), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETBUDDYCORPINFO);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->input.Text(), "c1");
  const auto* card = seen->result.As<NWOS_un_BudCorpInfo>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(U8(card->szCorpId), "c1");
  EXPECT_EQ(U8(card->stAddr.szFullName), "Kelda Ltd");
  EXPECT_EQ(U8(card->stAddr.szPostCode), "1234");
  EXPECT_EQ(U8(card->stAddr.szTel), "333");  // a later tel wins
  // The last tel has no fax part, so it replaces the phone number and leaves the fax from the
  // earlier element in place.
  EXPECT_EQ(U8(card->stAddr.szFax), "222");
  // The length counts decoded bytes, not characters: four base64 characters without padding give
  // three bytes.
  EXPECT_EQ(card->stAddr.nLogoLen, 3u);
  EXPECT_EQ(card->stAddr.cLogoBuffer[2], 3);
  EXPECT_EQ(card->stAddr.nCert, 1);
  EXPECT_EQ(card->nHasEnterprise, 1);
  // Times are seconds since the Unix epoch in UTC. This start is midnight, 19783 days after the
  // epoch, and 19783 times 86400 is 1709251200.
  EXPECT_EQ(card->stEnterprise.llStart, 1709251200);
  EXPECT_EQ(card->stEnterprise.nActivate, 1);
}

TEST_F(ExternalContactOperationsTest, PersonCardDropsAnUndefinedTitle) {
  AnswerIq("get", "eicms:un:info:card",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:info:card'><id>u1</id>"
           "<org><name>Kelda</name><title>undefined</title></org><FN>Bob B</FN>"
           "<TEL><CELL/><NUMBER>555</NUMBER></TEL><EMAIL><USERID>b@k</USERID></EMAIL>"
           "<REMARK>hi &lt;3</REMARK></query></iq>");
  ASSERT_EQ(NWOA_un_GetCardInfo(u"u1"), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETCARDINFO);
  ASSERT_TRUE(seen.has_value());
  const auto* card = seen->result.As<NWOS_un_UserCard>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(U8(card->stOrg.szOrgName), "Kelda");
  // A title of undefined is treated as no title, while the organisation name beside it is kept.
  EXPECT_EQ(U8(card->stOrg.szTitle), "");
  EXPECT_EQ(U8(card->stVCard.szFullName), "Bob B");
  // The empty CELL element marks what kind of number follows in the same TEL.
  EXPECT_EQ(U8(card->stVCard.szCell), "555");
  EXPECT_EQ(U8(card->stVCard.szEmail), "b@k");
  // The remark is a pointer and not a fixed array, so it is checked for null before it is read.
  // Its entity comes back as the plain character.
  ASSERT_NE(card->stVCard.pRemark, nullptr);
  EXPECT_EQ(U8(card->stVCard.pRemark), "hi <3");
}

TEST_F(ExternalContactOperationsTest, GroupTreeNestsGroupsAndOrganisations) {
  // Groups can hold organisations and further groups; the third group uses another element name to
  // show how children are told apart.
  AnswerIq("get", "eicms:un:group",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:group'><groups>"
           "<group id='g1' name='One'><org id='o1'/><group id='g2' name='Two'/></group><any id='g3'/>"
           "</groups></query></iq>");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_un_GetGroup(), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("eicms:un:group"), "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                            "'><query xmlns='eicms:un:group'/></iq>");
  const auto seen = WaitFor(UN_GETGROUP);
  ASSERT_TRUE(seen.has_value());
  const auto* root = seen->result.As<NWOS_un_Group>();
  ASSERT_NE(root, nullptr);
  // Direct children alone are counted, so g1 and g3 make two; g2 is reached through g1. Under the
  // groups element g3 counts as a group although its element is called any.
  ASSERT_EQ(root->nGroupChildListNum, 2u);
  EXPECT_EQ(U8(root->pGroupChildList[1].szId), "g3");
  const NWOS_un_Group& one = root->pGroupChildList[0];
  // Inside a group an org element goes to the organisation list and does not become a child group.
  ASSERT_EQ(one.nOrgListNum, 1u);
  EXPECT_EQ(U8(one.pOrgList[0].szId), "o1");
  ASSERT_EQ(one.nGroupChildListNum, 1u);
  EXPECT_EQ(U8(one.pGroupChildList[0].szName), "Two");
}

TEST_F(ExternalContactOperationsTest, GroupAnswerWithoutGroupsHasNoRecord) {
  AnswerIq("get", "eicms:un:group", "<iq type='result' id='{id}'><query xmlns='eicms:un:group'/></iq>");
  ASSERT_EQ(NWOA_un_GetGroup(), NWOA_RESULT_OK);
  const auto seen = WaitFor(UN_GETGROUP);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  // A missing groups element is still a success here, whereas the organisation answers report 11
  // for a missing company. Code 0 alone does not promise a record.
  EXPECT_TRUE(seen->result.IsNull());
}

TEST_F(ExternalContactOperationsTest, LocalAdministratorsAndTheirMissingList) {
  // Two answers for the same query are queued and used in turn: the first call gets the list, the
  // second an answer without it.
  AnswerIq("get", "eicms:un:manage",
           "<iq type='result' id='{id}'><query xmlns='eicms:un:manage'><users>a1,a2</users></query></iq>");
  AnswerIq("get", "eicms:un:manage", "<iq type='result' id='{id}'><query xmlns='eicms:un:manage'/></iq>");
  ASSERT_EQ(NWOA_un_GetLocalAdmin(), NWOA_RESULT_OK);
  auto seen = WaitFor(UN_GETLOCALADMIN);
  ASSERT_TRUE(seen.has_value());
  const auto* admins = seen->result.As<NWOS_un_GetLocalAdmin>();
  ASSERT_NE(admins, nullptr);
  // The ids stay one comma-separated text and are not split into records as the local users are.
  EXPECT_EQ(U8(admins->pUserUIDs), "a1,a2");
  ASSERT_EQ(NWOA_un_GetLocalAdmin(), NWOA_RESULT_OK);
  // Index 1 selects the second completion of this message; the default would return the first one
  // again.
  seen = WaitFor(UN_GETLOCALADMIN, 1);
  ASSERT_TRUE(seen.has_value());
  // An answer without the users element ends in an error code even though its type is result.
  EXPECT_EQ(seen->code, REQUEST_NO_ERROR_INFO);
}

TEST_F(ExternalContactOperationsTest, AcceptSubscriptionActionAndErrorCodes) {
  struct Case {
    int32_t localAgree;
    const char* action;
    const char* error;  // the answer's error children
    int32_t code;
  };
  // A localAgree of 0 sends accept_subscription and 5 sends local_agree_request. On errors
  // buddy-accepted gives 155 and buddy-rejected 153, the latter even with another condition before
  // it. A condition such as conflict falls back to the general code, and a null error stands for a
  // plain success.
  const Case cases[] = {
      {0, "accept_subscription", "<buddy-accepted/>", 155},
      {5, "local_agree_request", "<not-authorized/><buddy-rejected/>", 153},
      {0, "accept_subscription", "<conflict/>", REQUEST_NO_ERROR_INFO},
      {0, "accept_subscription", nullptr, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // These errors sit inside the query element, and the operation has to find them there.
    AnswerIq("set", "eicms:un:manage",
             c.error ? std::string("<iq type='error' id='{id}'><query xmlns='eicms:un:manage'><error>") + c.error +
                           "</error></query></iq>"
                     : std::string("<iq type='result' id='{id}'/>"));
    NWOS_un_AcceptSubscriptionParam param{};
    param.companyID = const_cast<WCHAR*>(u"c<1>");
    param.inviteId = const_cast<WCHAR*>(u"inv");
    param.localAgree = c.localAgree;
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(NWOA_un_AcceptSubscription(&param), NWOA_RESULT_OK);
    // Searched by id, because earlier rounds sent stanzas with the same namespace and a search by
    // namespace could match one of those.
    EXPECT_EQ(SentText("id='" + StanzaId(id) + "'"),
              "<iq type='set' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                  "'><query xmlns='eicms:un:manage'><action type='" + c.action +
                  "'/><buddy id='c&lt;1&gt;'/><invite_id>inv</invite_id></query></iq>");
    // The round number picks this round's completion out of the ones already received for the same
    // message.
    const auto seen = WaitFor(UN_ACCEPTSUBSCRIPTION, n);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->code, c.code);
    const auto* input = seen->input.As<NWOS_un_AcceptSubscriptionParam>();
    ASSERT_NE(input, nullptr);
    // The input comes back on the failing rounds as well, so a callback can tell which invitation
    // an error belongs to.
    EXPECT_EQ(U8(input->inviteId), "inv");
    ++n;
  }
}

TEST_F(ExternalContactOperationsTest, ModifyLocalUsersWritesOnlyTheGivenLists) {
  // The change is sent as a get although it modifies data, so the answer has to be queued under
  // get.
  AnswerIq("get", "eicms:un:manage", "<iq type='result' id='{id}'/>");
  NWOS_un_ModifyLocalUser change{};
  CopyWideFit(change.szCompanyId, u"c1");
  // An empty list is left out like a missing one: the stanza carries no users element for
  // additions, and the input returns this field as null.
  change.pszAddUserIds = const_cast<WCHAR*>(u"");
  change.pszDeleteUserIds = const_cast<WCHAR*>(u"u1,u&2");
  const auto id = IdTakenByNextCall();
  ASSERT_EQ(NWOA_un_ModifyLocalUser(&change), NWOA_RESULT_OK);
  EXPECT_EQ(SentText("modify_local_user"),
            "<iq type='get' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                "'><query xmlns='eicms:un:manage'><action type='modify_local_user'/><buddy id='c1'/>"
                "<users type='delete'>u1,u&amp;2</users></query></iq>");
  const auto seen = WaitFor(UN_MODIFYLOCALUSER);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, 0);
  const auto* input = seen->input.As<NWOS_un_ModifyLocalUser>();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->pszAddUserIds, nullptr);
  // The ampersand is escaped in the stanza but comes back unchanged in the input.
  EXPECT_EQ(U8(input->pszDeleteUserIds), "u1,u&2");
}

TEST_F(ExternalContactOperationsTest, ArgumentAndConnectionChecks) {
  NWOS_un_ModifyLocalUser empty{};
  // The company id is set and the invitation id left null, so the refusal below must come from the
  // missing invitation.
  NWOS_un_AcceptSubscriptionParam noInvite{};
  noInvite.companyID = const_cast<WCHAR*>(u"c1");
  // These run while connected, so the refusals can only be due to the arguments: null and empty
  // ids are both rejected.
  EXPECT_EQ(NWOA_un_GetOrgBuddy(nullptr, 0), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_un_GetOrgLocal(u""), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_un_GetBuddyCorpInfo(nullptr), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_un_GetCardInfo(u""), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_un_ModifyLocalUser(&empty), NWOA_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(NWOA_un_AcceptSubscription(&noInvite), NWOA_RESULT_BAD_ARGUMENT);
  SetConnected(false);
  // The list text is optional: null gets past the argument check and fails on the connection
  // instead.
  EXPECT_EQ(NWOA_un_GetList(nullptr), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_un_GetGroup(), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_un_GetCardInfo(u"u1"), NWOA_RESULT_NOT_CONNECTED);
  EXPECT_EQ(NWOA_un_GetLocalAdmin(), NWOA_RESULT_NOT_CONNECTED);
  // Puts the connection state back before the fixture is torn down.
  SetConnected(true);
}

TEST_F(ExternalContactOperationsTest, UnansweredQueryTimesOutAfterTwoMinutes) {
  IgnoreIq("get", "eicms:un:info:card");
  UseVirtualClock();
  ASSERT_EQ(NWOA_un_GetCardInfo(u"u1"), NWOA_RESULT_OK);
  // Moving the clock before the request is out could leave its time limit untouched by the
  // advance.
  ASSERT_TRUE(WaitSent(Iq("get", "eicms:un:info:card")).has_value());
  // One second more than two minutes, so the limit has passed for certain.
  AdvanceSeconds(121);
  const auto seen = WaitFor(UN_GETCARDINFO);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->code, REQUEST_TIMEOUT);
  // A time-out still delivers the input, which tells the caller whose card was not answered.
  EXPECT_EQ(seen->input.Text(), "u1");
}

}  // namespace
}  // namespace wirelane
