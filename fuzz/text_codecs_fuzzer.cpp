// Base64 and the text conversions over any bytes: the decoders never read or write past
// their input, and every round trip that exists holds (Base64 both ways, UTF-8 to UTF-16
// and back for valid text, the XML entity decoding of the escaped text).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "basewell/basewell.h"
#include "fuzz/FuzzCheck.h"
#include "heapwell/heapwell.h"
#include "win32/textconv.h"

namespace {

void Base64(const uint8_t* data, size_t size, const std::string& text) {
  // Any bytes encode, and decode back to themselves.
  if (size > 0) {
    char* encoded = nullptr;
    FUZZ_CHECK(PALA_Base64Encode1(data, static_cast<INT>(size), &encoded) == 0 && encoded);
    INT length = 0;
    BYTE* decoded = nullptr;
    FUZZ_CHECK(PALA_Base64Decode1(encoded, &length, &decoded) == 0 && decoded);
    FUZZ_CHECK(static_cast<size_t>(length) == size && std::memcmp(decoded, data, size) == 0);
    PALA_FreeMemory(decoded);
    PALA_FreeMemory(encoded);
  }
  // Any text decodes or fails; what decodes encodes to a text that decodes the same.
  INT length = 0;
  BYTE* decoded = nullptr;
  if (PALA_Base64Decode1(text.c_str(), &length, &decoded) == 0) {
    FUZZ_CHECK(decoded && length > 0);
    char* again = nullptr;
    FUZZ_CHECK(PALA_Base64Encode1(decoded, length, &again) == 0 && again);
    INT length2 = 0;
    BYTE* decoded2 = nullptr;
    FUZZ_CHECK(PALA_Base64Decode1(again, &length2, &decoded2) == 0 && decoded2);
    FUZZ_CHECK(length2 == length && std::memcmp(decoded, decoded2, static_cast<size_t>(length)) == 0);
    PALA_FreeMemory(decoded2);
    PALA_FreeMemory(again);
  }
  PALA_FreeMemory(decoded);
}

void Unicode(const uint8_t* data, size_t size) {
  const std::string_view narrow(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = qv::Utf8ToUtf16(narrow);
  FUZZ_CHECK(qv::IsValidUtf16(wide));
  if (qv::IsValidUtf8(narrow)) FUZZ_CHECK(qv::Utf16ToUtf8(wide) == narrow);

  // The same bytes read as UTF-16 units.
  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const std::string utf8 = qv::Utf16ToUtf8(units);
  FUZZ_CHECK(qv::IsValidUtf8(utf8));
  if (qv::IsValidUtf16(units)) FUZZ_CHECK(qv::Utf8ToUtf16(utf8) == units);
}

// False when the text holds a character XML 1.0 cannot carry (the escaper leaves those out).
bool XmlCarriesAll(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  return text.find("\xef\xbf\xbe") == std::string::npos && text.find("\xef\xbf\xbf") == std::string::npos;
}

void XmlText(const std::string& text) {
  // Escaping a text and resolving the references again gives the text back.
  char* escaped = nullptr;
  if (PALA_TextEncode1(text.c_str(), &escaped) == 0 && escaped) {
    char* back = nullptr;
    FUZZ_CHECK(PALA_StringDecode(escaped, &back) == 0 && back);
    if (qv::IsValidUtf8(text) && XmlCarriesAll(text)) FUZZ_CHECK(text == back);
    PALA_FreeMemory(back);
  }
  PALA_FreeMemory(escaped);
  // Resolving the references of any text.
  char* decoded = nullptr;
  if (PALA_StringDecode(text.c_str(), &decoded) == 0) PALA_FreeMemory(decoded);
  WCHAR* wide = nullptr;
  if (PALA_TextDecodeW1(text.c_str(), &wide, 1)) PALA_FreeMemory(wide);
  char* narrow = nullptr;
  if (PALA_TextDecode1(text.c_str(), &narrow, 1)) PALA_FreeMemory(narrow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The C interfaces take NUL-terminated text: the input up to its first NUL.
  const std::string text =
      size ? std::string(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size)) : "";
  Base64(data, size, text);
  Unicode(data, size);
  XmlText(text);
  return 0;
}
