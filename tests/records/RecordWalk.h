// Member walks for tests: fill a record with distinct values and owned memory, compare
// two records deeply, and check that a record owns nothing. Driven by the same member
// descriptors as the library's operations, so a new type is covered as soon as its
// rows exist.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>

#include "RecordFill.h"
#include "records/runtime/RecordInfo.h"

namespace recordtest {

using namespace wirelane::records;

// The checks are plain functions that every member's walk step calls: a sweep instantiates
// a step for each member of every type, thousands of them, and each carrying its own copy of
// the assertion code made these the heaviest files of the build.

// "Type.member", or "Type.member[i]" for an element, as failure messages name it.
struct MemberName {
  const char* type;
  const char* member;
  long index = -1;
  MemberName At(long i) const { return {type, member, i}; }
};

inline std::ostream& operator<<(std::ostream& out, const MemberName& name) {
  out << name.type << "." << name.member;
  if (name.index >= 0) out << "[" << name.index << "]";
  return out;
}

template <class Ch> std::basic_string<Ch> Str(const Ch* text) {
  return text ? std::basic_string<Ch>(text) : std::basic_string<Ch>();
}

inline void ExpectTrue(bool value, const MemberName& where) { EXPECT_TRUE(value) << where; }
inline void ExpectSamePointer(const void* a, const void* b, const MemberName& where) { EXPECT_EQ(a, b) << where; }
inline void ExpectSeparate(const void* a, const void* b, const MemberName& where) { EXPECT_NE(a, b) << where; }
inline void ExpectNull(const void* p, const MemberName& where) { EXPECT_EQ(p, nullptr) << where; }
inline void ExpectNumber(long long actual, long long expected, const MemberName& where) {
  EXPECT_EQ(actual, expected) << where;
}
inline void ExpectSameBytes(const void* a, const void* b, size_t size, const MemberName& where) {
  EXPECT_EQ(0, std::memcmp(a, b, size)) << where;
}
template <class Ch> void ExpectSameText(const Ch* a, const Ch* b, const MemberName& where) {
  EXPECT_TRUE(Str(a) == Str(b)) << where;
}
// Fatal checks, as ASSERT_EQ in the step was: the step stops at the first mismatch (its
// caller returns on false) and the test records a fatal failure.
inline bool AssertSameCount(long long a, long long b, const MemberName& where) {
  [&] { ASSERT_EQ(a, b) << where; }();
  return a == b;
}
inline bool AssertSameNullness(const void* a, const void* b, const MemberName& where) {
  const bool aNull = a == nullptr;
  const bool bNull = b == nullptr;
  [&] { ASSERT_EQ(aNull, bNull) << where; }();
  return aNull == bNull;
}

// Expects b to hold what a holds. With `separate`, every owned block of b must also be
// a block of its own (a deep copy, not a shared pointer).
template <class T> void ExpectSame(const T& a, const T& b, bool separate);

template <class T> struct CompareMembers {
  const T& a;
  const T& b;
  bool separate;

  static MemberName Where(const char* member) { return {RecordInfo<T>::kName, member}; }

  template <auto P> void operator()(kind::Value<P> m) { ExpectTrue(a.*P == b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Ref<P> m) { ExpectSamePointer(a.*P, b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Count<P> m) { ExpectNumber(a.*P, b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Text<P> m) { ExpectSameText(a.*P, b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::OwnedText<P> m) {
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    ExpectSameText(a.*P, b.*P, Where(m.name));
    if (separate) ExpectSeparate(a.*P, b.*P, Where(m.name));
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    ExpectSameBytes(a.*P, b.*P, a.*C, Where(m.name));
    if (separate) ExpectSeparate(a.*P, b.*P, Where(m.name));
  }
  template <auto P> void operator()(kind::Embedded<P>) { ExpectSame(a.*P, b.*P, separate); }
  template <auto P> void operator()(kind::Owned<P> m) {
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    ExpectSame(*(a.*P), *(b.*P), separate);
    if (!separate) return;
    ExpectSeparate(a.*P, b.*P, Where(m.name));
    ExpectSamePointer((b.*P)->header.vt, RecordOps<ElementType<P>>::GetVT(), Where(m.name));
    ExpectNumber((b.*P)->header.refCount, 1, Where(m.name));
  }
  template <auto P, auto C> void operator()(kind::Array<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    if (separate) ExpectSeparate(a.*P, b.*P, Where(m.name));
    for (uint32_t i = 0; i < a.*C; ++i) ExpectSame((a.*P)[i], (b.*P)[i], separate);
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    if (separate) ExpectSeparate(a.*P, b.*P, Where(m.name));
    for (uint32_t i = 0; i < a.*C; ++i) {
      if (!AssertSameNullness((a.*P)[i], (b.*P)[i], Where(m.name).At(i))) return;
      if (!(a.*P)[i]) continue;
      ExpectSame(*(a.*P)[i], *(b.*P)[i], separate);
      if (separate) ExpectSeparate((a.*P)[i], (b.*P)[i], Where(m.name).At(i));
    }
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (!(a.*P)) return;
    for (uint32_t i = 0; i < a.*C; ++i) {
      if (!AssertSameNullness((a.*P)[i], (b.*P)[i], Where(m.name).At(i))) return;
      if (!(a.*P)[i]) continue;
      ExpectSameText((a.*P)[i], (b.*P)[i], Where(m.name).At(i));
      if (separate) ExpectSeparate((a.*P)[i], (b.*P)[i], Where(m.name).At(i));
    }
  }
};

template <class T> void ExpectSame(const T& a, const T& b, bool separate) {
  RecordInfo<T>::Visit(CompareMembers<T>{a, b, separate});
}

// After FreeMember: no owned pointer left, every count and length 0; embedded records
// likewise, their inline members untouched.
template <class T> void ExpectOwnsNothing(const T& record);

template <class T> struct EmptyMembers {
  const T& r;
  static MemberName Where(const char* member) { return {RecordInfo<T>::kName, member}; }
  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Text<P>) {}
  template <auto P> void operator()(kind::Count<P> m) { ExpectNumber(r.*P, 0, Where(m.name)); }
  template <auto P> void operator()(kind::OwnedText<P> m) { ExpectNull(r.*P, Where(m.name)); }
  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) { ExpectNull(r.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Embedded<P>) { ExpectOwnsNothing(r.*P); }
  template <auto P> void operator()(kind::Owned<P> m) { ExpectNull(r.*P, Where(m.name)); }
  template <auto P, auto C> void operator()(kind::Array<P, C> m) { ExpectNull(r.*P, Where(m.name)); }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) { ExpectNull(r.*P, Where(m.name)); }
  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) { ExpectNull(r.*P, Where(m.name)); }
};

template <class T> void ExpectOwnsNothing(const T& record) { RecordInfo<T>::Visit(EmptyMembers<T>{record}); }

}  // namespace recordtest
