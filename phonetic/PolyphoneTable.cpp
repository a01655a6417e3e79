#include "PolyphoneTable.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "Syllables.h"

namespace phonetic {
namespace {

constexpr size_t kChunk = 1024;
constexpr uint32_t kFirstCodePoint = 0x1000;  // smaller values are readings

uint16_t CodePointOf(const PolyphoneEntry* entry) { return entry->codePoint; }

}  // namespace

void PolyphoneTable::Load(const std::string& path) {
  if (loaded_) return;
  loaded_ = true;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  Read(file);
  std::fclose(file);
}

void PolyphoneTable::Read(std::FILE* file) {
  hex_ = 0;
  decimal_ = 0;
  digits_ = false;
  current_ = nullptr;
  char chunk[kChunk + 1];
  while (true) {
    const size_t got = std::fread(chunk, 1, kChunk, file);
    chunk[got] = 0;
    for (size_t at = 0; at < got; ++at) {
      const char c = chunk[at];
      if (c >= '0' && c <= '9') {
        decimal_ = decimal_ * 10 + static_cast<uint32_t>(c - '0');
        hex_ = hex_ * 16 + static_cast<uint32_t>(c - '0');
        digits_ = true;
      } else if (c >= 'A' && c <= 'Z') {
        decimal_ = 0;
        hex_ = hex_ * 16 + static_cast<uint32_t>(c - 'A' + 10);
        digits_ = false;
      } else {
        EndToken();
      }
    }
    // A full chunk may end inside a token, which goes on in the next one.
    if (got < kChunk) {
      EndToken();
      break;
    }
  }
  current_ = nullptr;
}

void PolyphoneTable::EndToken() {
  if (hex_ > kFirstCodePoint) {
    current_ = nullptr;
    const auto codePoint = static_cast<uint16_t>(hex_ & 0xFFFF);
    const int position = entries_.Find(codePoint, CodePointOf);
    // A repeated code point keeps its first line; the readings of the repeat are dropped.
    if (position < 0) {
      auto entry = std::make_unique<PolyphoneEntry>();
      entry->codePoint = codePoint;
      if (entries_.Insert(entry.get(), ~position)) {
        current_ = entry.release();
        present_[codePoint / 64] |= uint64_t{1} << (codePoint % 64);
        ++version_;
      }
    }
  } else if (digits_ && current_) {
    // Readings past the entry's room or outside the syllable table cannot be used.
    if (current_->count < PolyphoneEntry::kMaxReadings && decimal_ < kSyllableCount)
      current_->readings[current_->count++] = decimal_;
  }
  hex_ = 0;
  decimal_ = 0;
  digits_ = false;
}

const PolyphoneEntry* PolyphoneTable::Search(char16_t codePoint) const {
  const int position = entries_.Find(static_cast<uint16_t>(codePoint), CodePointOf);
  return position >= 0 ? entries_.Get(position) : nullptr;
}

void PolyphoneTable::Clear() {
  for (int i = 0; i < entries_.Count(); ++i) delete entries_.Get(i);
  entries_.Clear();
  std::fill(std::begin(present_), std::end(present_), 0);
  ++version_;
  loaded_ = false;
  current_ = nullptr;
}

}  // namespace phonetic
