/*
 * Puts the parser's element and attribute lookups behind checks for null or empty names, and gives
 * the answer readers plain status codes: 0 for found, 1 for a bad argument, 10 for not there, 2
 * for a failed conversion.
 */
#include "XmlLookup.h"

#include <strings.h>

#include <cstring>

#include "basewell/basewell.h"
#include "shared/WebCommon.h"

namespace webhall {
namespace {
bool NoName(const char* name) { return !name || !*name; }
}  // namespace

int Node_GetChild(const char* name, const XmlNode* node, XmlNode** out) {
  if (!node || NoName(name) || !out) return 1;
  for (int32_t i = 0; i < node->child_count; ++i) {
    XmlNode* child = node->children[i];
    // The null test has to come first: strcasecmp on a null name is undefined.
    if (child->name && strcasecmp(child->name, name) == 0) {
      *out = child;
      return 0;
    }
  }
  return 10;
}

XmlNode* Node_GetChildAt(const char* name, const XmlNode* node, int index) {
  if (NoName(name)) return nullptr;
  return wirelane::xml_GetChildAtIndex(name, node, index);
}

XmlNode* Node_FindChild(const XmlNode* node, const char* name) {
  if (NoName(name)) return nullptr;
  return wirelane::xml_GetChild(node, name);
}

int Node_GetAttr(const XmlNode* node, const char* name, const char** out) {
  if (!node || node->attr_count < 1 || NoName(name)) return 1;
  const char* value = wirelane::xml_GetAttr(node, name);
  if (!value) return 10;
  *out = value;
  return 0;
}

const char* Node_FindAttr(const XmlNode* node, const char* name) {
  if (!node || node->attr_count < 1 || NoName(name)) return nullptr;
  return wirelane::xml_GetAttr(node, name);
}

int Node_GetAttrTextW(const XmlNode* node, const char* name, WCHAR** out) {
  if (!node || !name || !out) return 1;
  // Node_FindAttr also gives null for an empty name or a node without attributes, so here those
  // end as 10, where Node_GetAttr returns 1.
  const char* value = Node_FindAttr(node, name);
  if (!value) return 10;
  WCHAR* decoded = nullptr;
  if (!PALA_TextDecodeW1(value, &decoded, 0) || !decoded) return 2;
  *out = DupTextW(decoded);
  // The caller keeps the copy made by DupTextW; the decoder's own buffer ends here.
  PALA_FreeMemory(decoded);
  return *out ? 0 : 2;
}

void Node_RemoveChild(XmlNode* parent, XmlNode* child) { wirelane::Node_XmlRemoveChild(parent, child); }

}  // namespace webhall
