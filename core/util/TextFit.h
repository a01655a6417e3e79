// Copying wide text into a record's inline array: cut to the capacity on a character
// boundary (a surrogate pair is never split) and always terminated.
#pragma once

#include <cstddef>
#include <string_view>

#include "win32/wintypes.h"

namespace wirelane {

void CopyWideFit(WCHAR* out, size_t capacity, std::u16string_view text);

template <size_t N>
void CopyWideFit(WCHAR (&out)[N], std::u16string_view text) {
  CopyWideFit(out, N, text);
}

}  // namespace wirelane
