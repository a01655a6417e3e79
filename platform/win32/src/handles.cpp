#include <unordered_map>

#include "win32/error.h"
#include "win32/kernel.h"

namespace {

// Handles are small numbers, never pointers to the objects, so that a closed or foreign
// handle is refused instead of being dereferenced.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<qv::win32::KernelObject>> objects;
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

extern "C" BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<qv::win32::KernelObject> closed;  // released after the table lock
  {
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.lock);
    const auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (found == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closed = std::move(found->second);
    table.objects.erase(found);
  }
  return TRUE;
}

namespace qv::win32 {

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.lock);
  const uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.lock);
  const auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
  return found == table.objects.end() ? nullptr : found->second;
}

}  // namespace qv::win32
