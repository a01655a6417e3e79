// Small readers shared by the answer readers of the chat, room, offline and sync requests:
// names and attributes compared, received texts turned into record texts.
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/readers/ReaderText.h"
#include "core/xml/XmlNode.h"
#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

inline bool NodeNamed(const XmlNode* node, const char* name) {
  return node && node->name && std::strcmp(node->name, name) == 0;
}
inline bool NodeNamedNoCase(const XmlNode* node, const char* name) {
  return node && node->name && strcasecmp(node->name, name) == 0;
}
inline bool AttrEquals(const XmlNode* node, const char* attr, const char* value) {
  const char* text = xml_GetAttr(node, attr);
  return text && std::strcmp(text, value) == 0;
}
// The core readers' test, so that a file that also uses their namespace sees one function.
using readers::HasText;

// A received UTF-8 text as a new record text (null when absent or undecodable).
inline WCHAR* DecodedText(const char* utf8, int mode = 0) { return NWO_utf8_to_oschar(utf8, mode); }

// A received UTF-8 text decoded into an inline array; empty when absent or undecodable,
// cut to the array on a character boundary.
void CopyDecoded(WCHAR* out, size_t capacity, const char* utf8, int mode = 0);
template <size_t N> void CopyDecoded(WCHAR (&out)[N], const char* utf8, int mode = 0) {
  CopyDecoded(out, N, utf8, mode);
}
// A narrow text converted as it stands into an inline array.
template <size_t N> void CopyNarrow(WCHAR (&out)[N], const char* text) {
  out[0] = 0;
  if (text) PALA_MB2WC(out, text, static_cast<INT>(N));
}
// The bare JID of an address into an inline array.
template <size_t N> void CopyBare(WCHAR (&out)[N], const char* jid) {
  out[0] = 0;
  if (jid) PALA_StripJidW1(jid, out, static_cast<INT>(N));
}
// atoi of an optional text: leading digits, 0 when there are none.
inline int32_t NumberOf(const char* text) { return text ? std::atoi(text) : 0; }
inline int64_t Number64Of(const char* text) { return text ? std::atoll(text) : 0; }
// Unix time of an ISO 8601 stamp, 0 when absent or unreadable.
int64_t IsoTimeOf(const char* stamp);
// The Base64 bytes of a text in a new record block of length + 2 bytes; null when the text
// is absent or not Base64.
BYTE* DecodedBytes(const char* base64, uint32_t* length);

// Exact and case-blind text tests that accept a missing text.
inline bool TextIs(const char* text, const char* value) { return text && std::strcmp(text, value) == 0; }
inline bool TextIsNoCase(const char* text, const char* value) { return text && strcasecmp(text, value) == 0; }
// A flag attribute: 1 when its number is above 0.
inline int32_t AttrFlag(const XmlNode* node, const char* name) { return NumberOf(xml_GetAttr(node, name)) > 0 ? 1 : 0; }
// Calls fn with each child of node in document order.
template <class Fn> void ForEachChild(const XmlNode* node, Fn&& fn) {
  if (!node) return;
  for (int32_t i = 0; i < node->child_count; ++i) fn(node->children[i]);
}

}  // namespace wirelane
