/*
 * Writes a font record as one line of "key=value;" entries ending in the resource tag, and reads
 * such a line into a record's fields. Both directions share the keys FN, EF, SZ and CO, so a key
 * changed in one must change in the other. Text handed out is a new copy.
 */
#include <cstring>
#include <string>
#include <string_view>

#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// The resource tag every writer of this client puts last.
const char kResourceTag[] = "VUV";

void AppendEntry(std::string& out, const char* key, const WCHAR* value) {
  // An empty field leaves no entry at all, so a reader cannot tell it from one that was never set.
  if (!value[0]) return;
  const CXMLEncodeString escaped(value);
  out += key;
  out += '=';
  out += escaped.c_str();
  out += ';';
}

}  // namespace

void APF_Font_StructToUTF8(const NWOS_FontInfo* font, char** out) {
  if (!out) return;
  std::string text;
  if (font) {
    AppendEntry(text, "FN", font->szFontName);
    AppendEntry(text, "EF", font->szEffect);
    AppendEntry(text, "SZ", font->szSize);
    AppendEntry(text, "CO", font->szColor);
  }
  text += "RES=";
  text += kResourceTag;
  *out = NWO_str_dup_a(text.c_str());
}

// Fields whose key does not occur in the text keep what they held before the call.
void APF_Font_UTF8ToStruct(const char* text, NWOS_FontInfo* font) {
  if (!text || !font) return;
  struct Key {
    const char* name;
    WCHAR* member;
    size_t capacity;
  };
  const Key keys[] = {
      {"FN", font->szFontName, std::size(font->szFontName)},
      {"EF", font->szEffect, std::size(font->szEffect)},
      {"SZ", font->szSize, std::size(font->szSize)},
      {"CO", font->szColor, std::size(font->szColor)},
  };
  bool seen[std::size(keys)] = {};
  // Entries are "key=value" separated by ';'; the first entry of each key counts.
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    // The last entry needs no ';': it takes all that is left, and the emptied rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    for (size_t i = 0; i < std::size(keys); ++i) {
      // RES and other unknown keys match no row and are dropped.
      if (seen[i] || name != keys[i].name) continue;
      seen[i] = true;
      CopyWideFit(keys[i].member, keys[i].capacity, qv::Utf8ToUtf16(entry.substr(equals + 1)));
    }
  }
}

WCHAR* NWO_mb_to_oschar(const char* text) {
  if (!text) return nullptr;
  const std::u16string wide = qv::Utf8ToUtf16(text);
  return NWO_str_dup_w(wide.c_str());
}

}  // namespace wirelane
