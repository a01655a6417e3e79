// The log writer through which the transports log stanzas: message bodies, texts, binary
// values and secrets are replaced by "***" before the line is written.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace wirelane {

void NWO_LogMasked(const char* function, const void* object, const char* file, int line, const char* category,
                   const char* text, const char* label);
// The masked form of a text, what NWO_LogMasked writes.
std::string NWO_MaskText(const std::string& text);

// The stanza mask: its pattern, its format and the texts each of its matches begins with.
extern const char kStanzaMaskPattern[];
extern const char kStanzaMaskFormat[];
const std::vector<std::string>& StanzaMaskLeads();

// A Perl-syntax pattern and its replacement format, compiled once. Make rules with `new` and
// keep them: a thread may still log through one while the process ends, and from then on
// Apply answers only the text's length. A text that cannot be matched is never answered
// unmasked either.
//
// `leads`, when given, are literal texts of which every match begins with one (each not
// empty): the pattern is then tried only where one of them stands, instead of at every
// character that could begin a match. There, an alternative of the pattern made only of
// literal text, capturing groups, runs of "any byte but these" ended by the text after them
// or by the alternative's end, and a ".*" before the alternative's closing literal is matched
// straight, without the regular-expression engine, which is then not even compiled when
// every alternative is. The result is the replace's own.
class MaskRule {
 public:
  MaskRule(const char* pattern, const char* format, std::vector<std::string> leads = {});
  std::string Apply(const std::string& text) const;
  // Appends the masked text to `out`.
  void ApplyTo(std::string_view text, std::string& out) const;

 private:
  struct Compiled;
  // The leads of one first byte, and for each second byte the leads that go on with it (a
  // lead of the first byte alone goes with every one).
  struct LeadGroup {
    char first;
    std::vector<size_t> leads;
    std::array<std::vector<size_t>, 256> bySecond;
    bool single = false;  // a lead of that byte alone
  };
  const char* FindLead(const LeadGroup& group, const char* from, const char* end) const;
  void ApplyAtLeads(std::string_view text, std::string& out) const;

  // One top-level alternative of the pattern. A plain one is its steps; any other keeps the
  // literal text every match of it begins with, which rules it out where that is missing.
  struct Step {
    // kAny: ".*", which runs to the last occurrence of the literal after it.
    enum Kind { kLiteral, kRun, kAny, kOpen, kClose } kind;
    std::string text;  // the literal, the bytes that end a run, or the literal ending a ".*"
    int group = 0;
    bool atLeastOne = false;  // a run of "+"
  };
  struct Alternative {
    std::vector<Step> steps;
    std::string opening;
    bool plain = true;
  };
  enum class Straight { kMatch, kNoMatch, kUndecided };
  void ReadAlternatives(const std::string& pattern);
  // The match at `at` as the pattern's alternatives give it in their order, group spans in
  // `spans` (two per group, from group 0); kUndecided where the engine must decide.
  Straight MatchStraight(const char* at, const char* end, std::vector<const char*>& spans) const;
  std::vector<Alternative> m_alternatives;
  size_t m_groupCount = 0;

  const Compiled* m_compiled = nullptr;
  std::string m_format;
  std::vector<std::string> m_leads;
  std::vector<LeadGroup> m_groups;
  // The format as its pieces when it holds only literal text and "$n" references: each piece
  // a group number, or -1 for the literal text beside it.
  struct Piece {
    int group;
    std::string literal;
  };
  std::vector<Piece> m_pieces;
  bool m_plainFormat = false;
  bool m_straightOnly = false;  // every alternative matched straight: no engine compiled
};

}  // namespace wirelane
