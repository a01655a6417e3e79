/*
 * Checks the private profile calls, which read and write INI files, mostly through tables of cases
 * run against a file in a fresh temp folder. Read cases write a fixed text and compare the value,
 * the returned length and the buffer's edges. Write cases start from given bytes, apply one or
 * more writes in order and compare the whole file byte by byte, so a change to an untouched line
 * shows up. Further tests cover UTF-16 files, refused input, bare file names and several threads
 * writing to one file.
 */
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace {

using qvtest::ReadBytes;
using qvtest::ScopedHandle;
using qvtest::StartThread;
using qvtest::TempFolder;
using qvtest::Wide;
using qvtest::WriteBytes;

// The lines are bound to the rows of kReads: the second "host" and the second "[server]" are there
// to be ignored, and the blanks, quotes and semicolons each exercise one parsing rule. Changing a
// line means checking the rows that read it.
const char* const kSample =
    "; settings for tests\r\n"
    "top=before any section\r\n"
    "[SERVER]\r\n"
    "host=im.example.com\r\n"
    "  Port  =   5222   \r\n"
    "quoted=\"  spaced  \"\r\n"
    "single='x'\r\n"
    "mismatch=\"abc'\r\n"
    "empty=\r\n"
    "bare\r\n"
    "url=http://a/?b=c&d=e\r\n"
    "comment=v ; not a comment\r\n"
    ";hidden=1\r\n"
    "host=second wins nothing\r\n"
    "name=\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\r\n"
    "[ Log ]\r\n"
    "level=3\r\n"
    "[server]\r\n"
    "extra=in a repeated section\r\n";

// Only the fallback may be left out in a row. The narrow call in the test dereferences section and
// key without asking whether they are set.
struct ReadCase {
  const char* name;
  std::optional<std::string> section;
  std::optional<std::string> key;
  std::optional<std::string> fallback;
  std::u16string expected;
};

// Blanks around keys and values go, and then one matching pair of quotes: "  Port  =   5222   "
// reads as 5222, while the blanks inside the quoted value stay. A lookup stops at the first
// section of a name, so "extra" in the repeated section yields the default. A key that is present
// with an empty value does not. The default itself loses only trailing blanks: " fb  " becomes "
// fb".
const ReadCase kReads[] = {
    {"Exact", "SERVER", "host", "d", u"im.example.com"},
    {"SectionAndKeyIgnoreCase", "server", "HOST", "d", u"im.example.com"},
    {"Trimmed", "SERVER", "port", "d", u"5222"},
    {"KeyTrimmedOnLookup", "SERVER", " Port ", "d", u"5222"},
    {"QuotesDropped", "SERVER", "quoted", "d", u"  spaced  "},
    {"SingleQuotesDropped", "SERVER", "single", "d", u"x"},
    {"MismatchedQuotesKept", "SERVER", "mismatch", "d", u"\"abc'"},
    {"EmptyValueIsNotDefault", "SERVER", "empty", "d", u""},
    {"KeyWithoutEquals", "SERVER", "bare", "d", u""},
    {"EqualsInValue", "SERVER", "url", "d", u"http://a/?b=c&d=e"},
    {"SemicolonInsideValueKept", "SERVER", "comment", "d", u"v ; not a comment"},
    {"CommentLineIsNoKey", "SERVER", ";hidden", "d", u"d"},
    {"FirstOccurrenceWins", "SERVER", "host", "d", u"im.example.com"},
    {"Utf8Value", "SERVER", "name", "d", u"\u4E2D\u6587\U0001F600"},
    {"SectionNameTrimmed", "LOG", "level", "d", u"3"},
    {"KeyOfAnotherSection", "LOG", "host", "dflt", u"dflt"},
    {"FirstSectionOfANameOnly", "SERVER", "extra", "d", u"d"},
    {"KeyBeforeAnySection", "", "top", "d", u"d"},
    {"MissingKey", "SERVER", "nothing", "fallback", u"fallback"},
    {"MissingSection", "NOPE", "host", "fallback", u"fallback"},
    {"DefaultLosesTrailingBlanks", "NOPE", "host", " fb  ", u" fb"},
    {"NullDefault", "NOPE", "host", std::nullopt, u""},
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FindsValuesAsWindows) {
  const ReadCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "eimtest.ini";
  WriteBytes(path, kSample);
  const std::u16string section = c.section ? Wide(*c.section) : u"";
  const std::u16string key = c.key ? Wide(*c.key) : u"";
  const std::u16string fallback = c.fallback ? Wide(*c.fallback) : u"";
  WCHAR buffer[64];
  const DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), c.fallback ? fallback.c_str() : nullptr,
                                           buffer, 64, Wide(path).c_str());
  EXPECT_EQ(c.expected, std::u16string(buffer));
  // The length counts UTF-16 units without the null. The "Utf8Value" row returns 4: one for each
  // of the two Chinese characters and two for the emoji's surrogate pair.
  EXPECT_EQ(c.expected.size(), n);

  char narrow[64];
  GetPrivateProfileStringA(c.section->c_str(), c.key->c_str(), c.fallback ? c.fallback->c_str() : nullptr, narrow,
                           64, path.c_str());
  // The narrow call must give the same text as UTF-8. The same row takes 10 bytes there, 3 + 3 +
  // 4.
  EXPECT_EQ(qv::Utf16ToUtf8(c.expected), std::string(narrow));
}

INSTANTIATE_TEST_SUITE_P(All, IniRead, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ini, MissingFileGivesDefaults) {
  TempFolder folder;
  const std::u16string path = Wide(folder / "absent.ini");
  WCHAR buffer[16] = u"xxxxxxxxxxxxxxx";
  EXPECT_EQ(2u, GetPrivateProfileStringW(u"SERVER", u"host", u"df", buffer, 16, path.c_str()));
  EXPECT_EQ(u"df", std::u16string(buffer));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(20u, GetPrivateProfileIntW(u"PING", u"interval", 20, path.c_str()));
  // With a null section the call lists section names, and the default plays no part in that: no
  // file means an empty list, not "df".
  EXPECT_EQ(0u, GetPrivateProfileStringW(nullptr, nullptr, u"df", buffer, 16, path.c_str()));
  // The first call left "df" in the buffer, so both zeros must have been written by the list call.
  EXPECT_EQ(0, buffer[0]);
  EXPECT_EQ(0, buffer[1]);
}

// Copies are cut to the buffer and always terminated.
TEST(Ini, ValueIsCutToTheBuffer) {
  TempFolder folder;
  const std::string path = folder / "a.ini";
  WriteBytes(path, "[S]\nk=abcdef\n");
  struct Cut {
    DWORD size;
    std::u16string expected;
  };
  // One unit goes to the null: size 7 holds all six letters, size 6 only "abcde", and size 1 the
  // null alone. The returned length is that of the cut text, not of the full value.
  for (const Cut& cut : {Cut{7, u"abcdef"}, Cut{6, u"abcde"}, Cut{4, u"abc"}, Cut{1, u""}}) {
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(cut.expected.size(), GetPrivateProfileStringW(u"S", u"k", u"", buffer, cut.size, Wide(path).c_str()));
    EXPECT_EQ(cut.expected, std::u16string(buffer)) << cut.size;
    // The buffer has 8 units and the largest size is 7, so this index stays inside it and lands on
    // the first unit the call must not touch.
    EXPECT_EQ(u'#', buffer[cut.size]) << "wrote past the buffer at size " << cut.size;
  }
  WCHAR untouched[2] = {u'#', u'#'};
  // With size 0 there is no room even for the null, so nothing may be written.
  EXPECT_EQ(0u, GetPrivateProfileStringW(u"S", u"k", u"", untouched, 0, Wide(path).c_str()));
  EXPECT_EQ(u'#', untouched[0]);
  EXPECT_EQ(0u, GetPrivateProfileStringW(u"S", u"k", u"", nullptr, 10, Wide(path).c_str()));
}

// Null section lists the sections, null key the keys: "a\0b\0\0"; a list that does not fit
// is cut to size - 2 and still ends with two nulls.
struct ListCase {
  const char* name;
  bool sections;
  DWORD size;
  std::u16string expected;  // the buffer up to and including the final two nulls
  // Counts the nulls between names but not the final one. A list that was cut returns size - 2
  // instead.
  DWORD returned;
};

// The three keys need 5 + 5 + 5 units with their nulls and one more to end the list, 16 in all.
// Size 16 therefore fits and returns 15, while size 15 keeps 13 units ("bare" cut to "bar") and
// adds two nulls. The explicit lengths are needed because a string built from a pointer alone
// would stop at the first embedded null.
const ListCase kLists[] = {
    {"Sections", true, 64, std::u16string(u"SERVER\0Log\0\0", 12), 11},
    {"Keys", false, 64, std::u16string(u"Host\0port\0bare\0\0", 16), 15},
    {"KeysCut", false, 8, std::u16string(u"Host\0p\0\0", 8), 6},
    {"KeysExactFit", false, 16, std::u16string(u"Host\0port\0bare\0\0", 16), 15},
    {"KeysOneShort", false, 15, std::u16string(u"Host\0port\0bar\0\0", 15), 13},
    {"TwoChars", false, 2, std::u16string(u"\0\0", 2), 0},
};

class IniList : public ::testing::TestWithParam<ListCase> {};

TEST_P(IniList, PacksNamesAsWindows) {
  const ListCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "a.ini";
  // Names that must not show up are mixed in: a comment line, "HOST" repeating "Host" in other
  // letters, and a second "[server]" whose "more" belongs to no list. The first spelling is the
  // one listed, and "bare" counts as a key without an equals sign.
  WriteBytes(path, "[SERVER]\nHost=a\n;c=1\nport=2\nHOST=dup\nbare\n[Log]\n[server]\nmore=1\n");
  // Four spare units filled with '#' keep a write past the given size inside the vector, where the
  // last check finds it.
  std::vector<WCHAR> buffer(c.size + 4, u'#');
  const DWORD n = GetPrivateProfileStringW(c.sections ? nullptr : u"server", nullptr, u"df", buffer.data(), c.size,
                                           Wide(path).c_str());
  EXPECT_EQ(c.returned, n);
  EXPECT_EQ(c.expected, std::u16string(buffer.data(), c.expected.size()));
  EXPECT_EQ(u'#', buffer[c.size]);
}

INSTANTIATE_TEST_SUITE_P(All, IniList, ::testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* value;  // null: the key is missing
  INT fallback;
  INT expected;
};

// Text without leading digits gives 0, but an empty or missing value gives the fallback. Quotes
// are dropped before the number is read, and a 0x prefix switches to hex, so "0X10z" is 16. Larger
// numbers wrap at 32 bits: 4294967295 becomes -1, 4294967296 becomes 0 and 2147483648 becomes
// INT32_MIN.
const IntCase kInts[] = {
    {"12", 5, 12},         {"12abc", 5, 12},     {"-3", 5, -3},         {"+7", 5, 7},
    {"abc", 5, 0},         {"", 5, 5},           {nullptr, 5, 5},       {"   42   ", 5, 42},
    {"0x1F", 5, 31},       {"0X10z", 5, 16},     {"0x", 5, 0},          {"\"8\"", 5, 8},
    {"12 34", 5, 12},      {"4294967295", 5, -1}, {"4294967296", 5, 0}, {"-", 5, 0},
    {"2147483648", 5, INT32_MIN},
};

TEST(Ini, IntegersAreReadFromTheirLeadingDigits) {
  TempFolder folder;
  const std::string path = folder / "n.ini";
  for (const IntCase& c : kInts) {
    // The file is written anew for each row, and a null value leaves the section there without the
    // key.
    WriteBytes(path, c.value ? std::string("[PING]\r\ninterval=") + c.value + "\r\n" : "[PING]\r\n");
    // The call returns an unsigned value, so the cast is what lets -3 be compared as -3.
    EXPECT_EQ(c.expected, static_cast<INT>(GetPrivateProfileIntW(u"ping", u"INTERVAL", c.fallback, Wide(path).c_str())))
        << (c.value ? c.value : "(missing)");
    EXPECT_EQ(c.expected, static_cast<INT>(GetPrivateProfileIntA("PING", "interval", c.fallback, path.c_str())));
  }
  EXPECT_EQ(9u, GetPrivateProfileIntW(nullptr, u"interval", 9, Wide(path).c_str()));
  EXPECT_EQ(9u, GetPrivateProfileIntW(u"PING", nullptr, 9, Wide(path).c_str()));
}

// --- writing ------------------------------------------------------------------------------

struct Write {
  // An unset part is passed as a null pointer, which has its own meaning: a null value deletes the
  // key, and a null key deletes the whole section.
  std::optional<std::string> section, key, value;
};

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // null: no file
  std::vector<Write> writes;
  std::optional<std::string> after;  // null: still no file
};

// Added lines take the line ending the file already uses, and a new or empty file gets "\r\n". A
// new key goes right after the section's last entry, ahead of the blank line before the next
// header. A replaced line keeps the key's spelling but not its blanks, so "  Host = a" becomes
// "Host=b". Deleting [T] leaves the comment above its header, which lies within [S]. Bytes that
// are not valid UTF-8 stay as they are on lines that are not written.
const WriteCase kWrites[] = {
    {"CreatesFileAndSection", std::nullopt, {{"SERVER", "host", "a"}}, "[SERVER]\r\nhost=a\r\n"},
    {"ReplacesValueKeepingEverythingElse",
     "; c\n[S]\na = 1\nb=2\n\n[T]\nx=y\n",
     {{"S", "b", "3"}},
     "; c\n[S]\na = 1\nb=3\n\n[T]\nx=y\n"},
    {"ReplacedKeyKeepsItsSpelling", "[Server]\r\n  Host = a\r\n", {{"SERVER", "host", "b"}}, "[Server]\r\nHost=b\r\n"},
    {"NewKeyGoesAfterTheSectionsLastEntry",
     "[S]\na=1\n\n[T]\nx=y\n",
     {{"S", "c", "9"}},
     "[S]\na=1\nc=9\n\n[T]\nx=y\n"},
    {"NewKeyInEmptySection", "[S]\n[T]\n", {{"s", "k", "v"}}, "[S]\nk=v\n[T]\n"},
    {"NewSectionAfterUnterminatedLastLine", "[S]\na=1", {{"T", "x", "1"}}, "[S]\na=1\n[T]\nx=1\n"},
    {"ValueWrittenVerbatim", "", {{"S", "k", "  spaced ; x=y  "}}, "[S]\r\nk=  spaced ; x=y  \r\n"},
    {"NullValueDeletesKey", "[S]\r\na=1\r\nb=2\r\n", {{"S", "A", std::nullopt}}, "[S]\r\nb=2\r\n"},
    {"NullKeyDeletesSection",
     "[S]\na=1\n; about T\n[T]\nb=2\n[U]\n",
     {{"t", std::nullopt, std::nullopt}},
     "[S]\na=1\n; about T\n[U]\n"},
    {"DeletingMissingThingsChangesNothing",
     "[S]\na=1\n",
     {{"S", "zz", std::nullopt}, {"Q", std::nullopt, std::nullopt}, {"Q", "a", std::nullopt}},
     "[S]\na=1\n"},
    {"DeletingDoesNotCreateTheFile", std::nullopt, {{"S", "a", std::nullopt}, {"S", std::nullopt, std::nullopt}},
     std::nullopt},
    {"Utf8BomKept", "\xEF\xBB\xBF[S]\na=1\n", {{"S", "b", "\xE4\xB8\xAD"}}, "\xEF\xBB\xBF[S]\na=1\nb=\xE4\xB8\xAD\n"},
    {"ForeignBytesElsewhereKept", "[S]\nold=\xB0\xA1\n", {{"S", "new", "1"}}, "[S]\nold=\xB0\xA1\nnew=1\n"},
};

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyWhatItWrites) {
  const WriteCase& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "w.ini";
  if (c.before) WriteBytes(path, *c.before);
  for (const Write& w : c.writes) {
    // The strings are named so that the pointers taken from them stay valid during the call. The
    // conditions below then turn unset parts into null pointers, since an empty string would not
    // mean the same.
    const std::u16string section = w.section ? Wide(*w.section) : u"";
    const std::u16string key = w.key ? Wide(*w.key) : u"";
    const std::u16string value = w.value ? Wide(*w.value) : u"";
    EXPECT_TRUE(WritePrivateProfileStringW(w.section ? section.c_str() : nullptr, w.key ? key.c_str() : nullptr,
                                           w.value ? value.c_str() : nullptr, Wide(path).c_str()));
  }
  // Deleting from a file that does not exist succeeds, yet must not create it.
  EXPECT_EQ(c.after.has_value(), std::filesystem::exists(path));
  if (c.after) {
    EXPECT_EQ(*c.after, ReadBytes(path));
  }
  // Nothing is left behind beside the file.
  EXPECT_EQ(c.after ? 1 : 0, std::distance(std::filesystem::directory_iterator(folder.path()), {}));
}

INSTANTIATE_TEST_SUITE_P(All, IniWrite, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ini, WrittenValuesReadBack) {
  TempFolder folder;
  const std::u16string path = Wide(folder / "rw.ini");
  // The quotes do not enclose the whole value, so reading must keep them. The narrow write that
  // follows goes to the same file and must leave this section in place.
  ASSERT_TRUE(WritePrivateProfileStringW(u"\u4E2D", u"\u540D", u"\U0001F600 \"q\"", path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("PING", "interval", "45", qv::Utf16ToUtf8(path).c_str()));
  WCHAR buffer[32];
  GetPrivateProfileStringW(u"\u4E2D", u"\u540D", u"", buffer, 32, path.c_str());
  EXPECT_EQ(u"\U0001F600 \"q\"", std::u16string(buffer));
  EXPECT_EQ(45u, GetPrivateProfileIntW(u"ping", u"Interval", 0, path.c_str()));
}

TEST(Ini, Utf16FileIsReadAndWrittenInItsEncoding) {
  TempFolder folder;
  const std::string path = folder / "u16.ini";
  // Builds the expected bytes by hand: the byte order mark FF FE, then each unit with its low byte
  // first, so U+4E2D becomes 2D 4E.
  const auto utf16le = [](const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  };
  WriteBytes(path, utf16le(u"[S]\r\nname=\u4E2D\r\n"));
  WCHAR buffer[16];
  GetPrivateProfileStringW(u"S", u"name", u"", buffer, 16, Wide(path).c_str());
  EXPECT_EQ(u"\u4E2D", std::u16string(buffer));
  ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"more", u"\U0001F600", Wide(path).c_str()));
  // The added line must be UTF-16 like the rest, with the emoji as a surrogate pair and no second
  // byte order mark. UTF-8 text appended here would leave the file in two encodings.
  EXPECT_EQ(utf16le(u"[S]\r\nname=\u4E2D\r\nmore=\U0001F600\r\n"), ReadBytes(path));
}

TEST(Ini, WritesThatWouldBreakTheFileAreRefused) {
  TempFolder folder;
  const std::string path = folder / "r.ini";
  const std::string before = "[S]\r\na=1\r\n";
  WriteBytes(path, before);
  // Each of these would read back as something else: a line break in a value starts a new line or
  // even a section, "k=x" would split at its first equals sign, "[T]" would look like a header and
  // ";k" like a comment. A key with no section has no place to go.
  const Write refused[] = {
      {"S", "a", "1\r\n[Evil]\r\nx=1"}, {"S", "a", "line\nbreak"}, {"S", "k=x", "1"},  {"S", "[T]", "1"},
      {"S", ";k", "1"},                 {"S]x", "k", "1"},         {"S\n", "k", "1"}, {std::nullopt, "k", "v"},
  };
  for (const Write& w : refused) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(w.section ? w.section->c_str() : nullptr, w.key->c_str(),
                                            w.value->c_str(), path.c_str()))
        << w.key.value_or("") << " " << w.value.value_or("");
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // Compared once after all the refusals, so a partial write by any of them would show here.
  EXPECT_EQ(before, ReadBytes(path));
  EXPECT_TRUE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, Wide(path).c_str()));  // a flush
}

TEST(Ini, WriteIntoMissingFolderFails) {
  TempFolder folder;
  SetLastError(0);
  // The file may be created by a write, but the folder above it is not.
  EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", Wide(folder / "no/such.ini").c_str()));
  EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

TEST(Ini, BareFileNameLivesInTheApplicationFolder) {
  TempFolder folder;
  // A name without a folder is looked up in the folder this variable names. Writing and reading
  // must resolve it alike, or the value read back would be missing.
  qvtest::ScopedEnv appDir("QV_APP_DIR", folder.path());
  ASSERT_TRUE(WritePrivateProfileStringW(u"TEST", u"k", u"v", u"eimtest.ini"));
  EXPECT_EQ("[TEST]\r\nk=v\r\n", ReadBytes(folder / "eimtest.ini"));
  WCHAR buffer[8];
  GetPrivateProfileStringW(u"TEST", u"k", u"", buffer, 8, u"eimtest.ini");
  EXPECT_EQ(u"v", std::u16string(buffer));
}

// Six threads add 25 keys each to one file, three of them sharing each section. A writer that
// worked from an outdated copy of the file would drop keys another thread had just added, so all
// 150 are read back.
TEST(Ini, ConcurrentWritersLoseNothing) {
  TempFolder folder;
  const std::u16string path = Wide(folder / "c.ini");
  constexpr int kThreads = 6;
  constexpr int kKeys = 25;
  std::vector<HANDLE> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The path is
    // captured by reference and outlives the threads, which are waited for below.
    threads.push_back(StartThread([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::u16string key = Wide("k" + std::to_string(t) + "_" + std::to_string(k));
        if (!WritePrivateProfileStringW(t % 2 ? u"ODD" : u"EVEN", key.c_str(), key.c_str(), path.c_str())) return 1u;
      }
      return 0u;
    }));
  }
  // Reading back must wait until the last writer is done, or a key not yet written would pass for
  // a lost one.
  WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::u16string key = Wide("k" + std::to_string(t) + "_" + std::to_string(k));
      WCHAR buffer[16];
      // A key dropped by another writer, or never written because its thread stopped at a failed
      // call, comes back as "lost" and fails the comparison.
      GetPrivateProfileStringW(t % 2 ? u"odd" : u"even", key.c_str(), u"lost", buffer, 16, path.c_str());
      EXPECT_EQ(key, std::u16string(buffer));
    }
  }
}

}  // namespace
