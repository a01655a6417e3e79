/*
 * Builds event and file-share stanzas as XML text, passes them to the fixture's Receive and checks
 * the records that arrive in pushes. The first test walks a table of event types and checks the
 * code and the common members; the second takes a few types and checks the nested record each one
 * fills. The last two cover receipts and group file announcements, which arrive as other record
 * types under their own kinds. Clear is called between stanzas, because pushes is shared by a
 * whole test body and a leftover entry would spoil the next check.
 */
#include <string>
#include <vector>

#include "core/dispatch/MessageKinds.h"
#include "journo/journo.h"
#include "tests/core/readers/ReaderFixture.h"

namespace wirelane {
namespace {

using EventPushes = ReaderTest;

// The arguments are spliced in as raw XML, so callers escape values themselves. action is the
// attribute list of the action element, and extra lands between action and payload. An empty
// payload argument means no payload element at all, which is a different case from "<payload/>".
std::string Event(const std::string& action, const std::string& payload, const std::string& extra = "") {
  return "<iq type='set' from='es' to='ann@corp.cn/pc' id='e1'><query xmlns='eicms:event'><action " + action + "/>" +
         extra + payload + "</query></iq>";
}

TEST_F(EventPushes, EachEventTypeRaisesItsCodeWithItsRecord) {
  struct Case {
    std::string type;
    std::string payload;
    int32_t code;  // -1: nothing raised
  };
  const std::string group = "<group id='g1' code='C1' name='Team'/>";
  // The rows show what a type depends on. ms_client_query gives 17 for an empty payload element
  // but nothing without one, gs_resource_update needs a resource child, and a group with no
  // attributes, or with just a name, gives nothing. GS_GROUP_UPDATE shows that type names are
  // matched by exact case.
  const std::vector<Case> cases = {
      {"gs_group_update", "<payload>" + group + "</payload>", 1},
      {"gs_group_update", "<payload><group name='x'/></payload>", -1},
      {"gs_msg_new", "<payload>" + group + "</payload>", -1},
      {"gs_user_invite_request", "<payload>" + group + "</payload>", 4},
      {"gs_mpop_invite_accept", "<payload>" + group + "</payload>", 16},
      {"gs_user_invite_reject", "<payload>" + group + "</payload>", 5},
      {"gs_group_destroy", "<payload>" + group + "</payload>", 8},
      {"gs_user_update", "<payload>" + group + "</payload>", 6},
      {"gs_resource_update", "<payload><resource total='5'/></payload>", 10},
      {"gs_resource_update", "<payload/>", -1},
      {"gs_fs_list_new", "<payload>" + group + "</payload>", -1},
      {"gs_service_update", "<payload/>", -1},
      {"ms_client_query", "<payload/>", 17},
      {"ms_client_query", "", -1},
      {"account_corp_invite", "<payload/>", 20},
      {"account_corp_add", "<payload/>", 21},
      {"account_update", "<payload><id>7</id></payload>", 22},
      {"gs_mpop_user_join_succeed", "<payload/>", 30},
      {"dds", "<payload/>", 18},
      {"gs_mpop_join_accept", "<payload>" + group + "</payload>", 28},
      {"gs_mpop_join_reject", "<payload>" + group + "</payload>", 29},
      {"gs_user_join_accept", "<payload>" + group + "</payload>", 26},
      {"gs_user_join_reject", "<payload>" + group + "</payload>", 27},
      {"gs_group_assign", "<payload>" + group + "</payload>", 7},
      {"gs_user_join_request", "<payload>" + group + "</payload>", 25},
      {"gs_user_join_request", "<payload><group/></payload>", -1},
      {"gs_group_create", "<payload>" + group + "</payload>", 11},
      {"passive_join_group", "<payload>" + group + "</payload>", 13},
      {"quorvel_app_msg", "<payload><module>m</module></payload>", 23},
      {"quorvel_app_msg", "<payload/>", -1},
      {"GS_GROUP_UPDATE", "<payload>" + group + "</payload>", -1},
      {"unknown", "<payload/>", -1},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same check lines.
    SCOPED_TRACE(c.type + " " + c.payload);
    Clear();
    Receive(Event("type='" + c.type + "' mid='m1' ack='3'", c.payload, "<stamp>2024-03-01T12:00:00Z</stamp>"));
    if (c.code < 0) {
      EXPECT_TRUE(pushes.empty());
      continue;
    }
    auto* event = Only<NWOS_Event>(EICMS_EVENT);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->nEventType, c.code);
    // The stanza says ack='3' and the record holds 1, so the number is not copied as it is; the
    // next test shows 0 staying 0.
    EXPECT_EQ(event->nAck, 1);
    EXPECT_EQ(U8(event->szMid), "m1");
    // 2024-03-01T12:00:00Z as seconds since 1970.
    EXPECT_EQ(event->llStamp, 1709294400);
    // Many rows carry a group with id g1, yet it does not show up in this member; the next test
    // reads group details from the nested records.
    EXPECT_EQ(event->pstrGroupId, nullptr);
  }
  // A type that raises nothing can still be reported in the log, so an empty pushes alone does not
  // mean the stanza went unnoticed.
  EXPECT_TRUE(journo::Contains("ENR_ProEicmsEvent_GSNewMsg not supported"));
}

// Each block sends one stanza, fetches event again and follows the nested pointer that belongs to
// that event type. The ASSERT lines end the test on a null pointer or a wrong count, so the reads
// below them never go through null or past the end of a list.
TEST_F(EventPushes, GroupEventRecordsCarryTheirMembers) {
  Receive(Event("type='gs_user_invite_request' ack='0'",
                "<payload><group id='g&amp;1' code='C1' name='T\xc3\xa9\x61m'><title>Ti</title><notice>No</notice>"
                "<owner name='Boss'>boss@corp.cn</owner><createtime>2024-03-01T12:00:00Z</createtime>"
                "<member count='12' limit='200'/></group><from name='Bob'>bob@corp.cn</from></payload>"));
  auto* event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->nAck, 0);
  ASSERT_NE(event->pInvite, nullptr);
  ASSERT_NE(event->pInvite->pGroupInfo, nullptr);
  const NWOS_GS_GroupInfo& info = *event->pInvite->pGroupInfo;
  EXPECT_EQ(U8(info.pszId), "g&1");
  EXPECT_EQ(U8(info.pszCode), "C1");
  // The letter a is written as \x61 because a hex escape takes in every hex digit that follows:
  // \xa9am would be read as \xa9a and then m.
  EXPECT_EQ(U8(info.pszName), "T\xc3\xa9\x61m");
  EXPECT_EQ(U8(info.pszTitle), "Ti");
  EXPECT_EQ(U8(info.pszNotice), "No");
  // The text of owner is the address and its name attribute the display name. The from element
  // follows the same pattern for the invitor.
  EXPECT_EQ(U8(info.pszOwner), "boss@corp.cn");
  EXPECT_EQ(U8(info.pszOwnerName), "Boss");
  EXPECT_EQ(info.llCreateTime, 1709294400);
  EXPECT_EQ(info.nMemberCount, 12);
  EXPECT_EQ(info.nMemberLimit, 200);
  EXPECT_EQ(U8(event->pInvite->pszInvitor), "bob@corp.cn");
  EXPECT_EQ(U8(event->pInvite->pszInvitorName), "Bob");

  Clear();
  Receive(Event("type='gs_user_update'",
                "<payload><group id='g1' code='C' name='N'/><member><u i='a@c' n='A' type='join' operator='o&amp;amp;p'"
                " action='add'/><x/><u i='b@c'/></member></payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pMemberUpdate, nullptr);
  // The x element between the two u elements is not a member, so three children give two entries.
  ASSERT_EQ(event->pMemberUpdate->nMembersNum, 2u);
  const NWOS_GS_MemberState& first = event->pMemberUpdate->members[0];
  EXPECT_EQ(U8(first.pszUserId), "a@c");
  EXPECT_EQ(U8(first.pszUserName), "A");
  EXPECT_EQ(U8(first.pszType), "join");
  // The u element has no state attribute; the value of its type attribute, join, is expected in
  // both members.
  EXPECT_EQ(U8(first.pszState), "join");
  // The value is encoded twice and decoded twice: the XML parser turns o&amp;amp;p into o&amp;p,
  // and a second pass gives o&p.
  EXPECT_EQ(U8(first.pszOperator), "o&p");
  EXPECT_EQ(U8(first.pszAction), "add");
  EXPECT_EQ(U8(event->pMemberUpdate->members[1].pszUserId), "b@c");

  Clear();
  Receive(Event("type='gs_resource_update'", "<payload><resource total='5'/></payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pResource, nullptr);
  EXPECT_EQ(event->pResource->nTotal, 5);
  EXPECT_EQ(event->pResource->nAvail, 0);
  // The stanza gives only the total. The two absent numbers have different defaults, 0 for nAvail
  // and -1 for nMember.
  EXPECT_EQ(event->pResource->nMember, -1);

  Clear();
  Receive(Event("type='gs_group_update'", "<payload><group id='g1'/><title/></payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pGroupInfo, nullptr);
  EXPECT_EQ(U8(event->pGroupInfo->pszTitle), "");
  // notice is absent and must be a null pointer, while title is present but empty and compares as
  // empty text.
  EXPECT_EQ(event->pGroupInfo->pszNotice, nullptr);
  EXPECT_EQ(U8(event->pGroupInfo->pszName), "");

  Clear();
  Receive(Event("type='passive_join_group'",
                "<payload><group id='g1' name='A&amp;amp;B' code='c'><option auth='open' list='1' type='corp'/>"
                "<owner name='O'>o@c</owner></group><from name='F'>f@c</from></payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pPassiveJoin, nullptr);
  EXPECT_EQ(U8(event->pPassiveJoin->pszName), "A&B");
  EXPECT_EQ(U8(event->pPassiveJoin->auth), "open");
  // The list attribute ends up here as the text 1, while type='corp' becomes the number 1 in
  // nGroupType.
  EXPECT_EQ(U8(event->pPassiveJoin->pub), "1");
  EXPECT_EQ(event->pPassiveJoin->nGroupType, 1);
  EXPECT_EQ(U8(event->pPassiveJoin->pszOwnerName), "O");
  EXPECT_EQ(U8(event->pPassiveJoin->pszOwnerJID), "o@c");
  EXPECT_EQ(U8(event->pPassiveJoin->pszFromName), "F");
  EXPECT_EQ(U8(event->pPassiveJoin->pszFromJID), "f@c");

  Clear();
  Receive(Event("type='quorvel_app_msg'",
                "<payload><module name='Tasks'>12</module><group last='true'>g1</group><title>T</title>"
                "<operate name='Op'>o1</operate><text>x &lt; y</text><redirect><web>http://w</web></redirect>"
                "</payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pAppMsg, nullptr);
  EXPECT_EQ(U8(event->pAppMsg->pszModuleId), "12");
  EXPECT_EQ(U8(event->pAppMsg->pszModuleName), "Tasks");
  EXPECT_EQ(U8(event->pAppMsg->pszGroupId), "g1");
  // The attribute is the word true, stored as 1.
  EXPECT_EQ(event->pAppMsg->nLast, 1);
  EXPECT_EQ(U8(event->pAppMsg->pszOperateID), "o1");
  EXPECT_EQ(U8(event->pAppMsg->pszOperateName), "Op");
  // The payload has an operate element but no operator. That leaves this pointer null and writes
  // the log line checked below, but does not stop the event.
  EXPECT_EQ(event->pAppMsg->pszOperatorJID, nullptr);
  EXPECT_EQ(U8(event->pAppMsg->pszText), "x < y");
  EXPECT_EQ(U8(event->pAppMsg->pszUrl), "http://w");
  EXPECT_TRUE(journo::Contains("Not found operator node", "gs2client"));

  Clear();
  Receive(Event("type='account_corp_add'",
                "<payload><jid>a@c</jid><login_account>acc</login_account><corp_info><id>1</id><name>Acme &amp;amp; Co"
                "</name></corp_info></payload>"));
  event = Only<NWOS_Event>(EICMS_EVENT);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(event->pCorpAdd, nullptr);
  EXPECT_EQ(U8(event->pCorpAdd->pJid), "a@c");
  ASSERT_NE(event->pCorpAdd->pCorpInfo, nullptr);
  EXPECT_EQ(U8(event->pCorpAdd->pCorpInfo->pCid), "1");
  EXPECT_EQ(U8(event->pCorpAdd->pCorpInfo->pName), "Acme & Co");
}

TEST_F(EventPushes, ReceiptsNameTheirEvent) {
  struct Case {
    std::string event;
    int32_t code;
  };
  // The codes equal those of the events themselves in the first table. gs_user_join_request has
  // code 25 there, yet a receipt for it raises nothing.
  for (const Case& c : std::vector<Case>{{"gs_user_invite_request", 4},
                                         {"gs_user_invite_reject", 5},
                                         {"quorvel_app_msg", 23},
                                         {"gs_user_join_request", -1},
                                         {"", -1}}) {
    Clear();
    // An empty name leaves the attribute out, so the last row tests a missing event attribute, not
    // an empty one.
    const std::string event = c.event.empty() ? "" : " event='" + c.event + "'";
    Receive(Event("type='receive' mid='r-1'" + event, ""));
    if (c.code < 0) {
      EXPECT_TRUE(pushes.empty()) << c.event;
      continue;
    }
    auto* receipt = Only<NWOS_EventReceive>(EICMS_EVENTRECEIVE);
    ASSERT_NE(receipt, nullptr);
    EXPECT_EQ(receipt->nEventType, c.code);
    EXPECT_EQ(U8(receipt->szMid), "r-1");
  }
}

TEST_F(EventPushes, GroupFileShareAnnouncements) {
  auto push = [](const std::string& action, const std::string& rest) {
    return "<iq type='set' from='gs' to='ann@corp.cn/pc' id='f1'><query xmlns='eicms:gs:ft'><action type='" + action +
           "'/>" + rest + "</query></iq>";
  };
  struct Case {
    std::string type;
    uint16_t code;
  };
  // 0 is the code of normal and also the fallback: UFACE, in the wrong case, and an empty type are
  // still raised, with 0.
  for (const Case& c : std::vector<Case>{
           {"normal", 0}, {"simg", 1}, {"uface", 2}, {"audio", 3}, {"video", 4}, {"UFACE", 0}, {"", 0}}) {
    Clear();
    Receive(push("push_new", "<group id='g&amp;1'/><file sid='s1' imgid='i1' sender='bob@c' type='" + c.type + "'/>"));
    auto* file = Only<NWOS_GS_FSPushFile>(GS_FS_PUSHNEWFILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->wFileType, c.code) << c.type;
    EXPECT_EQ(U8(file->pszGroupId), "g&1");
    EXPECT_EQ(U8(file->pszSId), "s1");
    EXPECT_EQ(U8(file->pszImageId), "i1");
    EXPECT_EQ(U8(file->pszSender), "bob@c");
    EXPECT_EQ(file->pszVersion, nullptr);
  }

  Clear();
  Receive(push("push_new", "<group id='g1'/>"));
  // An announcement without a file element is still raised.
  ASSERT_EQ(Kinds(), std::vector<int32_t>{GS_FS_PUSHNEWFILE});

  Clear();
  Receive(push("push_delete", "<group id='g1'/><file sid='s1,s2'/>"));
  auto* ids = Only<NWOS_GS_FileIds>(GS_FS_PUSHDELETEFILE);
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(U8(ids->pszGroupId), "g1");
  // The ids stay one comma-joined string; the record does not split them.
  EXPECT_EQ(U8(ids->pszIds), "s1,s2");
  EXPECT_EQ(ids->pszSender, nullptr);

  // The first stanza has a group without an id, the second an unknown action type; each is enough
  // to drop the push.
  for (const std::string& stanza : {push("push_new", "<group/>"), push("push_other", "<group id='g'/>")}) {
    Clear();
    Receive(stanza);
    EXPECT_TRUE(pushes.empty()) << stanza;
  }
}

}  // namespace
}  // namespace wirelane
