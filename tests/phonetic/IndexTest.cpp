// The search's inner parts: the block list, the syllable and reading tables, the
// polyphone file reader, match results and the ordering of results.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "BlockList.h"
#include "DataFile.h"
#include "PinyinIndex.h"
#include "Syllables.h"

namespace phonetictest {
namespace {

using phonetic::BlockList;
using phonetic::NameRecord;
using phonetic::PinyinIndex;
using phonetic::PolyphoneEntry;
using phonetic::PolyphoneTable;

std::vector<int> Contents(const BlockList<int>& list) {
  std::vector<int> values;
  for (int i = 0; i < list.Count(); ++i) values.push_back(list.Get(i));
  return values;
}

TEST(BlockList, InsertAndRemoveShiftAcrossBlockBorders) {
  BlockList<int> list;
  std::vector<int> model;
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(list.Append(i + 1));
    model.push_back(i + 1);
  }
  EXPECT_EQ(list.Capacity(), 768);
  for (int position : {0, 255, 256, 257, 511, 600}) {
    ASSERT_TRUE(list.Insert(-position, position));
    model.insert(model.begin() + position, -position);
  }
  for (int position : {0, 255, 256, 300, 511}) {
    list.Remove(position);
    model.erase(model.begin() + position);
  }
  EXPECT_EQ(Contents(list), model);
  // Positions outside the list are ignored.
  EXPECT_FALSE(list.Insert(7, -1));
  EXPECT_FALSE(list.Insert(7, list.Count() + 1));
  list.Remove(-1);
  list.Remove(list.Count());
  EXPECT_EQ(Contents(list), model);
  EXPECT_EQ(list.Get(-1), 0);
  EXPECT_EQ(list.Get(list.Count()), 0);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 0);
  EXPECT_TRUE(list.Append(5));
  EXPECT_EQ(Contents(list), std::vector<int>{5});
}

TEST(BlockList, GrowsPastFortyNineBlocks) {
  // A fixed table of 49 blocks once refused the 12,545th entry.
  BlockList<int> list;
  constexpr int kEntries = 49 * 256 + 1000;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(list.Append(i + 1)) << i;
  EXPECT_EQ(list.Count(), kEntries);
  EXPECT_TRUE(list.Insert(-1, 0));
  EXPECT_EQ(list.Get(0), -1);
  EXPECT_EQ(list.Get(12544), 12544);
  EXPECT_EQ(list.Get(kEntries), kEntries);
  list.Remove(0);
  EXPECT_EQ(list.Get(kEntries - 1), kEntries);
}

TEST(BlockList, BinarySearchGivesThePositionOrTheComplementOfTheInsertionPoint) {
  BlockList<int> list;
  for (int value = 10; value <= 5000; value += 10) list.Append(value);
  auto self = [](int v) { return v; };
  const struct {
    int key;
    int expected;
  } cases[] = {{10, 0}, {2570, 256}, {5000, 499}, {5, ~0}, {15, ~1}, {2565, ~256}, {5001, ~500}};
  for (const auto& c : cases) EXPECT_EQ(list.Find(c.key, self), c.expected) << c.key;
  BlockList<int> empty;
  EXPECT_EQ(empty.Find(3, self), ~0);
}

TEST(Syllables, TableRowsAndRanks) {
  const struct {
    uint32_t number;
    const char* text;
  } rows[] = {{0, "a"},    {19, "bo"},  {91, "ji"},  {126, "qiao"}, {219, "yao"}, {369, "zhang"},
              {393, ""},   {394, "ei"}, {400, "jv"}, {405, "fo"},   {406, ""},    {100000, ""}};
  for (const auto& row : rows) EXPECT_STREQ(phonetic::SyllableText(row.number), row.text) << row.number;

  // Ranks order the texts by bytes, the empty syllable first; every rank is used once.
  std::set<uint16_t> ranks;
  for (uint32_t s = 0; s < 406; ++s) ranks.insert(phonetic::SyllableRank(s));
  EXPECT_EQ(ranks.size(), 406u);
  EXPECT_EQ(*ranks.rbegin(), 405);
  EXPECT_EQ(phonetic::SyllableRank(393), 0);
  EXPECT_EQ(phonetic::SyllableRank(0), 1);  // "a"
  for (uint32_t s = 1; s < 406; ++s) {
    const int order = std::strcmp(phonetic::SyllableText(s - 1), phonetic::SyllableText(s));
    EXPECT_EQ(order < 0, phonetic::SyllableRank(s - 1) < phonetic::SyllableRank(s)) << s;
  }
}

TEST(Syllables, PrimaryReadings) {
  const struct {
    char16_t character;
    uint32_t value;
  } rows[] = {{0x4E00, 348}, {0x4E01, 66}, {0x4E2D, 376}, {0x4E50, 161}, {0x884C, 108}, {0x957F, 370},
              {0x9FA5, 356}, {0x7ED9, 0},  {0x9FA6, 0},   {0x9FFF, 0},   {0x4DFF, 0},   {u'a', 0}};
  for (const auto& row : rows)
    EXPECT_EQ(phonetic::PrimaryReading(row.character), row.value) << std::hex << int(row.character);
  int without = 0;
  for (char32_t c = 0x4E00; c <= 0x9FA5; ++c) without += phonetic::PrimaryReading(static_cast<char16_t>(c)) == 0;
  EXPECT_LT(without, 200);
}

// ---- The polyphone file ----

struct Entry {
  char16_t codePoint;
  std::vector<uint32_t> readings;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << std::hex << static_cast<int>(entry.codePoint) << std::dec << ":";
  for (uint32_t reading : entry.readings) *out << " " << reading;
}

std::vector<Entry> Load(const std::string& bytes) {
  TempFolder folder;
  PolyphoneTable table;
  table.Load(folder.Write("multipy_unicode.dat", bytes));
  std::vector<Entry> entries;
  for (char32_t c = 0; c <= 0xFFFF; ++c) {
    if (const PolyphoneEntry* e = table.Find(static_cast<char16_t>(c)))
      entries.push_back({e->codePoint, std::vector<uint32_t>(e->readings, e->readings + e->count)});
  }
  return entries;
}

std::string Padding(size_t bytes) { return std::string(bytes, ' '); }

TEST(PolyphoneFile, Lines) {
  const struct {
    const char* what;
    std::string bytes;
    std::vector<Entry> expected;
  } cases[] = {
      {"two lines", "957F 31 369\r\n884C 107 112 336\r\n", {{0x884C, {107, 112, 336}}, {0x957F, {31, 369}}}},
      {"no line end at the end", "4E00 347", {{0x4E00, {347}}}},
      {"repeat keeps the first", "957F 31\r\n957F 369\r\n4E00 1\r\n", {{0x4E00, {1}}, {0x957F, {31}}}},
      {"at most five readings", "4E00 1 2 3 4 5 6 7\r\n", {{0x4E00, {1, 2, 3, 4, 5}}}},
      {"readings past the table", "4E00 406 1 999 405\r\n", {{0x4E00, {1, 405}}}},
      {"readings before a code point", "31 369\r\n957F 1\r\n", {{0x957F, {1}}}},
      {"code point without readings", "957F\r\n4E00 2\r\n", {{0x4E00, {2}}, {0x957F, {}}}},
      {"low 16 bits of a long code point", "1957F 3\r\n", {{0x957F, {3}}}},
      {"lower-case hex is no code point", "957f 31\r\n", {}},
      {"1000 is a reading, 1001 a code point", "4E00 5 1000 1001 6\r\n", {{0x1001, {6}}, {0x4E00, {5}}}},
      {"a NUL byte ends a token", std::string("957F\0 31", 8), {{0x957F, {31}}}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(c.bytes), c.expected) << c.what;
}

TEST(PolyphoneFile, TokensAcrossChunkBorders) {
  // A token that starts just before the 1,024-byte border goes on in the next chunk.
  for (size_t start : {1018u, 1020u, 1021u, 1022u, 1023u, 1024u, 1025u, 2046u}) {
    EXPECT_EQ(Load(Padding(start) + "957F 31 369\r\n"), (std::vector<Entry>{{0x957F, {31, 369}}})) << start;
    EXPECT_EQ(Load("957F" + Padding(start) + "369\r\n"), (std::vector<Entry>{{0x957F, {369}}})) << start;
  }
}

TEST(PolyphoneFile, AFileOfWholeChunksEndsItsLastToken) {
  for (size_t size : {1024u, 2048u, 4096u}) {
    const std::string tail = "4E00 347";
    EXPECT_EQ(Load(Padding(size - tail.size()) + tail), (std::vector<Entry>{{0x4E00, {347}}})) << size;
    const std::string split = "957F 3";
    EXPECT_EQ(Load(Padding(size - split.size()) + split + "1"), (std::vector<Entry>{{0x957F, {31}}})) << size;
  }
}

TEST(PolyphoneFile, AMissingFileIsNotRetriedUntilCleared) {
  TempFolder folder;
  const std::string path = (folder.path() / "multipy_unicode.dat").string();
  PolyphoneTable table;
  table.Load(path);
  EXPECT_EQ(table.Count(), 0);
  folder.Write("multipy_unicode.dat", "957F 31 369\r\n");
  table.Load(path);
  EXPECT_EQ(table.Count(), 0);
  table.Clear();
  table.Load(path);
  EXPECT_EQ(table.Count(), 1);
}

// ---- Matching ----

class Index : public ::testing::Test {
 protected:
  int32_t Match(const char16_t* name, const char16_t* query) {
    return index_.MatchName(NameRecord(1, name), NameRecord(0, query));
  }
  void Add(uint32_t id, const char16_t* name) { ASSERT_TRUE(index_.AddRecord(std::make_unique<NameRecord>(id, name))); }
  PinyinIndex index_;
};

TEST_F(Index, MatchResults) {
  std::u16string longName(300, u'a');
  longName += u"张三";
  const struct {
    const char16_t* name;
    const char16_t* query;
    int32_t expected;
  } cases[] = {
      {u"张三", u"zhangsan", 0x00010101}, {u"张三", u"zs", 0x00010001},   {u"张三", u"san", 0x01010000},
      {u"张三", u"zhsa", 0x00010001},     {u"张三", u"zhangs", 0x00010001}, {u"张三", u"zhang", 0x00000000},
      {u"张三", u"s", 0x01010000},        {u"张三", u"sz", -1},           {u"abc", u"abc", 0x00020101},
      {u"abc", u"b", 0x01010000},         {u"阿", u"a", 0x00000101},       {u"张三", u"张三", 0x00010001},
      {u"给", u"给给", 0x00000101},       {u"aXa", u"a", 0x00000000},      {longName.c_str(), u"zs", -65536 /* 0xFFFF0000 */},
      {longName.c_str(), u"azs", -65536}, {u"", u"a", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Match(c.name, c.query), c.expected)
        << qv::Utf16ToUtf8(c.name).substr(0, 20) << " / " << qv::Utf16ToUtf8(c.query);
}

TEST_F(Index, PendingAlternativesBeyondFourPerCharacter) {
  // Five readings sharing one initial: every character leaves five start nodes pending.
  TempFolder folder;
  index_.Polyphones().Load(
      folder.Write("multipy_unicode.dat", FormatLines({{0x4E00, {kZha, kZhai, kZhan, kZhang, kZhao}}})));
  const std::u16string name(50, u'一');
  EXPECT_EQ(Match(name.c_str(), (std::u16string(49, u'z') + u"zhao").c_str()), 0x00310001);
  EXPECT_EQ(Match(name.c_str(), std::u16string(51, u'z').c_str()), -1);
  EXPECT_EQ(Match(name.c_str(), u"zhanzhai"), 0x00010000);
}

TEST_F(Index, ResultOrder) {
  Add(1, u"张三");    // whole
  Add(2, u"张三丰");  // starts at the first character, not whole
  Add(3, u"李张三");  // starts later
  Add(4, u"zs");      // whole and full
  Add(5, u"王五");    // no match
  Add(6, u"张s");     // whole, after 张三 by its key
  Add(7, u"张-三丰"); // starts at the first character and ends later than 张三丰
  EXPECT_EQ(index_.SearchIndex(u"zs"), (std::vector<uint32_t>{4, 1, 6, 7, 2, 3}));
  // One-letter matches of the same extent go by key.
  EXPECT_EQ(index_.SearchIndex(u"s"), (std::vector<uint32_t>{1, 2, 6, 4, 3, 7}));
}

TEST_F(Index, AnEmptyQueryListsEveryRecordBySortKey) {
  Add(1, u"b");     // no reading: after every character with one
  Add(2, u"张");    // zhang
  Add(3, u"阿");    // a
  Add(4, u"李");    // li
  Add(5, u"");      // empty key
  Add(6, u"张三");  // longer than 张: after it
  Add(7, u"Ｂ");    // fullwidth b folds to b
  EXPECT_EQ(index_.SearchIndex(u""), (std::vector<uint32_t>{3, 4, 2, 6, 1, 7, 5}));
  EXPECT_TRUE(index_.SearchIndex(u" ").empty());
}

TEST_F(Index, ASearchSeesTheRecordsAddedAndRemovedSinceTheLastOne) {
  // A bucket is put in result order on its first search and kept for the next ones: a
  // record that enters or leaves it since must show.
  Add(4, u"张四");
  EXPECT_EQ(index_.SearchIndex(u"zs"), std::vector<uint32_t>{4});
  Add(9, u"张三");  // san before si
  EXPECT_EQ(index_.SearchIndex(u"zs"), (std::vector<uint32_t>{9, 4}));
  index_.RemoveRecord(4);
  EXPECT_EQ(index_.SearchIndex(u"zs"), std::vector<uint32_t>{9});
  Add(2, u"赵四");  // zhao after zhang
  EXPECT_EQ(index_.SearchIndex(u"zs"), (std::vector<uint32_t>{9, 2}));
  EXPECT_EQ(index_.SearchIndex(u"s"), (std::vector<uint32_t>{9, 2}));
}

TEST_F(Index, RecordsComeOutOfEveryList) {
  Add(7, u"张三");
  EXPECT_FALSE(index_.AddRecord(std::make_unique<NameRecord>(7, u"李四")));
  EXPECT_EQ(index_.SearchIndex(u"ls"), std::vector<uint32_t>{});
  Add(3, u"李四");
  EXPECT_EQ(index_.SearchIndex(u"s"), (std::vector<uint32_t>{3, 7}));
  index_.RemoveRecord(7);
  index_.RemoveRecord(99);
  EXPECT_EQ(index_.RecordCount(), 1);
  for (const char16_t* query : {u"z", u"s", u"zs", u""})
    for (uint32_t id : index_.SearchIndex(query)) EXPECT_NE(id, 7u) << qv::Utf16ToUtf8(query);
}

TEST(IndexWouldFind, AgreesWithAnIndexHoldingOnlyThatName) {
  // PD_Search's shortcut must answer as the search over an index of the one name does.
  TempFolder folder;
  const std::string data = folder.Write("multipy_unicode.dat", FormatLines(ClientLines()));
  const char16_t* names[] = {u"张三", u"长行", u"行长", u"李 四", u"abc", u"Ｂ张", u"", u" ", u"王-五", u"给给"};
  const char16_t* queries[] = {u"zs", u"zhangsan", u"san", u"c", u"z", u"xz", u"hc", u"zc", u"changhang",
                               u"ls", u"li si", u"b", u"bz", u"abc", u"a", u"", u" ", u"-", u"张", u"长", u"zhang",
                               u"w5", u"wangw", u"gg", u"1"};
  PinyinIndex shortcut;
  shortcut.Polyphones().Load(data);
  for (const char16_t* name : names) {
    for (const char16_t* query : queries) {
      PinyinIndex one;
      one.Polyphones().Load(data);
      ASSERT_TRUE(one.AddRecord(std::make_unique<NameRecord>(1, name)));
      EXPECT_EQ(shortcut.WouldFind(name, query), !one.SearchIndex(query).empty())
          << qv::Utf16ToUtf8(name) << " / " << qv::Utf16ToUtf8(query);
    }
  }
}

TEST_F(Index, AKeptQueryFollowsTheReadingsLoadedSinceItWasResolved) {
  // The index keeps the query it last resolved for the next name; loading or clearing the
  // polyphone file changes what its characters read. A query whose first character reads
  // the empty syllable first has no bucket and finds nothing.
  Add(1, u"长");
  EXPECT_TRUE(index_.WouldFind(u"长", u"长"));
  EXPECT_EQ(index_.SearchIndex(u"长"), std::vector<uint32_t>{1});
  TempFolder folder;
  index_.Polyphones().Load(folder.Write("multipy_unicode.dat", FormatLines({{0x957F, {393, kChang}}})));
  EXPECT_FALSE(index_.WouldFind(u"长", u"长"));
  EXPECT_EQ(index_.SearchIndex(u"长"), std::vector<uint32_t>{});
  index_.Polyphones().Clear();
  EXPECT_TRUE(index_.WouldFind(u"长", u"长"));
}

TEST_F(Index, ADirectoryOfMoreThan12544NamesFindsItsLastNames) {
  // Every name lands in the record list, the list of all records and the bucket of its
  // initial; each of those once stopped at 12,544 entries and dropped later names.
  constexpr uint32_t kNames = 13000;
  for (uint32_t id = 1; id <= kNames; ++id) {
    const std::u16string name = u"张三" + qv::Utf8ToUtf16(std::to_string(id));
    ASSERT_TRUE(index_.AddRecord(std::make_unique<NameRecord>(id, name))) << id;
  }
  EXPECT_EQ(index_.RecordCount(), static_cast<int>(kNames));
  EXPECT_EQ(index_.SearchIndex(u"zs12999"), std::vector<uint32_t>{12999});
  EXPECT_EQ(index_.SearchIndex(u"zhangsan13000"), std::vector<uint32_t>{13000});
  EXPECT_EQ(index_.SearchIndex(u"zs").size(), kNames);
}

}  // namespace
}  // namespace phonetictest
