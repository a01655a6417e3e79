// The memory every kit type lives in: the record allocator of the messaging library, so a
// buffer handed out by the kit is freed by its receiver with the allocator's free.
#pragma once

#include <cstddef>

namespace wirelane {

// A block of size bytes (not cleared), or null.
void* KitAlloc(size_t size);
// The block resized, keeping its bytes; on failure null, and the old block stays valid.
void* KitRealloc(void* block, size_t size);
// A block of size bytes, cleared; null on failure.
void* KitAllocZero(size_t size);
void KitFree(void* block);

}  // namespace wirelane
