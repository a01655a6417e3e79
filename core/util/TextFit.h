// Copying wide text into a record's inline array: cut to the capacity on a character
// boundary (a surrogate pair is never split) and always terminated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "win32/wintypes.h"

namespace wirelane {

void CopyWideFit(WCHAR* out, size_t capacity, std::u16string_view text);

template <size_t N>
void CopyWideFit(WCHAR (&out)[N], std::u16string_view text) {
  CopyWideFit(out, N, text);
}

// The text held in a record's inline array: up to its terminator, or the whole array when
// it has none.
std::u16string_view WideFieldView(const WCHAR* field, size_t capacity);
template <size_t N>
std::u16string_view WideFieldView(const WCHAR (&field)[N]) {
  return WideFieldView(field, N);
}
// The same as UTF-8.
std::string WideFieldUtf8(std::u16string_view text);
template <size_t N>
std::string WideFieldUtf8(const WCHAR (&field)[N]) {
  return WideFieldUtf8(WideFieldView(field, N));
}

}  // namespace wirelane
