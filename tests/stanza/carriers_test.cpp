// The carrier family: every carrier owns its record and frees it exactly once, and the
// class names decide which carriers count as the same class.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/dispatch/Carriers.h"
#include "heapwell/heapwell.h"

namespace wirelane {
namespace {

// Each carrier of the family, made with a record of its type holding an owned member, then
// deleted: the record's memory, members included, is back.
template <class Carrier> void CheckOwnsAndFrees(const char* carrierName) {
  using T = typename Carrier::Record;
  // The count is taken before the record exists, so equality at the end covers the record and its
  // carrier together.
  const size_t before = heapwell::LiveCount();
  T* record = records::RecordOps<T>::New(1);
  ASSERT_NE(record, nullptr) << carrierName;
  CParameter* carrier = new Carrier(record);
  EXPECT_EQ(carrier->GetValue(), record) << carrierName;
  // Guards against an empty proof: if the record did not show in the live count, the final
  // comparison would pass without anything being freed.
  EXPECT_GT(heapwell::LiveCount(), before) << carrierName;
  // Deleted through the base pointer, so the carrier's own destructor must be reached virtually
  // for the record to go.
  delete carrier;
  EXPECT_EQ(heapwell::LiveCount(), before) << carrierName;
}

TEST(Carriers, EveryRecordCarrierGivesItsRecordAndFreesIt) {
// The list file is expanded here with one check per entry. Both macros are defined alike because
// ownership does not depend on how a carrier is named. They are undefined again so that another
// include can give them a different meaning.
#define CARRIER(Class, Type) CheckOwnsAndFrees<Class>(#Class);
#define CARRIER_NAMED(Class, Type) CheckOwnsAndFrees<Class>(#Class);
#include "core/dispatch/Carriers.def"
#undef CARRIER
#undef CARRIER_NAMED
}

TEST(Carriers, ARecordWithOwnedMembersIsFreedWholeWithItsCarrier) {
  const size_t before = heapwell::LiveCount();
  NWOS_LoginRes* res = NWOS_LoginRes_New(1);
  // Members must come from the library's own allocating functions, since releasing the record
  // frees them. A literal assigned here directly could not be freed.
  res->pszJID = NWO_str_dup_w(u"alice@example.org");
  res->pVUVServer = NWOS_VUVServer_New(1);
  delete new CParam_LoginRes(res);
  EXPECT_EQ(heapwell::LiveCount(), before);
}

TEST(Carriers, ANullPayloadFreesNothingAndGivesNull) {
  const size_t before = heapwell::LiveCount();
  auto* carrier = new CParam_NWOS_CfgInfo(nullptr);
  EXPECT_EQ(carrier->GetValue(), nullptr);
  delete carrier;
  delete new CParam_String(nullptr);
  EXPECT_EQ(heapwell::LiveCount(), before);
}

// Two carriers and what a comparison of them should answer.
struct PairCase {
  const char* what;
  // Shared pointers let one carrier stand on both sides of a case, which the identity case further
  // down needs.
  std::shared_ptr<CParameter> left;
  std::shared_ptr<CParameter> right;
  bool expected;
};

TEST(Carriers, ClassNamesDecideWhichCarriersAreTheSameClass) {
  // Carriers of unrelated C++ types count as the same class when both report the name CParameter,
  // as the first case shows with UNList and OrgInfo. Only a name of its own sets a carrier apart.
  const PairCase cases[] = {
      {"two carriers named CParameter", std::make_shared<CParam_UNList>(), std::make_shared<CParam_OrgInfo>(), true},
      {"two carriers with names of their own", std::make_shared<CParam_NWOS_CfgInfo>(),
       std::make_shared<CParam_NWOS_PermInfo>(), false},
      {"own name and CParameter", std::make_shared<CParam_NWOS_CfgInfo>(), std::make_shared<CParam_LoginRes>(), false},
      {"same own name", std::make_shared<CParam_NWOS_GetToken>(), std::make_shared<CParam_NWOS_GetToken>(), true},
      {"text and number", std::make_shared<CParam_WString>(u"a"), std::make_shared<CParam_Int>(1), false},
      {"a plain CParameter and a family member", std::make_shared<CParameter>(), std::make_shared<CParam_RoomList>(),
       true},
  };
  for (const PairCase& c : cases) {
    EXPECT_EQ(c.left->IsSameClass(c.right.get()), c.expected) << c.what;
    // Asked in both directions, since the answer must not depend on which carrier is on the left.
    EXPECT_EQ(c.right->IsSameClass(c.left.get()), c.expected) << c.what;
  }
  EXPECT_FALSE(CParam_UNList().IsSameClass(nullptr));
}

TEST(Carriers, ClassNamesAreTheCarriersOwnOrCParameter) {
  EXPECT_STREQ(CParam_NWOS_EicmsVerInfo().ClassName(), "CParam_NWOS_EicmsVerInfo");
  EXPECT_STREQ(CParam_NWOS_GS_DownloadFileBySid().ClassName(), "CParam_NWOS_GS_DownloadFileBySid");
  EXPECT_STREQ(CParam_NWOS_MUC_GroupChatInfo().ClassName(), "CParameter");
  EXPECT_STREQ(CParam_NWOS_String().ClassName(), "CParameter");
  EXPECT_STREQ(CParam_String(nullptr).ClassName(), "CParam_String");
}

TEST(Carriers, EqualityComparesTextsAndNumbersButOnlyIdentityOfRecords) {
  // Used for both sides of one case below. Two carriers with equally empty records are unequal, so
  // only the same object can give true for records.
  auto same = std::make_shared<CParam_OrgInfo>(NWOS_Org_Info_New(1));
  const PairCase cases[] = {
      {"distinct record carriers with equal (empty) records", std::make_shared<CParam_OrgInfo>(NWOS_Org_Info_New(1)),
       std::make_shared<CParam_OrgInfo>(NWOS_Org_Info_New(1)), false},
      {"distinct CParameter-named carriers of different types", std::make_shared<CParam_UNList>(),
       std::make_shared<CParam_OrgInfo>(), false},
      {"one record carrier with itself", same, same, true},
      {"wide texts equal", std::make_shared<CParam_WString>(u"room@x"), std::make_shared<CParam_WString>(u"room@x"),
       true},
      {"wide texts differ", std::make_shared<CParam_WString>(u"room@x"), std::make_shared<CParam_WString>(u"room@y"),
       false},
      {"null wide texts", std::make_shared<CParam_WString>(nullptr), std::make_shared<CParam_WString>(nullptr), true},
      {"null and non-null wide text", std::make_shared<CParam_WString>(nullptr),
       std::make_shared<CParam_WString>(u"a"), false},
      {"narrow texts equal", std::make_shared<CParam_String>("m-1"), std::make_shared<CParam_String>("m-1"), true},
      {"narrow texts differ", std::make_shared<CParam_String>("m-1"), std::make_shared<CParam_String>("m-2"), false},
      {"numbers equal", std::make_shared<CParam_Int>(7), std::make_shared<CParam_Int>(7), true},
      {"numbers differ", std::make_shared<CParam_Int>(7), std::make_shared<CParam_Int>(8), false},
      {"narrow and wide text", std::make_shared<CParam_String>("a"), std::make_shared<CParam_WString>(u"a"), false},
  };
  // Two null texts are equal, while null against 'a' is false, so the comparison has to deal with
  // null before it looks at characters.
  for (const PairCase& c : cases) EXPECT_EQ(c.left->IsEqual(c.right.get()), c.expected) << c.what;
}

TEST(Carriers, TheNarrowTextIsACopy) {
  std::string text = "msg-42";
  CParam_String carrier(text.c_str());
  // Changing the source after construction would show through if the carrier had kept the caller's
  // pointer; it still reads 'msg-42'.
  text[0] = 'X';
  EXPECT_STREQ(carrier.text(), "msg-42");
  EXPECT_NE(static_cast<const void*>(carrier.text()), static_cast<const void*>(text.c_str()));
}

// The request's own destructor releases both carriers with their records.
class InertRequest : public CRequest {
 public:
  InertRequest() : CRequest(nullptr, 12) {}
  // Nothing is parsed in this test. The body is empty because results are set directly through
  // SetResult.
  void IqResult(XmlNode*, CNetworkProc*) override {}
};

TEST(Carriers, DeletingARequestFreesItsInputAndResultRecordsOnce) {
  const size_t before = heapwell::LiveCount();
  auto* request = new InertRequest;
  NWOS_MUC_IJoinRoom* join = NWOS_MUC_IJoinRoom_New(1);
  // The request owns this carrier from here on, and the carrier owns the record, so the test must
  // delete neither.
  request->input = new CParam_NWOS_MUC_IJoinRoom(join);
  NWOS_EicmsVerInfo* version = NWOS_EicmsVerInfo_New(1);
  version->ppMailListSite = static_cast<WCHAR**>(NWO_alloc(sizeof(WCHAR*)));
  version->ppMailListSite[0] = NWO_str_dup_w(u"mail.example.org");
  // The count has to match the array: it is what tells how many site texts there are to free along
  // with the pointer array itself.
  version->nMailListSiteNum = 1;
  request->SetResult(0, new CParam_NWOS_EicmsVerInfo(version), true);
  // A later result replaces the earlier one, which goes at once.
  request->SetResult(0, new CParam_NWOS_EicmsTimeSync(NWOS_EicmsTimeSync_New(1)), true);
  // Must free the input and the second result but not the first result again, which was already
  // released when it was replaced.
  delete request;
  EXPECT_EQ(heapwell::LiveCount(), before);
}

}  // namespace
}  // namespace wirelane
