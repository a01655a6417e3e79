// The record allocator: tags, null handling, overflow, and that any block it hands out
// goes back through NWO_free.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"

namespace recordtest {
namespace {

// Checks the record allocator from the outside: the tag each entry point leaves on its block, what
// null, overflow and a failed allocation give, and how UTF-8 becomes a wide text. The tag test
// walks a table of these cases, each with a closure that allocates and the line and function its
// tag must show. Failures are staged through heapwell's shared counter, which is set back to 0
// afterwards so that later allocations are not hit.
struct TagCase {
  const char* what;
  std::function<void*()> make;
  int line;
  const char* function;
};

TEST(RecordMemory, EveryAllocationIsTaggedWithTheAllocatorsFileLineAndFunction) {
  // The function expected is the one that allocates, not the one called: NWO_alloc_ex and a
  // realloc of null report NWO_alloc, and the UTF-8 conversion reports NWO_str_dup_w. Lines are
  // compared as exact numbers, so a tag changed in the allocator has to be changed here as well.
  const TagCase cases[] = {
      {"NWO_alloc", [] { return NWO_alloc(24); }, 14, "NWO_alloc"},
      {"NWO_alloc_ex", [] { return NWO_alloc_ex(3, 8); }, 14, "NWO_alloc"},
      {"NWO_realloc of null", [] { return NWO_realloc(nullptr, 16); }, 14, "NWO_alloc"},
      {"NWO_realloc of a block", [] { return NWO_realloc(NWO_alloc(4), 64); }, 26, "NWO_realloc"},
      {"NWO_str_dup_w", [] { return static_cast<void*>(NWO_str_dup_w(u"text")); }, 44, "NWO_str_dup_w"},
      {"NWO_str_dup_a", [] { return static_cast<void*>(NWO_str_dup_a("text")); }, 54, "NWO_str_dup_a"},
      {"NWO_utf8_to_oschar", [] { return static_cast<void*>(NWO_utf8_to_oschar("text", 0)); }, 44, "NWO_str_dup_w"},
      {"a record's New", [] { return static_cast<void*>(NWOS_String_New(1)); }, 14, "NWO_alloc"},
  };
  for (const TagCase& c : cases) {
    void* block = c.make();
    ASSERT_NE(block, nullptr) << c.what;
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(block, &tag)) << c.what;
    EXPECT_EQ(tag.file, "src\\struct\\NWO_Struct_API_memory") << c.what;
    EXPECT_EQ(tag.line, c.line) << c.what;
    EXPECT_EQ(tag.function, c.function) << c.what;
    EXPECT_EQ(tag.module, "Wirelane") << c.what;
    NWO_free(block);
    EXPECT_FALSE(heapwell::TagOf(block, nullptr)) << c.what;
  }
}

TEST(RecordMemory, NullArgumentsGiveNullAndAllocateNothing) {
  const size_t live = heapwell::LiveCount();
  NWO_free(nullptr);
  EXPECT_EQ(NWO_str_dup_w(nullptr), nullptr);
  EXPECT_EQ(NWO_str_dup_a(nullptr), nullptr);
  EXPECT_EQ(NWO_utf8_to_oschar(nullptr, 0), nullptr);
  EXPECT_EQ(heapwell::LiveCount(), live);
}

TEST(RecordMemory, AllocExClearsTheBlockAndRefusesAnOverflowingProduct) {
  auto* slots = static_cast<void**>(NWO_alloc_ex(16, sizeof(void*)));
  ASSERT_NE(slots, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(slots[i], nullptr);
  NWO_free(slots);

  const size_t live = heapwell::LiveCount();
  journo::ClearRecent();
  // In 32 bits 0x40000000 * 8 wraps to 0 and the product below wraps to 1, so an unchecked
  // multiplication would hand out a tiny block for a huge request.
  EXPECT_EQ(NWO_alloc_ex(0x40000000u, 8), nullptr);
  EXPECT_EQ(NWO_alloc_ex(0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(heapwell::LiveCount(), live);
  EXPECT_TRUE(journo::Contains("overflows", "unkown_error"));
}

TEST(RecordMemory, ReallocKeepsContentsAndAFailureLeavesTheOldBlock) {
  auto* block = static_cast<char*>(NWO_alloc(6));
  std::memcpy(block, "hello", 6);
  block = static_cast<char*>(NWO_realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "hello");

  heapwell::FailNextAllocations(1);
  // The result is not assigned to the variable: it is null on failure, and the only pointer to the
  // old block would be lost.
  EXPECT_EQ(NWO_realloc(block, 8192), nullptr);
  heapwell::FailNextAllocations(0);
  EXPECT_STREQ(block, "hello");  // still the caller's, still valid
  NWO_free(block);
}

TEST(RecordMemory, Utf8ConversionGivesAWideTextOfTheRecordAllocator) {
  const struct {
    const char* utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"bad \xFF byte", u"bad \uFFFD byte"},
  };
  // An empty input still gives a block, unlike a null one. The four-byte sequence becomes two
  // UTF-16 units, and the invalid byte becomes one U+FFFD with the text on both sides kept.
  for (const auto& c : cases) {
    WCHAR* text = NWO_utf8_to_oschar(c.utf8, 0);
    ASSERT_NE(text, nullptr) << c.utf8;
    EXPECT_EQ(Str(text), c.wide) << c.utf8;
    EXPECT_TRUE(heapwell::TagOf(text, nullptr));
    NWO_free(text);
  }
}

// Mode 1 resolves references, mode 0 keeps them; short and long texts alike (a long one
// is decoded in a block of its own). The record's block is the allocator's, sized to the
// text.
TEST(RecordMemory, Utf8ConversionResolvesReferencesInMode1IntoABlockOfTheTextsSize) {
  // 600 letters, one character of three bytes and a reference of four characters: mode 0 gives 605
  // units, mode 1 gives 602 because the reference shrinks to one.
  const std::string longText = std::string(600, 'x') + "\xE4\xB8\xAD&lt;";
  const std::u16string longWide = std::u16string(600, u'x') + u"\u4E2D";
  const struct {
    std::string utf8;
    int mode;
    std::u16string wide;
  } cases[] = {
      {"a&amp;b", 0, u"a&amp;b"},
      {"a&amp;b", 1, u"a&b"},
      {"AT&T &#x4E2D;", 1, u"AT&T \u4E2D"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 1, u"\u4E2D\u6587"},
      {longText, 0, longWide + u"&lt;"},
      {longText, 1, longWide + u"<"},
      {std::string(600, '\xFF'), 0, std::u16string(600, u'\uFFFD')},
  };
  for (const auto& c : cases) {
    WCHAR* text = NWO_utf8_to_oschar(c.utf8.c_str(), c.mode);
    ASSERT_NE(text, nullptr) << c.utf8;
    EXPECT_EQ(Str(text), c.wide) << c.utf8 << " mode " << c.mode;
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(text, &tag));
    EXPECT_EQ(tag.function, "NWO_str_dup_w");
    EXPECT_EQ(tag.module, "Wirelane");
    // One unit more than the text, for the terminator: "a&b" has 3 units, so its block is 8 bytes.
    EXPECT_EQ(tag.size, (c.wide.size() + 1) * sizeof(WCHAR)) << c.utf8;
    NWO_free(text);
  }
  heapwell::FailNextAllocations(1);
  EXPECT_EQ(NWO_utf8_to_oschar("text", 0), nullptr);
  heapwell::FailNextAllocations(0);
}

TEST(RecordMemory, DuplicatesAreExactAndSeparate) {
  // Five units before the terminator, since the last character takes two; a duplicate counted in
  // characters would cut it in half.
  const WCHAR wide[] = u"ab\u00e9\U0001F600";
  WCHAR* copy = NWO_str_dup_w(wide);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, wide);
  EXPECT_EQ(Str(copy), std::u16string(wide));
  NWO_free(copy);

  char* narrow = NWO_str_dup_a("narrow");
  ASSERT_NE(narrow, nullptr);
  EXPECT_STREQ(narrow, "narrow");
  NWO_free(narrow);
}

}  // namespace
}  // namespace recordtest
