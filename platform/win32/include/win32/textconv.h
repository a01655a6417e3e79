// Exact UTF-8 <-> UTF-16 conversion, the one place every layer converts text.
// Invalid input (unpaired surrogates, bad or overlong UTF-8) becomes U+FFFD; nothing
// is read past the given length.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "win32/wintypes.h"

namespace qv {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
// The same into a buffer of at least text.size() units (never more are needed); the number
// of units written, without a terminator.
size_t Utf8ToUtf16(std::string_view text, char16_t* out);
// The UTF-16 units of a code point into out (room for two); their number.
inline size_t PutUtf16(char32_t cp, char16_t* out) {
  if (cp < 0x10000) {
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}
// Runs use on the UTF-16 text that convert(text, out) writes into room for text.size()
// units (a conversion of UTF-8 never needs more): on the stack when the text is short, so
// that the only block made is the one use makes. `failed` when a long text finds no memory.
template <class Convert, class Use, class Result>
Result WithUtf16Of(std::string_view text, Convert convert, Use use, Result failed) {
  constexpr size_t kShort = 512;
  if (text.size() <= kShort) {
    char16_t buffer[kShort];
    return use(std::u16string_view(buffer, convert(text, buffer)));
  }
  const std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[text.size()]);
  if (!buffer) return failed;
  return use(std::u16string_view(buffer.get(), convert(text, buffer.get())));
}
// True when the text is well-formed (no replacement would be needed).
bool IsValidUtf8(std::string_view text);
bool IsValidUtf16(std::u16string_view text);
// Length of a NUL-terminated UTF-16 text; 0 for null.
size_t WideLength(const WCHAR* text);
inline std::u16string_view WideView(const WCHAR* text) {
  return text ? std::u16string_view(text, WideLength(text)) : std::u16string_view();
}

}  // namespace qv
