/*
 * Turns one fixed list of syllable strings into the tables behind the header's inline lookups.
 * Spellings and the plain number list are computed at compile time, the sort ranks on the first
 * call that asks for one, and the character readings are pulled in from a data include. A
 * syllable's number is its position in the list, and the spelling, rank and number tables are all
 * indexed by it, so inserting or moving an entry renumbers syllables for the stored data as well.
 * The readings are indexed by character code instead.
 */
#include "Syllables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace phonetic {
namespace {

// The order is part of the data format: it is not alphabetical everywhere.
constexpr const char* kSyllables[kSyllableCount] = {
    "a", "ai", "an", "ang", "ao", "ba", "bai", "ban", "bang", "bao", "bei", "ben", "beng", "bi", "bian", "biao",
    "bie", "bin", "bing", "bo", "bu", "ca", "cai", "can", "cang", "cao", "ce", "ceng", "cha", "chai", "chan",
    "chang", "chao", "che", "chen", "cheng", "chi", "chong", "chou", "chu", "chuai", "chuan", "chuang", "chui",
    "chun", "chuo", "ci", "cong", "cou", "cu", "cuan", "cui", "cun", "cuo", "da", "dai", "dan", "dang", "dao",
    "de", "deng", "di", "dian", "diao", "die", "ding", "diu", "dong", "dou", "du", "duan", "dui", "dun", "duo",
    "e", "en", "er", "fa", "fan", "fang", "fei", "fen", "feng", "fu", "fou", "ga", "gai", "gan", "gang", "gao",
    "ge", "ji", "gen", "geng", "gong", "gou", "gu", "gua", "guai", "guan", "guang", "gui", "gun", "guo", "ha",
    "hai", "han", "hang", "hao", "he", "hei", "hen", "heng", "hong", "hou", "hu", "hua", "huai", "huan", "huang",
    "hui", "hun", "huo", "jia", "jian", "jiang", "qiao", "jiao", "jie", "jin", "jing", "jiong", "jiu", "ju",
    "juan", "jue", "jun", "ka", "kai", "kan", "kang", "kao", "ke", "ken", "keng", "kong", "kou", "ku", "kua",
    "kuai", "kuan", "kuang", "kui", "kun", "kuo", "la", "lai", "lan", "lang", "lao", "le", "lei", "leng", "li",
    "lia", "lian", "liang", "liao", "lie", "lin", "ling", "liu", "long", "lou", "lu", "luan", "lue", "lun", "luo",
    "ma", "mai", "man", "mang", "mao", "me", "mei", "men", "meng", "mi", "mian", "miao", "mie", "min", "ming",
    "miu", "mo", "mou", "mu", "na", "nai", "nan", "nang", "nao", "ne", "nei", "nen", "neng", "ni", "nian",
    "niang", "niao", "nie", "nin", "ning", "niu", "nong", "nu", "nuan", "nue", "yao", "nuo", "o", "ou", "pa",
    "pai", "pan", "pang", "pao", "pei", "pen", "peng", "pi", "pian", "piao", "pie", "pin", "ping", "po", "pou",
    "pu", "qi", "qia", "qian", "qiang", "qie", "qin", "qing", "qiong", "qiu", "qu", "quan", "que", "qun", "ran",
    "rang", "rao", "re", "ren", "reng", "ri", "rong", "rou", "ru", "ruan", "rui", "run", "ruo", "sa", "sai",
    "san", "sang", "sao", "se", "sen", "seng", "sha", "shai", "shan", "shang", "shao", "she", "shen", "sheng",
    "shi", "shou", "shu", "shua", "shuai", "shuan", "shuang", "shui", "shun", "shuo", "si", "song", "sou", "su",
    "suan", "sui", "sun", "suo", "ta", "tai", "tan", "tang", "tao", "te", "teng", "ti", "tian", "tiao", "tie",
    "ting", "tong", "tou", "tu", "tuan", "tui", "tun", "tuo", "wa", "wai", "wan", "wang", "wei", "wen", "weng",
    "wo", "wu", "xi", "xia", "xian", "xiang", "xiao", "xie", "xin", "xing", "xiong", "xiu", "xu", "xuan", "xue",
    "xun", "ya", "yan", "yang", "ye", "yi", "yin", "ying", "yo", "yong", "you", "yu", "yuan", "yue", "yun", "za",
    "zai", "zan", "zang", "zao", "ze", "zei", "zen", "zeng", "zha", "zhai", "zhan", "zhang", "zhao", "zhe",
    "zhen", "zheng", "zhi", "zhong", "zhou", "zhu", "zhua", "zhuai", "zhuan", "zhuang", "zhui", "zhun", "zhuo",
    "zi", "zong", "zou", "zu", "zuan", "zui", "zun", "zuo", "", "ei", "m", "n", "dia", "cen", "nou", "jv", "qv",
    "xv", "lv", "nv", "fo"};

// Relies on the value-initialised array: untouched letters stay zero and end the string, and the
// extra last entry stays wholly empty for SpellingOf to fall back on. Entries must be lower-case a
// to z, or the shift below leaves the 26-bit range.
constexpr std::array<Spelling, kSyllableCount + 1> Spell() {
  std::array<Spelling, kSyllableCount + 1> spellings{};
  for (int s = 0; s < kSyllableCount; ++s) {
    for (int at = 0; kSyllables[s][at] != 0; ++at) {
      spellings[s].letters[at] = kSyllables[s][at];
      // A repeated letter sets the same bit again: "nan" gives bits 13 and 0, a mask of 0x2001.
      spellings[s].mask |= 1u << (kSyllables[s][at] - 'a');
    }
  }
  return spellings;
}

}  // namespace

// The extern declaration in the header gives this constexpr array external linkage; without it the
// name would be private to this source file.
constexpr std::array<Spelling, kSyllableCount + 1> kSpellings = Spell();

// Indexed by character minus kFirstHan, 20992 entries. Values are one more than the syllable
// number, which leaves zero free to mean no reading.
const uint16_t kReadingTable[kLastHan - kFirstHan + 1] = {
#include "ReadingTable.inc"
};

// Sorts the syllable numbers by their text, then inverts that order so a lookup is a single index.
// The static is initialised once, even when several threads make the first call together.
uint16_t SyllableRank(uint32_t syllable) {
  static const std::array<uint16_t, kSyllableCount> ranks = [] {
    std::array<uint16_t, kSyllableCount> order{};
    for (int i = 0; i < kSyllableCount; ++i) order[i] = static_cast<uint16_t>(i);
    std::sort(order.begin(), order.end(),
              [](uint16_t a, uint16_t b) { return std::strcmp(kSyllables[a], kSyllables[b]) < 0; });
    std::array<uint16_t, kSyllableCount> rank{};
    // The inversion: order[0] holds the number of the empty syllable, so that number gets rank 0,
    // and "a", number 0, gets rank 1.
    for (int position = 0; position < kSyllableCount; ++position) rank[order[position]] = static_cast<uint16_t>(position);
    return rank;
  }();
  // The out-of-table answer is larger than the highest real rank, 405, so unknown numbers sort
  // last.
  return syllable < kSyllableCount ? ranks[syllable] : 0xFFFF;
}

// SingleReading hands out pointers into this array. It has static storage, so those pointers stay
// valid without anyone owning or freeing them.
constexpr std::array<uint32_t, kSyllableCount> kSyllableNumbers = [] {
  std::array<uint32_t, kSyllableCount> numbers{};
  for (uint32_t i = 0; i < kSyllableCount; ++i) numbers[i] = i;
  return numbers;
}();

}  // namespace phonetic
