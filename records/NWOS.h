// Every record type of Wirelane's interface: the structures and their nine exported
// operations, expanded from the definition files listed in records/types/AllTypes.def.
#pragma once

#include "records/runtime/Record.h"
#include "records/runtime/RecordRows.h"

// Forward declarations, so that any type may point at any other (or at itself).
#define QV_BEGIN(num, T) struct T;
#define QV_BEGIN_FRIENDS(num, T) struct T;
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"

// The structures, members in declared order.
#define QV_BEGIN(num, T) \
  struct T {             \
    NWOS_Header header;
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T) \
  }               \
  ;
#define QV_VALUE(type, m) type m;
#define QV_TEXT(m, n) WCHAR m[n];
#define QV_ANSI(m, n) char m[n];
#define QV_OWNED_TEXT(m) WCHAR* m;
#define QV_OWNED_ANSI(m) char* m;
#define QV_COUNT(m) uint32_t m;
#define QV_BYTES(m, count) BYTE* m;
#define QV_RECORD(R, m) R m;
#define QV_OWNED(R, m) R* m;
#define QV_ARRAY(R, m, count) R* m;
#define QV_PTR_ARRAY(R, m, count) R** m;
#define QV_TEXT_ARRAY(m, count) WCHAR** m;
#define QV_REF(R, m) R* m;
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"

// The nine operations of every type.
#define QV_BEGIN(num, T)                                                      \
  extern "C" {                                                               \
  WIRELANE_API T* T##_New(uint32_t count);                                   \
  WIRELANE_API const NWOS_VT* T##_GetVT();                                   \
  WIRELANE_API T* T##_Realloc(T* records, uint32_t oldCount, uint32_t newCount); \
  WIRELANE_API T* T##_Zero(T* record, uint32_t ignored);                     \
  WIRELANE_API T* T##_Cast(void* record);                                    \
  WIRELANE_API T* T##_Dup(const T* source);                                  \
  WIRELANE_API void T##_Copy(T* destination, const T* source);               \
  WIRELANE_API void T##_Free(T* record);                                     \
  WIRELANE_API void T##_FreeMember(T* record);                               \
  }
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"

extern "C" {
// A new NWOS_String holding a duplicate of text; null for null.
WIRELANE_API NWOS_String* NWOS_String_WithString(const WCHAR* text);
}
