// The people of an external company as the org-buddy reader takes them: departments in
// document order, each before its own, up to the thousand the record holds.
#include <gtest/gtest.h>

#include <string>

#include "stanza/RequestClasses.h"
#include "tests/stanza/AnswerReading.h"

namespace wirelane {
namespace {

template <size_t N> std::string Field(const WCHAR (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length]) ++length;
  return qv::Utf16ToUtf8(std::u16string_view(field, length));
}

// More departments than the record holds: the first thousand in document pre-order are
// kept with their parents and links, the rest are dropped, and the company's own links
// after them are still read.
TEST(OrgBuddyAnswer, AThousandDepartmentsAreKeptInDocumentOrder) {
  std::string departments = "<d i='d0' n='Zero'><u i='u0' f='t0'/><d i='d0a' n='Inner'><u i='u1' f='t1'/></d></d>";
  for (int i = 1; i <= 1001; ++i)
    departments += "<d i='d" + std::to_string(i) + "' n='N" + std::to_string(i) + "'><u i='u" + std::to_string(i) +
                   "' f='t'/></d>";
  TestProc owner;
  CIqUNGetOrgBuddy request(&owner);
  const auto* company = Read<NWOS_un_OrgBud>(
      request, "<iq type='result' id='1'><query xmlns='eicms:un:org:buddy'><company id='c9' ver='3'><ds>" +
                   departments + "<u i='boss' f='t9'/></ds></company></query></iq>");
  ASSERT_NE(company, nullptr);
  EXPECT_EQ(request.errorCode, 0);
  ASSERT_EQ(company->nDeptListNum, 1000u);
  EXPECT_EQ(Field(company->pDeptList[0].szId), "d0");
  EXPECT_EQ(Field(company->pDeptList[0].szParentId), "");
  EXPECT_EQ(Field(company->pDeptList[1].szId), "d0a");
  EXPECT_EQ(Field(company->pDeptList[1].szParentId), "d0");
  ASSERT_EQ(company->pDeptList[1].nUserTitleListNum, 1u);
  EXPECT_EQ(Field(company->pDeptList[1].pUserTitleList[0].szUserId), "u1");
  EXPECT_EQ(Field(company->pDeptList[2].szId), "d1");
  EXPECT_EQ(Field(company->pDeptList[999].szId), "d998");
  EXPECT_EQ(Field(company->pDeptList[999].szName), "N998");
  ASSERT_EQ(company->pDeptList[999].nUserTitleListNum, 1u);
  EXPECT_EQ(Field(company->pDeptList[999].pUserTitleList[0].szUserId), "u998");
  ASSERT_EQ(company->nUserTitleListNum, 1u);
  EXPECT_EQ(Field(company->pUserTitleList[0].szUserId), "boss");
  EXPECT_EQ(Field(company->pUserTitleList[0].szTitleId), "t9");

  // The application's copy is whole and stands on its own.
  NWOS_un_OrgBud* copy = NWOS_un_OrgBud_Dup(company);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->nDeptListNum, 1000u);
  EXPECT_EQ(Field(copy->pDeptList[999].szId), "d998");
  NWOS_un_OrgBud_Free(copy);
}

}  // namespace
}  // namespace wirelane
