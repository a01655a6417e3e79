// Fills a record of any type with distinct values and owned memory in every member, to
// the depth asked, driven by the member descriptors (no test framework, so benchmarks
// fill the same records the tests do):
//   NWOS_SUC_MsgSendInfo* record = recordtest::Filled<NWOS_SUC_MsgSendInfo>(3);
//   ...
//   NWOS_SUC_MsgSendInfo_Free(record);
#pragma once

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

// What the member steps below fill in, as plain functions: a fill instantiates a step for
// each member of every type, and the steps stay a call each.

// Full to capacity, so that a copy bounded wrongly shows.
template <class Ch> void FillText(Ch* text, size_t capacity, int seed) {
  const auto value = Pattern<Ch>(capacity - 1, seed);
  std::memcpy(text, value.c_str(), capacity * sizeof(Ch));
}

// "<member>-<n>", in the member's own width; the first argument only picks that width.
inline WCHAR* OwnedText(WCHAR*, const char* member, int n) {
  return NWO_str_dup_w(Wide(std::string(member) + "-" + std::to_string(n)).c_str());
}
inline char* OwnedText(char*, const char* member, int n) {
  return NWO_str_dup_a((std::string(member) + "-" + std::to_string(n)).c_str());
}

inline BYTE* FilledBytes(int n, uint32_t& length) {
  length = 3 + n % 7;
  auto* block = static_cast<BYTE*>(NWO_alloc(length));
  for (uint32_t i = 0; i < length; ++i) block[i] = static_cast<BYTE>(n + i);
  return block;
}

// Three slots, the middle one null.
inline WCHAR** FilledTextArray(Filler& f) {
  auto** block = static_cast<WCHAR**>(NWO_alloc_ex(3, sizeof(WCHAR*)));
  block[0] = NWO_str_dup_w(Wide("first-" + std::to_string(f.Next())).c_str());
  block[2] = NWO_str_dup_w(Wide("third-" + std::to_string(f.Next())).c_str());
  return block;
}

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
    FillText(r.*P, std::extent_v<MemberType<P>>, f.Next());
  }
  template <auto P> void operator()(kind::OwnedText<P> m) { r.*P = OwnedText(r.*P, m.name, f.Next()); }
  template <auto P, auto C> void operator()(kind::Bytes<P, C>) { r.*P = FilledBytes(f.Next(), r.*C); }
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
    r.*P = FilledTextArray(f);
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

}  // namespace recordtest
