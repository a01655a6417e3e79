#include "core/readers/ReaderText.h"

#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "core/dispatch/StanzaId.h"
#include "records/runtime/Record.h"
#include "win32/textconv.h"

namespace wirelane::readers {

std::u16string Decoded(const char* utf8, int mode) {
  if (!HasText(utf8)) return {};
  // The exact conversion goes straight into the result; only references to resolve take
  // the platform's decoder and its block.
  if (!NWO_HasReferencesToResolve(utf8, mode)) return qv::Utf8ToUtf16(utf8);
  WCHAR* wide = nullptr;
  if (!PALA_TextDecodeW1(utf8, &wide, mode) || !wide) return {};
  std::u16string text(wide);
  PALA_FreeMemory(wide);
  return text;
}

WCHAR* OwnedDecoded(const char* utf8, int mode) {
  if (!HasText(utf8)) return nullptr;
  return NWO_utf8_to_oschar(utf8, mode);
}

std::u16string WidenedText(std::string_view text) { return qv::Utf8ToUtf16(text); }

void FitNarrow(WCHAR* out, size_t capacity, std::string_view text) {
  // UTF-8 never gives more units than it has bytes: a text shorter than the member fits
  // whole and is converted in place (CopyWideFit would keep all of it too).
  if (text.size() < capacity) {
    out[qv::Utf8ToUtf16(text, out)] = u'\0';
  } else {
    CopyWideFit(out, capacity, WidenedText(text));
  }
}

void FitDecoded(WCHAR* out, size_t capacity, const char* utf8, int mode) {
  if (HasText(utf8) && !NWO_HasReferencesToResolve(utf8, mode)) {
    FitNarrow(out, capacity, utf8);
  } else {
    CopyWideFit(out, capacity, Decoded(utf8, mode));
  }
}

WCHAR* OwnedFit(std::string_view text, size_t capacity) {
  auto* out = static_cast<WCHAR*>(NWO_alloc(static_cast<uint32_t>(capacity * sizeof(WCHAR))));
  if (out) FitNarrow(out, capacity, text);
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

void ReadParty(const XmlNode* element, WCHAR** id, WCHAR** name, int nameMode) {
  if (!element || !HasText(element->text)) return;
  *id = OwnedDecoded(element->text);
  *name = OwnedDecoded(xml_GetAttr(element, "name"), nameMode);
}

std::string_view BareJid(const char* jid) {
  if (!jid) return {};
  const char* slash = std::strchr(jid, '/');
  return slash ? std::string_view(jid, static_cast<size_t>(slash - jid)) : std::string_view(jid);
}

const char* ResourceOf(const char* jid) {
  const char* slash = jid ? std::strchr(jid, '/') : nullptr;
  return slash ? slash + 1 : nullptr;
}

int64_t IsoTime(const char* stamp) {
  if (!HasText(stamp)) return 0;
  LONGLONG time = 0;
  if (PALA_IsoToUnixTime(stamp, &time) != 0) return 0;
  return time;
}

bool IsNoCase(const char* text, const char* expected) { return text && strcasecmp(text, expected) == 0; }

XmlNode* ChildNoCase(const XmlNode* node, const char* name) {
  if (!node) return nullptr;
  for (int32_t i = 0; i < node->child_count; ++i) {
    if (IsNoCase(node->children[i]->name, name)) return node->children[i];
  }
  return nullptr;
}

bool IsExtension(const XmlNode* child, bool ignoreCase) {
  return child && (ignoreCase ? IsNoCase(child->name, "x") : Is(child->name, "x"));
}

int32_t RequestIdOfStanza(const XmlNode* stanza) { return NWO_RequestIdOf(xml_GetAttr(stanza, "id")); }

}  // namespace wirelane::readers
