// Records shared between threads: the one part of the records that runs on several threads
// at once, kept apart from the single-threaded sweeps so that the ThreadSanitizer tree
// builds and runs it without them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "heapwell/heapwell.h"
#include "records/NWOS.h"

namespace {

TEST(SharedRecords, ReferenceCountsHoldUnderManyThreads) {
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_String* record = NWOS_String_WithString(u"shared");
  const NWOS_VT* vt = record->header.vt;
  std::vector<std::thread> holders;
  for (int t = 0; t < 8; ++t)
    holders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        vt->AddRef(record);
        vt->Release(record);
      }
    });
  for (std::thread& holder : holders) holder.join();
  EXPECT_EQ(record->header.refCount, 1);
  EXPECT_EQ(vt->Release(record), 0);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

}  // namespace
