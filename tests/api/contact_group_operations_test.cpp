// Custom contact-group operations end to end against the protocol test server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/ContactGroupOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

using testing::Utf8;

// Runs the custom contact-group calls in a logged-in session against the protocol test server and
// checks both directions of the exchange. Stanza tests learn the id first, make the call and
// compare the text that was sent. Answer tests queue the server's replies, then call, and read
// code, input and result from the record the callback received. The argument test compares plain
// return values, and the time-out test moves a virtual clock instead of waiting.
class ContactGroupOperationsTest : public testing::LoggedInSession {
 protected:
};

// Builds the part of a write stanza that goes inside the query element. The items are inserted as
// they stand, so callers must pass XML that is already escaped.
std::string Update(const std::string& action, const std::string& items) {
  return "<action type='update'/><udef><contacts action='" + action + "'>" + items + "</contacts></udef>";
}

TEST_F(ContactGroupOperationsTest, EachOperationSendsItsStanza) {
  // Static storage lets the lambdas in the table below use these records without capturing them;
  // with automatic variables the empty capture lists would not compile.
  static NWOS_Udef_GroupInfo group{};
  // The stanza quotes its attributes with single quotes, so this quote must go out as the apos
  // entity or it would end the gid early.
  CopyWideFit(group.gid, u"g'1");
  CopyWideFit(group.name, u"A & B");
  static NWOS_Udef_MoveGroupInfo move{};
  CopyWideFit(move.gid, u"g2");
  // A negative rank must reach the server with its sign, as from-rank -1.
  move.fromRank = -1;
  move.toRank = 3;
  static NWOS_Udef_MoveUserInfo moveUser{};
  CopyWideFit(moveUser.uid, u"u1");
  CopyWideFit(moveUser.fromGid, u"g1");
  CopyWideFit(moveUser.toGid, u"g<2>");
  moveUser.fromRank = 0;
  moveUser.toRank = 7;
  static NWOS_Udef_UserInfo users[2]{};
  CopyWideFit(users[0].gid, u"g1");
  CopyWideFit(users[0].uid, u"u<1>");
  // The name is a pointer, unlike the gid and uid arrays, so the text must outlive the call; a
  // literal does. The second user's name stays null and is expected as an empty name attribute,
  // not as a missing one.
  users[0].name = const_cast<WCHAR*>(u"Ann & Co");
  CopyWideFit(users[1].gid, u"g1");
  CopyWideFit(users[1].uid, u"u2");
  struct Case {
    const char* name;
    std::function<NWOA_RESULT()> call;
    const char* type;
    std::string body;
  };
  // Reads go out as get with a poll action, writes as set with an update action. Rename and delete
  // share one record, yet delete sends just its gid. In the same way, adding users writes their
  // names and deleting them leaves the names out.
  const std::vector<Case> cases = {
      {"tree", [] { return NWOA_GetAllUdef(); }, "get", "<action type='poll'/>"},
      {"one group", [] { return NWOA_GetUdefByGroupID(u"g1"); }, "get",
       "<action type='poll'/><udef><contacts><group gid='g1'/></contacts></udef>"},
      {"add group", [] { return NWOA_Udef_AddGroup(u"N<e>w"); }, "set", Update("add-group", "<group name='N&lt;e&gt;w'/>")},
      {"rename group", [] { return NWOA_Udef_ModifyGroup(&group); }, "set",
       Update("modify-group", "<group gid='g&apos;1' name='A &amp; B'/>")},
      {"delete group", [] { return NWOA_Udef_DelGroup(&group); }, "set", Update("delete-group", "<group gid='g&apos;1'/>")},
      {"move group", [] { return NWOA_Udef_MoveGroup(&move); }, "set",
       Update("move-group", "<group gid='g2' from-rank='-1' to-rank='3'/>")},
      {"add users", [] { return NWOA_Udef_AddUser(users, 2); }, "set",
       Update("add-user", "<user gid='g1' uid='u&lt;1&gt;' name='Ann &amp; Co'/><user gid='g1' uid='u2' name=''/>")},
      {"delete users", [] { return NWOA_Udef_DelUser(users, 2); }, "set",
       Update("delete-user", "<user gid='g1' uid='u&lt;1&gt;'/><user gid='g1' uid='u2'/>")},
      {"move user", [] { return NWOA_Udef_MoveUser(&moveUser); }, "set",
       Update("move-user", "<user uid='u1' from-gid='g1' to-gid='g&lt;2&gt;' from-rank='0' to-rank='7'/>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come directly before the call: another operation in between would take this id, and the
    // lookup below would find the wrong stanza.
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(c.call(), NWOA_RESULT_OK);
    // The full text is compared, so a change in attribute order or quoting fails here too.
    EXPECT_EQ(SentById(id), std::string("<iq type='") + c.type + "' from='alice@corp/PC' to='es' id='" + StanzaId(id) +
                                "'><query xmlns='eicms:udef'>" + c.body + "</query></iq>");
  }
}

TEST_F(ContactGroupOperationsTest, BadArgumentsAndNoConnection) {
  // These records stay zero-filled. The valid rows still expect 0 for them, so empty texts inside
  // a record are accepted; the rows that fail pass a null pointer, an empty string or a count
  // below one.
  NWOS_Udef_GroupInfo group{};
  NWOS_Udef_MoveGroupInfo move{};
  NWOS_Udef_MoveUserInfo moveUser{};
  NWOS_Udef_UserInfo user{};
  // The two numbers are the expected results with and without a connection. A valid call gives 0,
  // then 2. A bad argument gives the same number twice, which shows that arguments are checked
  // before the connection. The read of one group reports a missing id as 4, while the writes
  // report bad arguments as 1.
  ExpectResults({
      {"tree", [] { return NWOA_GetAllUdef(); }, 0, 2},
      {"one group without id", [] { return NWOA_GetUdefByGroupID(nullptr); }, 4, 4},
      {"one group with empty id", [] { return NWOA_GetUdefByGroupID(u""); }, 4, 4},
      {"one group", [] { return NWOA_GetUdefByGroupID(u"g"); }, 0, 2},
      {"add without name", [] { return NWOA_Udef_AddGroup(nullptr); }, 1, 1},
      {"add with empty name", [] { return NWOA_Udef_AddGroup(u""); }, 1, 1},
      {"add", [] { return NWOA_Udef_AddGroup(u"n"); }, 0, 2},
      {"rename without record", [] { return NWOA_Udef_ModifyGroup(nullptr); }, 1, 1},
      {"rename with empty texts", [&] { return NWOA_Udef_ModifyGroup(&group); }, 0, 2},
      {"delete without record", [] { return NWOA_Udef_DelGroup(nullptr); }, 1, 1},
      {"delete", [&] { return NWOA_Udef_DelGroup(&group); }, 0, 2},
      {"move without record", [] { return NWOA_Udef_MoveGroup(nullptr); }, 1, 1},
      {"move", [&] { return NWOA_Udef_MoveGroup(&move); }, 0, 2},
      {"add users without array", [] { return NWOA_Udef_AddUser(nullptr, 1); }, 1, 1},
      {"add no users", [&] { return NWOA_Udef_AddUser(&user, 0); }, 1, 1},
      {"add users", [&] { return NWOA_Udef_AddUser(&user, 1); }, 0, 2},
      {"delete users with negative count", [&] { return NWOA_Udef_DelUser(&user, -1); }, 1, 1},
      {"delete users", [&] { return NWOA_Udef_DelUser(&user, 1); }, 0, 2},
      {"move user without record", [] { return NWOA_Udef_MoveUser(nullptr); }, 1, 1},
      {"move user", [&] { return NWOA_Udef_MoveUser(&moveUser); }, 0, 2},
  });
}

TEST_F(ContactGroupOperationsTest, ManyUsersGoOutInOneStanza) {
  std::vector<NWOS_Udef_UserInfo> users(300);
  // All 300 records point at this one buffer, so it has to stay alive and unchanged until the call
  // returns.
  std::u16string longName(600, u'n');
  for (size_t i = 0; i < users.size(); ++i) {
    CopyWideFit(users[i].gid, u"g");
    CopyWideFit(users[i].uid, qv::Utf8ToUtf16("user-" + std::to_string(i)));
    users[i].name = longName.data();
  }
  ASSERT_EQ(NWOA_Udef_AddUser(users.data(), static_cast<int32_t>(users.size())), NWOA_RESULT_OK);
  const auto sent = WaitSent(Iq("set", "eicms:udef"));
  ASSERT_TRUE(sent.has_value());
  const auto* contacts = sent->Child("query")->Child("udef")->Child("contacts");
  // If the users were split over several stanzas, this first one would hold fewer than 300
  // children.
  ASSERT_EQ(contacts->children.size(), users.size());
  // The last record has index 299, so finding it at the end shows that array order is kept; its
  // 600 characters show that a long name is not cut.
  EXPECT_EQ(contacts->children.back().Attr("uid"), "user-299");
  EXPECT_EQ(contacts->children.back().Attr("name").size(), 600u);
}

TEST_F(ContactGroupOperationsTest, AnswersReachTheCallbackWithInputsAndResults) {
  // The two set answers are used in the order they are queued: the first goes to the add, the bare
  // one to the rename.
  AnswerIq("set", "eicms:udef",
           "<iq type='result' id='{id}'><query xmlns='eicms:udef'><udef><contacts><group gid='g7' name='New'/></contacts>"
           "</udef></query></iq>");
  AnswerIq("set", "eicms:udef", "<iq type='result' id='{id}'/>");
  AnswerIq("get", "eicms:udef",
           "<iq type='result' id='{id}'><query xmlns='eicms:udef'><udef><contacts ver='3'><group gid='g1' name='A'/>"
           "</contacts></udef></query></iq>");
  ASSERT_EQ(NWOA_Udef_AddGroup(u"New"), NWOA_RESULT_OK);
  // Waiting here lets the add take its answer before the rename is sent, which keeps calls and
  // answers paired.
  ASSERT_TRUE(WaitFor(UDEF_ADDGROUP).has_value());
  NWOS_Udef_GroupInfo group{};
  CopyWideFit(group.gid, u"g7");
  CopyWideFit(group.name, u"Renamed");
  ASSERT_EQ(NWOA_Udef_ModifyGroup(&group), NWOA_RESULT_OK);
  ASSERT_EQ(NWOA_GetAllUdef(), NWOA_RESULT_OK);

  // One add was made, so this returns the same completion as the wait above.
  const auto added = WaitFor(UDEF_ADDGROUP);
  EXPECT_EQ(added->input.Text(), "New");
  ASSERT_NE(added->result.As<NWOS_Udef_GroupInfo>(), nullptr);
  // The new group's id comes from the server; the input was just the name.
  EXPECT_EQ(Utf8(added->result.As<NWOS_Udef_GroupInfo>()->gid), "g7");

  const auto renamed = WaitFor(UDEF_MODIFYGROUP);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->code, 0);
  ASSERT_NE(renamed->input.As<NWOS_Udef_GroupInfo>(), nullptr);
  EXPECT_EQ(Utf8(renamed->input.As<NWOS_Udef_GroupInfo>()->name), "Renamed");
  // A bare result is a success without a record, so a callback must expect null here even with
  // code 0.
  EXPECT_TRUE(renamed->result.IsNull());

  const auto tree = WaitFor(UDEF_ALLUDEF);
  ASSERT_TRUE(tree.has_value());
  ASSERT_NE(tree->result.As<NWOS_BO_Udef_AllUdef>(), nullptr);
  EXPECT_EQ(tree->result.As<NWOS_BO_Udef_AllUdef>()->nUdefNodeNum, 1u);
}

TEST_F(ContactGroupOperationsTest, ErrorsAndTheShorterTimeOutOfTheReads) {
  AnswerIq("set", "eicms:udef",
           "<iq type='error' id='{id}'><error><not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  NWOS_Udef_GroupInfo group{};
  ASSERT_EQ(NWOA_Udef_DelGroup(&group), NWOA_RESULT_OK);
  const auto deleted = WaitFor(UDEF_DELGROUP);
  ASSERT_TRUE(deleted.has_value());
  // The code is derived from the name of the condition element inside the error.
  EXPECT_EQ(deleted->code, StanzaErrorCode("not-allowed"));

  // With the request left unanswered, the time-out is what completes it.
  IgnoreIq("get", "eicms:udef");
  UseVirtualClock();
  ASSERT_EQ(NWOA_GetUdefByGroupID(u"g1"), NWOA_RESULT_OK);
  // The request has to be out before the clock moves, so that the advance counts against its time
  // limit.
  ASSERT_TRUE(WaitSent(Iq("get", "eicms:udef")).has_value());
  // 61 seconds are enough for this read; under a two-minute limit it would still be pending.
  const auto read = AfterTimeOut(UDEF_GETUDEFBYGROUPID, 61);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->code, REQUEST_TIMEOUT);
}

}  // namespace
}  // namespace wirelane
