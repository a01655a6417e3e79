#include "core/kit/KitMemory.h"

#include <cstring>

#include "heapwell/heapwell.h"

namespace wirelane {

// Blocks carry the same tag as the record allocator's, so leak reports read alike.
void* KitAlloc(size_t size) {
  void* block = nullptr;
  PALA_MallocMemory2(&block, size, __FILE__, __LINE__, "NWO_alloc", "Wirelane");
  return block;
}

void* KitRealloc(void* block, size_t size) {
  if (!block) return KitAlloc(size);
  void* resized = block;
  PALA_ReallocMemory2(&resized, size, __FILE__, __LINE__, "NWO_realloc", "Wirelane");
  return resized;
}

void* KitAllocZero(size_t size) {
  void* block = KitAlloc(size);
  if (block) std::memset(block, 0, size);
  return block;
}

void KitFree(void* block) {
  if (block) PALA_FreeMemory2(&block, __FILE__, __LINE__, "NWO_free", "Wirelane");
}

}  // namespace wirelane
