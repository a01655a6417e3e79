/*
 * Converts received narrow text to wide, into fixed buffers or new copies, and reads element texts
 * with a defined result for missing ones.
 */
#include "stanza/AnswerText.h"

#include "basewell/basewell.h"
#include "core/util/NetworkUtil.h"

namespace wirelane {

void NarrowIntoFixed(WCHAR* out, size_t chars, const char* text) {
  if (!out || chars == 0) return;
  out[0] = 0;
  if (!text || !*text) return;
  PALA_MB2WC(out, text, static_cast<INT>(chars));
  // Ends the buffer even when the converted text fills it.
  out[chars - 1] = 0;
}

WCHAR* NarrowOwnedText(const char* text) { return text ? NWO_mb_to_oschar(text) : nullptr; }

const char* TextOf(const XmlNode* node) { return node && node->text ? node->text : ""; }

const char* ChildText(const XmlNode* node, const char* child) {
  const XmlNode* found = xml_GetChild(node, child);
  return found ? found->text : nullptr;
}

}  // namespace wirelane
