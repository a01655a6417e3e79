// A straightforward pinyin matcher with the rules of PD_Search, written apart from the
// library's search so that the benchmark and the tests have an independent answer to
// compare with. It shares only the data: the syllable texts and each character's primary
// reading; the extra readings of polyphones are given to it directly.
//   pinyinref::Matcher matcher({{u'长', {31, 369}}});
//   bool found = matcher.Matches(u"张三", u"zs");
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Syllables.h"

namespace pinyinref {

class Matcher {
 public:
  explicit Matcher(std::map<char16_t, std::vector<int>> polyphones) : polyphones_(std::move(polyphones)) {}

  // PD_Search's answer: spaces (U+0020) do not count; an empty query matches every name,
  // a query of spaces only none; the name must hold a character filed under the initial
  // of the query's first character, and the query must read through the name.
  bool Matches(std::u16string_view nameText, std::u16string_view queryText) const {
    const std::u16string query = WithoutSpaces(queryText);
    if (query.empty()) return queryText.empty();
    const std::u16string name = WithoutSpaces(nameText);
    std::vector<Char> chars;
    for (char16_t c : name) chars.push_back(Resolve(c));
    const Char first = Resolve(query[0]);
    const char initial = first.count > 0 ? first.readings[0][0] : Filing(first.folded);
    if (initial == 0) return false;
    bool filed = false;
    for (const Char& c : chars) {
      if (c.count == 0) filed = filed || Filing(c.folded) == initial;
      for (int r = 0; r < c.count; ++r) filed = filed || c.readings[r][0] == initial;
    }
    if (!filed) return false;
    std::vector<Char> queryChars;
    for (char16_t c : query) queryChars.push_back(Resolve(c));
    const Search search{chars, query, queryChars};
    for (size_t i = 0; i < chars.size(); ++i)
      for (int r = 0; r < Alternatives(chars[i]); ++r)
        if (Same(Offered(chars[i], r, query[0]), query[0]) && search.From(i, r, 0, 1)) return true;
    return false;
  }

 private:
  struct Char {
    char16_t folded = 0;
    int count = 0;
    const char* readings[5] = {};
  };

  struct Search {
    const std::vector<Char>& name;
    const std::u16string& query;
    const std::vector<Char>& queryChars;

    // At letter `letter` of reading `reading` of name character `at`, with `done` query
    // characters matched: can the rest follow?
    bool From(size_t at, int reading, size_t letter, size_t done) const {
      if (done == query.size()) return true;
      const char16_t c = query[done];
      const Char& here = name[at];
      if (queryChars[done].count == 0) {
        // Further in the same syllable, or a non-letter character once more.
        if (c < 256) {
          if (here.count > 0 && letter + 1 < std::char_traits<char>::length(here.readings[reading]) &&
              Same(here.readings[reading][letter + 1], c) && From(at, reading, letter + 1, done + 1))
            return true;
        } else if (Same(here.folded, c) && From(at, reading, letter + 1, done + 1)) {
          return true;
        }
      }
      // Or on at the next name character; letters, digits and characters with readings
      // pass over punctuation.
      size_t next = at + 1;
      if (queryChars[done].count > 0 || Alnum(queryChars[done].folded))
        while (next < name.size() && name[next].count == 0 && !Alnum(name[next].folded)) ++next;
      if (next >= name.size()) return false;
      for (int r = 0; r < Alternatives(name[next]); ++r)
        if (Same(Offered(name[next], r, c), c) && From(next, r, 0, done + 1)) return true;
      return false;
    }
  };

  static std::u16string WithoutSpaces(std::u16string_view text) {
    std::u16string kept;
    for (char16_t c : text)
      if (c != u' ') kept += c;
    return kept;
  }

  Char Resolve(char16_t c) const {
    Char resolved;
    resolved.folded = c;
    if (c >= 0xFF00) {
      const int low = c & 0xFF;
      if (low >= 0x41) resolved.folded = static_cast<char16_t>(low + 0x20);
      else if (low >= 0x21) resolved.folded = static_cast<char16_t>(low + 0x40);
      return resolved;
    }
    const uint32_t primary = phonetic::PrimaryReading(c);
    if (primary == 0) return resolved;
    const auto polyphone = polyphones_.find(c);
    if (polyphone == polyphones_.end()) {
      resolved.count = 1;
      resolved.readings[0] = phonetic::SyllableText(primary - 1);
      return resolved;
    }
    for (int reading : polyphone->second) resolved.readings[resolved.count++] = phonetic::SyllableText(reading);
    return resolved;
  }

  static bool Alnum(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
  static char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  static bool Same(char16_t a, char16_t b) { return a != 0 && Lower(a) == Lower(b); }
  // What a character without readings is filed under: its letter, its digit, or '#'.
  static char Filing(char16_t folded) {
    if (Alnum(folded)) return static_cast<char>(Lower(folded));
    return '#';
  }
  static int Alternatives(const Char& c) { return c.count > 0 ? c.count : 1; }
  // What a name character offers to a query character: its initial when both are letters,
  // else the character itself.
  static char16_t Offered(const Char& c, int reading, char16_t queryChar) {
    if (queryChar >= 256 || c.count == 0) return c.folded;
    return static_cast<char16_t>(c.readings[reading][0]);
  }

  std::map<char16_t, std::vector<int>> polyphones_;
};

}  // namespace pinyinref
