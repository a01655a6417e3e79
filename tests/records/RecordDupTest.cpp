// Dup of every type gives exactly what Copy into a new record gives, also for sources
// that no filler would make: texts with bytes after their terminator or without one,
// counts beside null arrays and blocks, embedded records that carry a header.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

NWOS_VT g_strangeTable{};

// Makes the record odd in place. It never owns what it points to here (it is a bytewise
// copy of a filled record), so pointers are dropped without release.
template <class T> void MakeOdd(T& record, int& turn);

template <class T> struct OddMembers {
  T& r;
  int& turn;

  template <auto P> void operator()(kind::Value<P>) {}
  template <auto P> void operator()(kind::Ref<P>) {}
  template <auto P> void operator()(kind::Count<P>) {}
  template <auto P> void operator()(kind::OwnedText<P>) {}
  template <auto P> void operator()(kind::Owned<P>) {}
  template <auto P> void operator()(kind::Text<P>) {
    auto& text = r.*P;
    constexpr size_t n = std::extent_v<MemberType<P>>;
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<std::remove_reference_t<decltype(text[0])>>('Z');
    if (turn++ % 2 == 0 && n > 3) text[2] = 0;  // "ZZ", then bytes after the terminator
  }
  template <auto P, auto C> void Drop() {
    if (turn++ % 2 == 0) return;
    r.*P = nullptr;
    r.*C = 5;
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C>) { Drop<P, C>(); }
  template <auto P, auto C> void operator()(kind::Array<P, C>) { Drop<P, C>(); }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C>) { Drop<P, C>(); }
  template <auto P, auto C> void operator()(kind::TextArray<P, C>) { Drop<P, C>(); }
  template <auto P> void operator()(kind::Embedded<P>) {
    (r.*P).header.vt = &g_strangeTable;
    (r.*P).header.refCount = 5;
    MakeOdd(r.*P, turn);
  }
};

template <class T> void MakeOdd(T& record, int& turn) { RecordInfo<T>::Visit(OddMembers<T>{record, turn}); }

// Expects a (Dup's) and b (Copy's) to hold the same, to the last byte of inline texts and
// embedded headers.
template <class T> void ExpectAlike(const T& a, const T& b);

template <class T> struct AlikeMembers {
  const T& a;
  const T& b;
  static MemberName Where(const char* member) { return {RecordInfo<T>::kName, member}; }

  template <auto P> void operator()(kind::Value<P> m) { ExpectSameBytes(&(a.*P), &(b.*P), sizeof(a.*P), Where(m.name)); }
  template <auto P> void operator()(kind::Ref<P> m) { ExpectSamePointer(a.*P, b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Count<P> m) { ExpectNumber(a.*P, b.*P, Where(m.name)); }
  template <auto P> void operator()(kind::Text<P> m) { ExpectSameBytes(a.*P, b.*P, sizeof(a.*P), Where(m.name)); }
  template <auto P> void operator()(kind::OwnedText<P> m) {
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (a.*P) ExpectSameText(a.*P, b.*P, Where(m.name));
  }
  template <auto P, auto C> void operator()(kind::Bytes<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (a.*P) ExpectSameBytes(a.*P, b.*P, a.*C, Where(m.name));
  }
  template <auto P> void operator()(kind::Embedded<P> m) {
    ExpectSameBytes(&(a.*P).header, &(b.*P).header, sizeof(NWOS_Header), Where(m.name));
    ExpectAlike(a.*P, b.*P);
  }
  template <auto P> void operator()(kind::Owned<P> m) {
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    if (a.*P) ExpectSame(*(a.*P), *(b.*P), true);
  }
  template <auto P, auto C> void operator()(kind::Array<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    for (uint32_t i = 0; a.*P && i < a.*C; ++i) {
      ExpectSameBytes(&(a.*P)[i].header, &(b.*P)[i].header, sizeof(NWOS_Header), Where(m.name));
      ExpectAlike((a.*P)[i], (b.*P)[i]);
    }
  }
  template <auto P, auto C> void operator()(kind::PtrArray<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    for (uint32_t i = 0; a.*P && i < a.*C; ++i) {
      if (!AssertSameNullness((a.*P)[i], (b.*P)[i], Where(m.name))) return;
      if ((a.*P)[i]) ExpectSame(*(a.*P)[i], *(b.*P)[i], true);
    }
  }
  template <auto P, auto C> void operator()(kind::TextArray<P, C> m) {
    if (!AssertSameCount(a.*C, b.*C, Where(m.name))) return;
    if (!AssertSameNullness(a.*P, b.*P, Where(m.name))) return;
    for (uint32_t i = 0; a.*P && i < a.*C; ++i) ExpectSameText((a.*P)[i], (b.*P)[i], Where(m.name));
  }
};

template <class T> void ExpectAlike(const T& a, const T& b) { RecordInfo<T>::Visit(AlikeMembers<T>{a, b}); }

template <class T> void DupMatchesCopy() {
  using Ops = RecordOps<T>;
  const size_t live = heapwell::LiveCount("Wirelane");
  T* source = Filled<T>(2);
  ASSERT_TRUE(source != nullptr);  // a truth value: no printer instantiated per type
  for (int first : {0, 1}) {  // each member odd in one way, then in the other
    std::vector<unsigned char> bytes(sizeof(T));
    T* odd = reinterpret_cast<T*>(bytes.data());
    std::memcpy(static_cast<void*>(odd), source, sizeof(T));
    int turn = first;
    MakeOdd(*odd, turn);
    T* dup = Ops::Dup(odd);
    T* copy = Ops::New(1);
    ASSERT_TRUE(dup != nullptr);
    Ops::Copy(copy, odd);
    EXPECT_EQ(0, std::memcmp(&dup->header, &copy->header, sizeof(NWOS_Header)));
    ExpectAlike(*dup, *copy);
    Ops::Free(dup);
    Ops::Free(copy);
  }
  Ops::Free(source);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

struct DupCase {
  std::string name;
  void (*check)();
};

const std::vector<DupCase>& AllDupCases() {
  // A constant table, copied into the list in a loop (a string built per type in the list's
  // own initialiser made one huge function).
  struct Row {
    const char* name;
    void (*check)();
  };
  static constexpr Row kRows[] = {
#define QV_BEGIN(num, T) {#T, &DupMatchesCopy<T>},
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
  };
  static const std::vector<DupCase> cases = [] {
    std::vector<DupCase> all;
    for (const Row& row : kRows) all.push_back({row.name, row.check});
    return all;
  }();
  return cases;
}

class EveryTypeDup : public ::testing::TestWithParam<DupCase> {};

TEST_P(EveryTypeDup, GivesWhatCopyIntoANewRecordGivesForOddSources) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Records, EveryTypeDup, ::testing::ValuesIn(AllDupCases()),
                         [](const ::testing::TestParamInfo<DupCase>& info) { return info.param.name; });

}  // namespace
}  // namespace recordtest
