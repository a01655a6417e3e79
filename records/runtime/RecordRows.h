// The row vocabulary of the record definition files (records/types/*.def).
//
// A definition file lists types in type-number order, one row per member:
//
//   QV_BEGIN(6, NWOS_ProxyInfo)          // or QV_BEGIN_FRIENDS for the friend types
//     QV_INT32(nProxyType)
//     QV_TEXT(szHost, 100)
//   QV_END(NWOS_ProxyInfo)
//
// Each expansion site (declarations, descriptors, exported operations, tests) gives
// the core macros below a meaning, includes the files, and undefines them again
// (records/runtime/RecordRowsUndef.h). The aliases here map onto the core macros:
//
//   QV_VALUE(type, m)          plain value of any type: Copy assigns it
//   QV_TEXT(m, N)              WCHAR m[N], inline; copied when the source is not empty
//   QV_ANSI(m, N)              char m[N], inline; same rule
//   QV_OWNED_TEXT(m)           WCHAR*, owned; duplicated by Copy when set
//   QV_OWNED_ANSI(m)           char*, owned; same rule
//   QV_COUNT(m)                uint32_t count of an array or length of a byte block;
//                              maintained with it, never copied on its own
//   QV_BYTES(m, count)         BYTE*, owned block of `count` bytes
//   QV_RECORD(T, m)            T m, embedded record (its header stays zero)
//   QV_OWNED(T, m)             T*, owned record (T's New(1) or Dup)
//   QV_ARRAY(T, m, count)      T*, owned block of `count` records (T's New(count));
//                              T may be the type being declared
//   QV_PTR_ARRAY(T, m, count)  T**, owned block of `count` owned record pointers
//   QV_TEXT_ARRAY(m, count)    WCHAR**, owned block of `count` owned texts
//   QV_REF(T, m)               T*, not owned: Copy assigns it, Free leaves it
#pragma once

#define QV_INT8(m) QV_VALUE(int8_t, m)
#define QV_UINT8(m) QV_VALUE(uint8_t, m)
#define QV_INT16(m) QV_VALUE(int16_t, m)
#define QV_UINT16(m) QV_VALUE(uint16_t, m)
#define QV_INT32(m) QV_VALUE(int32_t, m)
#define QV_UINT32(m) QV_VALUE(uint32_t, m)
#define QV_INT64(m) QV_VALUE(int64_t, m)
#define QV_UINT64(m) QV_VALUE(uint64_t, m)
#define QV_DOUBLE(m) QV_VALUE(double, m)
// A value that holds a pointer, handle or user data: pointer-sized on this platform.
#define QV_PTRVAL(m) QV_VALUE(void*, m)
