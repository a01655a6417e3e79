// The search against a straightforward matcher written apart from it with the same rules
// (bench/PinyinReference.h): PD_Search pair by pair, and the index's ids and their order
// over a whole directory, for names and queries drawn from characters that exercise every
// rule (polyphones, an empty first reading, a listed character without readings, Latin
// letters, digits, punctuation, fullwidth forms, spaces).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "DataFile.h"
#include "Phonetic.h"
#include "PinyinIndex.h"
#include "PinyinReference.h"
#include "Syllables.h"

namespace phonetictest {
namespace {

const std::vector<PolyphoneLine>& Lines() {
  static const std::vector<PolyphoneLine> lines = {
      {0x884C, {kHang, kHeng, kXing}},              // 行
      {0x957F, {kChang, kZhang}},                   // 长
      {0x4E00, {kZha, kZhai, kZhan, kZhang, kZhao}},  // 一: five readings
      {0x674E, {}},                                 // 李: listed without readings
      {0x738B, {kEmptySyllable, kYi}},              // 王: the empty syllable first
  };
  return lines;
}

std::map<char16_t, std::vector<int>> Polyphones() {
  std::map<char16_t, std::vector<int>> polyphones;
  for (const PolyphoneLine& line : Lines()) polyphones[line.codePoint] = line.readings;
  return polyphones;
}

const std::u16string kNameCharacters = u"张三李四王五长行一给银明-&.Zzab9０ＺｓＡ\u3000 ";

std::vector<std::u16string> Names(std::mt19937& random, int count) {
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) {
    std::u16string name;
    const int length = static_cast<int>(random() % 7);
    for (int c = 0; c < length; ++c) name += kNameCharacters[random() % kNameCharacters.size()];
    names.push_back(name);
  }
  return names;
}

// Queries that read names: a prefix of a reading of each of a run of characters, as typed.
std::vector<std::u16string> Queries(std::mt19937& random, const std::vector<std::u16string>& names, int count) {
  const std::map<char16_t, std::vector<int>> polyphones = Polyphones();
  const std::u16string typed = u"zhangsilwuycxemi9-&.张长给银ＺＡa ";
  std::vector<std::u16string> queries = {u"", u" ", u"  ", u"z", u"zs", u"zhangsan", u"w", u"y", u"l", u"li"};
  while (static_cast<int>(queries.size()) < count) {
    std::u16string query;
    if (random() % 3 == 0) {
      const int length = 1 + static_cast<int>(random() % 5);
      for (int c = 0; c < length; ++c) query += typed[random() % typed.size()];
    } else {
      const std::u16string& name = names[random() % names.size()];
      if (name.empty()) continue;
      const size_t from = random() % name.size();
      const size_t to = from + random() % (name.size() - from) + 1;
      for (size_t at = from; at < to; ++at) {
        const char16_t c = name[at];
        std::vector<int> readings;
        if (const auto found = polyphones.find(c); found != polyphones.end()) {
          readings = found->second;
        } else if (const uint32_t primary = phonetic::PrimaryReading(c); primary != 0) {
          readings = {static_cast<int>(primary - 1)};
        }
        const std::string text = readings.empty() ? "" : phonetic::SyllableText(readings[random() % readings.size()]);
        if (text.empty() || random() % 5 == 0) {
          query += c;
          continue;
        }
        const size_t letters = 1 + random() % text.size();
        for (size_t l = 0; l < letters; ++l) query += static_cast<char16_t>(random() % 4 == 0 ? text[l] - 32 : text[l]);
      }
    }
    queries.push_back(query);
  }
  return queries;
}

class Agreement : public ::testing::Test {
 protected:
  void SetUp() override { PD_Init(); }
  void TearDown() override { PD_Release(); }
  AppFolder folder_{Lines()};
  pinyinref::Matcher reference_{Polyphones()};
  std::mt19937 random_{2024};
};

TEST_F(Agreement, PDSearchAnswersAsTheStraightforwardMatcher) {
  const std::vector<std::u16string> names = Names(random_, 300);
  const std::vector<std::u16string> queries = Queries(random_, names, 200);
  int matched = 0;
  for (const std::u16string& query : queries) {
    for (const std::u16string& name : names) {
      const bool expected = reference_.Matches(name, query);
      matched += expected;
      ASSERT_EQ(PD_Search(name.c_str(), query.c_str()) == 1, expected) << "name " << Show(name) << " query " << Show(query);
    }
  }
  // The drawn queries must exercise both answers.
  EXPECT_GT(matched, static_cast<int>(names.size() * queries.size() / 20));
}

TEST_F(Agreement, TheCallStackAndTheNodeStackFindTheSameMatch) {
  // Short queries are searched with the call stack, long ones with a node stack of their
  // own: both must report the same first match (extent, whole and full) for every pair.
  const std::vector<std::u16string> names = Names(random_, 300);
  const std::vector<std::u16string> queries = Queries(random_, names, 200);
  phonetic::PinyinIndex index;
  index.Polyphones().Load((folder_.path() / "multipy_unicode.dat").string());
  phonetic::PinyinMatcher walking;
  phonetic::PinyinMatcher stacking(0);
  int matched = 0;
  for (const std::u16string& queryText : queries) {
    const std::u16string query = phonetic::NameRecord(0, queryText).characters;
    if (query.empty()) continue;
    std::vector<phonetic::CharReadings> queryReadings;
    for (char16_t c : query) queryReadings.push_back(index.ResolveChar(c));
    for (const std::u16string& nameText : names) {
      std::vector<phonetic::CharReadings> name;
      for (char16_t c : phonetic::NameRecord(0, nameText).characters) name.push_back(index.ResolveChar(c));
      const auto n = static_cast<uint32_t>(name.size());
      const auto q = static_cast<uint32_t>(query.size());
      const int32_t walked = walking.Match(name.data(), n, query.data(), queryReadings.data(), q);
      matched += walked != phonetic::kNoMatch;
      ASSERT_EQ(walked, stacking.Match(name.data(), n, query.data(), queryReadings.data(), q))
          << "name " << Show(nameText) << " query " << Show(queryText);
    }
  }
  EXPECT_GT(matched, static_cast<int>(names.size() * queries.size() / 20));
}

// The order the index promises: full and whole matches first, then the earlier start, the
// later end, the sort key, and the id.
std::vector<uint32_t> ExpectedOrder(phonetic::PinyinIndex& index, const std::vector<std::u16string>& names,
                                    const std::vector<uint32_t>& ids, const std::u16string& query) {
  const std::map<char16_t, std::vector<int>> polyphones = Polyphones();
  auto key = [&](const std::u16string& name) {
    std::vector<uint16_t> units;
    for (char16_t c : phonetic::NameRecord(0, name).characters) {
      const uint32_t primary = phonetic::PrimaryReading(c);
      const auto found = polyphones.find(c);
      if (c >= 0xFF00) {
        units.insert(units.end(), {0xFFFF, static_cast<uint16_t>(index.ResolveChar(c).folded | 0xFF00)});
      } else if (primary != 0) {
        const uint32_t reading = found != polyphones.end() && !found->second.empty() ? found->second[0] : primary - 1;
        units.insert(units.end(), {phonetic::SyllableRank(reading), c});
      } else {
        units.insert(units.end(), {0xFFFF, static_cast<uint16_t>(c | 0xFF00)});
      }
    }
    if (units.empty()) units = {0xFFFF, 0xFFFF};
    return units;
  };
  using Row = std::tuple<int, int, uint32_t, int, std::vector<uint16_t>, uint32_t>;
  std::vector<Row> rows;
  const phonetic::NameRecord queryRecord(0, query);
  for (uint32_t id : ids) {
    const phonetic::NameRecord record(id, names[id - 1]);
    const auto match = static_cast<uint32_t>(queryRecord.characters.empty() ? 0 : index.MatchName(record, queryRecord));
    rows.emplace_back(-static_cast<int>((match >> 8) & 1), -static_cast<int>(match & 1), match >> 24,
                      -static_cast<int>((match >> 16) & 0xFF), key(names[id - 1]), id);
  }
  std::sort(rows.begin(), rows.end());
  std::vector<uint32_t> order;
  for (const Row& row : rows) order.push_back(std::get<5>(row));
  return order;
}

TEST_F(Agreement, TheIndexFindsWhatAScanFindsInItsOrder) {
  const std::vector<std::u16string> names = Names(random_, 2000);
  const std::vector<std::u16string> queries = Queries(random_, names, 150);
  phonetic::PinyinIndex index;
  index.Polyphones().Load((folder_.path() / "multipy_unicode.dat").string());
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_TRUE(index.AddRecord(std::make_unique<phonetic::NameRecord>(static_cast<uint32_t>(i + 1), names[i])));
  for (const std::u16string& query : queries) {
    std::vector<uint32_t> scanned;
    for (size_t i = 0; i < names.size(); ++i)
      if (reference_.Matches(names[i], query)) scanned.push_back(static_cast<uint32_t>(i + 1));
    const std::vector<uint32_t> found = index.SearchIndex(query);
    std::vector<uint32_t> sorted = found;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, scanned) << "query " << Show(query);
    EXPECT_EQ(found, ExpectedOrder(index, names, scanned, query)) << "query " << Show(query);
  }
}

}  // namespace
}  // namespace phonetictest
