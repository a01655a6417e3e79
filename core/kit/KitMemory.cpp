/*
 * Forwards the kit's allocations to the record allocator, whose sizes are 32-bit: a request that
 * does not fit yields null before the allocator is called, instead of being cut to a smaller
 * block.
 */
#include "core/kit/KitMemory.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "records/NWOS.h"

namespace wirelane {
namespace {
bool TooLarge(size_t size) { return size > std::numeric_limits<uint32_t>::max(); }
}  // namespace

void* KitAlloc(size_t size) { return TooLarge(size) ? nullptr : NWO_alloc(static_cast<uint32_t>(size)); }

void* KitRealloc(void* block, size_t size) {
  return TooLarge(size) ? nullptr : NWO_realloc(block, static_cast<uint32_t>(size));
}

void* KitAllocZero(size_t size) {
  void* block = KitAlloc(size);
  if (block) std::memset(block, 0, size);
  return block;
}

void KitFree(void* block) { NWO_free(block); }

}  // namespace wirelane
