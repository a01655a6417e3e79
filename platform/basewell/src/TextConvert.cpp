// Text conversions: XML escaping and unescaping, UTF-8 <-> UTF-16 into new texts and into
// callers' buffers. The exact conversion itself is win32/textconv's.
#include <charconv>
#include <string>

#include "Output.h"
#include "win32/textconv.h"

namespace basewell::detail {

namespace {

// Characters XML 1.0 cannot carry at all; escaping cannot save them, so they are left out.
bool XmlCanCarry(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// Decodes the UTF-8 code point at pos (the text is well-formed here).
char32_t NextCodePoint(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len && pos + i < s.size(); ++i) cp = (cp << 6) | (s[pos + i] & 0x3F);
  pos += len;
  return cp;
}

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char16_t units[2];
  out += qv::Utf16ToUtf8(std::u16string_view(units, qv::PutUtf16(cp, units)));
}

// The reference that starts at text[pos] ('&'): true with its character and its length.
bool ReferenceAt(std::string_view text, size_t pos, char32_t& cp, size_t& consumed) {
  const size_t semi = text.find(';', pos + 1);
  if (semi == std::string_view::npos || semi - pos > 12) return false;
  const std::string_view name = text.substr(pos + 1, semi - pos - 1);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, ch] : kNamed) {
    if (name == entity) {
      cp = static_cast<char32_t>(ch);
      consumed = semi - pos + 1;
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  consumed = semi - pos + 1;
  return true;
}

// The wide text of a UTF-8 text as the decoders give it (exact; references resolved in
// mode 1) in one pass, into out, which holds at least utf8.size() units: neither a
// character nor a reference gives more units than it takes bytes. Resolving on the text
// as received gives what resolving on its exact conversion gives: a reference is ASCII
// alone, and '&' never continues a sequence. The number of units written.
size_t DecodeWide(std::string_view utf8, INT mode, char16_t* out) {
  if (mode != 1) return qv::Utf8ToUtf16(utf8, out);
  size_t written = 0;
  size_t from = 0;
  for (size_t amp = utf8.find('&'); amp != std::string_view::npos; amp = utf8.find('&', amp + 1)) {
    char32_t cp = 0;
    size_t consumed = 0;
    if (!ReferenceAt(utf8, amp, cp, consumed)) continue;
    written += qv::Utf8ToUtf16(utf8.substr(from, amp - from), out + written);
    written += qv::PutUtf16(cp, out + written);
    from = amp + consumed;
    amp = from - 1;
  }
  return written + qv::Utf8ToUtf16(utf8.substr(from), out + written);
}

// Calls use with the decoded wide text; failed without memory for it.
template <class Use, class Result> Result WithDecoded(std::string_view utf8, INT mode, Use use, Result failed) {
  return qv::WithUtf16Of(
      utf8, [mode](std::string_view text, char16_t* out) { return DecodeWide(text, mode, out); }, use, failed);
}

}  // namespace

// Well-formed UTF-8 (invalid input replaced) with the XML specials escaped.
std::string XmlEscape(std::string_view utf8) {
  const std::string clean = qv::IsValidUtf8(utf8) ? std::string(utf8) : qv::Utf16ToUtf8(qv::Utf8ToUtf16(utf8));
  std::string out;
  out.reserve(clean.size() + clean.size() / 8);
  size_t pos = 0;
  while (pos < clean.size()) {
    const size_t start = pos;
    const char32_t cp = NextCodePoint(clean, pos);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (XmlCanCarry(cp)) out.append(clean, start, pos - start);
    }
  }
  return out;
}

// Resolves &amp; &lt; &gt; &quot; &apos; and numeric references; anything else stays.
std::string XmlUnescape(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    size_t consumed = 0;
    char32_t cp = 0;
    if (utf8[pos] == '&' && ReferenceAt(utf8, pos, cp, consumed)) {
      AppendCodePoint(out, cp);
      pos += consumed;
    } else {
      out.push_back(utf8[pos++]);
    }
  }
  return out;
}

// UTF-8 as the decoders give it: exact in mode 0, references resolved in mode 1.
std::string DecodeUtf8(std::string_view utf8, INT mode) {
  std::string exact = qv::Utf16ToUtf8(qv::Utf8ToUtf16(utf8));
  return mode == 1 ? XmlUnescape(exact) : exact;
}

}  // namespace basewell::detail

using namespace basewell;
using namespace basewell::detail;

extern "C" {

BOOL PALA_TextEncode2(const WCHAR* text, char** out) {
  return Guard<BOOL>(FALSE, [&] {
    if (out) *out = nullptr;
    if (!text) return FALSE;
    return StoreNarrow(out, XmlEscape(qv::Utf16ToUtf8(qv::WideView(text)))) ? TRUE : FALSE;
  });
}

BOOL PALA_Utf8Encode(const WCHAR* text, char** out) {
  return Guard<BOOL>(FALSE, [&] {
    if (out) *out = nullptr;
    if (!text) return FALSE;
    return StoreNarrow(out, qv::Utf16ToUtf8(qv::WideView(text))) ? TRUE : FALSE;
  });
}

BOOL PALA_TextDecodeW1(const char* utf8, WCHAR** out, INT mode) {
  return Guard<BOOL>(FALSE, [&] {
    if (out) *out = nullptr;
    if (!utf8) return FALSE;
    // Readers call this for nearly every text they keep: one pass, and one block.
    return WithDecoded(
        utf8, mode, [&](std::u16string_view text) { return StoreWide(out, text) ? TRUE : FALSE; }, FALSE);
  });
}

BOOL PALA_TextDecode1(const char* utf8, char** out, INT mode) {
  return Guard<BOOL>(FALSE, [&] {
    if (out) *out = nullptr;
    if (!utf8) return FALSE;
    return StoreNarrow(out, DecodeUtf8(utf8, mode)) ? TRUE : FALSE;
  });
}

INT PALA_TextEncode1(const char* text, char** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    if (!text) return kFailed;
    return StoreNarrow(out, XmlEscape(text)) ? kOk : kFailed;
  });
}

INT PALA_StringDecode(const char* text, char** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    if (!text) return kFailed;
    return StoreNarrow(out, DecodeUtf8(text, 1)) ? kOk : kFailed;
  });
}

INT PALA_WC2MB(const WCHAR* text, char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] {
    if (!text) return Fail(out, bytes);
    return CopyNarrow(qv::Utf16ToUtf8(qv::WideView(text)), out, bytes);
  });
}

INT PALA_WC2MBEx(const WCHAR* text, char** out) {
  return Guard<INT>(kFailed, [&] {
    if (out) *out = nullptr;
    if (!text) return kFailed;
    return StoreNarrow(out, qv::Utf16ToUtf8(qv::WideView(text))) ? kOk : kFailed;
  });
}

INT PALA_MB2WC(WCHAR* out, const char* text, INT chars) {
  return Guard<INT>(kFailed, [&] {
    if (!text) return Fail(out, chars);
    return WithDecoded(
        text, 0, [&](std::u16string_view wide) { return CopyWide(wide, out, chars); }, kFailed);
  });
}

WCHAR* PALA_MB2WCEx(const char* text) {
  return Guard<WCHAR*>(nullptr, [&]() -> WCHAR* {
    if (!text) return nullptr;
    return WithDecoded(text, 0, [](std::u16string_view wide) { return NewWide(wide); }, static_cast<WCHAR*>(nullptr));
  });
}

}  // extern "C"
