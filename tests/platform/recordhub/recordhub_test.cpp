#include "recordhub/recordhub.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Recordhub, ReportsTheSystemTimeUnlessFixed) {
  recordhub::ClearFixedTime();
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t stamp = EDMA_GetCurrentStamp();
  EXPECT_GE(stamp, before);
  EXPECT_LE(EDMA_GetCurrentTime() - stamp / 1000, 1);

  recordhub::SetFixedTime(1603334398123);
  EXPECT_EQ(1603334398123, EDMA_GetCurrentStamp());
  EXPECT_EQ(1603334398, EDMA_GetCurrentTime());
  recordhub::ClearFixedTime();
  EXPECT_GE(EDMA_GetCurrentStamp(), before);
}

TEST(Recordhub, CallersFindTheClockByName) {
  void* module = dlopen("libRecordhub.so", RTLD_NOW);
  ASSERT_NE(nullptr, module) << dlerror();
  recordhub::SetFixedTime(42000);
  auto stamp = reinterpret_cast<int64_t (*)()>(dlsym(module, "EDMA_GetCurrentStamp"));
  auto time = reinterpret_cast<int64_t (*)()>(dlsym(module, "EDMA_GetCurrentTime"));
  ASSERT_TRUE(stamp && time);
  EXPECT_EQ(42000, stamp());
  EXPECT_EQ(42, time());
  recordhub::ClearFixedTime();
  dlclose(module);
}

}  // namespace
