/*
 * Helpers that look up XML children and turn their text into wide strings and numbers. A missing
 * child or text yields null or 0 and not an error, so calls can be nested: the null ChildText
 * gives for an absent child becomes 0 in TextToInt64.
 */
#include "mgmt/MgtReading.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"

namespace webhall {

XmlNode* Child(const XmlNode* node, const char* name) {
  XmlNode* child = nullptr;
  return Node_GetChild(name, node, &child) == 0 ? child : nullptr;
}

const char* ChildText(const XmlNode* node, const char* name) {
  const XmlNode* child = Child(node, name);
  return child ? child->text : nullptr;
}

bool NameIs(const XmlNode* node, const char* name) { return node && node->name && strcasecmp(node->name, name) == 0; }

void TextToField(const char* text, WCHAR* field, size_t chars) {
  if (!text || !field || chars == 0) return;
  WCHAR* wide = nullptr;
  if (!PALA_TextDecodeW1(text, &wide, 0) || !wide) return;
  // Keeps one place for the terminator: with chars at 4, "abcdef" is cut to "abc". If decoding
  // fails the field keeps its old content.
  size_t n = 0;
  while (wide[n] && n + 1 < chars) ++n;
  std::memcpy(field, wide, n * sizeof(WCHAR));
  field[n] = 0;
  PALA_FreeMemory(wide);
}

WCHAR* TextToOwned(const char* text) {
  if (!text) return nullptr;
  WCHAR* wide = nullptr;
  if (!PALA_TextDecodeW1(text, &wide, 0) || !wide) return nullptr;
  size_t n = 0;
  while (wide[n]) ++n;
  // The caller owns this copy; the decoder's buffer is freed here.
  auto* copy = static_cast<WCHAR*>(PALA_MallocMemory((n + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, wide, (n + 1) * sizeof(WCHAR));
  PALA_FreeMemory(wide);
  return copy;
}

int32_t TextToInt(const char* text) { return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0; }
int64_t TextToInt64(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

}  // namespace webhall
