#include "heapwell/heapwell.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "win32/textconv.h"

namespace heapwell {
namespace {

struct Heap {
  std::mutex mutex;
  std::unordered_map<const void*, Tag> live;
  std::atomic<int> failNext{0};
};

Heap& GetHeap() {
  static Heap* heap = new Heap;  // blocks may be freed by static destructors of any module
  return *heap;
}

bool ShouldFail() {
  std::atomic<int>& fail = GetHeap().failNext;
  int n = fail.load();
  while (n > 0) {
    if (fail.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

Tag MakeTag(const char* file, int line, const char* function, const char* module, size_t size) {
  return Tag{file ? file : "", line, function ? function : "", module ? module : "", size};
}

void* Allocate(size_t size, Tag tag) {
  if (ShouldFail()) return nullptr;
  // A zero-byte request still yields a distinct block, as the Windows heap does.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  Heap& heap = GetHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  heap.live[block] = std::move(tag);
  return block;
}

void Release(void* block) {
  if (!block) return;
  Heap& heap = GetHeap();
  {
    std::lock_guard<std::mutex> lock(heap.mutex);
    heap.live.erase(block);
  }
  std::free(block);
}

}  // namespace

size_t LiveCount() {
  Heap& heap = GetHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  return heap.live.size();
}

size_t LiveCount(const std::string& module) {
  Heap& heap = GetHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  size_t n = 0;
  for (const auto& [block, tag] : heap.live)
    if (tag.module == module) ++n;
  return n;
}

bool TagOf(const void* block, Tag* tag) {
  Heap& heap = GetHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  auto it = heap.live.find(block);
  if (it == heap.live.end()) return false;
  if (tag) *tag = it->second;
  return true;
}

void FailNextAllocations(int n) { GetHeap().failNext.store(n); }

}  // namespace heapwell

extern "C" {

BOOL PALA_MallocMemory2(void** out, size_t size, const char* file, int line, const char* function,
                        const char* module) {
  if (!out) return FALSE;
  *out = heapwell::Allocate(size, heapwell::MakeTag(file, line, function, module, size));
  return *out ? TRUE : FALSE;
}

BOOL PALA_ReallocMemory2(void** inout, size_t size, const char* file, int line, const char* function,
                         const char* module) {
  if (!inout) return FALSE;
  if (!*inout) return PALA_MallocMemory2(inout, size, file, line, function, module);
  void* old = *inout;
  if (heapwell::ShouldFail()) {
    *inout = nullptr;
    return FALSE;
  }
  heapwell::Heap& heap = heapwell::GetHeap();
  std::lock_guard<std::mutex> lock(heap.mutex);
  void* moved = std::realloc(old, size ? size : 1);
  if (!moved) {
    *inout = nullptr;
    return FALSE;
  }
  heap.live.erase(old);
  heap.live[moved] = heapwell::MakeTag(file, line, function, module, size);
  *inout = moved;
  return TRUE;
}

void PALA_FreeMemory2(void** block, const char*, int, const char*, const char*) {
  if (!block || !*block) return;
  heapwell::Release(*block);
  *block = nullptr;
}

BOOL PALA_StrdupW2(WCHAR** out, const WCHAR* text, const char* file, int line, const char* function,
                   const char* module) {
  if (!out) return FALSE;
  *out = nullptr;
  if (!text) return FALSE;
  const size_t bytes = (qv::WideLength(text) + 1) * sizeof(WCHAR);
  void* block = heapwell::Allocate(bytes, heapwell::MakeTag(file, line, function, module, bytes));
  if (!block) return FALSE;
  std::memcpy(block, text, bytes);
  *out = static_cast<WCHAR*>(block);
  return TRUE;
}

BOOL PALA_StrdupA2(char** out, const char* text, const char* file, int line, const char* function,
                   const char* module) {
  if (!out) return FALSE;
  *out = nullptr;
  if (!text) return FALSE;
  const size_t bytes = std::strlen(text) + 1;
  void* block = heapwell::Allocate(bytes, heapwell::MakeTag(file, line, function, module, bytes));
  if (!block) return FALSE;
  std::memcpy(block, text, bytes);
  *out = static_cast<char*>(block);
  return TRUE;
}

WCHAR* PALA_StrdupW3(const WCHAR* text, const char* file, int line, const char* function, const char* module) {
  WCHAR* out = nullptr;
  PALA_StrdupW2(&out, text, file, line, function, module);
  return out;
}

void* PALA_MallocMemory(size_t size) {
  return heapwell::Allocate(size, heapwell::MakeTag("", 0, "PALA_MallocMemory", "", size));
}

void PALA_FreeMemory(void* block) { heapwell::Release(block); }

}  // extern "C"
