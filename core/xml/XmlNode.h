// The element tree that the stream parser builds and every stanza reader reads, with the
// xml_ readers. Texts are UTF-8 as received (entities resolved); narrow results point into
// the tree, wide results are new strings the caller frees with NWO_free.
// A tree built by the stream parser lives in the parser's pool (its nodes are marked
// `pooled`): the parser takes it back as a whole, and the Node_ functions below never free
// a pooled part one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/wintypes.h"

namespace wirelane {

struct XmlAttr {
  char* name;
  char* value;
};

struct XmlNode {
  int32_t depth;  // 0 for a top-level element
  char* name;     // prefix kept ("stream:stream")
  int32_t attr_count;
  int32_t attr_capacity;
  XmlAttr** attrs;  // document order
  int32_t child_count;
  int32_t child_capacity;
  XmlNode** children;  // document order
  char* text;          // null when no character data arrived since the previous element end
  int32_t closed;      // 1 once the end tag was seen
  int32_t pooled;      // 1 when the node's arrays, texts (and the node itself) belong to a parser's pool
};

// Tree maintenance of heap trees (nodes, names, attributes and arrays from the ordinary
// heap); nothing for a pooled node, whose arrays the heap must not grow.
XmlNode* Node_XmlNewChild(XmlNode* parent, const char* name);
void Node_XmlParseAttr(XmlNode* node, const char** attributes);
// Detaches child from parent and frees it; nothing for a top-level element (its parent,
// the root, has no name) or a child that parent does not hold.
void Node_XmlRemoveChild(XmlNode* parent, XmlNode* child);
// Detaches child from parent without freeing it; false in the cases Node_XmlRemoveChild
// leaves alone.
bool Node_XmlDetachChild(XmlNode* parent, XmlNode* child);
void Node_XmlFreeNode(XmlNode* node);
// Frees everything the node owns and leaves it all-zero (the node itself stays). A pooled
// node is only zeroed: its pool frees its parts.
void Node_XmlClear(XmlNode* node);
// Bytes the subtree holds, what the parser counts against its size limit.
size_t Node_XmlSize(const XmlNode* node);

// Readers.
const char* xml_GetAttr(const XmlNode* node, const char* name);
XmlNode* xml_GetChild(const XmlNode* node, const char* name);
XmlNode* xml_GetChildAtIndex(const char* name, const XmlNode* node, int index);
const char* xml_GetChildText(const XmlNode* node, const char* child_name);
const char* xml_GetChildAttr(const XmlNode* node, const char* child_name, const char* attr_name);
int32_t xml_GetIntValue(const XmlNode* node);
int64_t xml_GetInt64Value(const XmlNode* node);
int32_t xml_GetChildIntValue(const XmlNode* node, const char* child_name);
int64_t xml_GetChildInt64Value(const XmlNode* node, const char* child_name);
int32_t xml_GetAttrIntValue(const XmlNode* node, const char* attr_name, int32_t default_value);
int32_t xml_GetChildAttrIntValue(const XmlNode* node, const char* child_name, const char* attr_name,
                                 int32_t default_value);
int64_t xml_GetAttrInt64Value(const XmlNode* node, const char* attr_name);
WCHAR* xml_DupAttrStringW(const XmlNode* node, const char* attr_name, int mode);
WCHAR* xml_DupChildAttrStringW(const XmlNode* node, const char* child_name, const char* attr_name, int mode);
WCHAR* xml_DupTextW(const XmlNode* node, int mode);
WCHAR* xml_DupChildTextW(const XmlNode* node, const char* child_name, int mode);

}  // namespace wirelane
