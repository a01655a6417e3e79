// The polyphone file the build places beside the programs: found there without any setting,
// in the client's format with each character's primary reading first, reading family names
// by their surname readings, and adding no reading under which a name matches another
// name's pinyin.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataFile.h"
#include "Phonetic.h"
#include "PinyinIndex.h"
#include "Syllables.h"
#include "win32/module.h"

namespace phonetictest {
namespace {

std::string ShippedPath() { return qv::JoinPath(qv::ApplicationFolder(), "multipy_unicode.dat"); }

// Without QV_APP_DIR the application folder is the program's, where the build put the file.
class ShippedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QV_APP_DIR");
    ASSERT_TRUE(std::filesystem::exists(ShippedPath())) << ShippedPath();
  }
  void TearDown() override { PD_Release(); }
};

// A name, the syllables it is read with (the family name's first), and how many of them
// the family name takes.
struct Name {
  const char16_t* name;
  std::vector<std::string> syllables;
  size_t family = 1;
};

std::u16string Typed(const std::vector<std::string>& syllables, size_t from, size_t to, bool full) {
  std::u16string typed;
  for (size_t at = from; at < to; ++at) {
    const std::string& syllable = syllables[at];
    typed += qv::Utf8ToUtf16(full ? syllable : syllable.substr(0, 1));
  }
  return typed;
}

// What a user types for a name: full pinyin, initials, the family name in full with the
// rest as initials, and the family name's initials with the rest in full.
std::vector<std::u16string> QueriesFor(const Name& n) {
  const size_t count = n.syllables.size();
  return {Typed(n.syllables, 0, count, true), Typed(n.syllables, 0, count, false),
          Typed(n.syllables, 0, n.family, true) + Typed(n.syllables, n.family, count, false),
          Typed(n.syllables, 0, n.family, false) + Typed(n.syllables, n.family, count, true)};
}

TEST_F(ShippedFile, FamilyNamesAreFoundByTheirSurnameReadings) {
  const std::vector<Name> names = {
      {u"翟伟", {"zhai", "wei"}},          {u"曾芳", {"zeng", "fang"}},
      {u"单伟", {"shan", "wei"}},          {u"解明", {"xie", "ming"}},
      {u"乐华", {"yue", "hua"}},           {u"仇军", {"qiu", "jun"}},
      {u"查建国", {"zha", "jian", "guo"}}, {u"覃丽", {"qin", "li"}},
      {u"区志强", {"ou", "zhi", "qiang"}}, {u"朴敏", {"piao", "min"}},
      {u"缪静", {"miao", "jing"}},         {u"尉迟恭", {"yu", "chi", "gong"}, 2},
      {u"李长江", {"li", "chang", "jiang"}}, {u"王长", {"wang", "zhang"}},
      {u"曾长", {"zeng", "chang"}},
  };
  PD_Init();
  for (const Name& n : names)
    for (const std::u16string& query : QueriesFor(n))
      EXPECT_EQ(PD_Search(n.name, query.c_str()), 1) << "name " << Show(n.name) << " query " << Show(query);
}

TEST_F(ShippedFile, TheLibraryLoadedByNameFindsItWithoutAnySetting) {
  LoadedLibrary phonetic;
  ASSERT_TRUE(phonetic.ok) << qv::LastLoadError();
  phonetic.init();
  EXPECT_EQ(phonetic.search(u"单伟", u"shanwei"), 1);
  EXPECT_EQ(phonetic.search(u"单伟", u"sw"), 1);
  EXPECT_EQ(phonetic.search(u"单伟", u"danwei"), 1);
  phonetic.release();
}

TEST_F(ShippedFile, CharactersWithSeveralReadingsMatchEachOfThem) {
  struct Case {
    const char16_t* name;
    const char16_t* query;
  };
  const Case cases[] = {
      {u"长", u"chang"}, {u"长", u"zhang"}, {u"长", u"c"},    {u"长", u"z"},
      {u"行", u"hang"},  {u"行", u"heng"},  {u"行", u"xing"}, {u"行", u"h"}, {u"行", u"x"},
      {u"行长", u"hangzhang"}, {u"行长", u"xc"},
  };
  PD_Init();
  for (const Case& c : cases) EXPECT_EQ(PD_Search(c.name, c.query), 1) << Show(c.name) << " " << Show(c.query);
  EXPECT_EQ(PD_Search(u"行长", u"xs"), 0);

  phonetic::PolyphoneTable table;
  table.Load(ShippedPath());
  const std::map<char16_t, std::set<uint32_t>> wanted = {{0x957F, {kChang, kZhang}}, {0x884C, {kHang, kHeng, kXing}}};
  for (const auto& [codePoint, readings] : wanted) {
    const phonetic::PolyphoneEntry* entry = table.Find(codePoint);
    ASSERT_NE(entry, nullptr) << std::hex << static_cast<unsigned>(codePoint);
    EXPECT_EQ(std::set<uint32_t>(entry->readings, entry->readings + entry->count), readings) << std::hex << static_cast<unsigned>(codePoint);
  }
}

// The client's format, line by line; the first reading is the one the character has
// without the file, so that the order of results, which takes each character's first
// reading, is the same with the file as without it.
TEST_F(ShippedFile, EveryLineIsInTheClientsFormatWithThePrimaryReadingFirst) {
  std::ifstream in(ShippedPath(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex line("([0-9A-F]{4})((?: [0-9]{1,3}){2,5})\r\n");
  std::set<unsigned long> seen;
  size_t lines = 0;
  auto at = text.cbegin();
  for (std::smatch found; at != text.cend(); at = found[0].second, ++lines) {
    ASSERT_TRUE(std::regex_search(at, text.cend(), found, line, std::regex_constants::match_continuous))
        << "line " << lines + 1 << ": " << std::string(at, std::find(at, text.cend(), '\n'));
    const unsigned long codePoint = std::stoul(found[1].str(), nullptr, 16);
    EXPECT_TRUE(seen.insert(codePoint).second) << found[1] << " repeated";
    const uint32_t primary = phonetic::PrimaryReading(static_cast<char16_t>(codePoint));
    ASSERT_NE(primary, 0u) << found[1] << " has no primary reading";
    std::istringstream numbers(found[2].str());
    std::vector<uint32_t> readings{std::istream_iterator<uint32_t>(numbers), std::istream_iterator<uint32_t>()};
    EXPECT_EQ(readings.front(), primary - 1) << found[1];
    EXPECT_EQ(std::set<uint32_t>(readings.begin(), readings.end()).size(), readings.size()) << found[1];
    for (uint32_t reading : readings) {
      EXPECT_LT(reading, static_cast<uint32_t>(phonetic::kSyllableCount)) << found[1];
      EXPECT_NE(reading, static_cast<uint32_t>(kEmptySyllable)) << found[1];
    }
  }
  EXPECT_GT(lines, 0u);

  phonetic::PolyphoneTable table;
  table.Load(ShippedPath());
  EXPECT_EQ(table.Count(), static_cast<int>(lines));
}

// Common family names and given-name characters with the readings names have; a
// character read two ways in names lists both.
const std::vector<std::pair<const char16_t*, std::vector<std::string>>>& FamilyNames() {
  static const std::vector<std::pair<const char16_t*, std::vector<std::string>>> names = {
      {u"王", {"wang"}},  {u"李", {"li"}},     {u"张", {"zhang"}},  {u"刘", {"liu"}},   {u"陈", {"chen"}},
      {u"杨", {"yang"}},  {u"黄", {"huang"}},  {u"赵", {"zhao"}},   {u"吴", {"wu"}},    {u"周", {"zhou"}},
      {u"徐", {"xu"}},    {u"孙", {"sun"}},    {u"马", {"ma"}},     {u"朱", {"zhu"}},   {u"胡", {"hu"}},
      {u"郭", {"guo"}},   {u"何", {"he"}},     {u"高", {"gao"}},    {u"林", {"lin"}},   {u"罗", {"luo"}},
      {u"郑", {"zheng"}}, {u"梁", {"liang"}},  {u"谢", {"xie"}},    {u"宋", {"song"}},  {u"唐", {"tang"}},
      {u"许", {"xu"}},    {u"韩", {"han"}},    {u"冯", {"feng"}},   {u"邓", {"deng"}},  {u"曹", {"cao"}},
      {u"彭", {"peng"}},  {u"曾", {"zeng"}},   {u"肖", {"xiao"}},   {u"田", {"tian"}},  {u"董", {"dong"}},
      {u"袁", {"yuan"}},  {u"潘", {"pan"}},    {u"于", {"yu"}},     {u"蒋", {"jiang"}}, {u"蔡", {"cai"}},
      {u"余", {"yu"}},    {u"杜", {"du"}},     {u"叶", {"ye"}},     {u"程", {"cheng"}}, {u"苏", {"su"}},
      {u"魏", {"wei"}},   {u"吕", {"lv"}},     {u"丁", {"ding"}},   {u"任", {"ren"}},   {u"沈", {"shen"}},
      {u"姚", {"yao"}},   {u"卢", {"lu"}},     {u"姜", {"jiang"}},  {u"崔", {"cui"}},   {u"钟", {"zhong"}},
      {u"谭", {"tan"}},   {u"陆", {"lu"}},     {u"汪", {"wang"}},   {u"范", {"fan"}},   {u"金", {"jin"}},
      {u"石", {"shi"}},   {u"廖", {"liao"}},   {u"贾", {"jia"}},    {u"夏", {"xia"}},   {u"韦", {"wei"}},
      {u"方", {"fang"}},  {u"白", {"bai"}},    {u"邹", {"zou"}},    {u"孟", {"meng"}},  {u"熊", {"xiong"}},
      {u"秦", {"qin"}},   {u"邱", {"qiu"}},    {u"江", {"jiang"}},  {u"尹", {"yin"}},   {u"薛", {"xue"}},
      {u"严", {"yan"}},   {u"段", {"duan"}},   {u"雷", {"lei"}},    {u"侯", {"hou"}},   {u"龙", {"long"}},
      {u"史", {"shi"}},   {u"陶", {"tao"}},    {u"黎", {"li"}},     {u"贺", {"he"}},    {u"顾", {"gu"}},
      {u"毛", {"mao"}},   {u"郝", {"hao"}},    {u"龚", {"gong"}},   {u"邵", {"shao"}},  {u"万", {"wan"}},
      {u"钱", {"qian"}},  {u"武", {"wu"}},     {u"戴", {"dai"}},    {u"孔", {"kong"}},  {u"莫", {"mo"}},
      {u"欧", {"ou"}},    {u"山", {"shan"}},   {u"苗", {"miao"}},   {u"岳", {"yue"}},   {u"缪", {"miao"}},
      {u"翟", {"zhai"}},  {u"单", {"shan"}},   {u"解", {"xie"}},    {u"乐", {"yue", "le"}}, {u"仇", {"qiu"}},
      {u"查", {"zha"}},   {u"覃", {"qin"}},    {u"区", {"ou"}},     {u"朴", {"piao"}},  {u"柏", {"bai"}},
      {u"盖", {"ge"}},    {u"车", {"che"}},    {u"沙", {"sha"}},    {u"葛", {"ge"}},    {u"洪", {"hong"}},
  };
  return names;
}

const std::vector<std::pair<const char16_t*, std::vector<std::string>>>& GivenNames() {
  static const std::vector<std::pair<const char16_t*, std::vector<std::string>>> names = {
      {u"伟", {"wei"}},   {u"芳", {"fang"}},  {u"娜", {"na"}},    {u"敏", {"min"}},   {u"静", {"jing"}},
      {u"丽", {"li"}},    {u"强", {"qiang"}}, {u"磊", {"lei"}},   {u"军", {"jun"}},   {u"洋", {"yang"}},
      {u"勇", {"yong"}},  {u"艳", {"yan"}},   {u"杰", {"jie"}},   {u"娟", {"juan"}},  {u"涛", {"tao"}},
      {u"明", {"ming"}},  {u"超", {"chao"}},  {u"秀", {"xiu"}},   {u"霞", {"xia"}},   {u"平", {"ping"}},
      {u"刚", {"gang"}},  {u"华", {"hua"}},   {u"红", {"hong"}},  {u"文", {"wen"}},   {u"辉", {"hui"}},
      {u"玉", {"yu"}},    {u"建", {"jian"}},  {u"国", {"guo"}},   {u"长", {"chang", "zhang"}}, {u"乐", {"le", "yue"}},
      {u"行", {"xing"}},  {u"朝", {"chao", "zhao"}}, {u"重", {"chong", "zhong"}}, {u"宁", {"ning"}}, {u"佳", {"jia"}},
  };
  return names;
}

struct Directory {
  std::vector<std::u16string> names;
  // The readings each character of each name has in names, and its primary reading, which
  // the search has without the file.
  std::vector<std::vector<std::vector<std::string>>> readings;
  // Each full pinyin and the ids of the names read with it.
  std::map<std::u16string, std::set<uint32_t>> byPinyin;
};

std::vector<std::string> WithPrimary(char16_t character, std::vector<std::string> readings) {
  const std::string primary = phonetic::SyllableText(phonetic::PrimaryReading(character) - 1);
  if (std::find(readings.begin(), readings.end(), primary) == readings.end()) readings.push_back(primary);
  return readings;
}

Directory MakeDirectory() {
  Directory directory;
  for (const auto& [family, familyReadings] : FamilyNames()) {
    for (const auto& [given, givenReadings] : GivenNames()) {
      const auto id = static_cast<uint32_t>(directory.names.size() + 1);
      directory.names.push_back(std::u16string(family) + given);
      directory.readings.push_back({WithPrimary(family[0], familyReadings), WithPrimary(given[0], givenReadings)});
      for (const std::string& f : familyReadings)
        for (const std::string& g : givenReadings) directory.byPinyin[qv::Utf8ToUtf16(f + g)].insert(id);
    }
  }
  return directory;
}

// Whether the query reads through a run of the name's characters from character `at` on,
// each character by a start of one of its readings in names (as the search lets a user
// shorten any syllable: zhsa for zhang san).
bool ReadsFrom(const std::string& query, size_t from, const std::vector<std::vector<std::string>>& readings,
               size_t at) {
  if (at == readings.size()) return false;
  for (const std::string& reading : readings[at]) {
    for (size_t length = 1; length <= reading.size() && from + length <= query.size(); ++length) {
      if (query.compare(from, length, reading, 0, length) != 0) break;
      if (from + length == query.size() || ReadsFrom(query, from + length, readings, at + 1)) return true;
    }
  }
  return false;
}

bool ReadsAName(const std::string& query, const std::vector<std::vector<std::string>>& readings) {
  for (size_t at = 0; at < readings.size(); ++at)
    if (ReadsFrom(query, 0, readings, at)) return true;
  return false;
}

// The directory's names in an index, with the given polyphone file or none.
std::unique_ptr<phonetic::PinyinIndex> IndexOf(const Directory& directory, const std::string& dataFile) {
  auto index = std::make_unique<phonetic::PinyinIndex>();
  if (!dataFile.empty()) index->Polyphones().Load(dataFile);
  for (size_t at = 0; at < directory.names.size(); ++at)
    index->AddRecord(std::make_unique<phonetic::NameRecord>(static_cast<uint32_t>(at + 1), directory.names[at]));
  return index;
}

struct Hits {
  // (name id, pinyin) of the names that another name's full pinyin finds although neither
  // their readings in names nor their primary readings spell it: found by a reading of the
  // file that names do not take.
  std::set<std::pair<uint32_t, std::u16string>> wrong;
  // (name id, pinyin) of the names that one of their own readings does not find.
  std::set<std::pair<uint32_t, std::u16string>> missed;
};

Hits HitsOf(const Directory& directory, const std::string& dataFile) {
  const auto index = IndexOf(directory, dataFile);
  Hits hits;
  for (const auto& [pinyin, ids] : directory.byPinyin) {
    const std::vector<uint32_t> found = index->SearchIndex(pinyin);
    for (uint32_t id : found)
      if (!ids.count(id) && !ReadsAName(qv::Utf16ToUtf8(pinyin), directory.readings[id - 1]))
        hits.wrong.insert({id, pinyin});
    for (uint32_t id : ids)
      if (std::find(found.begin(), found.end(), id) == found.end()) hits.missed.insert({id, pinyin});
  }
  return hits;
}

TEST_F(ShippedFile, AnotherNamesPinyinFindsNoMoreNamesThanWithoutTheFile) {
  const Directory directory = MakeDirectory();
  const Hits without = HitsOf(directory, "");
  const Hits with = HitsOf(directory, ShippedPath());
  // Without the file every hit is spelled by readings the names have or by primary
  // readings; the file may add hits only through readings names have.
  EXPECT_TRUE(without.wrong.empty());
  for (const auto& [id, pinyin] : with.wrong)
    ADD_FAILURE() << Show(directory.names[id - 1]) << " found by " << Show(pinyin);

  // Every name is found by each of its readings with the file, not all without it.
  for (const auto& [id, pinyin] : with.missed)
    ADD_FAILURE() << Show(directory.names[id - 1]) << " not found by " << Show(pinyin);
  EXPECT_FALSE(without.missed.empty());
}

}  // namespace
}  // namespace phonetictest
