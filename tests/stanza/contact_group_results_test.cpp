// The custom contact-group answers read through the real parser: the tree, one group with
// its contacts, the group just added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stanza/RequestClasses.h"
#include "records/NWOS.h"
#include "tests/stanza/AnswerReading.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Checks how the custom contact-group answers become records. Udef wraps a contacts fragment in
// the iq, query and udef elements, with another namespace where a test wants a mismatch; Read
// passes the text to a request and gives back its record, or null. The tests then compare the
// record's nodes, or done and errorCode where there is no record. The owner is declared before the
// requests that point to it, so it outlives them.
std::string Udef(const std::string& contacts, const std::string& xmlns = "eicms:udef") {
  return "<iq type='result' id='1'><query xmlns='" + xmlns + "'><udef>" + contacts + "</udef></query></iq>";
}

TEST(UdefTreeAnswer, NestedGroupsComeOutInPreOrderWithTheirParents) {
  TestProc owner;
  CIqGetAllUdf request(&owner);
  // The note inside g1 is neither a group nor a user, and the reader does not look into it: the
  // user 'lost' must not appear in the tree.
  const auto* tree = Read<NWOS_BO_Udef_AllUdef>(
      request, Udef("<contacts ver='v5'><group gid='g1' name='Friends &amp; co'><user uid='u1' name='Ann' cid='c1'/>"
                    "<group gid='g2' name='Inner'><user uid='u2' name='Ben'/></group><note><user uid='lost'/></note>"
                    "</group><group gid='g3' name='Top'/></contacts>"));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Utf8(tree->szVer), "v5");
  struct Node {
    std::string id, parent, name, cid;
    int32_t isUser;
  };
  // Groups and users share one flat list, each group directly before its own content, so Ben of g2
  // comes before g3. An empty parent marks the top level.
  const std::vector<Node> expected = {{"g1", "", "Friends & co", "", 0}, {"u1", "g1", "Ann", "c1", 1},
                                      {"g2", "g1", "Inner", "", 0},      {"u2", "g2", "Ben", "", 1},
                                      {"g3", "", "Top", "", 0}};
  // Stops the test on a wrong count, as the loop indexes the record by the expected size.
  ASSERT_EQ(tree->nUdefNodeNum, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const NWOS_Udef_NodeInfo* node = tree->ppUdefNode[i];
    EXPECT_EQ(Utf8(node->id), expected[i].id);
    EXPECT_EQ(Utf8(node->parentGid), expected[i].parent);
    EXPECT_EQ(Utf8(node->name), expected[i].name);
    EXPECT_EQ(Utf8(node->cid), expected[i].cid);
    EXPECT_EQ(node->isUser, expected[i].isUser);
  }
}

TEST(UdefTreeAnswer, AnEmptyTreeAndALargeOne) {
  TestProc owner;
  CIqGetAllUdf empty(&owner);
  const auto* none = Read<NWOS_BO_Udef_AllUdef>(empty, Udef("<contacts ver='v1'/>"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->nUdefNodeNum, 0u);
  EXPECT_EQ(Utf8(none->szVer), "v1");

  std::string users;
  // The group takes index 0 and user i takes index i + 1, so 2500 users make 2501 nodes and the
  // last, at 2500, is u2499.
  for (int i = 0; i < 2500; ++i) users += "<user uid='u" + std::to_string(i) + "'/>";
  CIqGetAllUdf large(&owner);
  const auto* tree = Read<NWOS_BO_Udef_AllUdef>(large, Udef("<contacts><group gid='g'>" + users + "</group></contacts>"));
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->nUdefNodeNum, 2501u);
  EXPECT_EQ(Utf8(tree->ppUdefNode[2500]->id), "u2499");
}

TEST(UdefAnswers, MissingPartsAndOtherNamespaces) {
  struct Case {
    const char* name;
    std::string answer;
    bool done;
    int32_t code;
  };
  // The order of the tests shows in the last two rows: without contacts the answer fails with
  // NO_ELEMENT whatever the namespace, and only with contacts present does a foreign namespace
  // leave the request waiting.
  const std::vector<Case> tree = {
      {"no query", "<iq type='result' id='1'/>", true, REQUEST_NO_ERROR_INFO},
      {"no udef", "<iq type='result' id='1'><query xmlns='eicms:udef'/></iq>", true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"no contacts", Udef(""), true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"no contacts, other namespace", Udef("", "eicms:x"), true, NWO_ERROR_CODE_PROTO_NO_ELEMENT},
      {"other namespace", Udef("<contacts/>", "eicms:x"), false, 0},
  };
  for (const Case& c : tree) {
    SCOPED_TRACE(c.name);
    TestProc owner;
    CIqGetAllUdf request(&owner);
    EXPECT_EQ(Read<NWOS_BO_Udef_AllUdef>(request, c.answer), nullptr);
    EXPECT_EQ(request.done, c.done);
    EXPECT_EQ(request.errorCode, c.code);
  }
  // The one-group answer checks the namespace first.
  TestProc owner;
  CIqGetUdfByGroupID group(&owner);
  Read<NWOS_Udef_GroupContactInfo>(group, Udef("", "eicms:x"));
  EXPECT_FALSE(group.done);
  // The add-group reader needs a group inside contacts and reports an error without one.
  CIqUdfAddGroup added(&owner);
  Read<NWOS_Udef_GroupInfo>(added, Udef("<contacts/>"));
  EXPECT_EQ(added.errorCode, NWO_ERROR_CODE_PROTO_NO_ELEMENT);
}

TEST(UdefGroupAnswer, TheGroupItsModulesAndItsUsers) {
  TestProc owner;
  CIqGetUdfByGroupID request(&owner);
  // The two named modules together give 3 and x adds nothing. The upper-case USER is read like
  // user. Unlike in the tree, the group is kept apart in groupInfo, so contactsInfo holds just its
  // two users.
  const auto* info = Read<NWOS_Udef_GroupContactInfo>(
      request, Udef("<contacts ver='v2'><group gid='g1' name='Team'><modules><log-review/><plan-review/><x/></modules>"
                    "<user uid='u1' name='Ann' cid='c1'/><USER uid='u2' name='Ben'/></group></contacts>"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Utf8(info->ver), "v2");
  EXPECT_EQ(Utf8(info->groupInfo.gid), "g1");
  EXPECT_EQ(Utf8(info->groupInfo.name), "Team");
  EXPECT_EQ(info->groupInfo.modules, 3);
  ASSERT_EQ(info->contactsNum, 2u);
  EXPECT_EQ(Utf8(info->contactsInfo[0].id), "u1");
  EXPECT_EQ(Utf8(info->contactsInfo[0].cid), "c1");
  EXPECT_EQ(Utf8(info->contactsInfo[1].name), "Ben");
  EXPECT_EQ(Utf8(info->contactsInfo[1].parentGid), "g1");
  EXPECT_EQ(info->contactsInfo[1].isUser, 1);

  // Contacts without a group is a good answer for this reader: done, code 0 and no record, so a
  // null record alone does not mean failure.
  CIqGetUdfByGroupID absent(&owner);
  EXPECT_EQ(Read<NWOS_Udef_GroupContactInfo>(absent, Udef("<contacts ver='v2'/>")), nullptr);
  EXPECT_TRUE(absent.done);
  EXPECT_EQ(absent.errorCode, 0);
}

TEST(UdefAddGroupAnswer, TheNewGroupsIdAndName) {
  TestProc owner;
  CIqUdfAddGroup request(&owner);
  const auto* group =
      Read<NWOS_Udef_GroupInfo>(request, Udef("<contacts action='add-group'><group gid='g9' name='New'/></contacts>"));
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(Utf8(group->gid), "g9");
  EXPECT_EQ(Utf8(group->name), "New");
  EXPECT_STREQ(request.result->ClassName(), "CParam_NWOS_Udef_GroupInfo");
}

}  // namespace
}  // namespace wirelane
