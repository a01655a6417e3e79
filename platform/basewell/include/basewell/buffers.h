// Helpers for the platform libraries' exported calls: copies into callers' buffers cut on
// a character boundary, and the guard that keeps exceptions from crossing an export.
#pragma once

#include <string_view>

#include "win32/wintypes.h"

namespace basewell {

constexpr INT kOk = 0;
constexpr INT kFailed = 1;
constexpr INT kCut = 2;

// Copies into a caller's buffer (capacity in bytes or characters), cut on a character
// boundary and NUL-terminated: kOk, kCut, or kFailed when the buffer is null or has no
// room at all.
INT CopyNarrow(std::string_view utf8, char* out, INT bytes);
INT CopyWide(std::u16string_view text, WCHAR* out, INT chars);
// Writes the empty text when the buffer can take it; answers kFailed.
INT Fail(char* out, INT bytes);
INT Fail(WCHAR* out, INT chars);
// Copies a text that must not be cut (an address, a URL): it fits whole, or the buffer
// gets the empty text and the answer is kFailed.
INT CopyWhole(std::string_view utf8, char* out, INT bytes);
INT CopyWhole(std::u16string_view text, WCHAR* out, INT chars);

// Runs body, turning any exception into `failure`.
template <typename Result, typename Body>
Result Guard(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace basewell
