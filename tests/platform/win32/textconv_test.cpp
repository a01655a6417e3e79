/*
 * Pins down the conversions between UTF-8 and UTF-16 and the validity checks that go with them.
 * Well-formed text must convert exactly both ways, while malformed text must become U+FFFD, one
 * for each bad byte of UTF-8 or each unpaired surrogate of UTF-16, with the good text around it
 * kept. Malformed input is handed over in heap blocks of exactly its own size, so a read past the
 * end can be noticed. A last sweep moves short sequences through ASCII texts of many lengths,
 * where a fast path for ASCII has its edges.
 */
#include <string>

#include "support.h"

namespace {

// Well-formed text: both directions are exact and inverse of each other.
struct RoundTrip {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Texts with a NUL inside give their length explicitly, as the literal would otherwise end at the
// first NUL. The single-character cases sit on the edges: U+FFFF is the last code point that fits
// one UTF-16 unit, U+10000 the first that needs a surrogate pair, and U+10FFFF the last of all.
const RoundTrip kRoundTrips[] = {
    {"Empty", "", u""},
    {"Ascii", "user@example.com/WIN", u"user@example.com/WIN"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"TwoByte", "caf\xC3\xA9 \xC2\xA9", u"caf\u00E9 \u00A9"},
    {"ThreeByteChinese", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
    {"LastBmp", "\xEF\xBF\xBF", u"\uFFFF"},
    {"SurrogatePairEmoji", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"FirstSupplementary", "\xF0\x90\x80\x80", u"\U00010000"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"Mixed", "a\xE4\xB8\xAD\xF0\x9F\x98\x80z", u"a\u4E2D\U0001F600z"},
    {"LongAsciiThenChinese", "user-0123456789@example.com/\xE4\xB8\xAD\xE6\x96\x87 and more ascii",
     u"user-0123456789@example.com/\u4E2D\u6587 and more ascii"},
    {"LongAsciiWithNul", std::string("abcdefg\0hijklmnop\0", 19), std::u16string(u"abcdefg\0hijklmnop\0", 19)},
};

class TextRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(TextRoundTrip, IsExactBothWays) {
  const RoundTrip& c = GetParam();
  EXPECT_EQ(c.utf16, qv::Utf8ToUtf16(c.utf8));
  EXPECT_EQ(c.utf8, qv::Utf16ToUtf8(c.utf16));
  EXPECT_TRUE(qv::IsValidUtf8(c.utf8));
  EXPECT_TRUE(qv::IsValidUtf16(c.utf16));
}

INSTANTIATE_TEST_SUITE_P(All, TextRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// Bad UTF-8: each bad byte becomes one U+FFFD and decoding picks up right after it.
struct BadUtf8 {
  const char* name;
  std::string input;
  std::u16string expected;
};

// In GoodAfterBad, C3 needs a continuation byte but meets 0x28, so C3 alone is replaced, "(" is
// kept, and the following C3 A9 decodes normally. Sequences with the right shape but a forbidden
// value fail byte by byte too: ED A0 80 would be the surrogate U+D800, F4 90 80 80 would be
// U+110000.
const BadUtf8 kBadUtf8[] = {
    {"LoneContinuation", "a\x80z", u"a\uFFFDz"},
    {"InvalidLeadBytes", "\xFF\xFE", u"\uFFFD\uFFFD"},
    {"TruncatedAtEnd", "ab\xE4\xB8", u"ab\uFFFD\uFFFD"},
    {"TruncatedBeforeAscii", "\xE4\xB8z", u"\uFFFD\uFFFDz"},
    {"OverlongSlash", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"OverlongThreeByte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"BeyondUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"FiveByteForm", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"GoodAfterBad", "\xC3\x28\xC3\xA9", u"\uFFFD(\u00E9"},
    {"TruncatedAfterLongAscii", "abcdefghijklmnop\xE4\xB8", u"abcdefghijklmnop\uFFFD\uFFFD"},
    {"BadAmidLongAscii", "abcdefgh\x80ijklmnopq\xFFrs", u"abcdefgh\uFFFDijklmnopq\uFFFDrs"},
};

class Utf8Invalid : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(Utf8Invalid, BecomesReplacementWithoutReadingPastTheEnd) {
  const BadUtf8& c = GetParam();
  // A copy on the heap with nothing after it lets the address sanitizer see an overrun.
  const std::unique_ptr<char[]> exact(new char[c.input.size()]);
  std::copy(c.input.begin(), c.input.end(), exact.get());
  // There is no terminator behind the view, so the converter has only the length to stop at.
  const std::string_view view(exact.get(), c.input.size());
  EXPECT_EQ(c.expected, qv::Utf8ToUtf16(view));
  EXPECT_FALSE(qv::IsValidUtf8(view));
  EXPECT_EQ(qv::Utf16ToUtf8(c.expected), qv::Utf16ToUtf8(qv::Utf8ToUtf16(view)));
}

INSTANTIATE_TEST_SUITE_P(All, Utf8Invalid, ::testing::ValuesIn(kBadUtf8),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadUtf16 {
  const char* name;
  std::u16string input;
  std::string expected;
};

// In TwoHighsThenLow the first D83D is followed by another high surrogate and is replaced, while
// the second pairs with DE00 to give U+1F600. A failed high surrogate must therefore not swallow
// the unit after it. EF BF BD is U+FFFD in UTF-8.
const BadUtf16 kBadUtf16[] = {
    {"LoneHighAtEnd", u"a\xD83D", "a\xEF\xBF\xBD"},
    {"LoneLowSurrogate", u"\xDE00z", "\xEF\xBF\xBDz"},
    {"SwappedPair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"HighThenAscii", u"\xD83Dx", "\xEF\xBF\xBDx"},
    {"TwoHighsThenLow", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

class Utf16Invalid : public ::testing::TestWithParam<BadUtf16> {};

TEST_P(Utf16Invalid, BecomesReplacement) {
  const BadUtf16& c = GetParam();
  const std::unique_ptr<char16_t[]> exact(new char16_t[c.input.size()]);
  std::copy(c.input.begin(), c.input.end(), exact.get());
  const std::u16string_view view(exact.get(), c.input.size());
  EXPECT_EQ(c.expected, qv::Utf16ToUtf8(view));
  EXPECT_FALSE(qv::IsValidUtf16(view));
}

INSTANTIATE_TEST_SUITE_P(All, Utf16Invalid, ::testing::ValuesIn(kBadUtf16),
                         [](const auto& info) { return std::string(info.param.name); });

// ASCII is converted several bytes at a time, the end of a text included: a sequence or a
// bad byte at any place of ASCII texts of any length is decoded as alone.
TEST(Utf8ToUtf16, NonAsciiAtEveryPlaceOfAsciiTexts) {
  const std::string digits = "0123456789abcdefghijklmnopqrstuv";
  const std::u16string wideDigits = u"0123456789abcdefghijklmnopqrstuv";
  struct Insert {
    std::string utf8;
    std::u16string utf16;
  };
  // A two-byte and a four-byte character, a bad byte, and a sequence cut short, which counts as
  // two bad bytes.
  const Insert inserts[] = {{"\xC3\xA9", u"\u00E9"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}, {"\x80", u"\uFFFD"},
                            {"\xE4\xB8", u"\uFFFD\uFFFD"}};
  for (size_t length = 0; length <= digits.size(); ++length) {
    const std::string ascii = digits.substr(0, length);
    const std::u16string wide = wideDigits.substr(0, length);
    for (const Insert& insert : inserts) {
      for (size_t at = 0; at <= ascii.size(); ++at) {
        const std::string input = ascii.substr(0, at) + insert.utf8 + ascii.substr(at);
        const std::unique_ptr<char[]> exact(new char[input.size()]);
        std::copy(input.begin(), input.end(), exact.get());
        // One unit per input byte is always enough: sequences of one to three bytes give one unit,
        // four bytes give two, and a bad byte gives one.
        std::u16string out(input.size(), u'\0');
        // This form writes into the caller's buffer and returns the number of units written, which
        // trims the unused tail.
        out.resize(qv::Utf8ToUtf16(std::string_view(exact.get(), input.size()), out.data()));
        EXPECT_EQ(wide.substr(0, at) + insert.utf16 + wide.substr(at), out) << "length " << length << " at " << at;
      }
    }
    EXPECT_EQ(wide, qv::Utf8ToUtf16(ascii));
  }
}

TEST(WideText, LengthAndViewOfTerminatedText) {
  // A null pointer counts as empty text, for the length and for the view alike.
  EXPECT_EQ(0u, qv::WideLength(nullptr));
  EXPECT_EQ(0u, qv::WideLength(u""));
  EXPECT_EQ(3u, qv::WideLength(u"a\u4E2Dz"));
  EXPECT_TRUE(qv::WideView(nullptr).empty());
  EXPECT_EQ(u"\U0001F600", qv::WideView(u"\U0001F600"));
}

}  // namespace
