// The pushed event record with every kind-specific record set, and 64-bit file offsets,
// lengths and sizes beyond what 32 bits hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

// Visitor for RecordInfo::Visit that gathers member names. It holds the list by reference, so the
// names outlive the temporary visitor that OwnedRecords passes in.
template <class T> struct CollectOwned {
  const T& r;
  bool set;
  std::vector<std::string>& names;
  // Takes the member kinds that are not Owned and ignores them. For an Owned member the overload
  // below is more specialised and wins.
  template <class K> void operator()(K) {}
  template <auto P> void operator()(kind::Owned<P> m) {
    // One comparison serves both questions: with set false, a null pointer gives false == false
    // and its name is collected.
    if ((r.*P != nullptr) == set) names.push_back(m.name);
  }
};

// Names of the owned records of a record that are set (or, with `set` false, null).
template <class T> std::vector<std::string> OwnedRecords(const T& record, bool set) {
  std::vector<std::string> names;
  RecordInfo<T>::Visit(CollectOwned<T>{record, set, names});
  return names;
}

// The event is freed before its copy is examined, so a second record filled with the same argument
// serves as the expected value. A sub-record shared between event and copy would show up as
// damaged content or as a wrong live count.
TEST(Event, EverySubRecordSetIsDuplicatedAndReleased) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_Event* event = Filled<NWOS_Event>(3);
  NWOS_Event* twin = Filled<NWOS_Event>(3);
  ASSERT_NE(event, nullptr);
  // Both directions are checked: 26 owned records are set and none is null. An owned member added
  // to the type but left null by Filled fails the second check.
  EXPECT_EQ(OwnedRecords(*event, true).size(), 26u);
  EXPECT_TRUE(OwnedRecords(*event, false).empty());
  ASSERT_NE(event->pstrGroupId, nullptr);
  ASSERT_NE(event->pMemberUpdate->members, nullptr);
  ASSERT_NE(event->pInvite->pGroupInfo, nullptr);
  ASSERT_NE(event->pCorpAdd->pCorpInfo, nullptr);

  NWOS_Event* copy = NWOS_Event_Dup(event);
  ASSERT_NE(copy, nullptr);
  NWOS_Event_Free(event);
  ExpectSame(*twin, *copy, true);
  EXPECT_EQ(copy->pAppMsg->header.vt, NWOS_QuorvelAppMsg_GetVT());
  EXPECT_EQ(copy->pCollegeInfo->header.vt, NWOS_CMNMsg_CollegeInfo_GetVT());
  EXPECT_EQ(copy->pJoinParam->header.refCount, 1);

  NWOS_Event_FreeMember(copy);
  EXPECT_EQ(OwnedRecords(*copy, true).size(), 0u);
  EXPECT_EQ(copy->pstrGroupId, nullptr);
  EXPECT_EQ(copy->nEventType, twin->nEventType);  // values stay
  NWOS_Event_Free(copy);
  NWOS_Event_Free(twin);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// The opposite of the full event: one sub-record is set and the rest stay null. Comparing the
// whole list of names shows that Dup created no record for a null pointer.
TEST(Event, ADeliveredEventHoldsOnlyItsOwnSubRecord) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_Event* event = NWOS_Event_New(1);
  event->nEventType = 10;
  event->nAck = 1;
  // At most 127 characters are copied and no terminator is written; the zeroed new record supplies
  // it.
  std::u16string(u"ev-9").copy(event->szMid, 127);
  event->llStamp = 1700000000;
  event->pResource = NWOS_GS_Resource_New(1);
  event->pResource->nMember = -1;

  NWOS_Event* copy = NWOS_Event_Dup(event);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(OwnedRecords(*copy, true), std::vector<std::string>{"pResource"});
  NWOS_Event_Free(event);
  EXPECT_EQ(copy->pResource->nMember, -1);
  EXPECT_EQ(Str(copy->szMid), u"ev-9");
  EXPECT_EQ(copy->llStamp, 1700000000);
  NWOS_Event_Free(copy);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Offsets, lengths and sizes of files over 2 GiB and 4 GiB, and the negative offset an
// activation answer may carry.
const std::vector<int64_t> kWideValues = {
    INT64_C(0x80000000), INT64_C(0xFFFFFFFF), INT64_C(5) << 30, INT64_C(0x7FFFFFFFFFFFFFFF), -1, INT64_MIN};

// Each value goes in beside its complement, so swapped members would be noticed as well as
// truncated ones. For example, 5 << 30 is 5368709120, and its low 32 bits alone would read back as
// 1073741824.
TEST(WideValues, ActiveInfoOffsetAndLengthSurviveCopyWhole) {
  for (int64_t value : kWideValues) {
    NWOS_FS_ActiveInfo* info = NWOS_FS_ActiveInfo_New(1);
    info->llOffset = value;
    info->llLength = ~value;
    NWOS_FS_ActiveInfo* copy = NWOS_FS_ActiveInfo_Dup(info);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->llOffset, value);
    EXPECT_EQ(copy->llLength, ~value);
    // Grows the block from one element to three. The old element keeps its value and the added
    // ones start at zero. The result replaces copy, which is why grown is freed and copy is not.
    NWOS_FS_ActiveInfo* grown = NWOS_FS_ActiveInfo_Realloc(copy, 1, 3);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0].llOffset, value);
    EXPECT_EQ(grown[2].llOffset, 0);
    NWO_free(grown);
    NWOS_FS_ActiveInfo_Free(info);
  }
}

// Uses both ways of copying: Copy into a new record for the node, Dup for the file and the offer.
TEST(WideValues, FileSizesAndTimesSurviveCopyWhole) {
  for (int64_t value : kWideValues) {
    NWOS_FShareNode* node = NWOS_FShareNode_New(1);
    node->llSize = value;
    node->llTime = ~value;
    NWOS_GS_FSFile* file = NWOS_GS_FSFile_New(1);
    file->llSize = value;
    file->llDate = ~value;
    NWOS_Media_MDFFTType* offer = NWOS_Media_MDFFTType_New(1);
    offer->llSize = value;

    NWOS_FShareNode* nodeCopy = NWOS_FShareNode_New(1);
    NWOS_FShareNode_Copy(nodeCopy, node);
    EXPECT_EQ(nodeCopy->llSize, value);
    EXPECT_EQ(nodeCopy->llTime, ~value);
    NWOS_GS_FSFile* fileCopy = NWOS_GS_FSFile_Dup(file);
    EXPECT_EQ(fileCopy->llSize, value);
    EXPECT_EQ(fileCopy->llDate, ~value);
    NWOS_Media_MDFFTType* offerCopy = NWOS_Media_MDFFTType_Dup(offer);
    EXPECT_EQ(offerCopy->llSize, value);

    NWOS_FShareNode_Free(node);
    NWOS_FShareNode_Free(nodeCopy);
    NWOS_GS_FSFile_Free(file);
    NWOS_GS_FSFile_Free(fileCopy);
    NWOS_Media_MDFFTType_Free(offer);
    NWOS_Media_MDFFTType_Free(offerCopy);
  }
}

}  // namespace
}  // namespace recordtest
