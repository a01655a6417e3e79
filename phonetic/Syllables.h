// The pinyin syllables by their fixed numbers (the numbers the reading table and the
// polyphone file use), their order when sorted, and the primary reading of each CJK
// character U+4E00..U+9FFF.
#pragma once

#include <array>
#include <cstdint>

namespace phonetic {

constexpr int kSyllableCount = 406;
constexpr char16_t kFirstHan = 0x4E00;
constexpr char16_t kLastHan = 0x9FFF;

// A syllable's letters padded with zeros (the longest has six), and the letters it holds as
// a mask (bit 0 for a .. bit 25 for z): the matcher reads letters by position, and the
// index files names by the letters they can offer.
struct Spelling {
  char letters[8];
  uint32_t mask;
};
// Indexed by syllable number; the entry past the last is the empty spelling.
extern const std::array<Spelling, kSyllableCount + 1> kSpellings;
extern const uint16_t kReadingTable[kLastHan - kFirstHan + 1];

inline const Spelling& SpellingOf(uint32_t syllable) {
  return kSpellings[syllable < kSyllableCount ? syllable : kSyllableCount];
}
// Letter `index` of the syllable, 0 past its end.
inline char SyllableLetter(uint32_t syllable, uint32_t index) {
  return index < sizeof(Spelling::letters) ? SpellingOf(syllable).letters[index] : 0;
}

// Lower-case ASCII, u-diaeresis written v; "" for the empty syllable and any number outside
// the table.
inline const char* SyllableText(uint32_t syllable) { return SpellingOf(syllable).letters; }
// Position of the syllable among all 406 sorted in ascending byte order (the empty one
// first); 0xFFFF outside the table.
uint16_t SyllableRank(uint32_t syllable);
// 1 + the syllable number of the character's primary reading, 0 when it has none or lies
// outside U+4E00..U+9FFF.
inline uint32_t PrimaryReading(char16_t character) {
  return character >= kFirstHan && character <= kLastHan ? kReadingTable[character - kFirstHan] : 0;
}
// Every syllable number in order: one-element reading arrays for characters with one reading.
extern const std::array<uint32_t, kSyllableCount> kSyllableNumbers;
// A one-element array holding the syllable number, for characters with one reading.
inline const uint32_t* SingleReading(uint32_t syllable) {
  return syllable < kSyllableCount ? &kSyllableNumbers[syllable] : nullptr;
}

}  // namespace phonetic
