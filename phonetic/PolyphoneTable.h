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
  const PolyphoneEntry* Find(char16_t codePoint) const;
  int Count() const { return entries_.Count(); }
  void Clear();

 private:
  void EndToken();

  BlockList<PolyphoneEntry*> entries_;
  bool loaded_ = false;
  // Running values of the token being read; they carry across chunks.
  uint32_t hex_ = 0;
  uint32_t decimal_ = 0;
  bool digits_ = false;
  PolyphoneEntry* current_ = nullptr;
};

}  // namespace phonetic
