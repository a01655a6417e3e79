// Leading-number readers with the C runtime's atoi rules (leading blanks, an optional sign,
// then digits; 0 when there are none), but defined on overflow: the value saturates.
#pragma once

#include <cstdint>

namespace wirelane {

int32_t TextToInt(const char* text);
int64_t TextToInt64(const char* text);

}  // namespace wirelane
