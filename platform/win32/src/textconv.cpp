#include "win32/textconv.h"

#include <cstdint>
#include <cstring>

namespace qv {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at pos; advances pos; returns false for an invalid sequence
// (pos then moves past the bad lead byte only, so decoding resynchronises).
bool DecodeUtf8(std::string_view s, size_t& pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    ++pos;
    return false;
  }
  if (pos + len > s.size()) {
    ++pos;
    return false;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return false;
  }
  pos += len;
  return true;
}

bool IsAscii8(const unsigned char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return (word & 0x8080808080808080u) == 0;
}

void Widen8(const unsigned char* from, char16_t* to) {
  for (size_t i = 0; i < 8; ++i) to[i] = from[i];
}

bool DecodeUtf16(std::u16string_view s, size_t& pos, char32_t& cp) {
  const char16_t w = s[pos++];
  if (w < 0xD800 || w > 0xDFFF) {
    cp = w;
    return true;
  }
  if (w <= 0xDBFF && pos < s.size() && s[pos] >= 0xDC00 && s[pos] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<char32_t>(w) - 0xD800) << 10) + (s[pos] - 0xDC00);
    ++pos;
    return true;
  }
  return false;
}
}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    AppendUtf8(out, DecodeUtf16(text, pos, cp) ? cp : kReplacement);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // Never more UTF-16 units than UTF-8 bytes: written in place, then cut to size.
  std::u16string out(text.size(), u'\0');
  out.resize(Utf8ToUtf16(text, out.data()));
  return out;
}

size_t Utf8ToUtf16(std::string_view text, char16_t* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  char16_t* to = out;
  size_t pos = 0;
  while (pos < size) {
    // Received texts are mostly ASCII: eight bytes at a time while none has its high bit.
    // The last eight bytes of a text go as one word as well, overlapping ASCII bytes
    // already converted: each of those gave one unit, which is written again the same.
    if (size >= 8) {
      for (; size - pos >= 8 && IsAscii8(bytes + pos); pos += 8, to += 8) Widen8(bytes + pos, to);
      if (pos == size) break;
      if (size - pos < 8 && IsAscii8(bytes + size - 8)) {
        Widen8(bytes + size - 8, to - (8 - (size - pos)));
        to += size - pos;
        break;
      }
    }
    if (bytes[pos] < 0x80) {
      *to++ = bytes[pos++];
      continue;
    }
    char32_t cp;
    if (!DecodeUtf8(text, pos, cp)) cp = kReplacement;
    to += PutUtf16(cp, to);
  }
  return static_cast<size_t>(to - out);
}

bool IsValidUtf8(std::string_view text) {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size())
    if (!DecodeUtf8(text, pos, cp)) return false;
  return true;
}

bool IsValidUtf16(std::u16string_view text) {
  size_t pos = 0;
  char32_t cp;
  while (pos < text.size())
    if (!DecodeUtf16(text, pos, cp)) return false;
  return true;
}

size_t WideLength(const WCHAR* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace qv
