#include "TypeRegistry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

constexpr int kDepth = 3;  // deep enough for three-level trees of self-nesting types

template <class T> void Sweep() {
  using Ops = RecordOps<T>;
  const size_t live = heapwell::LiveCount("Wirelane");
  T* source = Filled<T>(kDepth);
  T* twin = Filled<T>(kDepth);
  // Checked as truth values: a comparison of each type's own pointer type would instantiate
  // the framework's printers once per type.
  ASSERT_TRUE(source != nullptr);
  ASSERT_TRUE(twin != nullptr);

  T* copy = Ops::Dup(source);
  ASSERT_TRUE(copy != nullptr);
  EXPECT_EQ(copy->header.vt, Ops::GetVT());
  EXPECT_EQ(copy->header.refCount, 1);
  ExpectSame(*source, *copy, true);
  Ops::Free(source);
  ExpectSame(*twin, *copy, true);  // nothing of the copy went with its source

  Ops::FreeMember(copy);
  ExpectOwnsNothing(*copy);
  Ops::FreeMember(copy);  // a second time releases nothing
  Ops::Free(copy);
  Ops::Free(twin);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Each member where natural alignment after the one before puts it: declared order, no
// hidden fields, and inline texts of their declared capacity.
struct LayoutWalk {
  size_t expected = 0;
  void Next(size_t offset, size_t size, size_t align, const char* type, const char* member) {
    expected = (expected + align - 1) / align * align;
    EXPECT_EQ(offset, expected) << type << "." << member;
    expected = offset + size;
  }
};

}  // namespace

#define QV_BEGIN(num, T)                                                            \
  template <> void LayoutOf<T>() {                                                  \
    using Self = T;                                                                 \
    static_assert(std::is_standard_layout_v<Self>);                                 \
    static_assert(offsetof(Self, header) == 0);                                     \
    LayoutWalk walk;                                                                \
    walk.Next(0, sizeof(NWOS_Header), alignof(NWOS_Header), #T, "header");
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)                                                                   \
  EXPECT_EQ(sizeof(Self), (walk.expected + alignof(Self) - 1) / alignof(Self) * alignof(Self)) << #T; \
  }
#define QV_AT(m, type)                                                              \
  static_assert(std::is_same_v<decltype(Self::m), type>, #m);                       \
  walk.Next(offsetof(Self, m), sizeof(type), alignof(type), RecordInfo<Self>::kName, #m);
#define QV_VALUE(type, m) QV_AT(m, type)
#define QV_TEXT(m, n) QV_AT(m, WCHAR[n])
#define QV_ANSI(m, n) QV_AT(m, char[n])
#define QV_OWNED_TEXT(m) QV_AT(m, WCHAR*)
#define QV_OWNED_ANSI(m) QV_AT(m, char*)
#define QV_COUNT(m) QV_AT(m, uint32_t)
#define QV_BYTES(m, count) QV_AT(m, BYTE*)
#define QV_RECORD(R, m) QV_AT(m, R)
#define QV_OWNED(R, m) QV_AT(m, R*)
#define QV_ARRAY(R, m, count) QV_AT(m, R*)
#define QV_PTR_ARRAY(R, m, count) QV_AT(m, R**)
#define QV_TEXT_ARRAY(m, count) QV_AT(m, WCHAR**)
#define QV_REF(R, m) QV_AT(m, R*)
template <class T> void LayoutOf();
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
#undef QV_AT

const std::vector<TypeEntry>& AllTypes() {
  // A constant table, copied into the list in a loop: the list's own initialiser, a string
  // built per type, was one function of half a megabyte.
  struct Row {
    int number;
    const char* name;
    void (*sweep)();
    void (*layout)();
  };
  static constexpr Row kRows[] = {
#define QV_BEGIN(num, T) {num, #T, &Sweep<T>, &LayoutOf<T>},
#define QV_BEGIN_FRIENDS(num, T) QV_BEGIN(num, T)
#define QV_END(T)
#include "records/runtime/RecordRowsNoMembers.h"
#include "records/types/AllTypes.def"
#include "records/runtime/RecordRowsUndef.h"
  };
  static const std::vector<TypeEntry> types = [] {
    std::vector<TypeEntry> all;
    for (const Row& row : kRows) all.push_back({row.number, row.name, row.sweep, row.layout});
    return all;
  }();
  return types;
}

}  // namespace recordtest
