// The depth-first matcher of a query against one name: which name characters the query's
// letters can be read from, syllable by syllable, initial by initial or character by
// character.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "BlockList.h"

namespace phonetic {

// The folded character and its readings (syllable numbers; none when count is 0).
struct CharReadings {
  char16_t folded = 0;
  uint32_t count = 0;
  const uint32_t* readings = nullptr;
};

// Match result: bit 0 the match covers the whole name, bit 8 it also ends every syllable
// it touched, bits 16-23 the last and bits 24-31 the first name character matched (255 for
// 255 and above).
constexpr int32_t kMatchWhole = 0x1;
constexpr int32_t kMatchFull = 0x100;
constexpr int32_t kNoMatch = -1;

class PinyinMatcher {
 public:
  PinyinMatcher() = default;
  ~PinyinMatcher();
  PinyinMatcher(const PinyinMatcher&) = delete;
  PinyinMatcher& operator=(const PinyinMatcher&) = delete;

  // name: the name's characters resolved; query: the query's characters as typed, and
  // resolved. The first complete match in search order is reported.
  int32_t Match(const std::vector<CharReadings>& name, std::u16string_view query,
                const std::vector<CharReadings>& queryReadings);

 private:
  struct Node {
    uint32_t character;
    uint32_t reading;
    uint32_t letter;
    uint32_t depth;
    const Node* parent;
  };
  static constexpr int kNodesPerBlock = 126;

  Node* NewNode();
  bool Push(uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth, const Node* parent);
  // True the first time a search state is met in this match. A state that was searched
  // once and failed fails again, so it is not searched twice (which would take exponential
  // time on names of repeated characters).
  bool FirstVisit(uint64_t state);

  BlockList<Node*> pool_;
  uint32_t nodesUsed_ = 0;
  std::vector<const Node*> stack_;

  struct Visit {
    uint64_t state;
    uint32_t generation;
  };
  std::vector<Visit> visited_;
  uint32_t generation_ = 0;
  size_t visitedCount_ = 0;
};

}  // namespace phonetic
