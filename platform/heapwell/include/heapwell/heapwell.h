// The tracked allocator. Every block remembers the source file, line, function and
// module that asked for it; any module may free what any other allocated, on any thread.
// The file, function and module are the call site's literals (__FILE__, __func__, a
// module constant): their texts are copied once per site, which later calls from the same
// place find again by the texts' addresses.
#pragma once

#include <cstddef>
#include <string>

#include "win32/wintypes.h"

// Defined when this build runs under AddressSanitizer, which GCC and clang tell apart: the
// allocator then poisons the blocks it caches, and caches none by default.
#if defined(__SANITIZE_ADDRESS__)
#define HEAPWELL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAPWELL_ASAN 1
#endif
#endif

extern "C" {
// Stores the new block (or null) through out; returns nonzero on success.
BOOL PALA_MallocMemory2(void** out, size_t size, const char* file, int line, const char* function, const char* module);
// Resizes *inout in place of the caller's pointer; a failure stores null through inout
// and leaves the old block allocated.
BOOL PALA_ReallocMemory2(void** inout, size_t size, const char* file, int line, const char* function,
                         const char* module);
// Frees *block and clears the caller's pointer; null does nothing.
void PALA_FreeMemory2(void** block, const char* file, int line, const char* function, const char* module);
BOOL PALA_StrdupW2(WCHAR** out, const WCHAR* text, const char* file, int line, const char* function,
                   const char* module);
BOOL PALA_StrdupA2(char** out, const char* text, const char* file, int line, const char* function,
                   const char* module);
// Returns the duplicate directly.
WCHAR* PALA_StrdupW3(const WCHAR* text, const char* file, int line, const char* function, const char* module);
void* PALA_MallocMemory(size_t size);
// Frees a block that a conversion of the common library (or any call here) allocated.
void PALA_FreeMemory(void* block);
}

namespace heapwell {

struct Tag {
  std::string file;
  int line = 0;
  std::string function;
  std::string module;
  size_t size = 0;
};

// Number of live blocks, all modules or one module.
size_t LiveCount();
size_t LiveCount(const std::string& module);
// The tag of a live block, or false when the pointer is not a live block.
bool TagOf(const void* block, Tag* tag);
// Makes the next n allocations fail (0: none), so tests reach failure paths.
void FailNextAllocations(int n);
// Whether threads keep freed blocks for their next blocks of the same size. On by default,
// off in AddressSanitizer builds (which then see every block freed and held back as
// malloc's own); its tests turn it on there.
void UseBlockCache(bool on);

}  // namespace heapwell
