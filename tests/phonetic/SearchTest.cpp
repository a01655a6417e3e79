// PD_Search as the client calls it: names and queries in, 1 or 0 out, with the polyphone
// file in the application folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "DataFile.h"
#include "Phonetic.h"

namespace phonetictest {
namespace {

// Either text may be null; expected is the exact return value, not just zero or nonzero.
struct Case {
  const char16_t* name;
  const char16_t* query;
  int expected;
};

std::string Describe(const Case& c) {
  return "name \"" + qv::Utf16ToUtf8(c.name ? c.name : u"(null)") + "\" query \"" +
         qv::Utf16ToUtf8(c.query ? c.query : u"(null)") + "\"";
}

// folder_ is built before SetUp runs, so PD_Init already finds the polyphone file, and it outlives
// the PD_Release in TearDown. The index lives in the library rather than the fixture, so without
// that release the next test would keep this one's readings.
class PhoneticSearch : public ::testing::Test {
 protected:
  void SetUp() override { PD_Init(); }
  void TearDown() override { PD_Release(); }
  void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(PD_Search(c.name, c.query), c.expected) << Describe(c);
  }
  AppFolder folder_{ClientLines()};
};

// A match may begin at a later character but must use up the whole query, in order, each character
// giving a start of its syllable. zhsa splits into zh and sa; onn fails because after o the next
// character, yang, needs a y.
TEST_F(PhoneticSearch, FullSyllablesInitialsAndMixtures) {
  Check({
      {u"张三", u"zs", 1},        {u"张三", u"zhangsan", 1}, {u"张三", u"zhangs", 1},
      {u"张三", u"zsan", 1},      {u"张三", u"zhsa", 1},     {u"张三", u"san", 1},
      {u"张三", u"s", 1},         {u"张三", u"Z", 1},        {u"张三", u"ZHANGSAN", 1},
      {u"张三", u"zhang san", 1}, {u"张三", u"zan", 0},      {u"张三", u"sz", 0},
      {u"张三", u"zhangsanx", 0}, {u"张三", u"x", 0},        {u"张三", u"zhangsa", 1},
      {u"张三", u"hangsan", 0},   {u"欧阳娜娜", u"oynn", 1}, {u"欧阳娜娜", u"ouyangnana", 1},
      {u"欧阳娜娜", u"yangn", 1}, {u"欧阳娜娜", u"onn", 0},
  });
}

// A typed character can stand beside pinyin in one query, as in 张s. A character with a reading
// takes only one typed copy of itself, so 张三三 finds nothing.
TEST_F(PhoneticSearch, TheCharactersThemselves) {
  Check({
      {u"张三", u"张三", 1}, {u"张三", u"三", 1},   {u"张三", u"张", 1},   {u"张三", u"三张", 0},
      {u"张三", u"张s", 1},  {u"张三", u"z三", 1},  {u"张三", u"李", 0},   {u"张三丰", u"三丰", 1},
      {u"张三", u"张张", 0}, {u"张三", u"张三三", 0},
  });
}

// Each character picks its reading independently of its neighbours, so 行长 is found by hengchang
// although nobody reads the word that way.
TEST_F(PhoneticSearch, PolyphonesMatchEveryReadingOfTheFile) {
  Check({
      {u"长", u"c", 1},          {u"长", u"z", 1},         {u"长", u"chang", 1},      {u"长", u"zhang", 1},
      {u"长", u"h", 0},          {u"行长", u"hz", 1},      {u"行长", u"xc", 1},       {u"行长", u"hengchang", 1},
      {u"行长", u"xingzhang", 1}, {u"行长", u"xingzhangx", 0}, {u"银行", u"yh", 1},   {u"银行", u"yx", 1},
      {u"银行", u"yz", 0},
  });
}

// Latin letters and digits have no initials to shorten to: zs misses Zhang San, and zs23 misses
// 张三2023 because 20 cannot be skipped. A space or hyphen in the name may be passed over, and the
// hyphen may also be typed.
TEST_F(PhoneticSearch, LatinLettersDigitsAndPunctuation) {
  Check({
      {u"Zhang San", u"zhangsan", 1}, {u"Zhang San", u"ngsa", 1}, {u"Zhang San", u"zs", 0},
      {u"ABC", u"abc", 1},            {u"abc", u"ABC", 1},         {u"abc", u"ac", 0},
      {u"张-三", u"zs", 1},           {u"张-三", u"z-s", 1},       {u"张-三", u"z-", 1},
      {u"Tom张三", u"tomzs", 1},      {u"Tom张三", u"mzs", 1},     {u"Tom张三", u"tzs", 0},
      {u"张三2023", u"zs2023", 1},    {u"张三2023", u"2023", 1},   {u"张三2023", u"s20", 1},
      {u"张三2023", u"zs23", 0},      {u"R&D部", u"rdb", 1},       {u"R&D部", u"r&d", 1},
  });
}

// Fullwidth letters are folded in the name but not in the query, so ＺＳ is found by zs and not by
// itself. Fullwidth digits are not folded at all. 给 has no reading here, so only the character
// finds it, and one 给 can take several typed ones.
TEST_F(PhoneticSearch, FullwidthFormsAndCharactersWithoutReadings) {
  Check({
      {u"ＺＳ", u"zs", 1},        {u"ｚｓ", u"ZS", 1},          {u"zs", u"ＺＳ", 0},
      {u"ＺＳ", u"ＺＳ", 0},      {u"０１", u"０１", 1},        {u"０１", u"01", 0},
      {u"给", u"给", 1},          {u"给", u"g", 0},             {u"给", u"gei", 0},
      {u"给", u"给给", 1},        {u"给张", u"给z", 1},         {u"张\u3000三", u"zs", 1},
      {u"张\u3000三", u"\u3000", 1}, {u"张三", u"z\u3000s", 0}, {u"张\u3000三", u"z\u3000s", 1},
  });
}

// Null counts as empty. An empty query finds every name, even an empty one, while a query of
// spaces is not empty and finds nothing.
TEST_F(PhoneticSearch, EmptyAndMissingTexts) {
  Check({
      {u"张三", u"", 1},   {u"", u"", 1},       {u"", u"z", 0},          {u"张三", u"  ", 0},
      {u"", u"  ", 0},     {nullptr, u"", 1},   {u"张三", nullptr, 1},   {nullptr, u"a", 0},
      {nullptr, nullptr, 1}, {u"   ", u"", 1},  {u"   ", u"a", 0},
  });
}

TEST_F(PhoneticSearch, ResultsDoNotDependOnEarlierSearches) {
  const std::vector<Case> cases = {{u"张三", u"zs", 1}, {u"李四", u"zs", 0}, {u"李四", u"ls", 1},
                                   {u"", u"", 1},       {u"张三", u"  ", 0}};
  for (int round = 0; round < 3; ++round) Check(cases);
}

TEST_F(PhoneticSearch, AQueryEditedInPlaceIsReadAfresh) {
  // The client types into one buffer and asks after every key; the search keeps the last
  // query it resolved and must see every change to the text behind the same pointer:
  // characters added, taken away, changed, or cut at a zero in the middle.
  char16_t typed[16] = {};
  // The order matters, since each step differs from the one before in one way: a new name for the
  // same text, a shorter or longer text, or another last or first letter.
  const struct {
    const char16_t* text;
    const char16_t* name;
    int expected;
  } steps[] = {
      {u"zhangs", u"张三", 1}, {u"zhangs", u"李四", 0}, {u"zhang", u"张三", 1},   {u"zhangsi", u"张三", 0},
      {u"zhangsan", u"张三", 1}, {u"zhangsa", u"张三", 1}, {u"zhangsb", u"张三", 0}, {u"lhangsa", u"张三", 0},
      {u"l", u"李四", 1},       {u"", u"李四", 1},        {u"ls", u"李四", 1},      {u"lsx", u"李四", 0},
  };
  for (const auto& step : steps) {
    std::fill(std::begin(typed), std::end(typed), u'x');  // past the zero: what was typed before
    // copy writes no ending zero, so the next line sets it; the limit of 15 keeps a slot free for
    // it.
    std::u16string(step.text).copy(typed, 15);
    typed[std::char_traits<char16_t>::length(step.text)] = 0;
    EXPECT_EQ(PD_Search(step.name, typed), step.expected) << Describe({step.name, typed, step.expected});
  }
}

TEST_F(PhoneticSearch, LongNamesAndQueries) {
  std::u16string longName(300, u'a');
  longName += u"张三";
  std::u16string longQuery(300, u'a');
  longQuery += u"zs";
  // Many pending alternatives at once: every character offers the same initial.
  std::u16string repeated(200, u'张');
  // The temporary strings behind these pointers live until the Check call ends. Moving the cases
  // into a named vector first would leave the pointers dangling.
  Check({
      {longName.c_str(), u"azs", 1},
      {longName.c_str(), longQuery.c_str(), 1},
      {longName.c_str(), (longQuery + u"x").c_str(), 0},
      {repeated.c_str(), std::u16string(200, u'z').c_str(), 1},
      {repeated.c_str(), std::u16string(201, u'z').c_str(), 0},
      {repeated.c_str(), (std::u16string(100, u'z') + u"zhang").c_str(), 1},
  });
}

TEST_F(PhoneticSearch, RepeatedCharactersWithoutReadingsEndQuickly) {
  // Every query character can stay on a name character or move to the next one; a query
  // that fails at its last character tries every split unless failed states are remembered.
  const std::u16string name(60, u'给');
  const std::u16string query = std::u16string(120, u'给') + u"x";
  EXPECT_EQ(PD_Search(name.c_str(), query.c_str()), 0);
  // 120 typed characters fit on 60 because each name character can take more than one, so the
  // query above fails only at its x.
  EXPECT_EQ(PD_Search(name.c_str(), std::u16string(120, u'给').c_str()), 1);
}

// The primary readings give 长 a z and 行 an h; c and x come only from the file.
TEST(PhoneticLifecycle, WithoutTheDataFileOnlyPrimaryReadingsCount) {
  AppFolder folder;  // no multipy_unicode.dat
  PD_Init();
  EXPECT_EQ(PD_Search(u"长", u"z"), 1);
  EXPECT_EQ(PD_Search(u"长", u"c"), 0);
  EXPECT_EQ(PD_Search(u"行", u"h"), 1);
  EXPECT_EQ(PD_Search(u"行", u"x"), 0);
  PD_Release();
}

// Inits are not counted: one PD_Release undoes both, and the PD_Init after it builds a new index
// that reads the file.
TEST(PhoneticLifecycle, InitTwiceKeepsTheFirstIndexAndReleaseRereadsTheFile) {
  AppFolder folder;
  PD_Init();
  folder.Write("multipy_unicode.dat", FormatLines(ClientLines()));
  PD_Init();  // the index exists: the file is not read now
  EXPECT_EQ(PD_Search(u"长", u"c"), 0);
  PD_Release();
  PD_Init();
  EXPECT_EQ(PD_Search(u"长", u"c"), 1);
  PD_Release();
}

TEST(PhoneticLifecycle, AnApplicationFolderPastTheWindowsPathLimitHasNoDataFile) {
  TempFolder base("qv-phonetic");
  std::filesystem::path deep = base.path();
  while (deep.string().size() <= MAX_PATH) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // PD_Init. Because it really exists, the miss for c below comes from the folder's length and not
  // from an absent file.
  std::ofstream(deep / "multipy_unicode.dat", std::ios::binary) << FormatLines(ClientLines());
  setenv("QV_APP_DIR", deep.c_str(), 1);
  PD_Init();
  EXPECT_EQ(PD_Search(u"长", u"z"), 1);
  EXPECT_EQ(PD_Search(u"长", u"c"), 0);
  PD_Release();
  // The variable was set by hand here, so it must be cleared or later tests would look in this
  // folder.
  unsetenv("QV_APP_DIR");
}

TEST(PhoneticLifecycle, CallsWithoutAnIndexAreHarmless) {
  PD_Release();
  EXPECT_EQ(PD_Search(u"张三", u"zs"), 0);
  // With an index an empty query finds every name; without one even that gives 0.
  EXPECT_EQ(PD_Search(u"张三", u""), 0);
  PD_Release();
  AppFolder folder;
  PD_Init();
  EXPECT_EQ(PD_Search(u"张三", u"zs"), 1);
  PD_Release();
  EXPECT_EQ(PD_Search(u"张三", u"zs"), 0);
}

}  // namespace
}  // namespace phonetictest
