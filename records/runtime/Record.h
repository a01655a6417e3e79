// The record family's common ground: the header that opens every record, the
// per-type function table, and the allocator that owns all record memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "win32/wintypes.h"

#ifndef WIRELANE_API
#define WIRELANE_API
#endif

struct NWOS_VT;

// First in every record, also in every embedded one (where it stays zero unless
// someone copied a whole stamped record into the place).
struct NWOS_Header {
  const NWOS_VT* vt;
  int32_t refCount;
};

// One constant table per type. Each slot takes the record as its only argument.
struct NWOS_VT {
  int32_t (*AddRef)(void* record);
  int32_t (*Release)(void* record);
  void (*Destroy)(void* record);
  int32_t (*Reserved1)(void* record);
  void* (*Clone)(void* record);
  int32_t (*Reserved2)(void* record);
};

// The main client's callback and a request's own callback: (message kind, error
// code, input record, result record, extra record, user data).
typedef void (*NWO_CALLBACK)(int32_t kind, int32_t code, void* input, void* result, void* extra, void* userData);

// Whether decoding a received text in `mode` has references to resolve: only mode 1
// resolves them, and only a text with an '&' can hold one. Any other decoding is the exact
// conversion alone.
inline bool NWO_HasReferencesToResolve(const char* utf8, int32_t mode) {
  return mode == 1 && std::strchr(utf8, '&') != nullptr;
}

extern "C" {
WIRELANE_API void* NWO_alloc(uint32_t size);
WIRELANE_API void* NWO_alloc_ex(uint32_t count, uint32_t size);
WIRELANE_API void* NWO_realloc(void* block, uint32_t size);
WIRELANE_API void NWO_free(void* block);
WIRELANE_API WCHAR* NWO_str_dup_w(const WCHAR* text);
WIRELANE_API char* NWO_str_dup_a(const char* text);
WIRELANE_API WCHAR* NWO_utf8_to_oschar(const char* text, int32_t mode);
}
