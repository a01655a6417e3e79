// Member walks for tests: fill a record with distinct values and owned memory, compare
// two records deeply, and check that a record owns nothing. Driven by the same member
// descriptors as the library's operations, so a new type is covered as soon as its
// rows exist.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "RecordFill.h"
#include "records/runtime/RecordInfo.h"

namespace recordtest {

using namespace wirelane::records;

// Expects b to hold what a holds. With `separate`, every owned block of b must also be
// a block of its own (a deep copy, not a shared pointer).
template <class T> void ExpectSame(const T& a, const T& b, bool separate);

template <class Ch> std::basic_string<Ch> Str(const Ch* text) {
  return text ? std::basic_string<Ch>(text) : std::basic_string<Ch>();
}

template <class T> struct CompareMembers {
  const T& a;
  const T& b;
  bool separate;

  std::string Where(const char* member) const { return std::string(RecordInfo<T>::kName) + "." + member; }

  template <auto P> void operator()(kind::Value<P> m) { EXPECT_TRUE(a.*P == b.*P) << Where(m.name); }
  template <auto P> void operator()(kind::Ref<P> m) { EXPECT_EQ(a.*P, b.*P) << Where(m.name); }
  template <auto P> void operator()(kind::Count<P> m) { EXPECT_EQ(a.*P, b.*P) << Where(m.name); }
  template <auto P> void operator()(kind::Text<P> m) { EXPECT_TRUE(Str(a.*P) == Str(b.*P)) << Where(m.name); }
  template <auto P> void operator()(kind::OwnedText<P> m) {
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    EXPECT_TRUE(Str(a.*P) == Str(b.*P)) << Where(m.name);
    if (separate) {
      EXPECT_NE(a.*P, b.*P) << Where(m.name);
    }
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    ASSERT_EQ(a.*C, b.*C) << Where(m.name);
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    EXPECT_EQ(0, std::memcmp(a.*P, b.*P, a.*C)) << Where(m.name);
    if (separate) {
      EXPECT_NE(a.*P, b.*P) << Where(m.name);
    }
  }
  template <auto P> void operator()(kind::Embedded<P>) { ExpectSame(a.*P, b.*P, separate); }
  template <auto P> void operator()(kind::Owned<P> m) {
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    ExpectSame(*(a.*P), *(b.*P), separate);
    if (!separate) return;
    EXPECT_NE(a.*P, b.*P) << Where(m.name);
    EXPECT_EQ((b.*P)->header.vt, RecordOps<ElementType<P>>::GetVT()) << Where(m.name);
    EXPECT_EQ((b.*P)->header.refCount, 1) << Where(m.name);
  }
  template <auto P, auto C> void operator()(kind::Array<P, C> m) {
    ASSERT_EQ(a.*C, b.*C) << Where(m.name);
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    if (separate) {
      EXPECT_NE(a.*P, b.*P) << Where(m.name);
    }
    for (uint32_t i = 0; i < a.*C; ++i) ExpectSame((a.*P)[i], (b.*P)[i], separate);
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    ASSERT_EQ(a.*C, b.*C) << Where(m.name);
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    if (separate) {
      EXPECT_NE(a.*P, b.*P) << Where(m.name);
    }
    for (uint32_t i = 0; i < a.*C; ++i) {
      ASSERT_EQ((a.*P)[i] == nullptr, (b.*P)[i] == nullptr) << Where(m.name) << "[" << i << "]";
      if (!(a.*P)[i]) continue;
      ExpectSame(*(a.*P)[i], *(b.*P)[i], separate);
      if (separate) {
      EXPECT_NE((a.*P)[i], (b.*P)[i]) << Where(m.name) << "[" << i << "]";
    }
    }
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) {
    ASSERT_EQ(a.*C, b.*C) << Where(m.name);
    ASSERT_EQ(a.*P == nullptr, b.*P == nullptr) << Where(m.name);
    if (!(a.*P)) return;
    for (uint32_t i = 0; i < a.*C; ++i) {
      ASSERT_EQ((a.*P)[i] == nullptr, (b.*P)[i] == nullptr) << Where(m.name) << "[" << i << "]";
      if (!(a.*P)[i]) continue;
      EXPECT_TRUE(Str((a.*P)[i]) == Str((b.*P)[i])) << Where(m.name) << "[" << i << "]";
      if (separate) {
      EXPECT_NE((a.*P)[i], (b.*P)[i]) << Where(m.name) << "[" << i << "]";
    }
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
  std::string Where(const char* member) const { return std::string(RecordInfo<T>::kName) + "." + member; }
  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Text<P>) {}
  template <auto P> void operator()(kind::Count<P> m) { EXPECT_EQ(r.*P, 0u) << Where(m.name); }
  template <auto P> void operator()(kind::OwnedText<P> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
  template <auto P> void operator()(kind::Embedded<P>) { ExpectOwnsNothing(r.*P); }
  template <auto P> void operator()(kind::Owned<P> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
  template <auto P, auto C> void operator()(kind::Array<P, C> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) { EXPECT_EQ(r.*P, nullptr) << Where(m.name); }
};

template <class T> void ExpectOwnsNothing(const T& record) { RecordInfo<T>::Visit(EmptyMembers<T>{record}); }

}  // namespace recordtest
