// What all record types share: the log call, the free trace and the table slots that
// every table points at.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "journo/journo.h"
#include "records/NWOS.h"
#include "records/runtime/RecordRuntime.h"

namespace wirelane::records {

std::atomic<const char*> NWO_FreeTraceType{nullptr};
std::atomic<const char*> NWO_FreeTraceMember{nullptr};

void LogOp(const char* source, int line, const char* type, const char* operation, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char function[192];
  std::snprintf(function, sizeof function, "%s_%s", type, operation);
  if (LOGA_logA("Wirelane", source, line, function, "nontrace", "unkown_error", 0, "%s", text) != 0) {
    // The log asked for a debugger stop; with no debugger to stop in, the operation
    // goes on as it would after one.
  }
}

int32_t AddRef(void* record) {
  auto* header = static_cast<NWOS_Header*>(record);
  if (!header || !header->vt) return 0;
  return std::atomic_ref<int32_t>(header->refCount).fetch_add(1) + 1;
}

int32_t Release(void* record) {
  auto* header = static_cast<NWOS_Header*>(record);
  if (!header || !header->vt) return 0;
  const int32_t left = std::atomic_ref<int32_t>(header->refCount).fetch_sub(1) - 1;
  if (left != 0) return left;
  if (header->vt->Destroy) header->vt->Destroy(record);
  return 0;
}

int32_t Reserved(void*) { return 0; }

}  // namespace wirelane::records

extern "C" WIRELANE_API NWOS_String* NWOS_String_WithString(const WCHAR* text) {
  if (!text) return nullptr;
  NWOS_String* record = NWOS_String_New(1);
  if (!record) return nullptr;
  record->string = NWO_str_dup_w(text);
  if (!record->string) {
    NWOS_String_Free(record);
    return nullptr;
  }
  return record;
}
