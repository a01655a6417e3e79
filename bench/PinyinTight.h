// A pinyin matcher with the rules of PD_Search (those of PinyinReference.h), written for
// speed as a baseline to time the library against: readings come from a flat table built
// once from the same reading data, the query is prepared once and kept while it does not
// change, and a match allocates nothing (the buffer of resolved name characters grows to
// the longest name and is reused). It searches depth first as the rules describe, with no
// filter beyond the rules' own.
//   pinyintight::Matcher matcher({{u'长', {31, 369}}});
//   bool found = matcher.Matches(u"张三", u"zs");
//   // or, names resolved once ahead:
//   std::vector<pinyintight::Char> resolved;
//   matcher.Append(u"张三", resolved);
//   found = matcher.Matches(resolved.data(), resolved.size(), u"zs");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Syllables.h"

namespace pinyintight {

// A name character resolved: its readings' spellings, or (count 0) its folded and
// lower-cased self.
struct Char {
  const char* const* readings = nullptr;  // into the matcher's table
  char16_t folded = 0;
  uint8_t count = 0;
  // No readings and neither a letter nor a digit: passed over by what reads on.
  bool punctuation = false;
};

class Matcher {
 public:
  explicit Matcher(const std::map<char16_t, std::vector<int>>& polyphones) : table_(kHanCount) {
    for (uint32_t at = 0; at < kHanCount; ++at) {
      const auto c = static_cast<char16_t>(phonetic::kFirstHan + at);
      const uint32_t primary = phonetic::PrimaryReading(c);
      if (primary == 0) continue;
      Entry& entry = table_[at];
      entry.first = static_cast<uint32_t>(spellings_.size());
      const auto polyphone = polyphones.find(c);
      if (polyphone == polyphones.end()) {
        spellings_.push_back(phonetic::SyllableText(primary - 1));
      } else {
        for (int reading : polyphone->second) spellings_.push_back(phonetic::SyllableText(reading));
      }
      entry.count = static_cast<uint8_t>(spellings_.size() - entry.first);
    }
  }

  // Whether the query reads through the name (both as typed).
  bool Matches(std::u16string_view name, std::u16string_view query) {
    Prepare(query);
    if (query_.empty()) return typed_.empty();
    if (initial_ == 0) return false;
    if (name_.size() < name.size()) name_.resize(name.size());
    size_t n = 0;
    for (char16_t c : name)
      if (c != u' ') name_[n++] = Resolve(c);
    return Search(name_.data(), n);
  }

  // The same for a name resolved ahead with Append.
  bool Matches(const Char* name, size_t n, std::u16string_view query) {
    Prepare(query);
    if (query_.empty()) return typed_.empty();
    if (initial_ == 0) return false;
    return Search(name, n);
  }

  // Appends the name's characters, resolved (spaces left out).
  void Append(std::u16string_view name, std::vector<Char>& into) const {
    for (char16_t c : name)
      if (c != u' ') into.push_back(Resolve(c));
  }

 private:
  static constexpr uint32_t kHanCount = phonetic::kLastHan - phonetic::kFirstHan + 1;
  // Never equal to a folded name character or a letter: stands for a query character 0.
  static constexpr char16_t kNever = 0xFFFE;
  // A name character 0 (equal to nothing).
  static constexpr char16_t kNothing = 0xFFFF;

  struct Entry {
    uint32_t first = 0;
    uint8_t count = 0;
  };

  // A query character as the search compares it.
  struct QueryChar {
    char16_t lower;     // lower-cased when A-Z; kNever for 0
    bool letterLike;    // below 256: compared with reading letters
    bool hasReadings;   // a character with readings never goes on inside a syllable
    bool skips;         // a letter, digit or character with readings passes over punctuation
  };

  static bool Alnum(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  }
  static char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

  static char16_t Fold(char16_t c) {
    if (c < 0xFF00) return c;
    const int low = c & 0xFF;
    if (low >= 0x41) return static_cast<char16_t>(low + 0x20);
    if (low >= 0x21) return static_cast<char16_t>(low + 0x40);
    return c;
  }

  Char Resolve(char16_t c) const {
    Char resolved;
    if (c >= phonetic::kFirstHan && c <= phonetic::kLastHan) {
      const Entry& entry = table_[c - phonetic::kFirstHan];
      if (entry.count > 0) {
        resolved.folded = c;
        resolved.count = entry.count;
        resolved.readings = &spellings_[entry.first];
        return resolved;
      }
    }
    const char16_t folded = Fold(c);
    resolved.folded = folded == 0 ? kNothing : Lower(folded);
    resolved.punctuation = !Alnum(folded);
    return resolved;
  }

  void Prepare(std::u16string_view query) {
    if (prepared_ && query == typed_) return;
    prepared_ = true;
    typed_.assign(query);
    query_.clear();
    for (char16_t c : query) {
      if (c == u' ') continue;
      const Char resolved = Resolve(c);
      const bool readings = resolved.count > 0;
      query_.push_back(QueryChar{c == 0 ? kNever : Lower(c), c < 256, readings,
                                 readings || Alnum(Fold(c))});
      if (query_.size() == 1) {
        // What a name must hold a character filed under: the initial of the first reading, or
        // the letter or digit, or '#' for anything else.
        if (readings) {
          initial_ = resolved.readings[0][0];
        } else {
          initial_ = Alnum(Fold(c)) ? static_cast<char>(Lower(Fold(c))) : '#';
        }
      }
    }
  }

  // Whether the name holds a character filed under the query's initial: by the initial of
  // any of its readings, or by its letter or digit, or under '#'.
  bool Filed(const Char* name, size_t n) const {
    for (size_t i = 0; i < n; ++i) {
      const Char& c = name[i];
      if (c.count == 0) {
        if ((c.punctuation ? '#' : static_cast<char>(c.folded)) == initial_) return true;
        continue;
      }
      for (uint8_t r = 0; r < c.count; ++r)
        if (c.readings[r][0] == initial_) return true;
    }
    return false;
  }

  bool Search(const Char* name, size_t n) const {
    if (!Filed(name, n)) return false;
    const QueryChar& first = query_[0];
    for (size_t i = 0; i < n; ++i) {
      const Char& c = name[i];
      if (first.letterLike && c.count > 0) {
        for (uint8_t r = 0; r < c.count; ++r)
          if (c.readings[r][0] == first.lower && From(name, n, i, r, 0, 1)) return true;
      } else if (c.folded == first.lower && From(name, n, i, 0, 0, 1)) {
        return true;
      }
    }
    return false;
  }

  // At letter `letter` of reading `reading` of name character `at`, with `done` query
  // characters matched: can the rest follow?
  bool From(const Char* name, size_t n, size_t at, uint32_t reading, uint32_t letter, size_t done) const {
    if (done == query_.size()) return true;
    const QueryChar& q = query_[done];
    const Char& here = name[at];
    if (!q.hasReadings) {
      if (q.letterLike) {
        // Letters of a syllable are zero-padded to eight, and the last is at most the sixth.
        if (here.count > 0 && here.readings[reading][letter + 1] == q.lower &&
            From(name, n, at, reading, letter + 1, done + 1))
          return true;
      } else if (here.folded == q.lower && From(name, n, at, reading, letter + 1, done + 1)) {
        return true;
      }
    }
    size_t next = at + 1;
    if (q.skips)
      while (next < n && name[next].punctuation) ++next;
    if (next >= n) return false;
    const Char& c = name[next];
    if (q.letterLike && c.count > 0) {
      for (uint8_t r = 0; r < c.count; ++r)
        if (c.readings[r][0] == q.lower && From(name, n, next, r, 0, done + 1)) return true;
      return false;
    }
    return c.folded == q.lower && From(name, n, next, 0, 0, done + 1);
  }

  std::vector<Entry> table_;
  std::vector<const char*> spellings_;
  std::u16string typed_;
  bool prepared_ = false;
  std::vector<QueryChar> query_;
  char initial_ = 0;
  std::vector<Char> name_;
};

}  // namespace pinyintight
