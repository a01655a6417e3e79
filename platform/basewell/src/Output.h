// Shared plumbing of the exported calls: tracked allocation of results, copies into
// callers' buffers cut at their capacity, and the guard that keeps exceptions inside.
#pragma once

#include <string>
#include <string_view>

#include "basewell/basewell.h"

namespace basewell::detail {

// New NUL-terminated copies on the tracked heap (module "Basewell"); null when the
// allocation fails.
char* NewNarrow(std::string_view text);
WCHAR* NewWide(std::u16string_view text);
BYTE* NewBlock(size_t size);

// Stores a new copy through out; false (out null) when there is no out pointer or the
// allocation fails.
bool StoreNarrow(char** out, std::string_view text);
bool StoreWide(WCHAR** out, std::u16string_view text);

// Copies into a caller's buffer, cut on a character boundary. kOk, kCut, or kFailed when
// the buffer is null or has no room at all.
INT CopyNarrow(std::string_view utf8, char* out, INT bytes);
INT CopyWide(std::u16string_view text, WCHAR* out, INT chars);
// Writes an empty text when the buffer can take it; answers kFailed.
INT Fail(char* out, INT bytes);
INT Fail(WCHAR* out, INT chars);
// Copies a text that must not be cut (an address): it fits whole or the call fails.
INT CopyWhole(std::string_view utf8, char* out, INT bytes);
INT CopyWhole(std::u16string_view text, WCHAR* out, INT chars);

inline std::string_view NarrowView(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// Runs body, turning any exception into `failure`.
template <typename Result, typename Body>
Result Guard(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace basewell::detail
