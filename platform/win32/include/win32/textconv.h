// Exact UTF-8 <-> UTF-16 conversion, the one place every layer converts text.
// Invalid input (unpaired surrogates, bad or overlong UTF-8) becomes U+FFFD; nothing
// is read past the given length.
#pragma once

#include <string>
#include <string_view>

#include "win32/wintypes.h"

namespace qv {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// The same into a buffer of at least text.size() units (never more are needed); the number
// of units written, without a terminator.
size_t Utf8ToUtf16(std::string_view text, char16_t* out);
// True when the text is well-formed (no replacement would be needed).
bool IsValidUtf8(std::string_view text);
bool IsValidUtf16(std::u16string_view text);
// Length of a NUL-terminated UTF-16 text; 0 for null.
size_t WideLength(const WCHAR* text);
inline std::u16string_view WideView(const WCHAR* text) {
  return text ? std::u16string_view(text, WideLength(text)) : std::u16string_view();
}

}  // namespace qv
