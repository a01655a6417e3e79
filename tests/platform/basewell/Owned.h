// Takes ownership of the blocks the library hands out, so tests free them with
// PALA_FreeMemory whatever the outcome.
#pragma once

#include <memory>
#include <string>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"

struct FreeWithHeap {
  void operator()(void* block) const { PALA_FreeMemory(block); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeWithHeap>;

inline std::string Text(const Owned<char>& text) { return text ? std::string(text.get()) : "<null>"; }
inline std::u16string Text(const Owned<WCHAR>& text) { return text ? std::u16string(text.get()) : u"<null>"; }
