// Shared plumbing of the exported calls: tracked allocation of results; the buffer copies
// and the exception guard come from basewell/buffers.h.
#pragma once

#include <string>
#include <string_view>

#include "basewell/basewell.h"
#include "basewell/buffers.h"

namespace basewell::detail {

using basewell::CopyNarrow;
using basewell::CopyWhole;
using basewell::CopyWide;
using basewell::Fail;
using basewell::Guard;

// New NUL-terminated copies on the tracked heap (module "Basewell"); null when the
// allocation fails.
char* NewNarrow(std::string_view text);
WCHAR* NewWide(std::u16string_view text);
BYTE* NewBlock(size_t size);

// Stores a new copy through out; false (out null) when there is no out pointer or the
// allocation fails.
bool StoreNarrow(char** out, std::string_view text);
bool StoreWide(WCHAR** out, std::u16string_view text);

inline std::string_view NarrowView(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

}  // namespace basewell::detail
