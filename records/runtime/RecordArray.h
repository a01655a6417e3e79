// Appending one record to an owned array: Realloc from n to n + 1, then Copy into the
// new last element. Readers grow their arrays this way one element at a time.
#pragma once

#include "records/runtime/RecordInfo.h"

namespace wirelane::records {

// Appends a deep copy of item to *block (*count elements). When the array cannot grow,
// *block and *count stay as they were (the old block is still valid) and false is
// returned.
template <class T> bool AppendRecord(T** block, uint32_t* count, const T* item) {
  if (!block || !count || !item || *count == UINT32_MAX) return false;
  T* grown = RecordOps<T>::Realloc(*block, *count, *count + 1);
  if (!grown) return false;
  *block = grown;
  RecordOps<T>::Copy(&grown[*count], item);
  ++*count;
  return true;
}

}  // namespace wirelane::records
