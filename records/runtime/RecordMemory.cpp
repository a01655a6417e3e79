// The record allocator: thin wrappers over the tracked heap, every block tagged with
// this file's name so that leaks point at the record family.
#include <cstring>
#include <string>
#include <string_view>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "records/runtime/RecordRuntime.h"
#include "win32/textconv.h"

namespace wirelane::records {
namespace {

constexpr const char* kFile = "src\\struct\\NWO_Struct_API_memory";
constexpr const char* kModule = "Wirelane";

void* Allocate(size_t size) {
  void* block = nullptr;
  PALA_MallocMemory2(&block, size, kFile, 14, "NWO_alloc", kModule);
  return block;
}

WCHAR* DupWide(const WCHAR* text) {
  WCHAR* copy = nullptr;
  PALA_StrdupW2(&copy, text, kFile, 44, "NWO_str_dup_w", kModule);
  return copy;
}

// The same for a text of known length (not terminated).
WCHAR* DupWide(std::u16string_view text) {
  void* block = nullptr;
  if (!PALA_MallocMemory2(&block, (text.size() + 1) * sizeof(WCHAR), kFile, 44, "NWO_str_dup_w", kModule))
    return nullptr;
  auto* copy = static_cast<WCHAR*>(block);
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  return copy;
}

// The exact conversion of a received text into a record text, the record's block the
// only one made (readers convert nearly every text they keep).
WCHAR* DecodeExact(std::string_view utf8) {
  return qv::WithUtf16Of(
      utf8, [](std::string_view text, char16_t* out) { return qv::Utf8ToUtf16(text, out); },
      [](std::u16string_view text) { return DupWide(text); }, static_cast<WCHAR*>(nullptr));
}

}  // namespace

bool BlockSize(uint32_t count, size_t size, uint32_t* bytes) {
  const uint64_t product = static_cast<uint64_t>(count) * size;
  if (size > UINT32_MAX || product > UINT32_MAX) return false;
  *bytes = static_cast<uint32_t>(product);
  return true;
}

}  // namespace wirelane::records

using namespace wirelane::records;

extern "C" {

WIRELANE_API void* NWO_alloc(uint32_t size) { return Allocate(size); }

WIRELANE_API void* NWO_alloc_ex(uint32_t count, uint32_t size) {
  uint32_t bytes = 0;
  if (!BlockSize(count, size, &bytes)) {
    LogOp(kFile, 14, "NWO", "alloc_ex", "count * size overflows: %u * %u", count, size);
    return nullptr;
  }
  void* block = Allocate(bytes);
  // Callers rely on cleared slots (pointer blocks they fill one by one).
  if (block) std::memset(block, 0, bytes);
  return block;
}

WIRELANE_API void* NWO_realloc(void* block, uint32_t size) {
  if (!block) return Allocate(size);
  PALA_ReallocMemory2(&block, size, kFile, 26, "NWO_realloc", kModule);
  return block;
}

WIRELANE_API void NWO_free(void* block) {
  if (!block) return;
  PALA_FreeMemory2(&block, kFile, 34, "NWO_free", kModule);
}

WIRELANE_API WCHAR* NWO_str_dup_w(const WCHAR* text) { return text ? DupWide(text) : nullptr; }

WIRELANE_API char* NWO_str_dup_a(const char* text) {
  if (!text) return nullptr;
  char* copy = nullptr;
  PALA_StrdupA2(&copy, text, kFile, 54, "NWO_str_dup_a", kModule);
  return copy;
}

WIRELANE_API WCHAR* NWO_utf8_to_oschar(const char* text, int32_t mode) {
  if (!text) return nullptr;
  if (!NWO_HasReferencesToResolve(text, mode)) return DecodeExact(text);
  WCHAR* converted = nullptr;
  PALA_TextDecodeW1(text, &converted, mode);
  if (!converted) return nullptr;
  WCHAR* copy = DupWide(converted);
  PALA_FreeMemory(converted);
  return copy;
}

}  // extern "C"
