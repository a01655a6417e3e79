// The XML parser of the management-site answers (the messaging library's CXMLParse, built into
// this library as well) and the element lookups their readers use.
#pragma once

#include "core/xml/XMLParse.h"
#include "core/xml/XmlNode.h"
#include "win32/wintypes.h"

namespace webhall {

using wirelane::CXMLParse;
using wirelane::XmlNode;

// 0 and the first child of that name (ASCII case ignored; nameless children skipped); 10 when
// none; 1 for a null node, a null or empty name or a null out pointer.
int Node_GetChild(const char* name, const XmlNode* node, XmlNode** out);
// The child at the index when its name matches (ASCII case ignored); null otherwise.
XmlNode* Node_GetChildAt(const char* name, const XmlNode* node, int index);
// The first child whose name matches exactly; null when none.
XmlNode* Node_FindChild(const XmlNode* node, const char* name);
// 0 and the tree's own value of the first attribute of that name (exact); 10 when none; 1 for a
// null node, a node without attributes, a null or empty name. The out pointer is required.
int Node_GetAttr(const XmlNode* node, const char* name, const char** out);
const char* Node_FindAttr(const XmlNode* node, const char* name);
// The attribute's value as a new wide text (freed with the tracked heap): 0 on success; 1 for a
// null argument; 10 when there is no such attribute; 2 when the value does not convert.
int Node_GetAttrTextW(const XmlNode* node, const char* name, WCHAR** out);
// Removes a child from its parent and frees it (never a top-level element).
void Node_RemoveChild(XmlNode* parent, XmlNode* child);

}  // namespace webhall
