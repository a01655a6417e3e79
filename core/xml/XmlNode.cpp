/*
 * Builds, edits, measures and frees element trees on the ordinary heap, and reads names, texts and
 * numbers out of any tree, heap or pooled. Creation appends to pointer arrays that grow in steps,
 * and clearing walks the same arrays downwards, so each array's count must match its filled slots.
 * The readers build on two lookups, one for attributes and one for direct children; the child
 * variants find the child first and hand it to the plain reader or conversion. Absent data comes
 * back as null, zero or the caller's default, not as an error.
 */
#include "core/xml/XmlNode.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/util/NumberText.h"
#include "records/NWOS.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

namespace {

constexpr int32_t kGrowStep = 20;
// A parent with more children than this is not trusted to be a node of ours.
constexpr int32_t kMaxRemovableChildren = 10000;

// Null means either null input or no memory. Both callers rule out null input beforehand, so they
// can read null as a failed allocation.
char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// Grows a pointer array to count + step slots when it is full.
template <typename T>
bool MakeRoom(T**& array, int32_t count, int32_t& capacity) {
  // A new node has a null array with count and capacity 0, so the first append gets 20 slots,
  // since realloc of null allocates. The append that finds 20 of 20 used grows the array to 40.
  if (count < capacity) return true;
  const int32_t wanted = count + kGrowStep;
  void* grown = std::realloc(array, sizeof(T*) * static_cast<size_t>(wanted));
  // On failure realloc leaves the old block alone, and array and capacity are unchanged, so the
  // node stays usable and can still be freed.
  if (!grown) return false;
  array = static_cast<T**>(grown);
  capacity = wanted;
  return true;
}

bool IsEmpty(const char* text) { return !text || !*text; }

}  // namespace

// Room in the parent comes first, so once the child is complete the append cannot fail. A failure
// on the way leaves at most spare capacity in the parent, with its count unchanged.
XmlNode* Node_XmlNewChild(XmlNode* parent, const char* name) {
  if (!parent || !name || parent->pooled) return nullptr;
  if (!MakeRoom(parent->children, parent->child_count, parent->child_capacity)) return nullptr;
  auto* node = static_cast<XmlNode*>(std::calloc(1, sizeof(XmlNode)));
  if (!node) return nullptr;
  node->name = CopyText(name);
  if (!node->name) {
    std::free(node);
    return nullptr;
  }
  // The root is recognised by its missing name: its children get depth 0, their children depth 1.
  node->depth = parent->name ? parent->depth + 1 : 0;
  parent->children[parent->child_count++] = node;
  return node;
}

void Node_XmlParseAttr(XmlNode* node, const char** attributes) {
  if (!node || !attributes || node->pooled) return;
  // The list alternates name and value and ends with null; a name without a value ends it too.
  // Attributes are appended without a check for duplicates. When memory runs out, those already
  // added stay.
  for (size_t i = 0; attributes[i] && attributes[i + 1]; i += 2) {
    if (!MakeRoom(node->attrs, node->attr_count, node->attr_capacity)) return;
    auto* attr = static_cast<XmlAttr*>(std::calloc(1, sizeof(XmlAttr)));
    if (!attr) return;
    attr->name = CopyText(attributes[i]);
    attr->value = CopyText(attributes[i + 1]);
    if (!attr->name || !attr->value) {
      std::free(attr->name);
      std::free(attr->value);
      std::free(attr);
      return;
    }
    node->attrs[node->attr_count++] = attr;
  }
}

void Node_XmlClear(XmlNode* node) {
  if (!node) return;
  // A pooled node holds only pooled children (the heap functions refuse to add to it).
  if (node->pooled) {
    // This resets the pooled mark as well, so afterwards the node counts as an empty heap node.
    std::memset(node, 0, sizeof(XmlNode));
    return;
  }
  // Recursion through Node_XmlFreeNode frees the whole subtree, one stack level pair per nesting
  // level, before the array that holds the children goes.
  for (int32_t i = 0; i < node->child_count; ++i) Node_XmlFreeNode(node->children[i]);
  std::free(node->children);
  for (int32_t i = 0; i < node->attr_count; ++i) {
    if (!node->attrs[i]) continue;
    std::free(node->attrs[i]->name);
    std::free(node->attrs[i]->value);
    std::free(node->attrs[i]);
  }
  std::free(node->attrs);
  std::free(node->text);
  std::free(node->name);
  std::memset(node, 0, sizeof(XmlNode));
}

// The parent's array is not touched here: a child still listed there must be detached first, or
// the parent keeps a dangling pointer.
void Node_XmlFreeNode(XmlNode* node) {
  if (!node || node->pooled) return;
  Node_XmlClear(node);
  std::free(node);
}

bool Node_XmlDetachChild(XmlNode* parent, XmlNode* child) {
  if (!parent || !child) return false;
  if (parent->child_count < 1 || parent->child_count > kMaxRemovableChildren) return false;
  if (IsEmpty(parent->name)) return false;
  // From the end: the child removed is nearly always the one just completed.
  for (int32_t i = parent->child_count - 1; i >= 0; --i) {
    if (parent->children[i] != child) continue;
    // Closes the gap and keeps document order. With 5 children and i = 2, two pointers move down;
    // for the last child, i = 4, none do. The capacity stays as it was.
    std::memmove(&parent->children[i], &parent->children[i + 1],
                 sizeof(XmlNode*) * static_cast<size_t>(parent->child_count - i - 1));
    --parent->child_count;
    return true;
  }
  return false;
}

void Node_XmlRemoveChild(XmlNode* parent, XmlNode* child) {
  if (Node_XmlDetachChild(parent, child)) Node_XmlFreeNode(child);
}

size_t Node_XmlSize(const XmlNode* node) {
  if (!node) return 0;
  // Arrays count by capacity, not by used slots, because the spare slots take memory too.
  size_t size = sizeof(XmlNode) + (node->name ? std::strlen(node->name) + 1 : 0) +
                (node->text ? std::strlen(node->text) + 1 : 0) +
                sizeof(void*) * static_cast<size_t>(node->attr_capacity + node->child_capacity);
  for (int32_t i = 0; i < node->attr_count; ++i) {
    // The 2 stands for the two terminators: id="7" adds the XmlAttr plus 2 + 1 + 2 = 5 bytes.
    size += sizeof(XmlAttr) + std::strlen(node->attrs[i]->name) + std::strlen(node->attrs[i]->value) + 2;
  }
  for (int32_t i = 0; i < node->child_count; ++i) size += Node_XmlSize(node->children[i]);
  return size;
}

namespace {
// The readers look up a dozen attributes or children by name in each received element.
// Names are short and most differ from the one sought in their first byte: compared here,
// without a call.
inline bool SameName(const char* a, const char* b) {
  // Both names must be non-null. "id" against "idx" stops where the terminator meets 'x', so
  // neither string is read past its end.
  for (; *a == *b; ++a, ++b) {
    if (*a == '\0') return true;
  }
  return false;
}
}  // namespace

// The match is case-sensitive, and the first of several equal names wins.
const char* xml_GetAttr(const XmlNode* node, const char* name) {
  if (!node || !name) return nullptr;
  for (int32_t i = 0; i < node->attr_count; ++i) {
    if (SameName(node->attrs[i]->name, name)) return node->attrs[i]->value;
  }
  return nullptr;
}

// Searches direct children only and returns the first match in document order.
XmlNode* xml_GetChild(const XmlNode* node, const char* name) {
  if (!node || !name) return nullptr;
  for (int32_t i = 0; i < node->child_count; ++i) {
    if (node->children[i]->name && SameName(node->children[i]->name, name)) return node->children[i];
  }
  return nullptr;
}

// The index counts all children, not just those of this name: in a, b, a, index 2 finds the second
// "a" and index 1 gives null. Unlike the other lookups, this one ignores case.
XmlNode* xml_GetChildAtIndex(const char* name, const XmlNode* node, int index) {
  if (!node || !name || index < 0 || index >= node->child_count) return nullptr;
  XmlNode* child = node->children[index];
  if (!child->name || strcasecmp(child->name, name) != 0) return nullptr;
  return child;
}

const char* xml_GetChildText(const XmlNode* node, const char* child_name) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return nullptr;
  }
  const XmlNode* child = xml_GetChild(node, child_name);
  // Null covers both a missing child and a child without text.
  return child ? child->text : nullptr;
}

const char* xml_GetChildAttr(const XmlNode* node, const char* child_name, const char* attr_name) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return nullptr;
  }
  // A missing child travels on as a null node, which xml_GetAttr answers with null.
  return xml_GetAttr(xml_GetChild(node, child_name), attr_name);
}

int32_t xml_GetIntValue(const XmlNode* node) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return 0;
  }
  return node->text ? TextToInt(node->text) : 0;
}

int64_t xml_GetInt64Value(const XmlNode* node) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return 0;
  }
  return node->text ? TextToInt64(node->text) : 0;
}

int32_t xml_GetChildIntValue(const XmlNode* node, const char* child_name) {
  if (!node) {
    WL_LOG("client_debug", "node is null");
    return 0;
  }
  if (!child_name) {
    WL_LOG("client_debug", "childName is null");
    return 0;
  }
  // A missing child reaches xml_GetIntValue as null and so yields 0, with a log line.
  return xml_GetIntValue(xml_GetChild(node, child_name));
}

int64_t xml_GetChildInt64Value(const XmlNode* node, const char* child_name) {
  if (!node) {
    WL_LOG("client_debug", "node is null");
    return 0;
  }
  return xml_GetInt64Value(xml_GetChild(node, child_name));
}

int32_t xml_GetAttrIntValue(const XmlNode* node, const char* attr_name, int32_t default_value) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return default_value;
  }
  const char* value = xml_GetAttr(node, attr_name);
  // The default replaces only an absent or empty value; any other text gives whatever TextToInt
  // makes of it.
  if (IsEmpty(value)) {
    WL_LOG("client_debug", "The attr is null or emtpy");
    return default_value;
  }
  return TextToInt(value);
}

int32_t xml_GetChildAttrIntValue(const XmlNode* node, const char* child_name, const char* attr_name,
                                 int32_t default_value) {
  if (!node) {
    WL_LOG("client_debug", "node is empty");
    return default_value;
  }
  if (IsEmpty(child_name)) {
    WL_LOG("client_debug", "child_name is empty");
    return default_value;
  }
  if (IsEmpty(attr_name)) return default_value;
  const XmlNode* child = xml_GetChild(node, child_name);
  if (!child) {
    WL_LOG("client_debug", "not found the child for %s", child_name);
    return default_value;
  }
  return xml_GetAttrIntValue(child, attr_name, default_value);
}

int64_t xml_GetAttrInt64Value(const XmlNode* node, const char* attr_name) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return 0;
  }
  const char* value = xml_GetAttr(node, attr_name);
  if (IsEmpty(value)) {
    WL_LOG("client_debug", "The attr is null or emtpy");
    return 0;
  }
  return TextToInt64(value);
}

WCHAR* xml_DupAttrStringW(const XmlNode* node, const char* attr_name, int mode) {
  const char* value = xml_GetAttr(node, attr_name);
  // An empty attribute gives null just like an absent one, so callers cannot tell them apart.
  return IsEmpty(value) ? nullptr : NWO_utf8_to_oschar(value, mode);
}

WCHAR* xml_DupChildAttrStringW(const XmlNode* node, const char* child_name, const char* attr_name, int mode) {
  if (!node) {
    WL_LOG("client_debug", "node is empty");
    return nullptr;
  }
  if (IsEmpty(child_name) || IsEmpty(attr_name)) {
    WL_LOG("client_debug", "child_name is empty");
    return nullptr;
  }
  const XmlNode* child = xml_GetChild(node, child_name);
  return child ? xml_DupAttrStringW(child, attr_name, mode) : nullptr;
}

WCHAR* xml_DupTextW(const XmlNode* node, int mode) {
  if (!node || IsEmpty(node->text)) {
    WL_LOG("client_debug", "The node has not text");
    return nullptr;
  }
  return NWO_utf8_to_oschar(node->text, mode);
}

WCHAR* xml_DupChildTextW(const XmlNode* node, const char* child_name, int mode) {
  if (!node) {
    WL_LOG("client_debug", "Node is null");
    return nullptr;
  }
  if (IsEmpty(child_name)) {
    WL_LOG("client_debug", "The child name is null or emtpy");
    return nullptr;
  }
  const XmlNode* child = xml_GetChild(node, child_name);
  // Checked here rather than through xml_DupTextW, so a missing child or empty text returns null
  // without a log line.
  if (!child || IsEmpty(child->text)) return nullptr;
  return NWO_utf8_to_oschar(child->text, mode);
}

}  // namespace wirelane
