// What the result readers share to read an answer's texts and numbers into records: every
// fixed member is filled within its width, and a missing or undecodable text leaves it
// empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/xml/XmlNode.h"
#include "win32/wintypes.h"

namespace wirelane {

// A received UTF-8 text decoded (mode 0 exact, 1 also resolving references left in it) into
// a fixed member of `chars` characters.
void DecodeIntoFixed(WCHAR* out, size_t chars, const char* utf8, int mode = 0);
template <size_t N> void DecodeInto(WCHAR (&out)[N], const char* utf8, int mode = 0) {
  DecodeIntoFixed(out, N, utf8, mode);
}
// A received narrow text converted into a fixed member without decoding references.
void NarrowIntoFixed(WCHAR* out, size_t chars, const char* text);
template <size_t N> void NarrowInto(WCHAR (&out)[N], const char* text) { NarrowIntoFixed(out, N, text); }

// A new owned wide text (record memory) of a received UTF-8 text; null for a missing or
// empty text, or one that cannot be decoded.
WCHAR* DecodeOwnedText(const char* utf8, int mode = 0);
// A new owned wide text of a narrow text; null for a missing one.
WCHAR* NarrowOwnedText(const char* text);

// The element's name is `name`, compared without case.
bool NameIsNoCase(const XmlNode* node, const char* name);
// The element's name is exactly `name`.
bool NameIs(const XmlNode* node, const char* name);
// The attribute is there and equals `value` exactly.
bool AttrEquals(const XmlNode* node, const char* attribute, const char* value);
// The element's text, or "" for none (also for a null element).
const char* TextOf(const XmlNode* node);
// The child's text, or null when the child or its text is missing.
const char* ChildText(const XmlNode* node, const char* child);
// Unix seconds of an ISO stamp; 0 for a missing or unreadable one.
int64_t IsoSeconds(const char* stamp);

}  // namespace wirelane

#include "records/NWOS.h"

namespace wirelane {

// Appends an owned record pointer to a growing list kept as (capacity, count, array): the
// array grows by `step` slots when full. On failure the item is freed with `destroy` and
// the list stays as it was.
template <class T, class Free>
bool AppendOwned(T**& array, uint32_t& count, int32_t& capacity, T* item, int32_t step, Free destroy) {
  if (!item) return false;
  if (!array || count >= static_cast<uint32_t>(capacity)) {
    const int32_t grown = (!array && capacity > 0 && count < static_cast<uint32_t>(capacity)) ? capacity : capacity + step;
    auto** block = static_cast<T**>(NWO_realloc(array, static_cast<uint32_t>(grown * sizeof(T*))));
    if (!block) {
      destroy(item);
      return false;
    }
    for (int32_t i = static_cast<int32_t>(count); i < grown; ++i) block[i] = nullptr;
    array = block;
    capacity = grown;
  }
  array[count++] = item;
  return true;
}

}  // namespace wirelane
