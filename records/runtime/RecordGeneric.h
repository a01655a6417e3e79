// The nine operations, written once for every record type and driven by the type's
// member descriptors (RecordInfo<T>::Visit); each type gets its own unrolled copy.
// Only the definition files' .cpp expansions (RecordDefine.h) include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "records/runtime/RecordInfo.h"
#include "records/runtime/RecordRuntime.h"

namespace wirelane::records {

template <class T> void DestroySlot(void* record) { RecordOps<T>::Free(static_cast<T*>(record)); }
template <class T> void* CloneSlot(void* record) { return RecordOps<T>::Dup(static_cast<T*>(record)); }

// One table per type; its address is what Cast compares a record's first word with.
template <class T>
inline const NWOS_VT kTable = {&AddRef, &Release, &DestroySlot<T>, &Reserved, &CloneSlot<T>, &Reserved};

template <class T> void Stamp(T* records, uint32_t count) {
  const int32_t refCount = count == 1 ? 1 : 2;
  for (uint32_t i = 0; i < count; ++i) {
    records[i].header.vt = &kTable<T>;
    records[i].header.refCount = refCount;
  }
}

template <class T> T* AllocateRecords(uint32_t count);

template <class T> void Log(int line, const char* operation, const char* text) {
  LogOp(RecordInfo<T>::kSource, line, RecordInfo<T>::kName, operation, "%s", text);
}

// ---- Copy, one overload per member kind -------------------------------------------

// The length of an inline text, bounded by its capacity less the terminator: narrow texts
// by strnlen, wide ones 32 characters at a time (full fields of 100 to 500 characters
// are common).
template <size_t N, class Ch> size_t InlineLength(const Ch (&text)[N]) {
  constexpr size_t limit = N - 1;
  if constexpr (sizeof(Ch) == 1) return strnlen(text, limit);
  size_t length = 0;
  if constexpr (sizeof(Ch) == 2) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const auto zeros = [&](size_t at) {
      return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), zero);
    };
    for (; length + 32 <= limit; length += 32) {
      const __m128i any = _mm_or_si128(_mm_or_si128(zeros(length), zeros(length + 8)),
                                       _mm_or_si128(zeros(length + 16), zeros(length + 24)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; length + 8 <= limit; length += 8)
      if (_mm_movemask_epi8(zeros(length)) != 0) break;
#else
    for (; length + 4 <= limit; length += 4) {
      uint64_t word;
      std::memcpy(&word, text + length, sizeof word);
      if ((word - 0x0001000100010001u) & ~word & 0x8000800080008000u) break;  // a zero among the four
    }
#endif
  }
  while (length < limit && text[length] != 0) ++length;
  return length;
}

template <size_t N, class Ch> void CopyInline(Ch (&to)[N], const Ch (&from)[N]) {
  if (from[0] == 0) return;  // an empty source keeps what the destination held
  const size_t length = InlineLength(from);
  std::memcpy(to, from, length * sizeof(Ch));
  to[length] = 0;
}

inline WCHAR* DupText(const WCHAR* text) { return NWO_str_dup_w(text); }
inline char* DupText(const char* text) { return NWO_str_dup_a(text); }

template <class T> struct CopyMembers {
  T& d;
  const T& s;

  template <auto P> void operator()(kind::Value<P>) { d.*P = s.*P; }
  template <auto P> void operator()(kind::Ref<P>) { d.*P = s.*P; }
  template <auto P> void operator()(kind::Count<P>) {}  // kept with its array or block
  template <auto P> void operator()(kind::Text<P>) { CopyInline(d.*P, s.*P); }

  template <auto P> void operator()(kind::OwnedText<P> m) {
    if (!(s.*P)) return;  // a null source keeps the destination's pointer
    d.*P = DupText(s.*P);
    if (!(d.*P)) Log<T>(m.line, "Copy", "Memory alloc failed");
  }

  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    NWO_free(d.*P);
    d.*P = nullptr;
    d.*C = 0;
    if (s.*C == 0 || !(s.*P)) return;
    auto* block = static_cast<BYTE*>(NWO_alloc(s.*C));
    if (!block) {
      Log<T>(m.line, "Copy", "Memory alloc failed");
      return;
    }
    std::memcpy(block, s.*P, s.*C);
    d.*P = block;
    d.*C = s.*C;
  }

  template <auto P> void operator()(kind::Embedded<P>) {
    RecordOps<MemberType<P>>::Copy(&(d.*P), &(s.*P));
  }

  template <auto P> void operator()(kind::Owned<P>) {
    // The destination's earlier record is not released: Copy fills empty records.
    d.*P = s.*P ? RecordOps<ElementType<P>>::Dup(s.*P) : nullptr;
  }

  template <auto P, auto C> void operator()(kind::Array<P, C>) {
    using E = ElementType<P>;
    const uint32_t count = s.*P ? s.*C : 0;
    if (d.*C != count || (count && !(d.*P))) {
      if (d.*P) {
        for (uint32_t i = 0; i < d.*C; ++i) RecordOps<E>::FreeMember(&(d.*P)[i]);
        NWO_free(d.*P);
      }
      d.*P = nullptr;
      d.*C = 0;
      if (count == 0) return;
      d.*P = RecordOps<E>::New(count);
      if (!(d.*P)) return;  // New logged it; the array stays empty
    }
    for (uint32_t i = 0; i < count; ++i) RecordOps<E>::Copy(&(d.*P)[i], &(s.*P)[i]);
    d.*C = count;
  }

  // Pointer and text blocks: a block of another count is released with its elements
  // (by `drop`) and a new one of `count` slots made; false when there is nothing to
  // copy into.
  template <class Slot, class Drop>
  bool RenewSlots(Slot**& block, uint32_t& have, uint32_t count, int line, Drop drop) {
    if (have == count && (block || count == 0)) return count != 0;
    if (block) {
      for (uint32_t i = 0; i < have; ++i) drop(block[i]);
      NWO_free(block);
    }
    block = nullptr;
    have = 0;
    if (count == 0) return false;
    block = static_cast<Slot**>(NWO_alloc_ex(count, sizeof(Slot*)));
    if (block) return true;
    Log<T>(line, "Copy", "Memory alloc failed");
    return false;
  }

  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    using E = ElementType<P>;
    const uint32_t count = s.*P ? s.*C : 0;
    if (!RenewSlots(d.*P, d.*C, count, m.line, [](E* element) { RecordOps<E>::Free(element); })) return;
    for (uint32_t i = 0; i < count; ++i) (d.*P)[i] = (s.*P)[i] ? RecordOps<E>::Dup((s.*P)[i]) : nullptr;
    d.*C = count;
  }

  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) {
    const uint32_t count = s.*P ? s.*C : 0;
    if (!RenewSlots(d.*P, d.*C, count, m.line, [](WCHAR* text) { NWO_free(text); })) return;
    for (uint32_t i = 0; i < count; ++i) (d.*P)[i] = NWO_str_dup_w((s.*P)[i]);
    d.*C = count;
  }
};

// ---- Dup's pass over a record copied bytewise -------------------------------------
// d holds s's bytes; every member ends as Copy into a new record would leave it. Owned
// pointers (still s's) are cleared first and then copied as Copy copies them.

template <class T> struct CloneMembers {
  T& d;
  const T& s;

  CopyMembers<T> Copier() { return CopyMembers<T>{d, s}; }

  // Assigned again so that a count held in a scalar ends as Copy, in row order, leaves it.
  template <auto P> void operator()(kind::Value<P>) { d.*P = s.*P; }
  template <auto P> void operator()(kind::Ref<P>) { d.*P = s.*P; }
  template <auto P> void operator()(kind::Count<P>) {}

  template <auto P> void operator()(kind::Text<P>) {
    // Copy into a new record leaves zeros after the copied text.
    constexpr size_t n = std::extent_v<MemberType<P>>;
    const size_t length = (s.*P)[0] == 0 ? 0 : InlineLength(s.*P);
    std::memset(d.*P + length, 0, (n - length) * sizeof((d.*P)[0]));
  }

  template <auto P> void operator()(kind::OwnedText<P> m) {
    d.*P = nullptr;
    Copier()(m);
  }

  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    d.*P = nullptr;
    d.*C = 0;
    Copier()(m);
  }

  template <auto P> void operator()(kind::Embedded<P>) {
    // An embedded record keeps the zero header that New gave it.
    using E = MemberType<P>;
    std::memset(static_cast<void*>(&(d.*P).header), 0, sizeof(NWOS_Header));
    RecordInfo<E>::Visit(CloneMembers<E>{d.*P, s.*P});
  }

  template <auto P> void operator()(kind::Owned<P> m) { Copier()(m); }

  template <auto P, auto C> void operator()(kind::Array<P, C>) {
    using E = ElementType<P>;
    const uint32_t count = s.*P ? s.*C : 0;
    d.*P = nullptr;
    d.*C = 0;
    if (count == 0) return;
    E* elements = AllocateRecords<E>(count);
    if (!elements) return;  // the array stays empty
    std::memcpy(static_cast<void*>(elements), s.*P, static_cast<size_t>(count) * sizeof(E));
    Stamp(elements, count);
    for (uint32_t i = 0; i < count; ++i) RecordInfo<E>::Visit(CloneMembers<E>{elements[i], (s.*P)[i]});
    d.*P = elements;
    d.*C = count;
  }

  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    d.*P = nullptr;
    d.*C = 0;
    Copier()(m);
  }

  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) {
    d.*P = nullptr;
    d.*C = 0;
    Copier()(m);
  }
};

// ---- FreeMember, one overload per member kind -------------------------------------

template <class T> struct ReleaseMembers {
  T& r;

  template <class Ptr> void ReleaseBlock(Ptr& block, const char* member) {
    if (!block) return;
    Trace(RecordInfo<T>::kName, member);
    NWO_free(block);
    block = nullptr;
  }

  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Text<P>) {}
  template <auto P> void operator()(kind::Count<P>) {}
  template <auto P> void operator()(kind::OwnedText<P> m) { ReleaseBlock(r.*P, m.name); }

  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    ReleaseBlock(r.*P, m.name);
    r.*C = 0;
  }

  template <auto P> void operator()(kind::Embedded<P>) { RecordOps<MemberType<P>>::FreeMember(&(r.*P)); }

  template <auto P> void operator()(kind::Owned<P>) {
    RecordOps<ElementType<P>>::Free(r.*P);
    r.*P = nullptr;
  }

  template <auto P, auto C> void operator()(kind::Array<P, C> m) {
    if (r.*P)
      for (uint32_t i = 0; i < r.*C; ++i) RecordOps<ElementType<P>>::FreeMember(&(r.*P)[i]);
    ReleaseBlock(r.*P, m.name);
    r.*C = 0;
  }

  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    if (r.*P)
      for (uint32_t i = 0; i < r.*C; ++i) RecordOps<ElementType<P>>::Free((r.*P)[i]);
    ReleaseBlock(r.*P, m.name);
    r.*C = 0;
  }

  template <auto P, auto C> void operator()(kind::TextArray<P, C>) {
    // Neither the texts nor the block carry a trace of their own. A block with a zero
    // count is released too, so that nothing is left behind.
    if (r.*P) {
      for (uint32_t i = 0; i < r.*C; ++i) NWO_free((r.*P)[i]);
      NWO_free(r.*P);
    }
    r.*P = nullptr;
    r.*C = 0;
  }
};

// ---- The operations ----------------------------------------------------------------

// A block of count records, not cleared; null (logged as New's failure) when it cannot
// be had.
template <class T> T* AllocateRecords(uint32_t count) {
  using I = RecordInfo<T>;
  uint32_t bytes = 0;
  T* records = nullptr;
  if (BlockSize(count, sizeof(T), &bytes)) records = static_cast<T*>(NWO_alloc(bytes));
  if (!records) LogOp(I::kSource, I::kBeginLine, I::kName, "New", "%s_New", I::kName);
  return records;
}

template <class T> T* New(uint32_t count) {
  if (count == 0) return nullptr;  // no record to stamp, so no block either
  T* records = AllocateRecords<T>(count);
  if (!records) return nullptr;
  std::memset(static_cast<void*>(records), 0, static_cast<size_t>(count) * sizeof(T));
  Stamp(records, count);
  return records;
}

template <class T> T* Realloc(T* records, uint32_t oldCount, uint32_t newCount) {
  using I = RecordInfo<T>;
  uint32_t bytes = 0;
  T* resized = nullptr;
  if (BlockSize(newCount, sizeof(T), &bytes)) resized = static_cast<T*>(NWO_realloc(records, bytes));
  if (!resized) {
    Log<T>(I::kBeginLine, "Realloc", "Failed realloc");
    return nullptr;
  }
  if (newCount < oldCount) LogOp(I::kSource, I::kBeginLine, I::kName, "Realloc", "ct <= cd : ct = %d  %d", newCount, oldCount);
  if (newCount > oldCount)
    std::memset(static_cast<void*>(resized + oldCount), 0, static_cast<size_t>(newCount - oldCount) * sizeof(T));
  Stamp(resized, newCount);
  return resized;
}

template <class T> T* Zero(T* record) {
  if (!record) return nullptr;
  std::memset(static_cast<void*>(record), 0, sizeof(T));
  record->header.vt = &kTable<T>;
  record->header.refCount = 2;
  return record;
}

template <class T> T* Cast(void* record) {
  auto* header = static_cast<NWOS_Header*>(record);
  return header && header->vt && header->vt == &kTable<T> ? static_cast<T*>(record) : nullptr;
}

template <class T> void Copy(T* destination, const T* source) {
  using I = RecordInfo<T>;
  if (!destination) return Log<T>(I::kEndLine, "Copy", "Dest parameter is null");
  if (!source) return Log<T>(I::kEndLine, "Copy", "Src parameter is null");
  if (destination == source) return;  // copying onto itself would release what it copies
  I::Visit(CopyMembers<T>{*destination, *source});
}

template <class T> T* Dup(const T* source) {
  using I = RecordInfo<T>;
  if (!source) return nullptr;
  // One pass: the record copied whole, then each owned member given a copy of its own;
  // the result is what Copy into a new record gives.
  T* copy = AllocateRecords<T>(1);
  if (!copy) {
    Log<T>(I::kBeginLine, "Dup", "NWOS New failed");
    return nullptr;
  }
  std::memcpy(static_cast<void*>(copy), source, sizeof(T));
  Stamp(copy, 1);
  I::Visit(CloneMembers<T>{*copy, *source});
  return copy;
}

template <class T> void FreeMember(T* record) {
  if (!record) return;
  RecordInfo<T>::Visit(ReleaseMembers<T>{*record});
  Trace(RecordInfo<T>::kName, RecordInfo<T>::kName);
}

template <class T> void Free(T* record) {
  if (!record) return;
  RecordInfo<T>::Visit(ReleaseMembers<T>{*record});
  Trace(RecordInfo<T>::kName, RecordInfo<T>::kName);
  NWO_free(record);
}

}  // namespace wirelane::records
