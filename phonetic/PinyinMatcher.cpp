#include "PinyinMatcher.h"

#include "Syllables.h"

namespace phonetic {
namespace {

// The character a name character offers to a query character: its folded self when the
// query character is not a letter (256 and above) or the name character has no readings,
// else the initial of the reading; 0 when that reading is the empty syllable.
char16_t Offered(const CharReadings& name, uint32_t reading, char16_t queryCharacter) {
  if (queryCharacter >= 256 || name.count == 0) return name.folded;
  return static_cast<char16_t>(SyllableLetter(name.readings[reading], 0));
}

uint64_t StateOf(const CharReadings& name, uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth) {
  // A character without readings behaves the same at every letter position.
  const uint64_t position = name.count > 0 ? (reading & 7u) * 8u + (letter & 7u) : 0u;
  return (static_cast<uint64_t>(depth) << 38) | (static_cast<uint64_t>(character) << 6) | position;
}

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdull;
  value ^= value >> 33;
  return value;
}

}  // namespace

void PinyinMatcher::Push(uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth, uint32_t parent) {
  stack_.push_back(static_cast<uint32_t>(nodes_.size()));
  nodes_.push_back(Node{character, reading, letter, depth, parent});
}

bool PinyinMatcher::FirstVisit(uint64_t state) {
  if ((visitedCount_ + 1) * 2 > visited_.size()) {
    std::vector<Visit> grown(visited_.empty() ? 256 : visited_.size() * 2, Visit{0, 0});
    for (const Visit& visit : visited_) {
      if (visit.generation != generation_) continue;
      size_t slot = Mix(visit.state) & (grown.size() - 1);
      while (grown[slot].generation == generation_) slot = (slot + 1) & (grown.size() - 1);
      grown[slot] = visit;
    }
    visited_.swap(grown);
  }
  size_t slot = Mix(state) & (visited_.size() - 1);
  while (visited_[slot].generation == generation_) {
    if (visited_[slot].state == state) return false;
    slot = (slot + 1) & (visited_.size() - 1);
  }
  visited_[slot] = Visit{state, generation_};
  ++visitedCount_;
  return true;
}

void PinyinMatcher::StartRemembering() {
  visitedCount_ = 0;
  if (++generation_ == 0) {
    // The generation stamps wrapped: forget every old visit.
    visited_.assign(visited_.size(), Visit{0, 0});
    generation_ = 1;
  }
}

namespace {

// Whether the match may stop in this character at this letter and stay full: no reading,
// or the reading's last letter.
bool SyllableEnds(const CharReadings& character, uint32_t reading, uint32_t letter) {
  return character.count == 0 || SyllableLetter(character.readings[reading], letter + 1) == 0;
}

int32_t ResultOf(uint32_t start, uint32_t end, uint32_t n, bool full) {
  const bool whole = start == 0 && end == n - 1;
  const uint32_t startField = start < 255 ? start : 255;
  const uint32_t endField = end < 255 ? end : 255;
  return static_cast<int32_t>((startField << 24) | (endField << 16) | ((full && whole) ? kMatchFull : 0) |
                              (whole ? kMatchWhole : 0));
}

}  // namespace

// The search of Match with the call stack for its pending nodes: a node's children are
// tried in the order the node stack would give them (the next character's readings from
// the last to the first, then the same syllable), and whether the match stays full is
// carried down instead of read back from parent links.
struct PinyinMatcher::Walk {
  PinyinMatcher& matcher;
  const CharReadings* name;
  uint32_t n;
  const char16_t* query;
  const CharReadings* queryReadings;
  uint32_t q;
  uint32_t pops = 0;
  bool remembering = false;
  uint32_t end = 0;
  bool full = false;

  bool From(uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth, bool fullBefore) {
    const CharReadings& at = name[character];
    if (depth == q) {
      end = character;
      full = fullBefore && SyllableEnds(at, reading, letter);
      return true;
    }
    if (!remembering && ++pops > kPopsBeforeRemembering) {
      remembering = true;
      matcher.StartRemembering();
    }
    if (remembering && !matcher.FirstVisit(StateOf(at, character, reading, letter, depth))) return false;
    const char16_t c = query[depth];
    const char16_t lower = Lower(c);
    const CharReadings& resolved = queryReadings[depth];

    const uint32_t t = resolved.count > 0 || IsDigitOrLetter(resolved.folded) ? NextReadable(name, n, character)
                                                                              : character + 1;
    if (t < n) {
      const CharReadings& next = name[t];
      const bool leaving = fullBefore && SyllableEnds(at, reading, letter);
      for (uint32_t r = next.count > 0 ? next.count : 1; r-- > 0;) {
        const char16_t offered = Offered(next, r, c);
        if (offered != 0 && Lower(offered) == lower && From(t, r, 0, depth + 1, leaving)) return true;
      }
    }
    if (resolved.count == 0) {
      if (c < 256) {
        if (at.count > 0 && reading < at.count) {
          const auto next = static_cast<char16_t>(SyllableLetter(at.readings[reading], letter + 1));
          if (next != 0 && next == lower && From(character, reading, letter + 1, depth + 1, fullBefore)) return true;
        }
      } else if (Lower(at.folded) == lower && From(character, reading, letter + 1, depth + 1, fullBefore)) {
        return true;
      }
    }
    return false;
  }
};

int32_t PinyinMatcher::Match(const CharReadings* name, uint32_t n, const char16_t* query,
                             const CharReadings* queryReadings, uint32_t q) {
  if (n == 0 || q == 0) return kNoMatch;
  if (q <= longestWalk_) {
    Walk walk{*this, name, n, query, queryReadings, q};
    const char16_t first = Lower(query[0]);
    for (uint32_t i = 0; i < n; ++i) {
      const CharReadings& character = name[i];
      const uint32_t readings = character.count > 0 ? character.count : 1;
      if (q == 1) {
        // A one-letter query needs one reading of this character: the first that offers it.
        for (uint32_t j = 0; j < readings; ++j) {
          const char16_t offered = Offered(character, j, query[0]);
          if (offered != 0 && Lower(offered) == first) return ResultOf(i, i, n, SyllableEnds(character, j, 0));
        }
        continue;
      }
      for (uint32_t j = readings; j-- > 0;) {
        const char16_t offered = Offered(character, j, query[0]);
        if (offered == 0 || Lower(offered) != first) continue;
        if (walk.From(i, j, 0, 1, true)) return ResultOf(i, walk.end, n, walk.full);
      }
    }
    return kNoMatch;
  }
  nodes_.clear();
  stack_.clear();
  uint32_t pops = 0;
  bool remembering = false;

  // Start nodes, the earliest name character last so that it is searched first.
  const char16_t first = Lower(query[0]);
  for (uint32_t i = n; i-- > 0;) {
    const CharReadings& character = name[i];
    const uint32_t readings = character.count > 0 ? character.count : 1;
    for (uint32_t j = 0; j < readings; ++j) {
      const char16_t offered = Offered(character, j, query[0]);
      if (offered == 0 || Lower(offered) != first) continue;
      Push(i, j, 0, 1, kNoParent);
      // A one-letter query needs one reading of this character.
      if (q == 1) break;
    }
  }

  uint32_t found = kNoParent;
  while (!stack_.empty()) {
    const uint32_t index = stack_.back();
    stack_.pop_back();
    const Node node = nodes_[index];
    if (node.depth == q) {
      found = index;
      break;
    }
    const CharReadings& at = name[node.character];
    if (!remembering && ++pops > kPopsBeforeRemembering) {
      remembering = true;
      StartRemembering();
    }
    if (remembering && !FirstVisit(StateOf(at, node.character, node.reading, node.letter, node.depth))) continue;
    const char16_t c = query[node.depth];
    const char16_t lower = Lower(c);
    const CharReadings& resolved = queryReadings[node.depth];

    // The query character may go on in the same syllable (or, when it is no letter, match
    // the same name character again).
    if (resolved.count == 0) {
      if (c < 256) {
        if (at.count > 0 && node.reading < at.count) {
          const auto next = static_cast<char16_t>(SyllableLetter(at.readings[node.reading], node.letter + 1));
          if (next != 0 && next == lower) Push(node.character, node.reading, node.letter + 1, node.depth + 1, index);
        }
      } else if (Lower(at.folded) == lower) {
        Push(node.character, node.reading, node.letter + 1, node.depth + 1, index);
      }
    }

    // Or it may start the next name character; a letter, digit or character with readings
    // passes over punctuation in the name.
    const uint32_t t = resolved.count > 0 || IsDigitOrLetter(resolved.folded) ? NextReadable(name, n, node.character)
                                                                              : node.character + 1;
    if (t >= n) continue;
    const CharReadings& next = name[t];
    const uint32_t readings = next.count > 0 ? next.count : 1;
    for (uint32_t r = 0; r < readings; ++r) {
      const char16_t offered = Offered(next, r, c);
      if (offered == 0 || Lower(offered) != lower) continue;
      Push(t, r, 0, node.depth + 1, index);
    }
  }
  if (found == kNoParent) return kNoMatch;

  // The match's extent, and whether every syllable it touched was matched to its end: the
  // first node met of each character (walking back) holds the last letter matched in it.
  const uint32_t end = nodes_[found].character;
  uint32_t start = end;
  bool full = true;
  uint32_t seen = UINT32_MAX;
  for (uint32_t index = found; index != kNoParent; index = nodes_[index].parent) {
    const Node& node = nodes_[index];
    start = node.character;
    if (node.character == seen) continue;
    seen = node.character;
    const CharReadings& character = name[node.character];
    if (character.count > 0 && SyllableLetter(character.readings[node.reading], node.letter + 1) != 0) full = false;
  }
  return ResultOf(start, end, n, full);
}

}  // namespace phonetic
