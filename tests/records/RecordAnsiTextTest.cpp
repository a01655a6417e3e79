// Owned 8-bit texts: the logo of the buddy company address and the server's message id
// of the message cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

template <class T, auto P> void OwnedAnsiText() {
  const size_t live = heapwell::LiveCount("Wirelane");
  T* source = RecordOps<T>::New(1);
  const char bytes[] = "GIF89a\0hidden";  // a zero byte inside: the text ends there
  source->*P = static_cast<char*>(NWO_alloc(sizeof bytes));
  std::memcpy(source->*P, bytes, sizeof bytes);

  T* copy = RecordOps<T>::Dup(source);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->*P, nullptr);
  EXPECT_NE(copy->*P, source->*P);
  EXPECT_EQ(std::string(copy->*P), "GIF89a");
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(copy->*P, &tag));
  EXPECT_EQ(tag.size, 7u);

  // A null source keeps the destination's text.
  T* empty = RecordOps<T>::New(1);
  char* const kept = copy->*P;
  RecordOps<T>::Copy(copy, empty);
  EXPECT_EQ(copy->*P, kept);

  RecordOps<T>::Free(source);
  EXPECT_EQ(std::string(copy->*P), "GIF89a");
  RecordOps<T>::FreeMember(copy);
  EXPECT_EQ(copy->*P, nullptr);
  RecordOps<T>::Free(copy);
  RecordOps<T>::Free(empty);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

struct AnsiCase {
  std::string name;
  void (*run)();
};

class OwnedAnsi : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(OwnedAnsi, DuplicatedUpToItsFirstZeroByteAndReleasedWithTheRecord) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Members, OwnedAnsi,
    ::testing::Values(AnsiCase{"BudCorpLogo", OwnedAnsiText<NWOS_un_BudCorp_Addr, &NWOS_un_BudCorp_Addr::cLogoBuffer>},
                      AnsiCase{"CachedResponseId", OwnedAnsiText<NWOS_SUC_MsgCache, &NWOS_SUC_MsgCache::responseMsgId>}),
    [](const ::testing::TestParamInfo<AnsiCase>& info) { return info.param.name; });

}  // namespace
}  // namespace recordtest
