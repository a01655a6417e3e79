/*
 * Exercises conversion between UTF-8 and UTF-16, percent encoding, the growing byte buffer and the
 * path splitter. The raw conversion functions return memory the caller must release with KitFree,
 * while the holder classes release theirs on destruction. Failures are provoked by making the heap
 * refuse allocations, and the effects are read from return values and the journal. The fixture
 * compares live allocations before and after each test, so a forgotten release on either route
 * shows up.
 */
#include "core/kit/TextConvert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kit/FilePath.h"
#include "core/kit/KitMemory.h"
#include "core/kit/StreamBuffer.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

class TextConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journo::ClearRecent();
    liveBefore_ = heapwell::LiveCount("Wirelane");
  }
  void TearDown() override {
    // Disarms any injected failure the test did not use up, so that it cannot strike a later test.
    heapwell::FailNextAllocations(0);
    EXPECT_EQ(heapwell::LiveCount("Wirelane"), liveBefore_) << "kit memory leaked";
  }
  size_t liveBefore_ = 0;
};

TEST_F(TextConvertTest, Utf8AndWideRoundTrip) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string utf8;
  };
  // The last literal is split before "b" because that letter is a hex digit and would otherwise be
  // read as part of the \x80 escape.
  const Case cases[] = {
      {"ascii", u"hello", "hello"},
      {"empty", u"", ""},
      {"two-byte", u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {"three-byte", u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"surrogate pair", u"a\U0001F600b", "a\xF0\x9F\x98\x80" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* utf8 = kt_unicode_to_utf8(c.wide.c_str());
    // Stops the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(utf8, nullptr);
    EXPECT_EQ(std::string(utf8), c.utf8);
    // Feeds the output just produced back in, so the loop proves both directions with the same
    // data.
    char16_t* wide = kt_utf8_to_unicode(utf8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), c.wide);
    KitFree(utf8);
    KitFree(wide);

    CUnicodeToUtf8 toUtf8(c.wide.c_str());
    CUtf8ToUnicode toWide(c.utf8.c_str());
    EXPECT_EQ(std::string(toUtf8.get()), c.utf8);
    EXPECT_EQ(std::u16string(toWide.get()), c.wide);
  }
  EXPECT_TRUE(journo::RecentLines().empty());
}

TEST_F(TextConvertTest, InvalidInputIsReplacedNotCrashedOn) {
  // A high surrogate with no partner becomes U+FFFD, the bytes EF BF BD, and its neighbours
  // survive.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  char* utf8 = kt_unicode_to_utf8(loneHigh);
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(std::string(utf8), "a\xEF\xBF\xBD" "b");
  KitFree(utf8);

  // C3 announces a second byte, but "(" cannot be one, so only C3 is replaced and "(" is kept. FF
  // never occurs in valid UTF-8.
  char16_t* wide = kt_utf8_to_unicode("x\xC3(y\xFF");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"x\uFFFD(y\uFFFD");
  KitFree(wide);
}

TEST_F(TextConvertTest, NullSourcesAreLoggedButNotByTheHolders) {
  EXPECT_EQ(kt_unicode_to_utf8(nullptr), nullptr);
  EXPECT_EQ(kt_utf8_to_unicode(nullptr), nullptr);
  const auto lines = journo::RecentLines();
  // Fatal on mismatch, because the next lines index both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].function, "kt_unicode_to_utf8");
  EXPECT_EQ(lines[1].function, "kt_utf8_to_unicode");
  for (const auto& line : lines) {
    EXPECT_EQ(line.text, "source string is null");
    EXPECT_EQ(line.module, "Wirelane");
  }
  // Without this the two lines above would still be there and the check on the silent holders
  // would fail.
  journo::ClearRecent();
  CUnicodeToUtf8 a(nullptr);
  CUtf8ToUnicode b(nullptr);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_TRUE(journo::RecentLines().empty());
}

TEST_F(TextConvertTest, AllocationFailureIsLogged) {
  heapwell::FailNextAllocations(1);
  EXPECT_EQ(kt_unicode_to_utf8(u"abc"), nullptr);
  EXPECT_TRUE(journo::Contains("memory failed"));
}

TEST_F(TextConvertTest, UrlEncoding) {
  struct Case {
    const char* name;
    std::u16string text;
    const char* expected;  // null: no buffer
  };
  // Text is encoded through its UTF-8 bytes, each escaped byte written as % and two uppercase hex
  // digits: U+00E9 is C3 A9 and becomes %C3%A9. The surrogate pair has to be joined first to give
  // its four bytes; a unit on its own turns into the replacement character, as the lone surrogate
  // row shows.
  const Case cases[] = {
      {"reserved and two-byte", u"a b/\u00E9~", "a%20b%2F%C3%A9~"},
      {"three-byte", u"\u4E2D", "%E4%B8%AD"},
      {"every reserved character", u"\"<>%\\^[]`+$,@:;/!#?=& ",
       "%22%3C%3E%25%5C%5E%5B%5D%60%2B%24%2C%40%3A%3B%2F%21%23%3F%3D%26%20"},
      {"unreserved ascii", u"AZaz09-_.~*'(){}|", "AZaz09-_.~*'(){}|"},
      {"surrogate pair is one sequence", u"\U0001F600", "%F0%9F%98%80"},
      {"control characters", u"a\r\nb\t\u007F", "a%0D%0Ab%09%7F"},
      {"lone surrogate", std::u16string(1, static_cast<char16_t>(0xDC00)), "%EF%BF%BD"},
      {"empty", u"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKTStringA encoded = url_encode_w(c.text.c_str());
    if (!c.expected) {
      EXPECT_EQ(encoded.data(), nullptr);
    } else {
      ASSERT_NE(encoded.data(), nullptr);
      EXPECT_STREQ(encoded.data(), c.expected);
    }
  }
  EXPECT_EQ(url_encode_w(nullptr).data(), nullptr);
}

TEST_F(TextConvertTest, StreamBufferGrowsBeyondTheNeed) {
  CStreamBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 1024u);
  const std::string thousand(1000, 'a');
  ASSERT_NE(buffer.appendBuffer(thousand.data(), 1000), nullptr);
  EXPECT_EQ(buffer.capacity(), 1024u);
  // 1000 plus 24 bytes fill the 1024 exactly, but the zero kept after the data needs one more, so
  // the capacity doubles to 2048.
  ASSERT_NE(buffer.appendBuffer(std::string(24, 'b').data(), 24), nullptr);
  EXPECT_EQ(buffer.capacity(), 2048u);
  EXPECT_EQ(buffer.length(), 1024u);
  EXPECT_EQ(buffer.data()[1024], 0);
  buffer.appendString("tail");
  // The length is now 1028, so the text from 1020 is the last four "b" characters followed by
  // "tail".
  EXPECT_EQ(std::string(buffer.text()).substr(1020), "bbbbtail");

  buffer.appendString(nullptr);
  EXPECT_TRUE(journo::Contains("append empty string"));
  EXPECT_EQ(buffer.length(), 1028u);

  // Clearing keeps the storage for reuse and zeroes all of it, not just the part that held data.
  buffer.clear();
  EXPECT_EQ(buffer.length(), 0u);
  EXPECT_EQ(buffer.capacity(), 2048u);
  for (uint32_t i = 0; i < buffer.capacity(); ++i) ASSERT_EQ(buffer.data()[i], 0) << i;
}

// A reply of megabytes that arrives in small pieces grows the buffer a few dozen times, not
// once per piece (each growth copies everything held so far).
TEST_F(TextConvertTest, StreamBufferGrowsByHalfOnceLarge) {
  CStreamBuffer buffer;
  const std::string piece(1024, 'p');
  std::vector<uint32_t> capacities{buffer.capacity()};
  while (buffer.length() < (8u << 20)) {
    ASSERT_NE(buffer.appendBuffer(piece.data(), static_cast<uint32_t>(piece.size())), nullptr);
    if (buffer.capacity() != capacities.back()) capacities.push_back(buffer.capacity());
  }
  // Going from 1 KiB to 8 MiB is a factor of 8192, about 23 steps at one half each, so 40 leaves
  // slack. Growing per piece would record thousands of capacities.
  EXPECT_LT(capacities.size(), 40u);
  EXPECT_EQ(buffer.length(), 8u << 20);
  EXPECT_EQ(buffer.data()[buffer.length()], 0);
  EXPECT_EQ(std::string(buffer.text() + buffer.length() - 4), "pppp");
}

// A buffer whose owner stops at a cap never takes more than the cap: growing by half near the
// cap would hold half as much again, memory no answer can use.
TEST_F(TextConvertTest, StreamBufferGrowsNoFurtherThanItsLimit) {
  constexpr uint32_t kLimit = 3u << 20;
  CStreamBuffer buffer;
  // Set before the first append so that it governs every growth in the loop.
  buffer.setLimit(kLimit);
  const std::string piece(4096, 'p');
  while (buffer.length() < kLimit) {
    ASSERT_NE(buffer.appendBuffer(piece.data(), static_cast<uint32_t>(piece.size())), nullptr);
    // The extra byte is for the terminator. The limit is exactly 768 pieces of 4096 bytes, so the
    // loop ends on it and never asks for more.
    ASSERT_LE(buffer.capacity(), kLimit + 1);
  }
  EXPECT_EQ(buffer.length(), kLimit);
  EXPECT_EQ(buffer.data()[kLimit], 0);
}

TEST_F(TextConvertTest, StreamBufferKeepsItsBytesWhenGrowthFails) {
  CStreamBuffer buffer;
  buffer.appendString("kept");
  const std::string big(4000, 'x');
  // Adding 4000 bytes to 4 exceeds the initial 1024, so the append must allocate and meets the
  // injected failure.
  heapwell::FailNextAllocations(1);
  EXPECT_EQ(buffer.appendBuffer(big.data(), 4000), nullptr);
  EXPECT_TRUE(journo::Contains("memory buffer alloc failed"));
  EXPECT_EQ(buffer.length(), 4u);
  EXPECT_STREQ(buffer.text(), "kept");
  // Only one failure was armed, so the same append now succeeds on the untouched buffer, giving 4
  // + 4000 bytes.
  ASSERT_NE(buffer.appendBuffer(big.data(), 4000), nullptr);
  EXPECT_EQ(buffer.length(), 4004u);
}

TEST_F(TextConvertTest, FilePathSplitsAtTheLastSeparator) {
  struct Case {
    const char* name;
    const char16_t* path;
    const char16_t* expectedPath;
    const char16_t* directory;  // null: no buffer
    const char16_t* fileName;   // null: no buffer
  };
  // A separator splits the path only with characters on both sides of it. With none, or only a
  // trailing one, the whole path lands in directory and there is no file name; with only a leading
  // one the whole path is the file name instead. Backslashes become forward slashes.
  const Case cases[] = {
      {"native", u"/data/dir/file.txt", u"/data/dir/file.txt", u"/data/dir", u"file.txt"},
      {"backslashes", u"data\\dir\\file.txt", u"data/dir/file.txt", u"data/dir", u"file.txt"},
      {"no separator", u"file.txt", u"file.txt", u"file.txt", nullptr},
      {"separator first", u"/x", u"/x", nullptr, u"/x"},
      {"trailing separator is not a split", u"a/", u"a/", u"a/", nullptr},
      {"empty", u"", u"", nullptr, nullptr},
      {"null", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFilePathW path(c.path);
    // A null expectation demands that there be no buffer at all; an empty string would not match.
    auto same = [](const CKTStringW& s, const char16_t* expected) {
      if (!expected) return s.data() == nullptr;
      return s.data() && std::u16string(s.data()) == expected;
    };
    EXPECT_TRUE(same(path.path(), c.expectedPath));
    EXPECT_TRUE(same(path.directory(), c.directory));
    EXPECT_TRUE(same(path.fileName(), c.fileName));
    // Relies on none of the sample paths existing where the tests run.
    EXPECT_FALSE(path.status().valid);
  }
}

TEST_F(TextConvertTest, FilePathReadsTheStatus) {
  const std::string dir = ::testing::TempDir();
  // Joined without a separator, so the temporary directory has to end with one.
  const std::string file = dir + "kit_status_probe.txt";
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("12345", out);
  // Closing flushes the five bytes to disk; until then the reported size could still be 0.
  std::fclose(out);
  // Widens byte by byte, which gives the same path as long as it is plain ASCII.
  const std::u16string wide(file.begin(), file.end());
  CFilePathW path(wide.c_str());
  EXPECT_TRUE(path.status().valid);
  EXPECT_EQ(path.status().size, 5);
  EXPECT_FALSE(path.status().isDirectory);
  EXPECT_EQ(std::u16string(path.fileName().data()), u"kit_status_probe.txt");
  std::remove(file.c_str());
}

}  // namespace
}  // namespace wirelane
