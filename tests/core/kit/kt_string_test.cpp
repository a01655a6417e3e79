/*
 * Exercises the kit's reference-free string class in its narrow and wide forms, plus the free
 * helpers that measure, join and format text. The misuse test runs a table of small lambdas, each
 * returning the text left behind, and compares that text first and the journal line second. The
 * other tests look mainly at results. The fixture empties the journal and records the live
 * allocation count before a test, then compares the count afterwards, so a string that fails to
 * release its buffer fails the test that used it.
 */
#include "core/kit/KTString.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "heapwell/heapwell.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

class KTStringTest : public ::testing::Test {
 protected:
  // The baseline is taken before the test body allocates, so blocks that were already alive do not
  // count against the test.
  void SetUp() override {
    journo::ClearRecent();
    liveBefore_ = heapwell::LiveCount("Wirelane");
  }
  // Locals of the test body are destroyed before this runs, so a balanced count means each string
  // created there gave its memory back.
  void TearDown() override { EXPECT_EQ(heapwell::LiveCount("Wirelane"), liveBefore_) << "kit memory leaked"; }

  size_t liveBefore_ = 0;
};

// The one misuse line the kit wrote, or an empty line when it wrote none.
journo::Line OnlyLine() {
  // EXPECT is used since ASSERT returns without a value and cannot compile in a function that
  // returns one. With several lines the check fails and the newest line is returned.
  const auto lines = journo::RecentLines();
  EXPECT_LE(lines.size(), 1u);
  return lines.empty() ? journo::Line{} : lines.back();
}

std::string Text(const CKTStringA& s) { return s.data() ? std::string(s.data()) : std::string("<none>"); }
std::u16string Text(const CKTStringW& s) { return s.data() ? std::u16string(s.data()) : std::u16string(u"<none>"); }

// One row of the misuse table. When function is empty the row expects silence, and message is then
// not compared.
struct MisuseCase {
  const char* name;
  std::function<std::string()> action;  // runs the operation, returns the resulting text
  std::string expectedText;             // "<none>" for no buffer
  std::string function;                 // empty: no log line expected
  std::string message;
};

TEST_F(KTStringTest, MisuseIsLoggedAndTheOperationGoesOn) {
  const MisuseCase cases[] = {
      {"assign empty to empty",
       [] {
         // The objects are distinct, yet the self-assignment message is expected, because neither
         // side owns a buffer.
         CKTStringA a, b;
         a = b;
         return Text(a);
       },
       "<none>", "CKTStringT<char>::operator =", "set string to self"},
      {"assign text to empty",
       [] {
         CKTStringA a, b("x");
         a = b;
         // Joining both texts also proves the source kept its own: "x" from a and "x" from b give
         // "xx".
         return Text(a) + Text(b);
       },
       "xx", "", ""},
      {"append null to empty",
       [] {
         CKTStringA a;
         a.append(static_cast<const char*>(nullptr));
         return Text(a);
       },
       "<none>", "CKTStringT<char>::append", "append empty string to empty string"},
      {"append zero char to empty",
       [] {
         CKTStringA a;
         a.append('\0');
         return Text(a);
       },
       "<none>", "CKTStringT<char>::append", "append empty string to empty string"},
      {"append zero char to text",
       [] {
         // The same zero character that is reported on an empty string passes silently once there
         // is text, and adds nothing.
         CKTStringA a("ab");
         a.append('\0');
         return Text(a);
       },
       "ab", "", ""},
      {"append self",
       [] {
         // The source pointer is the string's own buffer, which the append may have to replace. It
         // is reported but still carried out, so "ab" becomes "abab".
         CKTStringA a("ab");
         a.append(a.data());
         return Text(a);
       },
       "abab", "CKTStringT<char>::append", "append self string"},
      {"append count self",
       [] {
         CKTStringA a("abc");
         a.append(a.data(), 2);
         return Text(a);
       },
       "abcab", "CKTStringT<char>::append", "append self string"},
      {"alloc negative",
       [] {
         CKTStringA a("ab");
         EXPECT_EQ(a.allocString(-3), -1);
         return Text(a);
       },
       "<none>", "CKTStringT<char>::allocString", "paramerter is invalid -3"},
      {"realloc negative",
       [] {
         CKTStringA a("ab");
         EXPECT_EQ(a.reallocString(-1), -1);
         return Text(a);
       },
       "ab", "CKTStringT<char>::reallocString", "paramerter is invalid -1"},
      {"realloc below the text",
       [] {
         // Four characters cannot fit in three, so the call returns -1 instead of cutting the
         // text.
         CKTStringA a("abcd");
         EXPECT_EQ(a.reallocString(3), -1);
         return Text(a);
       },
       "abcd", "CKTStringT<char>::reallocString", "paramerter is invalid 3"},
      {"find without buffer",
       [] {
         CKTStringA a;
         EXPECT_EQ(a.find("x", 0), -1);
         return Text(a);
       },
       "<none>", "CKTStringT<char>::find", "The string is null"},
      {"find start at length",
       [] {
         // A start equal to the length is already out of range: for "hello" the accepted starts
         // are 0 to 4. The message shows start and length, here 5 / 5.
         CKTStringA a("hello");
         EXPECT_EQ(a.find("lo", 5), -1);
         return Text(a);
       },
       "hello", "CKTStringT<char>::find", "Find start is invalid (5 / 5)"},
      {"find negative start",
       [] {
         CKTStringA a("hello");
         EXPECT_EQ(a.find("lo", -1), -1);
         return Text(a);
       },
       "hello", "CKTStringT<char>::find", "Find start is invalid (-1 / 5)"},
      {"find null pattern",
       [] {
         CKTStringA a("hello");
         EXPECT_EQ(a.find(nullptr, 0), -1);
         return Text(a);
       },
       "hello", "CKTStringT<char>::find", "The string to find is null"},
      {"mid without buffer", [] { return Text(CKTStringA().mid(0, 1)); }, "<none>", "CKTStringT<char>::mid",
       "The string is null"},
      {"mid count zero", [] { return Text(CKTStringA("abcdef").mid(1, 0)); }, "<none>", "CKTStringT<char>::mid",
       "count is invalid 0"},
      {"mid start at length", [] { return Text(CKTStringA("abcdef").mid(6, 1)); }, "<none>",
       "CKTStringT<char>::mid", "Mid start is out or range (6 / 6)"},
      {"format to empty",
       [] {
         // Formatting to nothing counts as a failure: the old text is gone, no buffer remains, and
         // the message quotes the format itself, not its expansion.
         CKTStringA a("old");
         a.format("%s", "");
         return Text(a);
       },
       "<none>", "CKTStringT<char>::format", "format failed :%s"},
      {"reverse find without buffer",
       [] {
         CKTStringW w;
         EXPECT_EQ(w.reverseFind(u'\\'), -1);
         // The table compares narrow text and this row has only a return value to check, so it
         // hands back a fixed placeholder.
         return std::string("-");
       },
       "-", "CKTStringT<WCHAR>::reverseFind", "The string is null"},
      {"wide assign empty to empty",
       [] {
         CKTStringW a, b;
         a = b;
         return std::string(a.data() ? "buffer" : "<none>");
       },
       "<none>", "CKTStringT<WCHAR>::operator =", "set string to self"},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, because OnlyLine accepts at most one line and would otherwise also see
    // those of earlier rows.
    journo::ClearRecent();
    EXPECT_EQ(c.action(), c.expectedText);
    const journo::Line line = OnlyLine();
    if (c.function.empty()) {
      EXPECT_TRUE(line.text.empty()) << line.text;
      continue;
    }
    EXPECT_EQ(line.text, c.message);
    EXPECT_EQ(line.function, c.function);
    // These literals are matched character by character with what the kit writes, so their
    // spelling can only change together with the kit's.
    EXPECT_EQ(line.module, "__KT_MODLE_NAME__");
    EXPECT_EQ(line.category, "unkown_error");
    EXPECT_EQ(line.trace, "nontrace");
    EXPECT_EQ(line.level, 0);
  }
}

TEST_F(KTStringTest, SearchesAndSlices) {
  struct Case {
    const char* name;
    std::function<std::string()> action;
    std::string expected;
  };
  // Results are turned into text so that one table serves indexes, booleans and strings. An index
  // counts from the beginning of the string, not from the start argument: "ab" in "abab" searched
  // from 1 gives 2. Asking right for the whole length yields no buffer, whereas asking for zero
  // yields an empty one. The backward search ignores the final character, so in "a\b\" it answers
  // 1, not 3.
  const Case cases[] = {
      {"find lo in hello", [] { return std::to_string(CKTStringA("hello").find("lo", 0)); }, "3"},
      {"find from the middle", [] { return std::to_string(CKTStringA("abab").find("ab", 1)); }, "2"},
      {"find absent", [] { return std::to_string(CKTStringA("abab").find("x", 0)); }, "-1"},
      {"mid past the end", [] { return Text(CKTStringA("abcdef").mid(2, 10)); }, "cdef"},
      {"mid inside", [] { return Text(CKTStringA("abcdef").mid(1, 2)); }, "bc"},
      {"right whole length", [] { return Text(CKTStringA("abc").right(3)); }, "<none>"},
      {"right two", [] { return Text(CKTStringA("abc").right(2)); }, "bc"},
      {"right zero", [] { return Text(CKTStringA("abc").right(0)); }, ""},
      {"right without buffer", [] { return Text(CKTStringA().right(1)); }, "<none>"},
      {"reverse find skips the last", [] { return std::to_string(CKTStringW(u"a\\b\\").reverseFind(u'\\')); }, "1"},
      {"reverse find short", [] { return std::to_string(CKTStringW(u"\\").reverseFind(u'\\')); }, "-1"},
      {"equals same text", [] { return std::to_string(CKTStringA("ab").equals("ab")); }, "1"},
      {"equals prefix", [] { return std::to_string(CKTStringA("ab").equals("a")); }, "0"},
      {"equals null", [] { return std::to_string(CKTStringA("ab").equals(nullptr)); }, "0"},
      {"equals without buffer", [] { return std::to_string(CKTStringA().equals("")); }, "0"},
      {"make lower",
       [] {
         // The two trailing bytes are an accented capital in UTF-8 and must come out unchanged:
         // only ASCII letters are lowered.
         CKTStringA a("AbZ-\xC3\x89");
         a.makeLower();
         return Text(a);
       },
       "abz-\xC3\x89"},
      {"replace",
       [] {
         CKTStringA a("a.b.c");
         a.replace('.', '/');
         return Text(a);
       },
       "a/b/c"},
      {"wide count constructor", [] { return std::to_string(CKTStringW(u"abcdef", 3).length()); }, "3"},
      {"wide count beyond the text", [] { return std::to_string(CKTStringW(u"ab", 10).length()); }, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.action(), c.expected);
  }
}

TEST_F(KTStringTest, AppendsGrowTheText) {
  CKTStringA s;
  s.append("ab");
  // Empty and null pieces are silent here because the string already has text; on a string without
  // a buffer a null piece is reported.
  s.append("");
  s.append(static_cast<const char*>(nullptr));
  s.append('c');
  s.append("defgh", 2);
  s.append("xyz", 0);
  // The text grows from "ab" to "abc", then "abcde" by a count of 2, and finally "abcde123"; the
  // closing null adds nothing.
  s.appendMany("1", "2", "3", static_cast<const char*>(nullptr));
  EXPECT_EQ(Text(s), "abcde123");
  EXPECT_TRUE(journo::RecentLines().empty());

  CKTStringA fromCount;
  fromCount.append("hello", 4);
  EXPECT_EQ(Text(fromCount), "hell");

  // The null ends the list, while the empty piece in the middle does not: "d" after it still
  // arrives.
  CKTStringA concat = string_concat("a", "bc", "", "d", static_cast<const char*>(nullptr));
  EXPECT_EQ(Text(concat), "abcd");
  EXPECT_EQ(Text(string_concat(nullptr)), "<none>");

  CKTStringA part("0123456789");
  part.append(part.data() + 5);  // a piece of its own buffer survives the move
  EXPECT_EQ(Text(part), "012345678956789");
}

TEST_F(KTStringTest, AllocAndReallocZeroTheBuffer) {
  // Checks that fresh storage is zeroed, and that enlarging keeps "abc" and leaves units 3 to 9 at
  // zero.
  CKTStringW w;
  ASSERT_EQ(w.allocString(8), 0);
  ASSERT_NE(w.data(), nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w.data()[i], 0);
  w.assign(u"abc");
  ASSERT_EQ(w.reallocString(10), 0);
  EXPECT_EQ(Text(w), u"abc");
  for (int i = 3; i < 10; ++i) EXPECT_EQ(w.data()[i], 0) << i;
  // Three plus seven characters use up all ten requested units, so the terminator needs an
  // eleventh.
  w.append(u"defghij");
  EXPECT_EQ(Text(w), u"abcdefghij");
}

TEST_F(KTStringTest, Formats) {
  CKTStringA f;
  f.format("%s-%d", "id", 42);
  EXPECT_EQ(Text(f), "id-42");
  EXPECT_EQ(Text(string_format("%05d|%s", 7, "x")), "00007|x");
  EXPECT_EQ(Text(string_format("%s", "")), "<none>");
  EXPECT_TRUE(journo::RecentLines().empty());  // string_format logs nothing

  const std::u16string longText(3000, u'q');
  // In a wide format %s takes wide text and %S takes narrow text. The wide format is called on the
  // class and returns a new string, while the narrow one above rewrites its object.
  EXPECT_EQ(Text(CKTStringW::format(u"<%s|%d|%S>", u"\u4E2D", -5, "n")), u"<\u4E2D|-5|n>");
  EXPECT_EQ(CKTStringW::format(u"%s", longText.c_str()).length(), 3000);
  EXPECT_EQ(Text(CKTStringW::format(u"%s", u"")), u"<none>");
}

TEST_F(KTStringTest, CopiesOwnTheirText) {
  CKTStringA original("shared");
  CKTStringA copy(original);
  CKTStringA assigned;
  assigned = original;
  // Changing the original after both copies were made would show up in them if any buffer were
  // shared.
  original.replace('s', 'S');
  EXPECT_EQ(Text(copy), "shared");
  EXPECT_EQ(Text(assigned), "shared");
  EXPECT_NE(copy.data(), original.data());

  CKTStringA moved(std::move(copy));
  EXPECT_EQ(Text(moved), "shared");
  EXPECT_EQ(copy.data(), nullptr);  // NOLINT: the moved-from state is part of the contract
  // Without a buffer c_str still gives a readable empty string, where data gives null.
  EXPECT_STREQ(CKTStringA().c_str(), "");
}

TEST_F(KTStringTest, NullLengthIsLogged) {
  EXPECT_EQ(string_len(static_cast<const char*>(nullptr)), 0);
  EXPECT_TRUE(journo::Contains("Parameter is invalid", "unkown_error"));
  // The emoji lies outside the basic plane and takes a surrogate pair, so two units plus "x" make
  // 3.
  EXPECT_EQ(string_len(u"\U0001F600x"), 3);  // UTF-16 units
}

}  // namespace
}  // namespace wirelane
