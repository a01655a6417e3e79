// Dup and Free of the largest record types, fully filled (every member set, owned records,
// arrays and pointer arrays three levels deep, as the record tests fill them), through
// the library's exported operations, against a plain deep copy of the same data with
// malloc and memcpy: the record copied whole, then every owned text, byte block, record
// and array copied with one malloc and one memcpy each, and freed block by block. The
// plain copy is written once over the member rows, so the compiler unrolls it for each
// type as a copy written out by hand would be. Goal: within 2x (ratio >= 0.5).
// Each side also reports the heap one copy holds (malloc's in-use bytes for 1,000 copies
// held at once, divided by 1,000); for ours that includes the block headers but not the
// 16-byte slot each block takes in its thread's table, which was grown before.
//
// Rows: NWOS_SUC_MsgSendInfo (60 blocks), NWOS_Event (190 blocks, the largest tree),
// NWOS_MUC_NewMsg (137 blocks) and NWOS_CMNMsg_UnionInfo (23 blocks, 13 KB of inline texts).
// Before (medians of 5, loaded 8-core machine): NWOS_SUC_MsgSendInfo 0.12 of the plain copy
// (11.0 us against 1.34 us), holding 15.1 KB against 3.6 KB: the tracked heap kept every
// block in a map node with its file, function and module as three strings, under one mutex.
// After (medians of 9, load average 8): 0.58 (1.82 us against 1.05 us), NWOS_Event 0.62,
// NWOS_MUC_NewMsg 0.77, NWOS_CMNMsg_UnionInfo 0.58; NWOS_SUC_MsgSendInfo holds 5.4 KB (plus
// 1 KB of slots). The tracked heap keeps a 32-byte header per block and a slot in its maker
// thread's table (no lock or atomic read-modify-write to make or free a block), the tag's
// texts once per call site, found again by the texts' addresses; Dup copies the record
// whole and then only its owned members, measuring inline texts with strnlen or 32 wide
// characters at a time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/Stamp.h"
#include "heapwell/heapwell.h"
#include "records/runtime/RecordInfo.h"
#include "tests/records/RecordFill.h"

namespace {

using namespace wirelane::records;

constexpr int kDepth = 3;
constexpr int kHeld = 1000;

// ---- The plain deep copy -------------------------------------------------------------

size_t g_plainBlocks = 0;  // blocks the plain copies hold, to check they copy what Dup does

void* PlainAlloc(size_t bytes) {
  ++g_plainBlocks;
  return std::malloc(bytes);
}

void PlainFree(void* block) {
  if (!block) return;
  --g_plainBlocks;
  std::free(block);
}

template <class Ch> Ch* PlainText(const Ch* text) {
  size_t length = 0;
  while (text[length]) ++length;
  auto* copy = static_cast<Ch*>(PlainAlloc((length + 1) * sizeof(Ch)));
  std::memcpy(copy, text, (length + 1) * sizeof(Ch));
  return copy;
}

template <class T> void PlainCopyOwned(T& record);
template <class T> T* PlainDup(const T* source) {
  auto* copy = static_cast<T*>(PlainAlloc(sizeof(T)));
  std::memcpy(static_cast<void*>(copy), source, sizeof(T));
  PlainCopyOwned(*copy);
  return copy;
}

// Replaces every owned pointer of a record copied bytewise by a copy of its own.
template <class T> struct PlainCopyMembers {
  T& r;
  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Text<P>) {}
  template <auto P> void operator()(kind::Count<P>) {}
  template <auto P> void operator()(kind::OwnedText<P>) {
    if (r.*P) r.*P = PlainText(r.*P);
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C>) {
    if (!(r.*P)) return;
    auto* block = static_cast<BYTE*>(PlainAlloc(r.*C));
    std::memcpy(block, r.*P, r.*C);
    r.*P = block;
  }
  template <auto P> void operator()(kind::Embedded<P>) { PlainCopyOwned(r.*P); }
  template <auto P> void operator()(kind::Owned<P>) {
    if (r.*P) r.*P = PlainDup(r.*P);
  }
  template <auto P, auto C> void operator()(kind::Array<P, C>) {
    using E = ElementType<P>;
    if (!(r.*P)) return;
    auto* block = static_cast<E*>(PlainAlloc(sizeof(E) * r.*C));
    std::memcpy(static_cast<void*>(block), r.*P, sizeof(E) * r.*C);
    for (uint32_t i = 0; i < r.*C; ++i) PlainCopyOwned(block[i]);
    r.*P = block;
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C>) {
    using E = ElementType<P>;
    if (!(r.*P)) return;
    auto** block = static_cast<E**>(PlainAlloc(sizeof(E*) * r.*C));
    for (uint32_t i = 0; i < r.*C; ++i) block[i] = (r.*P)[i] ? PlainDup((r.*P)[i]) : nullptr;
    r.*P = block;
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C>) {
    if (!(r.*P)) return;
    auto** block = static_cast<WCHAR**>(PlainAlloc(sizeof(WCHAR*) * r.*C));
    for (uint32_t i = 0; i < r.*C; ++i) block[i] = (r.*P)[i] ? PlainText((r.*P)[i]) : nullptr;
    r.*P = block;
  }
};

template <class T> void PlainCopyOwned(T& record) { RecordInfo<T>::Visit(PlainCopyMembers<T>{record}); }

template <class T> void PlainFreeOwned(T& record);
template <class T> void PlainFreeRecord(T* record) {
  if (!record) return;
  PlainFreeOwned(*record);
  PlainFree(record);
}

template <class T> struct PlainFreeMembers {
  T& r;
  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Text<P>) {}
  template <auto P> void operator()(kind::Count<P>) {}
  template <auto P> void operator()(kind::OwnedText<P>) { PlainFree(r.*P); }
  template <auto P, auto C> void operator()(kind::Bytes<P, C>) { PlainFree(r.*P); }
  template <auto P> void operator()(kind::Embedded<P>) { PlainFreeOwned(r.*P); }
  template <auto P> void operator()(kind::Owned<P>) { PlainFreeRecord(r.*P); }
  template <auto P, auto C> void operator()(kind::Array<P, C>) {
    if (!(r.*P)) return;
    for (uint32_t i = 0; i < r.*C; ++i) PlainFreeOwned((r.*P)[i]);
    PlainFree(r.*P);
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C>) {
    if (!(r.*P)) return;
    for (uint32_t i = 0; i < r.*C; ++i) PlainFreeRecord((r.*P)[i]);
    PlainFree(r.*P);
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C>) {
    if (!(r.*P)) return;
    for (uint32_t i = 0; i < r.*C; ++i) PlainFree((r.*P)[i]);
    PlainFree(r.*P);
  }
};

template <class T> void PlainFreeOwned(T& record) { RecordInfo<T>::Visit(PlainFreeMembers<T>{record}); }

// ---- The benchmarks ------------------------------------------------------------------

template <class T> T* Source() {
  static T* source = recordtest::Filled<T>(kDepth);
  return source;
}

size_t InUse() { return mallinfo2().uordblks; }

// Heap held per copy, over kHeld copies held at once.
template <class Make, class Drop> double HeldPerCopy(Make make, Drop drop) {
  std::vector<void*> held(kHeld);
  const size_t before = InUse();
  for (void*& copy : held) copy = make();
  const size_t after = InUse();
  for (void* copy : held) drop(copy);
  return static_cast<double>(after - before) / kHeld;
}

template <class T> void Ours(benchmark::State& state) {
  StampRepetition(state);
  T* source = Source<T>();
  const size_t live = heapwell::LiveCount();
  T* probe = RecordOps<T>::Dup(source);
  const size_t blocks = heapwell::LiveCount() - live;
  RecordOps<T>::Free(probe);
  T* plain = PlainDup(source);
  const size_t plainBlocks = g_plainBlocks;
  PlainFreeRecord(plain);
  if (blocks != plainBlocks) return state.SkipWithError("Dup and the plain copy hold different blocks");

  for (auto _ : state) {
    T* copy = RecordOps<T>::Dup(source);
    benchmark::DoNotOptimize(copy);
    RecordOps<T>::Free(copy);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["held_bytes"] = HeldPerCopy([&] { return static_cast<void*>(RecordOps<T>::Dup(source)); },
                                             [](void* copy) { RecordOps<T>::Free(static_cast<T*>(copy)); });
}

template <class T> void Base(benchmark::State& state) {
  StampRepetition(state);
  T* source = Source<T>();
  for (auto _ : state) {
    T* copy = PlainDup(source);
    benchmark::DoNotOptimize(copy);
    PlainFreeRecord(copy);
  }
  state.counters["held_bytes"] = HeldPerCopy([&] { return static_cast<void*>(PlainDup(source)); },
                                             [](void* copy) { PlainFreeRecord(static_cast<T*>(copy)); });
}

#define QV_RECORD_BENCH(T, row)                                                                     \
  BENCHMARK(Ours<T>)->Name(row "/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();               \
  BENCHMARK(Base<T>)->Name(row "/base")->Unit(benchmark::kMicrosecond)->UseRealTime();

QV_RECORD_BENCH(NWOS_SUC_MsgSendInfo, "record_msgsendinfo")
QV_RECORD_BENCH(NWOS_Event, "record_event")
QV_RECORD_BENCH(NWOS_MUC_NewMsg, "record_muc_newmsg")
QV_RECORD_BENCH(NWOS_CMNMsg_UnionInfo, "record_unioninfo")

}  // namespace

BENCHMARK_MAIN();
