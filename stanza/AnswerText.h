// Readers' helpers beyond stanza/ReaderText.h: child texts, narrow texts as owned record
// texts, and the growing pointer lists of the organisation and contact-group trees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/xml/XmlNode.h"
#include "records/NWOS.h"
#include "stanza/ReaderText.h"
#include "win32/wintypes.h"

namespace wirelane {

// A received narrow text converted into a fixed member of `chars` characters.
void NarrowIntoFixed(WCHAR* out, size_t chars, const char* text);
// A new owned wide text of a narrow text; null for a missing one.
WCHAR* NarrowOwnedText(const char* text);
// The element's text, or "" for none (also for a null element).
const char* TextOf(const XmlNode* node);
// The child's text, or null when the child or its text is missing.
const char* ChildText(const XmlNode* node, const char* child);

// Appends an owned record pointer to a growing list kept as (capacity, count, array): the
// array is made at the capacity, then grows by `step` slots when full. On failure the item
// is freed with `destroy` and the list stays as it was.
template <class T, class Free>
bool AppendOwned(T**& array, uint32_t& count, int32_t& capacity, T* item, int32_t step, Free destroy) {
  if (!item) return false;
  if (!array || count >= static_cast<uint32_t>(capacity)) {
    const bool first = !array && capacity > 0 && count < static_cast<uint32_t>(capacity);
    const int32_t grown = first ? capacity : capacity + step;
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
