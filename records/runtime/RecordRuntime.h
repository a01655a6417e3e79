// Inside Wirelane: what the generated operations share (logging, the free trace, the
// allocator's tagged paths and the shared table slots).
#pragma once

#include <atomic>
#include <cstdint>

#include "records/runtime/Record.h"

namespace wirelane::records {

// The two trace pointers receive the type and member name of each release just before
// it happens; nothing reads them, they are there for a debugger looking at a crash.
extern std::atomic<const char*> NWO_FreeTraceType;
extern std::atomic<const char*> NWO_FreeTraceMember;

inline void Trace(const char* type, const char* member) {
  NWO_FreeTraceType.store(type, std::memory_order_relaxed);
  NWO_FreeTraceMember.store(member, std::memory_order_relaxed);
}

// Logs one message of a record operation: module "Wirelane", the record header as the
// source file, the operation's full name (type + "_" + operation) as the function.
void LogOp(const char* source, int line, const char* type, const char* operation, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// count * size as a 32-bit byte count, or false when it does not fit (counts come
// from server data).
bool BlockSize(uint32_t count, size_t size, uint32_t* bytes);

// Shared table slots.
int32_t AddRef(void* record);
int32_t Release(void* record);
int32_t Reserved(void* record);

}  // namespace wirelane::records
