// Member walks for tests: fill a record with distinct values and owned memory, compare
// two records deeply, and check that a record owns nothing. Driven by the same member
// descriptors as the library's operations, so a new type is covered as soon as its
// rows exist.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "records/runtime/RecordInfo.h"
#include "win32/textconv.h"

namespace recordtest {

using namespace wirelane::records;

// A target for non-owning pointers: never released by the records.
inline int g_refTarget[4];

inline std::u16string Wide(const std::string& text) { return qv::Utf8ToUtf16(text); }

template <class Ch> std::basic_string<Ch> Pattern(size_t length, int seed) {
  std::basic_string<Ch> text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<Ch>('A' + (seed + i) % 26));
  return text;
}

struct Filler {
  int seed = 1;
  int Next() { return seed++; }
};

template <class T> void Fill(T& record, Filler& filler, int depth);

template <class T> struct FillMembers {
  T& r;
  Filler& f;
  int depth;

  template <auto P> void operator()(kind::Value<P>) {
    using M = MemberType<P>;
    const int n = f.Next();
    if constexpr (std::is_pointer_v<M>)
      r.*P = reinterpret_cast<M>(static_cast<uintptr_t>(0x10000 + n * 16));
    else if constexpr (std::is_floating_point_v<M>)
      r.*P = n + 0.25;
    else
      r.*P = static_cast<M>(n * 37 + 1);
  }
  template <auto P> void operator()(kind::Ref<P>) {
    r.*P = reinterpret_cast<MemberType<P>>(&g_refTarget[f.Next() % 4]);
  }
  template <auto P> void operator()(kind::Count<P>) {}
  template <auto P> void operator()(kind::Text<P>) {
    // Full to capacity, so that a copy bounded wrongly shows.
    auto& text = r.*P;
    using Ch = std::remove_reference_t<decltype(text[0])>;
    constexpr size_t n = std::extent_v<MemberType<P>>;
    const auto value = Pattern<Ch>(n - 1, f.Next());
    std::memcpy(text, value.c_str(), n * sizeof(Ch));
  }
  template <auto P> void operator()(kind::OwnedText<P> m) {
    const std::string value = std::string(m.name) + "-" + std::to_string(f.Next());
    if constexpr (std::is_same_v<MemberType<P>, WCHAR*>)
      r.*P = NWO_str_dup_w(Wide(value).c_str());
    else
      r.*P = NWO_str_dup_a(value.c_str());
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C>) {
    const int n = f.Next();
    const uint32_t length = 3 + n % 7;
    auto* block = static_cast<BYTE*>(NWO_alloc(length));
    for (uint32_t i = 0; i < length; ++i) block[i] = static_cast<BYTE>(n + i);
    r.*P = block;
    r.*C = length;
  }
  template <auto P> void operator()(kind::Embedded<P>) { Fill(r.*P, f, depth); }
  template <auto P> void operator()(kind::Owned<P>) {
    if (depth <= 0) return;
    using E = ElementType<P>;
    r.*P = RecordOps<E>::New(1);
    Fill(*(r.*P), f, depth - 1);
  }
  template <auto P, auto C> void operator()(kind::Array<P, C>) {
    if (depth <= 0) return;
    using E = ElementType<P>;
    r.*P = RecordOps<E>::New(2);
    r.*C = 2;
    for (int i = 0; i < 2; ++i) Fill((r.*P)[i], f, depth - 1);
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C>) {
    if (depth <= 0) return;
    using E = ElementType<P>;
    auto** block = static_cast<E**>(NWO_alloc_ex(3, sizeof(E*)));
    for (int i : {0, 2}) {  // the middle slot stays null
      block[i] = RecordOps<E>::New(1);
      Fill(*block[i], f, depth - 1);
    }
    r.*P = block;
    r.*C = 3;
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C>) {
    auto** block = static_cast<WCHAR**>(NWO_alloc_ex(3, sizeof(WCHAR*)));
    block[0] = NWO_str_dup_w(Wide("first-" + std::to_string(f.Next())).c_str());
    block[2] = NWO_str_dup_w(Wide("third-" + std::to_string(f.Next())).c_str());
    r.*P = block;
    r.*C = 3;
  }
};

template <class T> void Fill(T& record, Filler& filler, int depth) {
  RecordInfo<T>::Visit(FillMembers<T>{record, filler, depth});
}

// A new record (New(1)) filled `depth` levels deep; the same seed gives the same content.
template <class T> T* Filled(int depth, int seed = 1) {
  T* record = RecordOps<T>::New(1);
  Filler filler{seed};
  if (record) Fill(*record, filler, depth);
  return record;
}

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
