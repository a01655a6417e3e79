// Compile-time member descriptors of every record type, expanded from the same rows
// as the structures. The generic operations (RecordGeneric.h) and the tests walk a
// type's members through RecordInfo<T>::Visit, which the compiler unrolls.
#pragma once

#include <type_traits>

#include "records/NWOS.h"

namespace wirelane::records {

// The member kinds. P (and C, the count or length member) are pointers to members.
namespace kind {
struct Where {
  const char* name;  // the member's declared name, as the free trace writes it
  int line;          // its row in the definition file
};
template <auto P> struct Value : Where {};
template <auto P> struct Text : Where {};       // inline WCHAR[N] or char[N]
template <auto P> struct OwnedText : Where {};  // owned WCHAR* or char*
template <auto P> struct Count : Where {};
template <auto P, auto C> struct Bytes : Where {};
template <auto P> struct Embedded : Where {};
template <auto P> struct Owned : Where {};
template <auto P, auto C> struct Array : Where {};
template <auto P, auto C> struct PtrArray : Where {};
template <auto P, auto C> struct TextArray : Where {};
template <auto P> struct Ref : Where {};
}  // namespace kind

// What a pointer to member points at.
template <class M> struct MemberOf;
template <class R, class M> struct MemberOf<M R::*> {
  using Record = R;
  using Type = M;
};
template <auto P> using MemberType = typename MemberOf<decltype(P)>::Type;
// The element type of an owned record, array or pointer array member.
template <auto P> using ElementType = std::remove_pointer_t<std::remove_pointer_t<MemberType<P>>>;

template <class T> struct RecordInfo;  // number, name, log source, lines, Visit
template <class T> struct RecordOps;   // the type's exported operations

}  // namespace wirelane::records

#include "records/runtime/RecordRows.h"

#define QV_INFO_BEGIN(num, T, source)                                   \
  template <> struct wirelane::records::RecordInfo<T> {                 \
    using Self = T;                                                     \
    static constexpr int kNumber = num;                                 \
    static constexpr const char* kName = #T;                            \
    static constexpr const char* kSource = source;                      \
    static constexpr int kBeginLine = __LINE__;                         \
    template <class V> static void Visit(V&& v) {
#define QV_BEGIN(num, T) QV_INFO_BEGIN(num, T, "NWO_Struct_Body")
#define QV_BEGIN_FRIENDS(num, T) QV_INFO_BEGIN(num, T, "NWO_Struct_Body_Friends")
#define QV_END(T)                            \
  }                                          \
  static constexpr int kEndLine = __LINE__;  \
  }                                          \
  ;
#define QV_MEMBER(K, m) v(kind::K<&Self::m>{{#m, __LINE__}});
#define QV_MEMBER2(K, m, c) v(kind::K<&Self::m, &Self::c>{{#m, __LINE__}});
#define QV_VALUE(type, m) QV_MEMBER(Value, m)
#define QV_TEXT(m, n) QV_MEMBER(Text, m)
#define QV_ANSI(m, n) QV_MEMBER(Text, m)
#define QV_OWNED_TEXT(m) QV_MEMBER(OwnedText, m)
#define QV_OWNED_ANSI(m) QV_MEMBER(OwnedText, m)
#define QV_COUNT(m) QV_MEMBER(Count, m)
#define QV_BYTES(m, count) QV_MEMBER2(Bytes, m, count)
#define QV_RECORD(R, m) QV_MEMBER(Embedded, m)
#define QV_OWNED(R, m) QV_MEMBER(Owned, m)
#define QV_ARRAY(R, m, count) QV_MEMBER2(Array, m, count)
#define QV_PTR_ARRAY(R, m, count) QV_MEMBER2(PtrArray, m, count)
#define QV_TEXT_ARRAY(m, count) QV_MEMBER2(TextArray, m, count)
#define QV_REF(R, m) QV_MEMBER(Ref, m)
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
#undef QV_INFO_BEGIN
#undef QV_MEMBER
#undef QV_MEMBER2

#define QV_BEGIN(num, T)                                                                                 \
  template <> struct wirelane::records::RecordOps<T> {                                                   \
    static T* New(uint32_t count) { return T##_New(count); }                                             \
    static const NWOS_VT* GetVT() { return T##_GetVT(); }                                                \
    static T* Realloc(T* records, uint32_t oldCount, uint32_t newCount) {                                \
      return T##_Realloc(records, oldCount, newCount);                                                   \
    }                                                                                                    \
    static T* Zero(T* record, uint32_t ignored) { return T##_Zero(record, ignored); }                    \
    static T* Cast(void* record) { return T##_Cast(record); }                                            \
    static T* Dup(const T* source) { return T##_Dup(source); }                                           \
    static void Copy(T* destination, const T* source) { T##_Copy(destination, source); }                 \
    static void Free(T* record) { T##_Free(record); }                                                    \
    static void FreeMember(T* record) { T##_FreeMember(record); }                                        \
  };
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
