// The pinyin syllables by their fixed numbers (the numbers the reading table and the
// polyphone file use), their order when sorted, and the primary reading of each CJK
// character U+4E00..U+9FFF.
#pragma once

#include <cstdint>

namespace phonetic {

constexpr int kSyllableCount = 406;
constexpr char16_t kFirstHan = 0x4E00;
constexpr char16_t kLastHan = 0x9FFF;

// Lower-case ASCII, u-diaeresis written v; "" for the empty syllable and any number outside
// the table.
const char* SyllableText(uint32_t syllable);
// Position of the syllable among all 406 sorted in ascending byte order (the empty one
// first); 0xFFFF outside the table.
uint16_t SyllableRank(uint32_t syllable);
// 1 + the syllable number of the character's primary reading, 0 when it has none or lies
// outside U+4E00..U+9FFF.
uint32_t PrimaryReading(char16_t character);
// A one-element array holding the syllable number, for characters with one reading.
const uint32_t* SingleReading(uint32_t syllable);

}  // namespace phonetic
