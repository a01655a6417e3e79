/*
 * Checks the conversions between UTF-8 and UTF-16, the escaping of XML characters and the
 * resolving of references. Some functions allocate their result, which goes to Owned or
 * PALA_FreeMemory; others fill a buffer of a given capacity and cut the text between characters.
 * Two conventions stand side by side: PALA_TextEncode2, PALA_Utf8Encode and the PALA_TextDecode
 * functions answer true on success, whereas PALA_TextEncode1, PALA_WC2MBEx, PALA_StringDecode and
 * the buffer functions answer 0. Malformed text is no failure; it comes out with U+FFFD in place
 * of the bad part.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Owned.h"
#include "win32/textconv.h"

namespace {

struct EscapeCase {
  std::u16string wide;
  std::string escaped;
};

TEST(BasewellText, TextEncode2EscapesXmlAndWritesUtf8) {
  const std::vector<EscapeCase> cases = {
      {u"", ""},
      {u"plain", "plain"},
      {u"a<b>&c", "a&lt;b&gt;&amp;c"},
      {u"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
      {u"&amp;", "&amp;amp;"},
      {u"caf\u00e9 \u4e2d\u6587", "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"tab\tline\nret\r", "tab\tline\nret\r"},
      // XML cannot carry these at all: they are left out rather than break the stream.
      {u"a\u0001b\u001fc\uffffd", "abcd"},
      // An unpaired surrogate becomes U+FFFD.
      {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy"},
  };
  for (const auto& c : cases) {
    char* raw = nullptr;
    EXPECT_TRUE(PALA_TextEncode2(c.wide.c_str(), &raw)) << c.escaped;
    Owned<char> out(raw);
    EXPECT_EQ(c.escaped, Text(out));
  }
}

TEST(BasewellText, TextEncode1EscapesNarrowTextAndReportsZeroOnSuccess) {
  // The byte ff can't occur in UTF-8; it comes out as ef bf bd, the UTF-8 form of U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"<x a='1'>", "&lt;x a=&apos;1&apos;&gt;"},
      {"\xe4\xb8\xad&", "\xe4\xb8\xad&amp;"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [input, expected] : cases) {
    char* raw = nullptr;
    EXPECT_EQ(0, PALA_TextEncode1(input.c_str(), &raw));
    Owned<char> out(raw);
    EXPECT_EQ(expected, Text(out));
  }
}

TEST(BasewellText, NullInputsFailAndLeaveTheOutPointerNull) {
  // A start value other than null shows that the failing call clears the pointer. It is set again
  // before each call, since the one before has left it null.
  char* narrow = reinterpret_cast<char*>(1);
  EXPECT_FALSE(PALA_TextEncode2(nullptr, &narrow));
  EXPECT_EQ(nullptr, narrow);
  narrow = reinterpret_cast<char*>(1);
  EXPECT_FALSE(PALA_Utf8Encode(nullptr, &narrow));
  EXPECT_EQ(nullptr, narrow);
  narrow = reinterpret_cast<char*>(1);
  EXPECT_NE(0, PALA_TextEncode1(nullptr, &narrow));
  EXPECT_EQ(nullptr, narrow);
  narrow = reinterpret_cast<char*>(1);
  EXPECT_NE(0, PALA_WC2MBEx(nullptr, &narrow));
  EXPECT_EQ(nullptr, narrow);
  WCHAR* wide = reinterpret_cast<WCHAR*>(1);
  EXPECT_FALSE(PALA_TextDecodeW1(nullptr, &wide, 0));
  EXPECT_EQ(nullptr, wide);
  EXPECT_EQ(nullptr, PALA_MB2WCEx(nullptr));
  EXPECT_FALSE(PALA_TextEncode2(u"x", nullptr));
}

TEST(BasewellText, AllocationFailureIsReportedWithoutText) {
  heapwell::FailNextAllocations(1);
  char* raw = reinterpret_cast<char*>(1);
  EXPECT_FALSE(PALA_TextEncode2(u"abc", &raw));
  EXPECT_EQ(nullptr, raw);
  // The first failure has been used up by the call above, so it is armed again.
  heapwell::FailNextAllocations(1);
  EXPECT_EQ(nullptr, PALA_MB2WCEx("abc"));
  // Disarms a failure that was not used, which would otherwise hit an allocation in a later test.
  heapwell::FailNextAllocations(0);
}

struct DecodeCase {
  std::string utf8;
  int mode;
  std::u16string wide;
};

TEST(BasewellText, TextDecodeW1DecodesUtf8AndResolvesReferencesInMode1) {
  // Each bad byte gives its own U+FFFD: the cut sequence e4 b8 gives two, the encoded surrogate ed
  // a0 80 three. Mode 0 leaves references as text, mode 1 resolves them in a single pass, so
  // "&amp;amp;" becomes "&amp;" and not "&". A reference without its semicolon, or one that names
  // a surrogate, stays as written.
  const std::vector<DecodeCase> cases = {
      {"", 0, u""},
      {"hello", 0, u"hello"},
      {"\xe4\xb8\xad\xe6\x96\x87", 0, u"\u4e2d\u6587"},
      {"\xf0\x9f\x98\x80!", 0, u"\U0001F600!"},
      // Invalid UTF-8: a lone continuation byte, an overlong form, a truncated sequence.
      {"a\x80z", 0, u"a\ufffdz"},
      {"\xc0\xaf", 0, u"\ufffd\ufffd"},
      {"ab\xe4\xb8", 0, u"ab\ufffd\ufffd"},
      // The same in mode 1, with and without references beside it; an encoded surrogate.
      {"a\x80z", 1, u"a\ufffdz"},
      {"\xed\xa0\x80 x", 1, u"\ufffd\ufffd\ufffd x"},
      {"\xed\xa0\x80 x", 0, u"\ufffd\ufffd\ufffd x"},
      {"\xc3&amp;\xe4\xb8", 1, u"\ufffd&\ufffd\ufffd"},
      {"\xe4\xb8\xad&lt;\xf0\x9f\x98\x80", 1, u"\u4e2d<\U0001F600"},
      {"a&amp;b&lt;", 0, u"a&amp;b&lt;"},
      {"a&amp;b&lt;&gt;&quot;&apos;", 1, u"a&b<>\"'"},
      {"&#20013;&#x6587;&#x1F600;", 1, u"\u4e2d\u6587\U0001F600"},
      // A reference is resolved once; neighbours and the text's end.
      {"&amp;amp;&lt;&gt;x&amp;", 1, u"&amp;<>x&"},
      {"end&amp", 1, u"end&amp"},
      // What is not a reference stays as it is.
      {"AT&T &unknown; &#xD800; &#; & ;", 1, u"AT&T &unknown; &#xD800; &#; & ;"},
  };
  for (const auto& c : cases) {
    WCHAR* raw = nullptr;
    EXPECT_TRUE(PALA_TextDecodeW1(c.utf8.c_str(), &raw, c.mode)) << c.utf8;
    Owned<WCHAR> out(raw);
    EXPECT_EQ(c.wide, Text(out)) << c.utf8 << " mode " << c.mode;
  }
}

// Short texts are decoded on the stack and long ones in a block of their own: the result
// must not depend on which.
TEST(BasewellText, DecodersGiveTheSameTextAtEveryLength) {
  for (const size_t repeats : {1u, 56u, 57u, 58u, 500u}) {  // 9 bytes each: 504, 513, 522 around 512
    std::string utf8;
    std::u16string exact, resolved;
    // Two expected texts grow together: mode 0 and the PALA_MB2WC functions must keep "&amp;",
    // mode 1 must turn it into "&".
    for (size_t i = 0; i < repeats; ++i) {
      utf8 += "\xe4\xb8\xad&amp;\xff";
      exact += u"\u4e2d&amp;\ufffd";
      resolved += u"\u4e2d&\ufffd";
    }
    for (const int mode : {0, 1}) {
      WCHAR* raw = nullptr;
      ASSERT_TRUE(PALA_TextDecodeW1(utf8.c_str(), &raw, mode)) << repeats;
      Owned<WCHAR> out(raw);
      EXPECT_EQ(mode == 1 ? resolved : exact, Text(out)) << repeats << " mode " << mode;
    }
    Owned<WCHAR> whole(PALA_MB2WCEx(utf8.c_str()));
    EXPECT_EQ(exact, Text(whole)) << repeats;
    // The extra place is for the terminator. One repeat gives 7 characters and needs 8 places.
    std::vector<WCHAR> buffer(exact.size() + 1, u'#');
    EXPECT_EQ(0, PALA_MB2WC(buffer.data(), utf8.c_str(), static_cast<INT>(buffer.size()))) << repeats;
    EXPECT_EQ(exact, std::u16string(buffer.data())) << repeats;
    // One place too few: the last character goes, the text is still terminated, and the result is
    // 2. With one repeat, capacity 7 keeps 6 characters.
    EXPECT_EQ(2, PALA_MB2WC(buffer.data(), utf8.c_str(), static_cast<INT>(exact.size()))) << repeats;
    EXPECT_EQ(exact.substr(0, exact.size() - 1), std::u16string(buffer.data())) << repeats;
  }
}

TEST(BasewellText, NarrowDecodersResolveReferencesAsStated) {
  char* raw = nullptr;
  // Mode 0 keeps the reference but still replaces the bad byte.
  EXPECT_TRUE(PALA_TextDecode1("a&amp;b\xff", &raw, 0));
  Owned<char> exact(raw);
  EXPECT_EQ("a&amp;b\xef\xbf\xbd", Text(exact));
  raw = nullptr;
  // No mode is passed here: named and numeric references are both resolved, and &#47; is the
  // slash.
  EXPECT_EQ(0, PALA_StringDecode("user&amp;1@es/pc&#47;x", &raw));
  Owned<char> decoded(raw);
  EXPECT_EQ("user&1@es/pc/x", Text(decoded));
}

TEST(BasewellText, AllocatingConversionsRoundTrip) {
  // Has characters of one to four UTF-8 bytes, the last a surrogate pair in UTF-16. The "<&>" must
  // come through unchanged, as these functions convert without escaping.
  const std::u16string wide = u"Gr\u00fc\u00dfe \u4f60\u597d \U0001F44D <&>";
  char* raw = nullptr;
  ASSERT_TRUE(PALA_Utf8Encode(wide.c_str(), &raw));
  Owned<char> utf8(raw);
  EXPECT_EQ(qv::Utf16ToUtf8(wide), Text(utf8));
  raw = nullptr;
  ASSERT_EQ(0, PALA_WC2MBEx(wide.c_str(), &raw));
  Owned<char> narrow(raw);
  EXPECT_EQ(Text(utf8), Text(narrow));
  Owned<WCHAR> back(PALA_MB2WCEx(narrow.get()));
  EXPECT_EQ(wide, Text(back));
}

struct CutCase {
  std::u16string wide;
  int capacity;
  std::string expected;
  int result;
};

TEST(BasewellText, WC2MBCutsAtCapacityOnACharacterBoundary) {
  const std::vector<CutCase> cases = {
      {u"abc", 4, "abc", 0},
      {u"abcd", 4, "abc", 2},
      {u"", 1, "", 0},
      {u"abc", 1, "", 2},
      // "\u4e2d" takes three bytes: it is dropped whole, never split.
      {u"a\u4e2d", 5, "a\xe4\xb8\xad", 0},
      {u"a\u4e2d", 4, "a", 2},
      {u"a\u4e2d", 3, "a", 2},
      {u"a\U0001F600", 5, "a", 2},
      {u"a\U0001F600", 6, "a\xf0\x9f\x98\x80", 0},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // The filler makes a write past the capacity visible. The capacities in the table must stay
    // below 16 so that buffer[c.capacity] exists.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    EXPECT_EQ(c.result, PALA_WC2MB(c.wide.c_str(), buffer, c.capacity)) << c.expected;
    EXPECT_EQ(c.expected, std::string(buffer)) << c.capacity;
    // Nothing is written past the capacity.
    EXPECT_EQ('#', buffer[c.capacity]) << c.capacity;
  }
}

struct WideCutCase {
  std::string utf8;
  int capacity;
  std::u16string expected;
  int result;
};

TEST(BasewellText, MB2WCCutsAtCapacityWithoutSplittingSurrogatePairs) {
  // Here the capacity counts UTF-16 units: "a" and U+1F600 need 1 + 2 + 1 = 4. With 3 only half of
  // the pair would fit, so it is dropped whole.
  const std::vector<WideCutCase> cases = {
      {"abc", 4, u"abc", 0},
      {"abcd", 3, u"ab", 2},
      {"\xe4\xb8\xad\xe6\x96\x87", 2, u"\u4e2d", 2},
      {"a\xf0\x9f\x98\x80", 3, u"a", 2},
      {"a\xf0\x9f\x98\x80", 4, u"a\U0001F600", 0},
      {"bad\xfe", 8, u"bad\ufffd", 0},
  };
  for (const auto& c : cases) {
    WCHAR buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(c.result, PALA_MB2WC(buffer, c.utf8.c_str(), c.capacity)) << c.utf8;
    EXPECT_EQ(c.expected, std::u16string(buffer)) << c.utf8;
    EXPECT_EQ(u'#', buffer[c.capacity]);
  }
}

TEST(BasewellText, BufferConversionsRefuseMissingBuffersAndTexts) {
  char narrow[4] = "xyz";
  EXPECT_EQ(1, PALA_WC2MB(u"a", nullptr, 4));
  // With no capacity there is no place even for a terminator, so the buffer keeps its old text.
  EXPECT_EQ(1, PALA_WC2MB(u"a", narrow, 0));
  EXPECT_STREQ("xyz", narrow);
  // A missing text with a usable buffer fails too, but leaves an empty text behind instead of the
  // old one.
  EXPECT_EQ(1, PALA_WC2MB(nullptr, narrow, 4));
  EXPECT_STREQ("", narrow);
  WCHAR wide[4] = u"xyz";
  EXPECT_EQ(1, PALA_MB2WC(wide, "a", -5));
  EXPECT_EQ(std::u16string(u"xyz"), wide);
  EXPECT_EQ(1, PALA_MB2WC(wide, nullptr, 4));
  EXPECT_EQ(std::u16string(), wide);
}

TEST(BasewellText, ConversionsLeaveNoLiveBlocksBehind) {
  // The count is compared with its value at the start and not with zero, so blocks that were
  // already alive do not matter. Narrow and wide results both go back through PALA_FreeMemory.
  const size_t before = heapwell::LiveCount("Basewell");
  for (int i = 0; i < 3; ++i) {
    char* a = nullptr;
    PALA_TextEncode2(u"x", &a);
    PALA_FreeMemory(a);
    WCHAR* w = nullptr;
    PALA_TextDecodeW1("y", &w, 1);
    PALA_FreeMemory(w);
  }
  EXPECT_EQ(before, heapwell::LiveCount("Basewell"));
}

}  // namespace
