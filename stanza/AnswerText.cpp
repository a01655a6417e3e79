#include "stanza/AnswerText.h"

#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

void DecodeIntoFixed(WCHAR* out, size_t chars, const char* utf8, int mode) {
  if (!out || chars == 0) return;
  out[0] = 0;
  WCHAR* decoded = nullptr;
  if (!utf8 || !*utf8 || !PALA_TextDecodeW1(utf8, &decoded, mode) || !decoded) {
    PALA_FreeMemory(decoded);
    return;
  }
  CopyWideFit(out, chars, qv::WideView(decoded));
  PALA_FreeMemory(decoded);
}

void NarrowIntoFixed(WCHAR* out, size_t chars, const char* text) {
  if (!out || chars == 0) return;
  out[0] = 0;
  if (!text || !*text) return;
  PALA_MB2WC(out, text, static_cast<INT>(chars));
  out[chars - 1] = 0;
}

WCHAR* DecodeOwnedText(const char* utf8, int mode) {
  if (!utf8 || !*utf8) return nullptr;
  return NWO_utf8_to_oschar(utf8, mode);
}

WCHAR* NarrowOwnedText(const char* text) { return text ? NWO_mb_to_oschar(text) : nullptr; }

bool NameIsNoCase(const XmlNode* node, const char* name) {
  return node && node->name && strcasecmp(node->name, name) == 0;
}

bool NameIs(const XmlNode* node, const char* name) { return node && node->name && std::strcmp(node->name, name) == 0; }

bool AttrEquals(const XmlNode* node, const char* attribute, const char* value) {
  const char* text = xml_GetAttr(node, attribute);
  return text && std::strcmp(text, value) == 0;
}

const char* TextOf(const XmlNode* node) { return node && node->text ? node->text : ""; }

const char* ChildText(const XmlNode* node, const char* child) {
  const XmlNode* found = xml_GetChild(node, child);
  return found ? found->text : nullptr;
}

int64_t IsoSeconds(const char* stamp) {
  LONGLONG seconds = 0;
  if (!stamp || !*stamp || PALA_IsoToUnixTime(stamp, &seconds) != 0) return 0;
  return seconds;
}

}  // namespace wirelane
