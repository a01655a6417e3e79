// The extra readings of characters that have several, loaded from multipy_unicode.dat: an
// ASCII file whose lines hold a code point in upper-case hexadecimal and the character's
// readings as decimal syllable numbers, separated by spaces ("957F 31 369").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "BlockList.h"

namespace phonetic {

struct PolyphoneEntry {
  static constexpr uint32_t kMaxReadings = 5;
  uint16_t codePoint = 0;
  uint32_t count = 0;
  uint32_t readings[kMaxReadings] = {};
};

class PolyphoneTable {
 public:
  PolyphoneTable() = default;
  ~PolyphoneTable() { Clear(); }
  PolyphoneTable(const PolyphoneTable&) = delete;
  PolyphoneTable& operator=(const PolyphoneTable&) = delete;

  // Reads the file once until Clear(); a file that cannot be opened leaves the table empty
  // and is not tried again until then.
  void Load(const std::string& path);
  // Reads the whole stream in chunks of 1,024 bytes.
  void Read(std::FILE* file);
  // Most characters have no entry: a bit per code point answers those without a search.
  const PolyphoneEntry* Find(char16_t codePoint) const {
    return (present_[codePoint / 64] >> (codePoint % 64)) & 1 ? Search(codePoint) : nullptr;
  }
  int Count() const { return entries_.Count(); }
  // Changes whenever an entry is added or the table cleared, for those who keep readings.
  uint64_t Version() const { return version_; }
  void Clear();

 private:
  void EndToken();
  const PolyphoneEntry* Search(char16_t codePoint) const;

  BlockList<PolyphoneEntry*> entries_;
  uint64_t present_[65536 / 64] = {};
  uint64_t version_ = 0;
  bool loaded_ = false;
  // Running values of the token being read; they carry across chunks.
  uint32_t hex_ = 0;
  uint32_t decimal_ = 0;
  bool digits_ = false;
  PolyphoneEntry* current_ = nullptr;
};

}  // namespace phonetic
