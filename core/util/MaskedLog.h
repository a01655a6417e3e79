// The log writer through which the transports log stanzas: message bodies, texts, binary
// values and secrets are replaced by "***" before the line is written.
#pragma once

#include <string>

namespace wirelane {

void NWO_LogMasked(const char* function, const void* object, const char* file, int line, const char* category,
                   const char* text, const char* label);
// The masked form of a text, what NWO_LogMasked writes.
std::string NWO_MaskText(const std::string& text);

// A Perl-syntax pattern and its replacement format, compiled once. Make rules with `new` and
// keep them: a thread may still log through one while the process ends, and from then on
// Apply answers only the text's length. A text that cannot be matched is never answered
// unmasked either.
class MaskRule {
 public:
  MaskRule(const char* pattern, const char* format);
  std::string Apply(const std::string& text) const;

 private:
  struct Compiled;
  const Compiled* m_compiled = nullptr;
  std::string m_format;
};

}  // namespace wirelane
