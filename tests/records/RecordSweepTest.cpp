// Every record type, filled with distinct values and owned memory in every member.
#include <gtest/gtest.h>

#include "TypeRegistry.h"

namespace recordtest {
namespace {

class EveryType : public ::testing::TestWithParam<TypeEntry> {};

TEST_P(EveryType, DupIsADeepCopyThatOutlivesItsSource) { GetParam().sweep(); }

TEST_P(EveryType, LayoutFollowsTheRows) { GetParam().layout(); }

TEST(EveryTypeNumbers, RunFromOneWithoutGaps) {
  int expected = 1;
  for (const TypeEntry& type : AllTypes()) EXPECT_EQ(type.number, expected++) << type.name;
}

INSTANTIATE_TEST_SUITE_P(Records, EveryType, ::testing::ValuesIn(AllTypes()),
                         [](const ::testing::TestParamInfo<TypeEntry>& info) { return info.param.name; });

}  // namespace
}  // namespace recordtest
