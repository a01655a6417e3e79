// The depth-first matcher of a query against one name: which name characters the query's
// letters can be read from, syllable by syllable, initial by initial or character by
// character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace phonetic {

// The folded character and its readings (syllable numbers; none when count is 0).
struct CharReadings {
  char16_t folded = 0;
  uint32_t count = 0;
  const uint32_t* readings = nullptr;
};

inline char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

inline bool IsDigitOrLetter(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// The name character a query letter or digit passes on to from character `at`: the next
// one that has readings or is a letter or digit (punctuation is skipped); n when none.
inline uint32_t NextReadable(const CharReadings* name, uint32_t n, uint32_t at) {
  uint32_t next = at + 1;
  while (next < n && name[next].count == 0 && !IsDigitOrLetter(name[next].folded)) ++next;
  return next;
}

// Match result: bit 0 the match covers the whole name, bit 8 it also ends every syllable
// it touched, bits 16-23 the last and bits 24-31 the first name character matched (255 for
// 255 and above).
constexpr int32_t kMatchWhole = 0x1;
constexpr int32_t kMatchFull = 0x100;
constexpr int32_t kNoMatch = -1;

class PinyinMatcher {
 public:
  PinyinMatcher() = default;
  // Queries up to `longestWalk` characters are searched with the call stack (a call a
  // query character), longer ones with the node stack, which grows on the heap.
  explicit PinyinMatcher(uint32_t longestWalk) : longestWalk_(longestWalk) {}
  PinyinMatcher(const PinyinMatcher&) = delete;
  PinyinMatcher& operator=(const PinyinMatcher&) = delete;

  // name: the name's n characters resolved; query: the query's q characters as typed, and
  // resolved. The first complete match in search order is reported.
  int32_t Match(const CharReadings* name, uint32_t n, const char16_t* query, const CharReadings* queryReadings,
                uint32_t q);

 private:
  struct Node {
    uint32_t character;
    uint32_t reading;
    uint32_t letter;
    uint32_t depth;
    uint32_t parent;  // index into nodes_, kNoParent for a start node
  };
  static constexpr uint32_t kNoParent = UINT32_MAX;
  // Searches this short never meet a state twice often enough to pay for remembering.
  static constexpr uint32_t kPopsBeforeRemembering = 64;
  struct Walk;
  // How many nodes a match has taken from its stack, and whether it remembers the states
  // it met from now on.
  struct Memory {
    uint32_t pops = 0;
    bool remembering = false;
  };

  void StartRemembering();
  // True when the state was searched already in this match (once remembering started).
  bool Seen(Memory& memory, const CharReadings& at, uint32_t character, uint32_t reading, uint32_t letter,
            uint32_t depth);

  void Push(uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth, uint32_t parent);
  // True the first time a search state is met in this match. A state that was searched
  // once and failed fails again, so it is not searched twice (which would take exponential
  // time on names of repeated characters).
  bool FirstVisit(uint64_t state);

  uint32_t longestWalk_ = 64;
  // Nodes of the current match (numbered from 0 for every match; the storage is kept).
  std::vector<Node> nodes_;
  std::vector<uint32_t> stack_;

  struct Visit {
    uint64_t state;
    uint32_t generation;
  };
  std::vector<Visit> visited_;
  uint32_t generation_ = 0;
  size_t visitedCount_ = 0;
};

}  // namespace phonetic
