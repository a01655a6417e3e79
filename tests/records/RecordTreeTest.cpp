// Records that hold arrays of their own type (group trees, folder listings), and arrays
// whose block holds more elements than their count (readers size the block by the
// children of an element and count only the ones they read).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RecordWalk.h"
#include "heapwell/heapwell.h"

namespace recordtest {
namespace {

struct Shape {
  std::vector<Shape> children;
};

// Root with three children: the first has two children of one child each, the second
// none, the third one; four levels in all.
const Shape kTree{{Shape{{Shape{{Shape{}}}, Shape{{Shape{}}}}}, Shape{}, Shape{{Shape{}}}}};
const Shape kFlat{{Shape{}}};

// How each self-nesting type names a node and holds its children.
template <class T> struct TreeOf;

template <> struct TreeOf<NWOS_un_Group> {
  static constexpr auto kChildren = &NWOS_un_Group::pGroupChildList;
  static constexpr auto kCount = &NWOS_un_Group::nGroupChildListNum;
  static void Name(NWOS_un_Group& node, const std::u16string& name) {
    name.copy(node.szId, std::size(node.szId) - 1);
  }
  static std::u16string NameOf(const NWOS_un_Group& node) { return node.szId; }
  static void DropName(NWOS_un_Group&) {}
};

template <class T> struct NodeNamed {
  static void Name(T& node, const std::u16string& name) { node.stNode.pszName = NWO_str_dup_w(name.c_str()); }
  static std::u16string NameOf(const T& node) { return Str(node.stNode.pszName); }
  static void DropName(T& node) {
    NWO_free(node.stNode.pszName);
    node.stNode.pszName = nullptr;
  }
};

template <> struct TreeOf<NWOS_FShareFolder> : NodeNamed<NWOS_FShareFolder> {
  static constexpr auto kChildren = &NWOS_FShareFolder::pFolders;
  static constexpr auto kCount = &NWOS_FShareFolder::nFoldersNum;
};

template <> struct TreeOf<NWOS_FShareFolderEx> : NodeNamed<NWOS_FShareFolderEx> {
  static constexpr auto kChildren = &NWOS_FShareFolderEx::pFolders;
  static constexpr auto kCount = &NWOS_FShareFolderEx::nFoldersNum;
};

template <class T> void Build(T& node, const Shape& shape, const std::u16string& name) {
  using Tree = TreeOf<T>;
  Tree::Name(node, name);
  if (shape.children.empty()) return;
  const auto count = static_cast<uint32_t>(shape.children.size());
  node.*Tree::kChildren = RecordOps<T>::New(count);
  node.*Tree::kCount = count;
  for (uint32_t i = 0; i < count; ++i)
    Build((node.*Tree::kChildren)[i], shape.children[i], name + u"." + static_cast<char16_t>(u'0' + i));
}

// The node holds the shape with the names Build gives, every child block sized by its
// count, and no block shared with `other` (the tree it was copied from).
template <class T> void ExpectTree(const T& node, const T* other, const Shape& shape, const std::u16string& name) {
  using Tree = TreeOf<T>;
  EXPECT_EQ(Tree::NameOf(node), name);
  const auto count = static_cast<uint32_t>(shape.children.size());
  ASSERT_EQ(node.*Tree::kCount, count) << qv::Utf16ToUtf8(name);
  if (count == 0) {
    EXPECT_EQ(node.*Tree::kChildren, nullptr);
    return;
  }
  heapwell::Tag tag;
  ASSERT_TRUE(heapwell::TagOf(node.*Tree::kChildren, &tag)) << qv::Utf16ToUtf8(name);
  EXPECT_EQ(tag.size, count * sizeof(T));
  if (other) {
    EXPECT_NE(node.*Tree::kChildren, other->*Tree::kChildren);
  }
  for (uint32_t i = 0; i < count; ++i)
    ExpectTree((node.*Tree::kChildren)[i], other ? &(other->*Tree::kChildren)[i] : nullptr, shape.children[i],
               name + u"." + static_cast<char16_t>(u'0' + i));
}

template <class T> void DupOutlivesItsSourceAndCopyReshapes() {
  using Ops = RecordOps<T>;
  const size_t live = heapwell::LiveCount("Wirelane");
  T* source = Ops::New(1);
  Build(*source, kTree, u"r");

  T* copy = Ops::Dup(source);
  ASSERT_NE(copy, nullptr);
  ExpectTree(*copy, source, kTree, u"r");
  Ops::Free(source);
  ExpectTree(*copy, static_cast<const T*>(nullptr), kTree, u"r");

  // Over a root of another child count Copy releases the whole old tree below the root
  // (each child through FreeMember, to any depth) and builds the new one.
  T* flat = Ops::New(1);
  Build(*flat, kFlat, u"f");
  TreeOf<T>::DropName(*copy);  // an owned name would be overwritten, not released
  Ops::Copy(copy, flat);
  ExpectTree(*copy, flat, kFlat, u"f");
  Ops::Free(flat);

  Ops::FreeMember(copy);
  ExpectOwnsNothing(*copy);
  Ops::Free(copy);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

// Copy over a tree of the same shape copies into the existing blocks at every level.
void CopyOverTheSameShapeKeepsTheBlocks() {
  using Tree = TreeOf<NWOS_un_Group>;
  const size_t live = heapwell::LiveCount("Wirelane");
  NWOS_un_Group* source = NWOS_un_Group_New(1);
  Build(*source, kTree, u"s");
  NWOS_un_Group* target = NWOS_un_Group_New(1);
  Build(*target, kTree, u"t");
  NWOS_un_Group* const rootBlock = target->*Tree::kChildren;
  NWOS_un_Group* const deepBlock = rootBlock[0].pGroupChildList[1].pGroupChildList;

  NWOS_un_Group_Copy(target, source);
  EXPECT_EQ(target->pGroupChildList, rootBlock);
  EXPECT_EQ(target->pGroupChildList[0].pGroupChildList[1].pGroupChildList, deepBlock);
  ExpectTree(*target, source, kTree, u"s");
  NWOS_un_Group_Free(source);
  NWOS_un_Group_Free(target);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

struct TreeCase {
  std::string name;
  std::function<void()> run;
};

class SelfNesting : public ::testing::TestWithParam<TreeCase> {};

TEST_P(SelfNesting, FourLevelTreeIsCopiedDeeplyAndReleasedWhole) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(
    Trees, SelfNesting,
    ::testing::Values(TreeCase{"un_Group", DupOutlivesItsSourceAndCopyReshapes<NWOS_un_Group>},
                      TreeCase{"FShareFolder", DupOutlivesItsSourceAndCopyReshapes<NWOS_FShareFolder>},
                      TreeCase{"FShareFolderEx", DupOutlivesItsSourceAndCopyReshapes<NWOS_FShareFolderEx>},
                      TreeCase{"un_GroupOverTheSameShape", CopyOverTheSameShapeKeepsTheBlocks}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// ---- Blocks with more elements than their count -------------------------------------

// A record whose array block holds `made` elements of which the first `counted` are
// filled: its copy has a block of exactly `counted` elements (none for 0), equal to the
// counted ones, and releasing the source releases the whole block.
template <class T, auto P, auto C> void SpareElements(uint32_t made, uint32_t counted) {
  using E = ElementType<P>;
  const size_t live = heapwell::LiveCount("Wirelane");
  T* source = RecordOps<T>::New(1);
  source->*P = RecordOps<E>::New(made);
  source->*C = counted;
  Filler filler;
  for (uint32_t i = 0; i < counted; ++i) Fill((source->*P)[i], filler, 1);

  T* copy = RecordOps<T>::Dup(source);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->*C, counted);
  if (counted == 0) {
    EXPECT_EQ(copy->*P, nullptr);
  } else {
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(copy->*P, &tag));
    EXPECT_EQ(tag.size, counted * sizeof(E));
    for (uint32_t i = 0; i < counted; ++i) ExpectSame((source->*P)[i], (copy->*P)[i], true);
  }
  RecordOps<T>::Free(source);
  RecordOps<T>::Free(copy);
  EXPECT_EQ(heapwell::LiveCount("Wirelane"), live);
}

struct SpareCase {
  std::string name;
  void (*run)(uint32_t, uint32_t);
  uint32_t made;
  uint32_t counted;
};

class SpareBlock : public ::testing::TestWithParam<SpareCase> {};

TEST_P(SpareBlock, CopyGoesByTheCountAndFreeTakesTheWholeBlock) { GetParam().run(GetParam().made, GetParam().counted); }

INSTANTIATE_TEST_SUITE_P(
    Readers, SpareBlock,
    ::testing::Values(
        SpareCase{"CompanyListWithItsListChild", SpareElements<NWOS_un_List, &NWOS_un_List::pList, &NWOS_un_List::nListNum>, 3, 2},
        SpareCase{"GroupListWithOtherChildren", SpareElements<NWOS_GS_Groups, &NWOS_GS_Groups::pGroups, &NWOS_GS_Groups::nGroupsNum>, 5, 3},
        SpareCase{"MemberUpdateOfThreeUsersInFive",
                  SpareElements<NWOS_GS_MemberUpdate, &NWOS_GS_MemberUpdate::members, &NWOS_GS_MemberUpdate::nMembersNum>, 5, 3},
        SpareCase{"SystemMessageWithItsExtraPayload",
                  SpareElements<NWOS_SysMsg_General, &NWOS_SysMsg_General::pPayloads, &NWOS_SysMsg_General::nPayloadsNum>, 4, 3},
        SpareCase{"EmptyHistoryWithItsOneElement",
                  SpareElements<NWOS_GS_HistroyMsgInfo, &NWOS_GS_HistroyMsgInfo::pItems, &NWOS_GS_HistroyMsgInfo::nItemsNum>, 1, 0},
        SpareCase{"ConferenceMembersFilledByOnlineUsers",
                  SpareElements<NWOS_Media_ConferenceMembers, &NWOS_Media_ConferenceMembers::pItems,
                                &NWOS_Media_ConferenceMembers::nItemsNum>,
                  4, 2},
        SpareCase{"DialogSticksAmongOtherChildren",
                  SpareElements<NWOS_DialogSticks, &NWOS_DialogSticks::stickDialgs, &NWOS_DialogSticks::stickDialgsCount>, 3, 1},
        SpareCase{"DepartmentBlockForAThousand",
                  SpareElements<NWOS_un_OrgBud, &NWOS_un_OrgBud::pDeptList, &NWOS_un_OrgBud::nDeptListNum>, 1000, 3}),
    [](const ::testing::TestParamInfo<SpareCase>& info) { return info.param.name; });

}  // namespace
}  // namespace recordtest
