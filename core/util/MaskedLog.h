// The log writer through which the transports log stanzas: message bodies, texts, binary
// values and secrets are replaced by "***" before the line is written.
#pragma once

#include <string>

namespace wirelane {

void NWO_LogMasked(const char* function, const void* object, const char* file, int line, const char* category,
                   const char* text, const char* label);
// The masked form of a text, what NWO_LogMasked writes.
std::string NWO_MaskText(const std::string& text);

}  // namespace wirelane
