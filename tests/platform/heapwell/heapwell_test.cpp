/*
 * Checks an allocator that records who made each live block and counts the live blocks, per module
 * or in total. The tests allocate, resize and free through the PALA calls, then look blocks up by
 * address with TagOf and compare LiveCount with a value taken at their start, so blocks that were
 * live before do not matter. The later group turns on the per-thread cache of freed blocks and
 * checks that a reused block is tracked like a new one.
 */
#include "heapwell/heapwell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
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
  // Takes the address of the pointer and sets it to null, which is what lets the same call be
  // repeated below. PALA_FreeMemory takes the pointer itself and leaves the caller's variable as
  // it was.
  PALA_FreeMemory2(&block, "f", 1, "fn", "TestMod");
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(before, heapwell::LiveCount("TestMod"));
  PALA_FreeMemory2(&block, "f", 1, "fn", "TestMod");  // null: nothing
}

TEST(Heapwell, FailedReallocStoresNullAndKeepsTheOldBlock) {
  void* block = nullptr;
  ASSERT_TRUE(PALA_MallocMemory2(&block, 8, "f", 1, "fn", "TestMod"));
  // The failing call overwrites block with null, so this copy is the one way left to reach the old
  // memory and free it.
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

  // Without a module the count covers all of them, so it is taken after the texts above are
  // settled and compared once the threads have ended.
  const size_t before = heapwell::LiveCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // Each round frees what it made, so 4 threads with 1000 rounds each must leave the total
      // unchanged, however they interleave.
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

TEST(Heapwell, BlocksMovedOrFreedAmongOthersLeaveTheOthersTracked) {
  const size_t before = heapwell::LiveCount("Moves");
  void* blocks[5] = {};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PALA_MallocMemory2(&blocks[i], 24, "moves.cpp", 10 + i, "Make", "Moves"));
  std::memset(blocks[2], 7, 24);
  // Grown far enough to move, then the first and last freed: the rest keep their tags.
  ASSERT_TRUE(PALA_ReallocMemory2(&blocks[2], 1 << 20, "moves.cpp", 40, "Grow", "Moves"));
  PALA_FreeMemory2(&blocks[0], "moves.cpp", 50, "Drop", "Moves");
  PALA_FreeMemory2(&blocks[4], "moves.cpp", 50, "Drop", "Moves");
  // Five made and two freed; the resize counts neither as a new block nor as a freed one.
  EXPECT_EQ(before + 3, heapwell::LiveCount("Moves"));
  const struct {
    int index;
    int line;
    const char* function;
    size_t size;
  } cases[] = {{1, 11, "Make", 24}, {2, 40, "Grow", 1 << 20}, {3, 13, "Make", 24}};
  for (const auto& c : cases) {
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(blocks[c.index], &tag)) << c.index;
    EXPECT_EQ("moves.cpp", tag.file);
    EXPECT_EQ(c.line, tag.line);
    EXPECT_EQ(c.function, tag.function);
    EXPECT_EQ("Moves", tag.module);
    EXPECT_EQ(c.size, tag.size);
  }
  EXPECT_EQ(7, static_cast<unsigned char*>(blocks[2])[23]);  // the bytes moved with the block
  // Blocks 0 and 4 are already null, so the loop passes over them without changing the count.
  for (void*& block : blocks) PALA_FreeMemory2(&block, "moves.cpp", 60, "Drop", "Moves");
  EXPECT_EQ(before, heapwell::LiveCount("Moves"));
}

TEST(Heapwell, OnlyTheStartOfALiveBlockHasATag) {
  void* block = nullptr;
  ASSERT_TRUE(PALA_MallocMemory2(&block, 64, "f", 1, "fn", "TestMod"));
  int local = 0;
  static int global = 0;
  // Lies within a live block but is not its start, so the lookup must match exact addresses and
  // not ranges.
  void* inside = static_cast<char*>(block) + 16;
  EXPECT_TRUE(heapwell::TagOf(block, nullptr));
  EXPECT_FALSE(heapwell::TagOf(inside, nullptr));
  EXPECT_FALSE(heapwell::TagOf(&local, nullptr));
  EXPECT_FALSE(heapwell::TagOf(&global, nullptr));
  EXPECT_FALSE(heapwell::TagOf(nullptr, nullptr));
  void* kept = block;
  PALA_FreeMemory2(&block, "f", 2, "fn", "TestMod");
  // Only the address is used here; the memory behind it is no longer the test's to read.
  EXPECT_FALSE(heapwell::TagOf(kept, nullptr));
}

TEST(Heapwell, BlocksFreedByAnotherThreadThanTheirMaker) {
  const size_t before = heapwell::LiveCount("Handover");
  constexpr int kThreads = 4, kBlocks = 500;
  // One list per thread, created before the threads start. Each maker appends to its own list, so
  // no lock is needed.
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> makers;
  for (int t = 0; t < kThreads; ++t)
    makers.emplace_back([&made, t] {
      for (int i = 0; i < kBlocks; ++i) {
        void* block = nullptr;
        // Sizes run from 16 to 79 bytes, so the blocks are not all of one size.
        PALA_MallocMemory2(&block, 16 + i % 64, "handover.cpp", t, "Make", "Handover");
        made[t].push_back(block);
      }
    });
  for (auto& thread : makers) thread.join();
  EXPECT_EQ(before + kThreads * kBlocks, heapwell::LiveCount("Handover"));
  // Each thread's blocks are moved and freed by the next thread, while that thread's own
  // makers' successors do the same to it.
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; ++t)
    freers.emplace_back([&made, t] {
      // Thread t takes list (t + 1) % 4, so thread 3 takes list 0. Each list has exactly one
      // freer, which touches it after the makers are joined.
      for (void*& block : made[(t + 1) % kThreads]) {
        PALA_ReallocMemory2(&block, 200, "handover.cpp", 99, "Grow", "Handover");
        PALA_FreeMemory2(&block, "handover.cpp", 100, "Drop", "Handover");
      }
    });
  for (auto& thread : freers) thread.join();
  EXPECT_EQ(before, heapwell::LiveCount("Handover"));
}

// ---- The per-thread cache of freed blocks -------------------------------------------

namespace {

// Turns the cache on for one test (it is off by default under AddressSanitizer, so that
// the other suites keep malloc's quarantine of freed blocks).
struct CacheOn {
  CacheOn() { heapwell::UseBlockCache(true); }
  ~CacheOn() {
#ifdef HEAPWELL_ASAN
    // Goes back to the default of AddressSanitizer builds; in other builds the cache stays on.
    heapwell::UseBlockCache(false);
#endif
  }
};

// The line tells one allocation from another, so a test can see whether a reused block carries its
// new tag or the old one. A failure is recorded but does not stop the test, and null is then
// returned.
void* Make(size_t size, int line, const char* module = "Cache") {
  void* block = nullptr;
  EXPECT_TRUE(PALA_MallocMemory2(&block, size, "cache.cpp", line, "Make", module));
  return block;
}

}  // namespace

TEST(HeapwellCache, AFreedBlockServesTheNextOfItsSizeAsANewTrackedBlock) {
  CacheOn on;
  const size_t before = heapwell::LiveCount("Cache");
  void* first = Make(40, 1);
  PALA_FreeMemory(first);
  // A block waiting in the cache is not live: it has no tag, though its memory has not gone back
  // to malloc.
  EXPECT_FALSE(heapwell::TagOf(first, nullptr));
  void* second = Make(40, 2);
  EXPECT_EQ(first, second);
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(second, &tag));
  EXPECT_EQ(2, tag.line);
  EXPECT_EQ(40u, tag.size);
  EXPECT_EQ(before + 1, heapwell::LiveCount("Cache"));
  // Touches all 40 bytes, so under AddressSanitizer a reused block that was still marked unusable
  // would be reported here.
  std::memset(second, 0x5A, 40);
  PALA_FreeMemory(second);
  EXPECT_EQ(before, heapwell::LiveCount("Cache"));
}

TEST(HeapwellCache, AllocationFailuresAndMovesWorkOnCachedBlocks) {
  CacheOn on;
  // Leaves a 24-byte block in the cache, so the next request could be met without malloc. The
  // forced failure has to count even then.
  PALA_FreeMemory(Make(24, 1));
  heapwell::FailNextAllocations(1);
  // Starts as something other than null, so the check below shows that the failing call itself
  // stored the null.
  void* refused = reinterpret_cast<void*>(1);
  EXPECT_FALSE(PALA_MallocMemory2(&refused, 24, "cache.cpp", 2, "Make", "Cache"));
  EXPECT_EQ(nullptr, refused);

  auto* block = static_cast<unsigned char*>(Make(24, 3));
  for (int i = 0; i < 24; ++i) block[i] = static_cast<unsigned char>(i);
  void* moved = block;
  ASSERT_TRUE(PALA_ReallocMemory2(&moved, 5000, "cache.cpp", 4, "Make", "Cache"));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(i, static_cast<unsigned char*>(moved)[i]);
  PALA_FreeMemory(moved);
}

TEST(HeapwellCache, ACachedBlockShrunkByReallocIsKeptAtItsNewSize) {
  CacheOn on;
  // A block that went round the cache knows its size; a resize must make it forget it, or
  // the shrunk block would serve a request of its old size.
  PALA_FreeMemory(Make(2000, 1));
  void* block = Make(2000, 2);
  ASSERT_TRUE(PALA_ReallocMemory2(&block, 24, "cache.cpp", 3, "Make", "Cache"));
  PALA_FreeMemory(block);
  auto* next = static_cast<unsigned char*>(Make(2000, 4));
  EXPECT_NE(block, next);
  // Had the block shrunk to 24 bytes been handed out, this would write far past its end.
  std::memset(next, 0x5A, 2000);
  PALA_FreeMemory(next);
}

TEST(HeapwellCache, AThreadKeepsABoundedNumberOfBlocksOfASize) {
  CacheOn on;
  std::vector<void*> freed;
  for (int i = 0; i < 200; ++i) freed.push_back(Make(64, 1));
  for (void* block : freed) PALA_FreeMemory(block);
  std::vector<void*> made;
  for (int i = 0; i < 200; ++i) made.push_back(Make(64, 2));
  size_t reused = 0;
  // The first 200 blocks were all live together, as are the second 200, so no address occurs twice
  // within either list and each reused block counts once.
  for (void* block : made) reused += std::count(freed.begin(), freed.end(), block);
#ifdef HEAPWELL_ASAN
  EXPECT_EQ(128u, reused);  // malloc's quarantine holds the other 72 back
#else
  EXPECT_GE(reused, 128u);  // malloc may hand out some of the others again
#endif
  for (void* block : made) PALA_FreeMemory(block);
}

TEST(HeapwellCache, ABlockFreedOnAnotherThreadServesThatThread) {
  CacheOn on;
  const size_t before = heapwell::LiveCount("Cache");
  void* block = Make(200, 1);
  void* next = nullptr;
  std::thread([&] {
    PALA_MallocMemory2(&next, 8, "cache.cpp", 2, "Make", "Cache");  // the thread's table
    PALA_FreeMemory(next);
    PALA_FreeMemory(block);
    // The block was made on the main thread but freed on this one, so it waits in this thread's
    // cache, where a request of the same size finds it.
    next = Make(200, 3);
  }).join();
  EXPECT_EQ(block, next);
  EXPECT_EQ(before + 1, heapwell::LiveCount("Cache"));
  PALA_FreeMemory(next);  // freed on this thread, made on the ended one
  EXPECT_EQ(before, heapwell::LiveCount("Cache"));
}

TEST(HeapwellCache, ACachedBlockCannotBeTouchedUnderAddressSanitizer) {
#ifdef HEAPWELL_ASAN
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report is the death expected here: it goes to the output the death test reads, not to
  // the test run's report files, where any report fails the run.
  const char* given = std::getenv("ASAN_OPTIONS");
  // Puts the variable back on leaving the test and tells unset from empty. The old value is copied
  // into a string because setenv may invalidate the pointer getenv returned.
  struct Restore {
    bool had;
    std::string before;
    ~Restore() {
      if (had) setenv("ASAN_OPTIONS", before.c_str(), 1);
      else unsetenv("ASAN_OPTIONS");
    }
  } restore{given != nullptr, given ? given : ""};
  // In the threadsafe style the child is a new run of the test program, which reads the variable
  // at its start. A given value a=1 becomes a=1:log_path=stderr.
  setenv("ASAN_OPTIONS", (restore.before + (restore.had ? ":" : "") + "log_path=stderr").c_str(), 1);
  // The write to block[0] is allowed; the one to block[1] hits a block in the cache. That memory
  // was never returned to malloc, so the report says poison rather than use after free. The
  // volatile pointer keeps the compiler from dropping the writes.
  EXPECT_DEATH(
      {
        CacheOn on;
        auto* block = static_cast<volatile char*>(Make(64, 1));
        block[0] = 'x';
        PALA_FreeMemory(const_cast<char*>(block));
        block[1] = 'y';
      },
      "use-after-poison");
#else
  GTEST_SKIP() << "only AddressSanitizer sees it";
#endif
}
