#include "heapwell/heapwell.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Heapwell, TagsBlocksAndCountsPerModule) {
  const size_t before = heapwell::LiveCount("TestMod");
  void* block = nullptr;
  ASSERT_TRUE(PALA_MallocMemory2(&block, 16, "src\\struct\\NWO_Struct_API_memory", 14, "NWO_alloc", "TestMod"));
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(block, &tag));
  EXPECT_EQ(14, tag.line);
  EXPECT_EQ("NWO_alloc", tag.function);
  EXPECT_EQ(before + 1, heapwell::LiveCount("TestMod"));
  PALA_FreeMemory2(&block, "f", 1, "fn", "TestMod");
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(before, heapwell::LiveCount("TestMod"));
  PALA_FreeMemory2(&block, "f", 1, "fn", "TestMod");  // null: nothing
}

TEST(Heapwell, FailedReallocStoresNullAndKeepsTheOldBlock) {
  void* block = nullptr;
  ASSERT_TRUE(PALA_MallocMemory2(&block, 8, "f", 1, "fn", "TestMod"));
  void* kept = block;
  heapwell::FailNextAllocations(1);
  EXPECT_FALSE(PALA_ReallocMemory2(&block, 64, "f", 2, "fn", "TestMod"));
  EXPECT_EQ(nullptr, block);
  EXPECT_TRUE(heapwell::TagOf(kept, nullptr));
  PALA_FreeMemory(kept);
}

TEST(Heapwell, DuplicatesTextsAndSurvivesConcurrentUse) {
  WCHAR* wide = nullptr;
  ASSERT_TRUE(PALA_StrdupW2(&wide, u"h\u00e9llo", "f", 1, "fn", "TestMod"));
  EXPECT_EQ(std::u16string(u"h\u00e9llo"), std::u16string(wide));
  PALA_FreeMemory(wide);
  char* narrow = nullptr;
  EXPECT_FALSE(PALA_StrdupA2(&narrow, nullptr, "f", 1, "fn", "TestMod"));
  EXPECT_EQ(nullptr, narrow);

  const size_t before = heapwell::LiveCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        void* b = nullptr;
        PALA_MallocMemory2(&b, 32, "f", 1, "fn", "Threads");
        PALA_ReallocMemory2(&b, 64, "f", 2, "fn", "Threads");
        PALA_FreeMemory2(&b, "f", 3, "fn", "Threads");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(before, heapwell::LiveCount());
}
