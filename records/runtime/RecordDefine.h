// Expands a definition file into its types' tables and nine exported operations:
//   #include "records/runtime/RecordDefine.h"
//   #include "records/types/Connection.def"
//   #include "records/runtime/RecordRowsUndef.h"
#include "records/runtime/RecordGeneric.h"

#define QV_BEGIN(num, T)                                                                                    \
  extern "C" {                                                                                              \
  WIRELANE_API T* T##_New(uint32_t count) { return wirelane::records::New<T>(count); }                     \
  WIRELANE_API const NWOS_VT* T##_GetVT() { return &wirelane::records::kTable<T>; }                        \
  WIRELANE_API T* T##_Realloc(T* records, uint32_t oldCount, uint32_t newCount) {                           \
    return wirelane::records::Realloc<T>(records, oldCount, newCount);                                      \
  }                                                                                                         \
  WIRELANE_API T* T##_Zero(T* record, uint32_t) { return wirelane::records::Zero<T>(record); }             \
  WIRELANE_API T* T##_Cast(void* record) { return wirelane::records::Cast<T>(record); }                    \
  WIRELANE_API T* T##_Dup(const T* source) { return wirelane::records::Dup<T>(source); }                   \
  WIRELANE_API void T##_Copy(T* destination, const T* source) { wirelane::records::Copy<T>(destination, source); } \
  WIRELANE_API void T##_Free(T* record) { wirelane::records::Free<T>(record); }                            \
  WIRELANE_API void T##_FreeMember(T* record) { wirelane::records::FreeMember<T>(record); }                \
  }
// Such types get the same nine functions as a plain row.
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
// QV_BEGIN closes its own extern "C" block, so the closing row has nothing left to emit.
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
