// Whether a parsed text (an element's or attribute's name, an attribute's value) is the one
// expected: the one comparison the stanza code makes everywhere, defined once so that a
// unity batch of the engine's files never sees two.
//
//   if (Is(node->name, "stream:error")) ...
//   Is(nullptr, "x");  // false: a missing text is no text
#pragma once

#include <cstring>

namespace wirelane {

// Most texts compared differ from the one expected in their first byte.
inline bool Is(const char* text, const char* expected) {
  return text && text[0] == expected[0] && std::strcmp(text, expected) == 0;
}

}  // namespace wirelane
