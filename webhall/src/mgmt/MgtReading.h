// The reading conventions of the management-site answers: child elements by name without regard
// to case, attributes by exact name, texts converted from UTF-8 into fixed wide fields (cut to
// fit) or owned tracked-heap texts, numbers by the standard decimal conversion, lists of entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/XmlLookup.h"

namespace webhall {

// The text of the first child of that name, null when missing or without text.
const char* ChildText(const XmlNode* node, const char* name);
XmlNode* Child(const XmlNode* node, const char* name);

// A narrow text into a fixed field of `chars` wide characters (cut to fit); null leaves it.
void TextToField(const char* text, WCHAR* field, size_t chars);
// A new owned wide copy (tracked heap), null for a null text.
WCHAR* TextToOwned(const char* text);
int32_t TextToInt(const char* text);
int64_t TextToInt64(const char* text);

template <size_t N>
void ReadWide(const XmlNode* node, const char* name, WCHAR (&field)[N]) {
  TextToField(ChildText(node, name), field, N);
}
inline void ReadOwned(const XmlNode* node, const char* name, WCHAR** field) {
  if (const char* text = ChildText(node, name)) *field = TextToOwned(text);
}
inline int32_t ReadInt(const XmlNode* node, const char* name) { return TextToInt(ChildText(node, name)); }
inline int64_t ReadInt64(const XmlNode* node, const char* name) { return TextToInt64(ChildText(node, name)); }

template <size_t N>
void AttrWide(const XmlNode* node, const char* name, WCHAR (&field)[N]) {
  TextToField(Node_FindAttr(node, name), field, N);
}
inline void AttrOwned(const XmlNode* node, const char* name, WCHAR** field) {
  if (const char* text = Node_FindAttr(node, name)) *field = TextToOwned(text);
}
inline int32_t AttrInt(const XmlNode* node, const char* name) { return TextToInt(Node_FindAttr(node, name)); }
inline int64_t AttrInt64(const XmlNode* node, const char* name) { return TextToInt64(Node_FindAttr(node, name)); }

// The return code and action every envelope starts with.
template <class R>
void ReadEnvelope(const XmlNode* root, R* record) {
  ReadWide(root, "return", record->ret);
  ReadWide(root, "action", record->action);
}

bool NameIs(const XmlNode* node, const char* name);

// Reads the entries of a list element: an array of (children + spare) entries made with
// `newArray`, filled in order from the children named `entryName` (without regard to case);
// `count` counts them. A missing list or one without children allocates nothing.
template <class E, class NewArray, class Fill>
void ReadList(const XmlNode* list, const char* entryName, int spare, E** entries, int32_t* count, NewArray newArray,
              Fill fill) {
  if (!list || list->child_count <= 0) return;
  E* array = newArray(list->child_count + spare);
  if (!array) return;
  *entries = array;
  for (int32_t i = 0; i < list->child_count; ++i) {
    const XmlNode* child = list->children[i];
    if (!NameIs(child, entryName)) continue;
    fill(child, &array[*count]);
    ++*count;
  }
}

}  // namespace webhall
