#include "core/kit/TextConvert.h"

#include <cstring>
#include <string>

#include "core/kit/KitMemory.h"
#include "journo/journo.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

#define KT_CONV_LOG(function, text) \
  LOGA_logA("Wirelane", __FILE__, __LINE__, function, "nontrace", "unkown_error", 0, "%s", text)

// Characters that are encoded although they are ASCII.
bool IsReserved(char16_t c) {
  return c < 0x80 && std::strchr("\"<>%\\^[]`+$,@:;/!#?=& ", static_cast<char>(c)) != nullptr && c != 0;
}

void AppendEscaped(std::string& out, unsigned byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[(byte >> 4) & 0xF]);
  out.push_back(kHex[byte & 0xF]);
}

}  // namespace

char* kt_unicode_to_utf8(const char16_t* text) {
  if (!text) {
    KT_CONV_LOG("kt_unicode_to_utf8", "source string is null");
    return nullptr;
  }
  const std::string utf8 = qv::Utf16ToUtf8(qv::WideView(text));
  char* buffer = static_cast<char*>(KitAllocZero(utf8.size() + 2));
  if (!buffer) {
    KT_CONV_LOG("kt_unicode_to_utf8", "memory failed");
    return nullptr;
  }
  std::memcpy(buffer, utf8.data(), utf8.size());
  return buffer;
}

char16_t* kt_utf8_to_unicode(const char* text) {
  if (!text) {
    KT_CONV_LOG("kt_utf8_to_unicode", "source string is null");
    return nullptr;
  }
  const std::u16string wide = qv::Utf8ToUtf16(text);
  char16_t* buffer = static_cast<char16_t*>(KitAlloc((wide.size() + 1) * sizeof(char16_t)));
  if (!buffer) {
    KT_CONV_LOG("kt_utf8_to_unicode", "memory failed");
    return nullptr;
  }
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  buffer[wide.size()] = 0;
  return buffer;
}

CUnicodeToUtf8::CUnicodeToUtf8(const char16_t* text) {
  if (text) m_text = kt_unicode_to_utf8(text);
}

CUnicodeToUtf8::~CUnicodeToUtf8() { KitFree(m_text); }

CUtf8ToUnicode::CUtf8ToUnicode(const char* text) {
  if (text) m_text = kt_utf8_to_unicode(text);
}

CUtf8ToUnicode::~CUtf8ToUnicode() { KitFree(m_text); }

CKTStringA url_encode_w(const char16_t* text) {
  if (!text || !*text) return CKTStringA();
  std::string out;
  const std::u16string_view units = qv::WideView(text);
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (IsReserved(c) || c < 0x20 || c == 0x7F) {
      // Control characters are encoded too, so no CR or LF reaches a header or form.
      AppendEscaped(out, c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Multi-unit characters: a surrogate pair is one four-byte sequence; a lone
      // surrogate becomes the replacement character.
      size_t take = 1;
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
        take = 2;
      for (unsigned char byte : qv::Utf16ToUtf8(units.substr(i, take))) AppendEscaped(out, byte);
      i += take - 1;
    }
  }
  return CKTStringA(out.c_str());
}

}  // namespace wirelane

// This file's own macros end with it (a unity build compiles the next file after it).
#undef KT_CONV_LOG
