#include "PinyinMatcher.h"

#include <algorithm>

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

// Calls visit(character, reading) for the start nodes of a query, in the order the search
// tries them: the earliest name character first, and its readings from the last to the
// first (a one-letter query takes only the first reading that offers its letter). Stops
// at the first visit that returns true; returns whether one did.
template <class Visit>
[[gnu::always_inline]] inline bool ForEachStart(const CharReadings* name, uint32_t n, const char16_t* query, uint32_t q,
                                                Visit visit) {
  const char16_t first = Lower(query[0]);
  for (uint32_t i = 0; i < n; ++i) {
    const CharReadings& character = name[i];
    const uint32_t readings = character.count > 0 ? character.count : 1;
    uint32_t from = readings;
    if (q == 1) {
      from = 0;
      while (from < readings && (Offered(character, from, query[0]) == 0 ||
                                 Lower(Offered(character, from, query[0])) != first))
        ++from;
      if (from == readings) continue;
      ++from;
    }
    for (uint32_t j = from; j-- > 0;) {
      const char16_t offered = Offered(character, j, query[0]);
      if (offered != 0 && Lower(offered) == first && visit(i, j)) return true;
    }
  }
  return false;
}

// Calls visit(character, reading, letter) for the nodes that follow a node at query
// character `depth` - 1, in the order the search tries them: the next name character's
// readings from the last to the first (a letter, digit or character with readings passes
// over punctuation in the name), then the same syllable's next letter (or, for a query
// character that is no letter, the same name character again). Stops at the first visit
// that returns true; returns whether one did.
template <class Visit>
[[gnu::always_inline]] inline bool ForEachNext(const CharReadings* name, uint32_t n, const char16_t* query,
                                               const CharReadings* queryReadings, uint32_t character,
                                               uint32_t reading, uint32_t letter, uint32_t depth, Visit visit) {
  const CharReadings& at = name[character];
  const char16_t c = query[depth];
  const char16_t lower = Lower(c);
  const CharReadings& resolved = queryReadings[depth];
  const uint32_t t = resolved.count > 0 || IsDigitOrLetter(resolved.folded) ? NextReadable(name, n, character)
                                                                            : character + 1;
  if (t < n) {
    const CharReadings& next = name[t];
    for (uint32_t r = next.count > 0 ? next.count : 1; r-- > 0;) {
      const char16_t offered = Offered(next, r, c);
      if (offered != 0 && Lower(offered) == lower && visit(t, r, 0u)) return true;
    }
  }
  if (resolved.count != 0) return false;
  if (c >= 256) return Lower(at.folded) == lower && visit(character, reading, letter + 1);
  if (at.count == 0 || reading >= at.count) return false;
  const auto following = static_cast<char16_t>(SyllableLetter(at.readings[reading], letter + 1));
  return following != 0 && following == lower && visit(character, reading, letter + 1);
}

}  // namespace

bool PinyinMatcher::Seen(Memory& memory, const CharReadings& at, uint32_t character, uint32_t reading,
                         uint32_t letter, uint32_t depth) {
  if (!memory.remembering && ++memory.pops > kPopsBeforeRemembering) {
    memory.remembering = true;
    StartRemembering();
  }
  return memory.remembering && !FirstVisit(StateOf(at, character, reading, letter, depth));
}

// The search of Match with the call stack for its pending nodes, trying them in the order
// the node stack gives them; whether the match stays full is carried down instead of read
// back from parent links.
struct PinyinMatcher::Walk {
  PinyinMatcher& matcher;
  const CharReadings* name;
  uint32_t n;
  const char16_t* query;
  const CharReadings* queryReadings;
  uint32_t q;
  Memory memory;
  uint32_t end = 0;
  bool full = false;

  bool From(uint32_t character, uint32_t reading, uint32_t letter, uint32_t depth, bool fullBefore) {
    const CharReadings& at = name[character];
    if (depth == q) {
      end = character;
      full = fullBefore && SyllableEnds(at, reading, letter);
      return true;
    }
    if (matcher.Seen(memory, at, character, reading, letter, depth)) return false;
    // Leaving the character, the match stays full if its syllable ended there.
    const bool leaving = fullBefore && SyllableEnds(at, reading, letter);
    return ForEachNext(name, n, query, queryReadings, character, reading, letter, depth,
                       [&](uint32_t t, uint32_t r, uint32_t l) {
                         return From(t, r, l, depth + 1, t == character ? fullBefore : leaving);
                       });
  }
};

int32_t PinyinMatcher::Match(const CharReadings* name, uint32_t n, const char16_t* query,
                             const CharReadings* queryReadings, uint32_t q) {
  if (n == 0 || q == 0) return kNoMatch;
  if (q <= longestWalk_) {
    Walk walk{*this, name, n, query, queryReadings, q, Memory{}};
    int32_t result = kNoMatch;
    ForEachStart(name, n, query, q, [&](uint32_t i, uint32_t j) {
      if (!walk.From(i, j, 0, 1, true)) return false;
      result = ResultOf(i, walk.end, n, walk.full);
      return true;
    });
    return result;
  }
  nodes_.clear();
  stack_.clear();
  Memory memory;
  // The stack gives the last node pushed first: each node's followers are pushed in the
  // reverse of the order they are to be tried.
  auto pushReversed = [this](size_t from) {
    std::reverse(stack_.begin() + static_cast<ptrdiff_t>(from), stack_.end());
  };
  ForEachStart(name, n, query, q, [&](uint32_t i, uint32_t j) {
    Push(i, j, 0, 1, kNoParent);
    return false;
  });
  pushReversed(0);

  uint32_t found = kNoParent;
  while (!stack_.empty()) {
    const uint32_t index = stack_.back();
    stack_.pop_back();
    const Node node = nodes_[index];
    if (node.depth == q) {
      found = index;
      break;
    }
    if (Seen(memory, name[node.character], node.character, node.reading, node.letter, node.depth)) continue;
    const size_t pushed = stack_.size();
    ForEachNext(name, n, query, queryReadings, node.character, node.reading, node.letter, node.depth,
                [&](uint32_t t, uint32_t r, uint32_t l) {
                  Push(t, r, l, node.depth + 1, index);
                  return false;
                });
    pushReversed(pushed);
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
