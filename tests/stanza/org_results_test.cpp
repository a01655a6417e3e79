// The answers about the organisation and settings, read through the real parser: list
// versions, the organisation tree, the company information, the global configuration and
// the permissions, with the process-wide switches they set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/LibraryState.h"
#include "stanza/RequestClasses.h"
#include "records/NWOS.h"
#include "tests/stanza/AnswerReading.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// One row of the version table. A listType of 0 marks an answer that must be refused: the test
// then compares only the code and never looks at id or version.
struct VersionCase {
  std::string query;
  int32_t listType;  // 0: no record
  std::string id;
  std::string version;
  int32_t code;
};

// The query's namespace picks the list type: dept gives 1, un:list gives 2, udef gives 3. The id
// comes through only for dept, since the un:list row carries id='x' and still expects an empty
// szId. Under udef the version must sit on a contacts element; the same version on a company
// element is refused, as are an unknown and a missing namespace.
TEST(OrgMainVerAnswer, EachNamespaceGivesItsListTypeAndVersion) {
  const std::vector<VersionCase> cases = {
      {"<query xmlns='eicms:dept'><company id='c1' ver='v7'/></query>", 1, "c1", "v7", 0},
      {"<query xmlns='eicms:un:list'><list id='x' ver='u3'/></query>", 2, "", "u3", 0},
      {"<query xmlns='eicms:udef'><contacts ver='g9'/></query>", 3, "", "g9", 0},
      {"<query xmlns='eicms:udef'><company ver='g9'/></query>", 0, "", "", REQUEST_NO_ERROR_INFO},
      {"<query xmlns='eicms:other'><company ver='1'/></query>", 0, "", "", REQUEST_NO_ERROR_INFO},
      {"<query><company ver='1'/></query>", 0, "", "", REQUEST_NO_ERROR_INFO},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.query);
    TestProc owner;
    CIqGetOrgMainVer request(&owner);
    const auto* version = Read<NWOS_OrgMainVer>(request, "<iq type='result' id='WIN_1'>" + c.query + "</iq>");
    // A refused answer also finishes the request, so done is expected in each row and the code
    // tells success from failure.
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.errorCode, c.code);
    // A refused row has no record, so the loop moves on before the member checks below could
    // follow a null pointer.
    if (c.listType == 0) {
      EXPECT_EQ(version, nullptr);
      continue;
    }
    // An assertion, not an expectation, because the next lines dereference the record. A failure
    // here ends the whole test, so the rows after it are not run.
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->nListType, c.listType);
    EXPECT_EQ(Utf8(version->szId), c.id);
    EXPECT_EQ(Utf8(version->szVer), c.version);
  }
}

// An error answer finishes the request with a non-zero code. An answer of type get leaves done
// false even though its query is well formed, so the IQ type is looked at before the content
// counts.
TEST(OrgMainVerAnswer, AnErrorAnswerMapsItsConditionAndAnotherTypeIsLeftUnread) {
  TestProc owner;
  CIqGetOrgMainVer failed(&owner);
  Read<NWOS_OrgMainVer>(
      failed, "<iq type='error' id='WIN_1'><error><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  EXPECT_TRUE(failed.done);
  EXPECT_NE(failed.errorCode, 0);
  CIqGetOrgMainVer other(&owner);
  Read<NWOS_OrgMainVer>(other, "<iq type='get' id='WIN_1'><query xmlns='eicms:dept'><company ver='1'/></query></iq>");
  EXPECT_FALSE(other.done);
}

// The sample has one of each special case: u3 has no account, x is not a member, t2 has no name,
// d2 is nested in d1, u1 has two memberships, u3 names an unlisted title, and ghost is an unlisted
// member. The tests on it depend on these ids and on their order.
const char* kTree =
    "<iq type='result' id='WIN_5'><query xmlns='eicms:dept'>"
    "<company i='c1' cid='corp-1' ver='9'>"
    "<us><u i='u1' a='alice' n='Alice &amp; Co' m='m1'/><u i='u2' a='bob' n='Bob'/><u i='u3' n='Carol'/><x i='zz'/></us>"
    "<ts><t i='0' n='Staff'/><t i='t1' n='Boss'/><t i='t2'/></ts>"
    "<d i='d1' n='Sales'>"
    "<u i='u1'><ts><t i='t1' f='1'/><t i='t2' f='0'/></ts></u>"
    "<d i='d2' n='Inside'><u i='u2'/></d>"
    "</d>"
    "<d i='d3' n='Ops'><u i='u3'><ts><t i='t2' f='0'/><t i='nope' f='1'/></ts></u><u i='ghost'/></d>"
    "<u i='u1'/>"
    "</company></query></iq>";

// The nested answer becomes flat lists of companies, titles, departments and members. Nesting
// survives only as parent id and level, and a member's place comes from the membership entries
// inside departments or directly under the company.
TEST(OrgTreeAnswer, CompaniesMembersTitlesAndDepartmentsInDocumentOrder) {
  TestProc owner;
  CIqGetAllOrgInfo request(&owner);
  const auto* info = Read<NWOS_Org_Info>(request, kTree);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(request.errorCode, 0);
  // The counts are asserted before the arrays are indexed, here and for the lists below, because
  // an index past the count would read outside the array.
  ASSERT_EQ(info->nCompanyInfoNum, 1u);
  const NWOS_Org_CompanyInfo* company = info->ppCompanyInfo[0];
  EXPECT_EQ(Utf8(company->pPubInfo->szId), "c1");
  EXPECT_EQ(company->pPubInfo->nType, 1);
  EXPECT_EQ(Utf8(company->szCid), "corp-1");
  EXPECT_EQ(Utf8(company->szVer), "9");

  ASSERT_EQ(info->nTitleInfoNum, 3u);
  EXPECT_EQ(Utf8(info->ppTitleInfo[1]->szName), "Boss");
  // A title listed without a name, t2 here, gets the literal text "undefined", not an empty or
  // null string.
  EXPECT_EQ(Utf8(info->ppTitleInfo[2]->szName), "undefined");

  ASSERT_EQ(info->nDeptInfoNum, 3u);
  // Each row is id, name and parent id. A department nested in another has that department as
  // parent, while an outermost one has the company id. The order is that of the opening tags, so
  // d2 follows d1 and comes before d3.
  const std::vector<std::vector<std::string>> depts = {{"d1", "Sales", "c1"}, {"d2", "Inside", "d1"}, {"d3", "Ops", "c1"}};
  // Levels count the nesting below the company: d1 and d3 stand directly in it at 1, d2 inside d1
  // is at 2.
  const int32_t levels[] = {1, 2, 1};
  for (size_t i = 0; i < depts.size(); ++i) {
    const NWOS_Org_Node_PubInfo* pub = info->ppDeptInfo[i]->pPubInfo;
    EXPECT_EQ(Utf8(pub->szId), depts[i][0]);
    EXPECT_EQ(Utf8(pub->szName), depts[i][1]);
    EXPECT_EQ(Utf8(pub->szParentId), depts[i][2]);
    // Type 2 marks a department node, where the company node above had type 1.
    EXPECT_EQ(pub->nType, 2);
    EXPECT_EQ(pub->nLevel, levels[i]);
  }

  // Only the three u entries of the us section count. The x beside them is skipped, and the ghost
  // membership later in the tree adds no member.
  ASSERT_EQ(info->nUserInfoNum, 3u);
  const NWOS_Org_UserInfo* alice = info->ppUserInfo[0];
  EXPECT_EQ(Utf8(alice->pPubInfo->szName), "Alice & Co");
  EXPECT_EQ(Utf8(alice->szAccount), "alice");
  EXPECT_EQ(Utf8(alice->szM), "m1");
  // The last membership (directly under the company, no titles) places her and adds title 0.
  EXPECT_EQ(Utf8(alice->pPubInfo->szParentId), "c1");
  // A member directly under the company is at level 1, the same level as an outermost department.
  EXPECT_EQ(alice->pPubInfo->nLevel, 1);
  // Titles add up over the memberships although the place is overwritten. The entry in d1 gives t1
  // with f='1', the bare entry under the company gives title 0, so there are two, each with the
  // department or company id it was held in.
  ASSERT_EQ(alice->nFullUserTitleNum, 2u);
  EXPECT_EQ(Utf8(alice->ppFullUserTitle[0]->szTitleId), "t1");
  EXPECT_EQ(Utf8(alice->ppFullUserTitle[0]->szDeptId), "d1");
  EXPECT_EQ(Utf8(alice->ppFullUserTitle[1]->szTitleId), "0");
  EXPECT_EQ(Utf8(alice->ppFullUserTitle[1]->szDeptId), "c1");
  // The t2 entry in d1 has f='0', which sends it to this second list instead of the full one.
  ASSERT_EQ(alice->nNotFullUserTitleNum, 1u);
  EXPECT_EQ(Utf8(alice->ppNotFullUserTitle[0]->szTitleId), "t2");

  const NWOS_Org_UserInfo* bob = info->ppUserInfo[1];
  // Bob's only membership is in d2, so d2 is his parent and his level is that of d2 itself, 2.
  // With no ts inside the entry he gets title 0.
  EXPECT_EQ(Utf8(bob->pPubInfo->szParentId), "d2");
  EXPECT_EQ(bob->pPubInfo->nLevel, 2);
  ASSERT_EQ(bob->nFullUserTitleNum, 1u);
  EXPECT_EQ(Utf8(bob->ppFullUserTitle[0]->szTitleId), "0");

  // Only a title whose f is 0 (and one the company does not list): no place.
  const NWOS_Org_UserInfo* carol = info->ppUserInfo[2];
  EXPECT_EQ(Utf8(carol->pPubInfo->szParentId), "");
  EXPECT_EQ(carol->pPubInfo->nLevel, 0);
  // Of Carol's two entries, t2 with f='0' goes to the second list, and the unlisted title is
  // dropped although its f is 1. That leaves 0 full titles and 1 other.
  EXPECT_EQ(carol->nFullUserTitleNum, 0u);
  EXPECT_EQ(carol->nNotFullUserTitleNum, 1u);
}

// A missing query and a missing company both give the no-element code, while a foreign namespace
// leaves the request unfinished with code 0. A company must have both us and ts: without ts it is
// refused, and with both present but empty it succeeds. The last row shows that this request also
// accepts an answer of type set.
TEST(OrgTreeAnswer, MissingPartsGiveTheirCodes) {
  struct Case {
    std::string answer;
    bool done;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"<iq type='result' id='1'><query xmlns='eicms:dept'/></iq>", true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"<iq type='result' id='1'/>", true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"<iq type='result' id='1'><query xmlns='eicms:x'><company i='c'/></query></iq>", false, 0},
      {"<iq type='result' id='1'><query xmlns='eicms:dept'><company i='c'><us/></company></query></iq>", true,
       REQUEST_NO_ERROR_INFO},
      {"<iq type='set' id='1'><query xmlns='eicms:dept'><company i='c'><us/><ts/></company></query></iq>", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestProc owner;
    CIqGetAllOrgInfo request(&owner);
    Read<NWOS_Org_Info>(request, c.answer);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    // A result exists only when the request is done and its code is 0. Code 0 alone is not enough,
    // because the foreign-namespace row has it too without being finished.
    EXPECT_EQ(request.result != nullptr, c.done && c.code == 0);
  }
}

// Members and memberships are made in matching pairs, u0 to u2104, so that both the member list
// and the search for a member by id run over 2105 entries.
TEST(OrgTreeAnswer, ALargeCompanyGrowsItsLists) {
  std::string users, memberships;
  for (int i = 0; i < 2105; ++i) {
    users += "<u i='u" + std::to_string(i) + "' n='N'/>";
    memberships += "<u i='u" + std::to_string(i) + "'/>";
  }
  TestProc owner;
  CIqGetAllOrgInfo request(&owner);
  // The empty ts element is needed: a company without one is refused, as the test of missing parts
  // shows.
  const auto* info = Read<NWOS_Org_Info>(
      request, "<iq type='result' id='1'><query xmlns='eicms:dept'><company i='c'><us>" + users +
                   "</us><ts/><d i='d' n='D'>" + memberships + "</d></company></query></iq>");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->nUserInfoNum, 2105u);
  // Index 2104 is the last member added, so its place proves that both the list's end and the last
  // membership were reached.
  EXPECT_EQ(Utf8(info->ppUserInfo[2104]->pPubInfo->szParentId), "d");
}

// A member id listed twice (here once by each company): memberships place the first one
// listed, and the other keeps no place.
TEST(OrgTreeAnswer, AMembershipPlacesTheFirstMemberListedWithItsId) {
  TestProc owner;
  CIqGetAllOrgInfo request(&owner);
  const auto* info = Read<NWOS_Org_Info>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:dept'>"
      "<company i='c1'><us><u i='u1' n='First'/></us><ts><t i='0' n='Staff'/></ts></company>"
      "<company i='c2'><us><u i='u1' n='Again'/></us><ts/><d i='d1' n='D'><u i='u1'/></d></company>"
      "</query></iq>");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->nUserInfoNum, 2u);
  // The membership stands in the second company, yet it places the record from the first, because
  // the id search stops at the first match.
  EXPECT_EQ(Utf8(info->ppUserInfo[0]->pPubInfo->szParentId), "d1");
  // The bare membership adds a full title to this record even though the second company lists no
  // titles of its own.
  EXPECT_EQ(info->ppUserInfo[0]->nFullUserTitleNum, 1u);
  EXPECT_EQ(Utf8(info->ppUserInfo[1]->pPubInfo->szName), "Again");
  EXPECT_EQ(Utf8(info->ppUserInfo[1]->pPubInfo->szParentId), "");
  EXPECT_EQ(info->ppUserInfo[1]->nFullUserTitleNum, 0u);
}

// Several companies in one answer add to the same lists, and more than a thousand
// departments keep their document order, parents and levels across the lists' growth.
TEST(OrgTreeAnswer, SeveralCompaniesAndOverAThousandDepartments) {
  std::string departments;
  // Each round adds an outer department with one nested inside it, so 600 rounds give 1200
  // departments with alternating levels.
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    departments += "<d i='a" + n + "' n='A" + n + "'><d i='b" + n + "' n='B" + n + "'/></d>";
  }
  departments += "<d i='last' n='Last'><u i='u2'/></d>";
  // The second company is written in capitals on purpose: element names are matched without regard
  // to case, and it must still be counted as a company.
  const std::string answer =
      "<iq type='result' id='1'><query xmlns='eicms:dept'>"
      "<company i='c1' cid='corp-1' ver='1'><us><u i='u1' n='One'/><u i='u2' n='Two'/></us>"
      "<ts><t i='0' n='Staff'/></ts>" +
      departments +
      "</company>"
      "<COMPANY i='c2' cid='corp-2' ver='2'><us><u i='u3' n='Three'/></us><ts><t i='t2' n='Head'/></ts>"
      "<d i='e1' n='East'><u i='u3'><ts><t i='t2' f='1'/></ts></u><u i='u1'/></d></COMPANY>"
      "</query></iq>";
  TestProc owner;
  CIqGetAllOrgInfo request(&owner);
  const auto* info = Read<NWOS_Org_Info>(request, answer);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(request.errorCode, 0);

  ASSERT_EQ(info->nCompanyInfoNum, 2u);
  EXPECT_EQ(Utf8(info->ppCompanyInfo[0]->szCid), "corp-1");
  EXPECT_EQ(Utf8(info->ppCompanyInfo[1]->pPubInfo->szId), "c2");
  EXPECT_EQ(Utf8(info->ppCompanyInfo[1]->szVer), "2");
  ASSERT_EQ(info->nUserInfoNum, 3u);
  EXPECT_EQ(Utf8(info->ppUserInfo[2]->pPubInfo->szName), "Three");
  ASSERT_EQ(info->nTitleInfoNum, 2u);
  EXPECT_EQ(Utf8(info->ppTitleInfo[1]->szName), "Head");

  // The total is 2 * 600 from the loop, plus "last" in the first company, plus "e1" in the second:
  // 1202.
  ASSERT_EQ(info->nDeptInfoNum, 1202u);
  // Round i fills the places 2 * i and 2 * i + 1, outer before inner, so i = 599 ends at 1199 and
  // leaves 1200 for "last" and 1201 for "e1". Assertions are used so that one shifted entry ends
  // the test instead of failing for each entry after it.
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    const NWOS_Org_Node_PubInfo* outer = info->ppDeptInfo[2 * i]->pPubInfo;
    const NWOS_Org_Node_PubInfo* inner = info->ppDeptInfo[2 * i + 1]->pPubInfo;
    ASSERT_EQ(Utf8(outer->szId), "a" + n);
    ASSERT_EQ(Utf8(outer->szParentId), "c1");
    ASSERT_EQ(outer->nLevel, 1);
    ASSERT_EQ(Utf8(inner->szId), "b" + n);
    ASSERT_EQ(Utf8(inner->szName), "B" + n);
    ASSERT_EQ(Utf8(inner->szParentId), "a" + n);
    ASSERT_EQ(inner->nLevel, 2);
  }
  EXPECT_EQ(Utf8(info->ppDeptInfo[1200]->pPubInfo->szId), "last");
  const NWOS_Org_Node_PubInfo* east = info->ppDeptInfo[1201]->pPubInfo;
  EXPECT_EQ(Utf8(east->szId), "e1");
  EXPECT_EQ(Utf8(east->szParentId), "c2");

  // Memberships are read against every company's members: the first company's member
  // placed in the second company's department ends there.
  const NWOS_Org_UserInfo* one = info->ppUserInfo[0];
  EXPECT_EQ(Utf8(one->pPubInfo->szParentId), "e1");
  ASSERT_EQ(one->nFullUserTitleNum, 1u);  // the first company's title "0", in that department
  EXPECT_EQ(Utf8(one->ppFullUserTitle[0]->szDeptId), "e1");
  const NWOS_Org_UserInfo* two = info->ppUserInfo[1];
  // Members of the first company keep their place when a second company follows: nothing in c2
  // names u2, so the "last" department stands.
  EXPECT_EQ(Utf8(two->pPubInfo->szParentId), "last");
  ASSERT_EQ(two->nFullUserTitleNum, 1u);
  EXPECT_EQ(Utf8(two->ppFullUserTitle[0]->szTitleId), "0");
  const NWOS_Org_UserInfo* three = info->ppUserInfo[2];
  EXPECT_EQ(Utf8(three->pPubInfo->szParentId), "e1");
  // A listed title with f='1' is taken as it is, and title 0 is not added beside it. Title 0 comes
  // only from a membership without titles.
  ASSERT_EQ(three->nFullUserTitleNum, 1u);
  EXPECT_EQ(Utf8(three->ppFullUserTitle[0]->szTitleId), "t2");
}

// One answer fills the four sections, each with its own nHas flag, and its resource list also
// changes the process-wide switch for receiving files.
TEST(CorpInfoAnswer, EverySectionFillsItsMembers) {
  // The switch is turned on first so that the later check can see the answer turn it off.
  NWO_SetFileRecvAllowed(true);
  TestProc owner;
  CIqGetCorpInfo request(&owner);
  const auto* corp = Read<NWOS_CorpInfo>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:corp_info'>"
      "<resource><item id='100' value='0'/><other/><ITEM id='7' value='x&amp;y'/></resource>"
      "<space><storage><status>ok</status><res>123456789012</res><time>2024-03-01T12:00:00Z</time></storage>"
      "<sms><res>42</res></sms><group><corp-group-created>3</corp-group-created></group></space>"
      "<addr><name><full>Full Co</full><short>FC</short></name>"
      "<adr><street>Main 1</street><locality>Town</locality><region>R</region><pcode>12345</pcode><ctry>C</ctry></adr>"
      "<tel><voice/><number>111</number></tel><tel><fax/><number>222</number></tel><tel><voice/><number>333</number></tel>"
      "<url>https://co.example</url><logo><type>image/png</type><binval>AAEC</binval></logo><cert>2</cert></addr>"
      "<edition><enterprise><start>2024-01-01T00:00:00Z</start><end>2025-01-01T00:00:00Z</end><activate>1</activate>"
      "</enterprise></edition></query></iq>");
  ASSERT_NE(corp, nullptr);
  EXPECT_EQ(corp->nHasResource, 1);
  // The unknown element between the two items is skipped and the ITEM in capitals counts, which
  // gives two entries.
  ASSERT_EQ(corp->nResNum, 2u);
  EXPECT_EQ(Utf8(corp->resList[1].szId), "7");
  EXPECT_EQ(Utf8(corp->resList[1].szValue), "x&y");
  // Resource 100 with value 0 has turned the process-wide switch off.
  EXPECT_FALSE(NWO_IsFileRecvAllowed());
  EXPECT_EQ(corp->nHasSpace, 1);
  EXPECT_EQ(Utf8(corp->szStorageStatus), "ok");
  // The number is larger than 32 bits can hold, so it checks that the text is read with a 64-bit
  // conversion.
  EXPECT_EQ(corp->llStorageRes, 123456789012);
  // The UTC time text comes out as seconds since 1970: 2024-03-01 12:00:00 is 1709294400.
  EXPECT_EQ(corp->llStorageTime, 1709294400);
  EXPECT_EQ(corp->nSmsRes, 42);
  // The element's text is 3 but the member is 1, so this is a flag and not a count.
  EXPECT_EQ(corp->nCorpGroupCreated, 1);
  EXPECT_EQ(corp->nHasAddr, 1);
  EXPECT_EQ(Utf8(corp->stAddr.szFullName), "Full Co");
  EXPECT_EQ(Utf8(corp->stAddr.szPostCode), "12345");
  // The voice or fax child decides which member a tel element fills. With two voice entries the
  // later one wins, so 333 replaces 111, while the fax number in between goes to its own member.
  EXPECT_EQ(Utf8(corp->stAddr.szTel), "333");
  EXPECT_EQ(Utf8(corp->stAddr.szFax), "222");
  EXPECT_EQ(Utf8(corp->stAddr.szUrl), "https://co.example");
  EXPECT_EQ(Utf8(corp->stAddr.szLogoType), "image/png");
  // The logo is stored as decoded bytes, not as base64 text: four characters give three bytes, the
  // last of them 2.
  ASSERT_EQ(corp->stAddr.nLogoLen, 3u);
  EXPECT_EQ(corp->stAddr.cLogoBuffer[2], 2);
  EXPECT_EQ(corp->stAddr.nCert, 2);
  EXPECT_EQ(corp->nHasEnterprise, 1);
  EXPECT_EQ(corp->stEnterprise.llStart, 1704067200);
  EXPECT_EQ(corp->stEnterprise.nActivate, 1);

  // A list without resource 100 leaves the switch; one with a value of 1 turns it on.
  CIqGetCorpInfo without(&owner);
  Read<NWOS_CorpInfo>(without, "<iq type='result' id='1'><query xmlns='eicms:corp_info'><resource><item id='5' value='1'/></resource></query></iq>");
  // The switch is still off from the first answer, so this shows that it was left alone. The order
  // of the three requests matters for that.
  EXPECT_FALSE(NWO_IsFileRecvAllowed());
  CIqGetCorpInfo with(&owner);
  Read<NWOS_CorpInfo>(with, "<iq type='result' id='1'><query xmlns='eicms:corp_info'><resource><item id='100' value='1'/></resource></query></iq>");
  EXPECT_TRUE(NWO_IsFileRecvAllowed());
}

// A query with no sections is a success with an empty record, whereas a wrong namespace finishes
// the request with an error code.
TEST(CorpInfoAnswer, AnEmptyQueryGivesAnEmptyRecordAndAWrongNamespaceAnError) {
  TestProc owner;
  CIqGetCorpInfo empty(&owner);
  const auto* corp = Read<NWOS_CorpInfo>(empty, "<iq type='result' id='1'><query xmlns='eicms:corp_info'/></iq>");
  ASSERT_NE(corp, nullptr);
  // The four section flags are added up, so a single section wrongly marked as present makes the
  // sum differ from 0.
  EXPECT_EQ(corp->nHasResource + corp->nHasSpace + corp->nHasAddr + corp->nHasEnterprise, 0);
  EXPECT_EQ(corp->resList, nullptr);
  CIqGetCorpInfo wrong(&owner);
  Read<NWOS_CorpInfo>(wrong, "<iq type='result' id='1'><query xmlns='eicms:dept'/></iq>");
  EXPECT_TRUE(wrong.done);
  EXPECT_EQ(wrong.errorCode, REQUEST_NO_ERROR_INFO);
}

// An accepted answer replaces the configuration held for the whole process, so each test saves it
// beforehand and puts it back afterwards. Without that, the outcome of one test would depend on
// those run before it.
class CfgAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = NWO_GetGlobalCfgInfo(); }
  void TearDown() override {
    NWO_SetGlobalCfgInfo(saved_);
    // The encryption switch is set apart from the configuration record. It is not saved but always
    // returned to on, because the first test turns it off.
    NWO_SetServerFileEncrypt(true);
  }
  NWOS_CfgInfo saved_{};
};

// An element that is present without its attributes still gives defaults: the bare sms element
// leaves sending disabled but fills its limits, and the bare advert element gives 1 and 1. The
// record is both delivered to the caller and kept for the process.
TEST_F(CfgAnswerTest, PresentElementsGiveTheirValuesOrDefaultsAndTheRecordIsKept) {
  TestProc owner;
  CIqGetAllCfgInfo request(&owner);
  const auto* cfg = Read<NWOS_CfgInfo>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:gconf'><gconf><sms/><fil enabled='1' encrypt='0' max-size='99'/>"
      "<cha max-char='30000'/><png enabled='1' interval='45'/><advert/><revoke enabled='1' interval='120'/>"
      "</gconf></query></iq>");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->nSmsEnabled, 0);
  EXPECT_EQ(cfg->nSmsMultiNum, 250);
  EXPECT_EQ(cfg->nSmsMaxChar, 200);
  EXPECT_EQ(cfg->nSmsLimit, 70);
  EXPECT_EQ(cfg->nSmsMobileLen, 20);
  EXPECT_EQ(cfg->nFilEnabled, 1);
  EXPECT_EQ(cfg->nFilEncrypt, 0);
  EXPECT_EQ(cfg->nFilMaxSize, 99);
  // The answer asks for 30000 and gets the upper limit 12952.
  EXPECT_EQ(cfg->nChaMaxChar, 12952);
  EXPECT_EQ(cfg->nOffEnabled, 0);
  EXPECT_EQ(cfg->nAdvertEnabled, 1);
  EXPECT_EQ(cfg->nAdvertMode, 1);
  EXPECT_EQ(cfg->nRevokeInterval, 120);
  // The encrypt='0' attribute reaches past the record and switches the process-wide setting off as
  // well.
  EXPECT_FALSE(NWO_IsServerFileEncrypt());
  const NWOS_CfgInfo kept = NWO_GetGlobalCfgInfo();
  EXPECT_EQ(kept.nPngEnabled, 1);
  EXPECT_EQ(kept.nPngInterval, 45);
  // The kept copy holds the limited value, not the 30000 that was sent.
  EXPECT_EQ(kept.nChaMaxChar, 12952);
}

TEST_F(CfgAnswerTest, TheChatLengthRule) {
  // A large value comes down to 12952 and a small positive one, 10000, comes up to 10240, while 0
  // and -5 pass unchanged. An element without the attribute gives 10240, but no element at all
  // gives 0.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"<cha max-char='30000'/>", 12952}, {"<cha max-char='10000'/>", 10240}, {"<cha max-char='0'/>", 0},
      {"<cha max-char='-5'/>", -5},       {"<cha/>", 10240},                  {"", 0}};
  for (const auto& [element, chars] : cases) {
    SCOPED_TRACE(element);
    TestProc owner;
    CIqGetAllCfgInfo request(&owner);
    const auto* cfg = Read<NWOS_CfgInfo>(
        request, "<iq type='result' id='1'><query xmlns='eicms:gconf'><gconf>" + element + "</gconf></query></iq>");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->nChaMaxChar, chars);
  }
}

TEST_F(CfgAnswerTest, MissingPartsGiveTheirCodesAndKeepTheStoredConfiguration) {
  // Keep-alive is turned on first so that the last check has a stored value to lose. The
  // foreign-namespace row carries enabled='0', which would clear it if it were read.
  NWO_SetKeepAlive(1, 60);
  struct Case {
    std::string answer;
    bool done;
    int32_t code;
  };
  // A missing query gives the general code here, where the organisation tree request gives the
  // no-element code for the same answer. A query without gconf gives the no-element code, and a
  // foreign namespace leaves the request unfinished.
  const std::vector<Case> cases = {
      {"<iq type='result' id='1'><query xmlns='eicms:gconf'/></iq>", true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"<iq type='result' id='1'/>", true, REQUEST_NO_ERROR_INFO},
      {"<iq type='result' id='1'><query xmlns='eicms:x'><gconf><png enabled='0'/></gconf></query></iq>", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestProc owner;
    CIqGetAllCfgInfo request(&owner);
    Read<NWOS_CfgInfo>(request, c.answer);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
    EXPECT_EQ(request.result, nullptr);
  }
  EXPECT_EQ(NWO_GetGlobalCfgInfo().nPngEnabled, 1);
}

// The engine keeps its keep-alive when the server says nothing of it; the record the
// application gets says only what the server said.
TEST_F(CfgAnswerTest, TheKeepAliveElementDecidesTheSwitchAndTheServersInterval) {
  // The fields enabled and interval are what the process keeps, serverInterval is what the server
  // itself named, and the two delivered fields are what the caller's record says.
  struct Case {
    const char* gconf;
    int32_t enabled;
    int32_t interval;
    int32_t serverInterval;
    int32_t deliveredEnabled;
    int32_t deliveredInterval;
  };
  // Without a png element the kept values stay at 1 and 60 while the record says 0 and 0. With
  // one, the server's word replaces both kept values, so enabled='1' without an interval gives 0
  // and not the earlier 60.
  const Case cases[] = {
      {"<sms/>", 1, 60, 0, 0, 0},  // said nothing of keep-alive: it stays on
      {"", 1, 60, 0, 0, 0},
      {"<png enabled='0'/>", 0, 0, 0, 0, 0},
      {"<png enabled='1' interval='45'/>", 1, 45, 45, 1, 45},
      {"<png enabled='1'/>", 1, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gconf);
    // The starting state is set again for each row, because the row before has changed the stored
    // values.
    NWO_SetKeepAlive(1, 60);
    TestProc owner;
    CIqGetAllCfgInfo request(&owner);
    const auto* delivered = Read<NWOS_CfgInfo>(
        request, std::string("<iq type='result' id='1'><query xmlns='eicms:gconf'><gconf>") + c.gconf +
                     "</gconf></query></iq>");
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->nPngEnabled, c.deliveredEnabled);
    EXPECT_EQ(delivered->nPngInterval, c.deliveredInterval);
    const NWOS_CfgInfo stored = NWO_GetGlobalCfgInfo();
    EXPECT_EQ(stored.nPngEnabled, c.enabled);
    EXPECT_EQ(stored.nPngInterval, c.interval);
    EXPECT_EQ(NWO_GetServerPingInterval(), c.serverInterval);
  }
  NWO_SetKeepAlive(1, 60);
  EXPECT_EQ(NWO_GetServerPingInterval(), 0);  // the open starts over
}

// Values are kept as numbers, not reduced to flags, so 7 stays 7. A member is 0 both when its
// element is absent, as for telex, and when the element lacks the attribute, as for group_owner.
TEST(PermAnswer, EachAttributeFillsItsMemberAndMissingOnesAreZero) {
  TestProc owner;
  CIqGetUserPerm request(&owner);
  const auto* perm = Read<NWOS_PermInfo>(
      request,
      "<iq type='result' id='1'><query xmlns='eicms:perm'><perm><sms allowed='1' multi='5'/><union allowed='1'/>"
      "<company_init allowed='1' initilized='1'/><group_owner/><sys_manage allowed='1'/><edition_manage allowed='7'/>"
      "</perm></query></iq>");
  ASSERT_NE(perm, nullptr);
  EXPECT_EQ(perm->nSmsAllowed, 1);
  EXPECT_EQ(perm->nSmsMulti, 5);
  EXPECT_EQ(perm->nTelexAllowed, 0);
  EXPECT_EQ(perm->nUnionAllowed, 1);
  EXPECT_EQ(perm->nCompanyInitAllowed, 1);
  // The attribute is spelled initilized in the answer, and it must be read under exactly that
  // spelling.
  EXPECT_EQ(perm->nCompanyInitialized, 1);
  EXPECT_EQ(perm->nGroupOwnerAllowed, 0);
  EXPECT_EQ(perm->nSysManageAllowed, 1);
  EXPECT_EQ(perm->nOrgManageAllowed, 0);
  EXPECT_EQ(perm->nEditionManageAllowed, 7);

  // A query without a perm element gives no record of zeros but the no-element code.
  CIqGetUserPerm missing(&owner);
  Read<NWOS_PermInfo>(missing, "<iq type='result' id='1'><query xmlns='eicms:perm'/></iq>");
  EXPECT_EQ(missing.errorCode, NWO_ERROR_CODE_PROTO_NO_ELEMENT);
}

}  // namespace
}  // namespace wirelane
