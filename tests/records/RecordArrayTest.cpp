/*
 * Checks that AppendRecord adds a deep copy of a record to a counted block, and that a failed
 * allocation leaves the block, its count and its contents as they were. The item passed in is
 * freed apart from the block, and the live count of Wirelane blocks must return to its starting
 * value.
 */
#include <gtest/gtest.h>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"
#include "records/runtime/RecordArray.h"

namespace recordtest {
namespace {

NWOS_DNSInfo* Dns(const char* domain) {
  NWOS_DNSInfo* record = NWOS_DNSInfo_New(1);
  record->domain = NWO_str_dup_w(Wide(domain).c_str());
  return record;
}

// The elements share one allocation, so their members go first, one element at a time, and the
// block is then freed once.
void FreeArray(NWOS_DNSInfo* block, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) NWOS_DNSInfo_FreeMember(&block[i]);
  NWO_free(block);
}

TEST(AppendRecord, GrowsOneElementAtATimeWithDeepCopies) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_DNSInfo* block = nullptr;
  uint32_t count = 0;
  for (const char* name : {"a.example", "b.example", "c.example"}) {
    NWOS_DNSInfo* item = Dns(name);
    ASSERT_TRUE(AppendRecord(&block, &count, item));
    // Freeing the item here proves the copy is deep: the domains read below must not depend on its
    // text.
    NWOS_DNSInfo_Free(item);
  }
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(Str(block[0].domain), Wide("a.example"));
  EXPECT_EQ(Str(block[2].domain), Wide("c.example"));
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(block[i].header.vt, NWOS_DNSInfo_GetVT());
    EXPECT_EQ(block[i].header.refCount, 2);
  }
  FreeArray(block, count);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

TEST(AppendRecord, AFailedGrowthKeepsTheOldBlockAndCount) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_DNSInfo* block = nullptr;
  uint32_t count = 0;
  NWOS_DNSInfo* item = Dns("kept.example");
  ASSERT_TRUE(AppendRecord(&block, &count, item));
  NWOS_DNSInfo* before = block;

  heapwell::FailNextAllocations(1);
  EXPECT_FALSE(AppendRecord(&block, &count, item));
  // Ends the failure mode, so that nothing later in the process meets it.
  heapwell::FailNextAllocations(0);
  EXPECT_EQ(block, before);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Str(block[0].domain), Wide("kept.example"));

  NWOS_DNSInfo_Free(item);
  FreeArray(block, count);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

}  // namespace
}  // namespace recordtest
