// Every group IQ byte for byte as the protocol test server receives it, and the kind under
// which its answer comes back to the application with the input it was asked with.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/GroupSessionOperations.h"
#include "api/MessagingOperations.h"
#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testing::W;

// Needs nothing beyond LoggedInSession. Its single test is a table: a new group IQ means a filled
// input record, a row and a higher row count.
class GroupIqBuilders : public testing::LoggedInSession {};

// For each row the id is predicted, the call made, the sent text compared, and an error with the
// same id pushed back, which must arrive under the row's kind. The rows share one session, so they
// run in table order.
TEST_F(GroupIqBuilders, EachGroupRequestIsWrittenAsItsTextAndAnsweredUnderItsKind) {
  // Left unanswered by the server: each answer below is pushed by the test.
  for (const char* ns : {"eicms:gs:info", "eicms:gs:user", "eicms:gs:manage", "eicms:gs:history",
                         "eicms:gs:fs_list", "eicms:gs:ft", "eicms:gs:role", "eicms:group"})
    IgnoreIq("", ns);

  // The input records are value-initialised, so a field that is not set below is null or zero.
  // They are local variables that the lambdas in the table capture by reference, so they have to
  // stay alive and unchanged until the loop has ended.
  NWOS_GS_Input info{};
  info.pszId = W(u"g1");
  // Sets the name, both options, the title and the notice, so that the update is written with its
  // parts in full. The notice ends in < to show that element text is escaped, as No&lt;.
  NWOS_GS_EditGroupInfo edit{};
  edit.pszId = W(u"g1");
  edit.pszName = W(u"N");
  edit.pszAuth = W(u"1");
  edit.pszPub = W(u"0");
  edit.pszTitle = W(u"T");
  edit.pszNotice = W(u"No<");
  // Shared by four rows: invite, remove member, add admin and remove admin. The same two fields
  // give a to, a user or an admin element depending on the call.
  NWOS_GS_User user{};
  user.pszGroupId = W(u"g1");
  user.pszUser = W(u"bob@corp");
  NWOS_GS_SendRejectInvite rejectInvite{};
  rejectInvite.pszGroupId = W(u"g1");
  rejectInvite.pszUserId = W(u"bob@corp");
  // The ampersand has to come out as &amp; in the reason element.
  rejectInvite.pszReason = W(u"busy & away");
  NWOS_GS_GroupInfo invitedTo{};
  invitedTo.pszId = W(u"g1");
  NWOS_GS_Invite invite{};
  // The invitation refers to the group record by pointer, so invitedTo must live as long as invite
  // does.
  invite.pGroupInfo = &invitedTo;
  NWOS_GS_UserInfo owner{};
  owner.pszGroupId = W(u"g1");
  owner.pszUser = W(u"bob@corp");
  owner.pszName = W(u"Bob");
  NWOS_GS_DestroyGroup destroy{};
  destroy.pszGroupId = W(u"g1");
  destroy.pszReason = W(u"done");
  NWOS_GS_GetGroupMsg history{};
  history.pszGroupId = W(u"g1");
  // A last id that does not begin with 0, so both it and nUse are written as given.
  history.pszLastMsgId = W(u"m5");
  history.nNum = 20;
  history.nUse = 1;
  NWOS_GS_GetGroupMsgByStamp byStamp{};
  byStamp.pszGroupId = W(u"g1");
  // Too large for 32 bits; the expected recv_time shows that it is written in full.
  byStamp.llRecvTime = 1700000000123;
  byStamp.nNum = 5;
  // The second entry has a group but no message id. It is still listed, with recv_id=''.
  NWOS_GS_MsgId entries[2] = {};
  entries[0].pszGroupId = W(u"g1");
  entries[0].pszMsgId = W(u"m1");
  entries[1].pszGroupId = W(u"g2");
  NWOS_GS_CheckNewMsg check{};
  check.nIdsNum = 2;
  check.pIds = entries;
  // One value for the whole check, repeated as last='1' on both group elements.
  check.nLast = 1;
  // Used for two rows. The list f1,f2 is passed on as one text, without being split: the file list
  // query puts it in an ids attribute and the deletion in an ids element.
  NWOS_GS_FileIds fileList{};
  fileList.pszGroupId = W(u"g1");
  fileList.pszIds = W(u"f1,f2");
  NWOS_GS_FileIds oneFile{};
  oneFile.pszGroupId = W(u"g1");
  oneFile.pszIds = W(u"f1");
  // The image id travels in the same field as a file id. The call decides where it goes: imgid
  // here, sid for oneFile.
  NWOS_GS_FileIds oneImage{};
  oneImage.pszGroupId = W(u"g1");
  oneImage.pszIds = W(u"i1");
  // No user name can be seen in the expected stanza, where the user element is written with
  // name=''. Accepting or rejecting a join does carry the name from the record.
  NWOS_GS_JoinParam join{};
  join.pszGroupId = W(u"g1");
  NWOS_GS_JoinRequestParam joinRequest{};
  joinRequest.pszGroupId = W(u"g1");
  joinRequest.pszReason = W(u"hi");
  NWOS_GS_JoinAcceptParam joinAccept{};
  joinAccept.pszGroupId = W(u"g1");
  joinAccept.pszJid = W(u"bob@corp");
  joinAccept.pszUserName = W(u"Bob");
  NWOS_GS_JoinRejectParam joinReject{};
  joinReject.pszGroupId = W(u"g1");
  joinReject.pszJid = W(u"bob@corp");
  joinReject.pszUserName = W(u"Bob");
  joinReject.pszReason = W(u"no");
  // Revoking uses its own namespace, eicms:group, and child elements in place of a group element
  // with an id.
  NWOS_GSSendRevoke revoke{};
  revoke.gid = W(u"g1");
  revoke.clientId = W(u"c1");

  // The to field is written as it appears in the stanza, already escaped. It serves twice, as the
  // expected recipient and as the sender of the pushed answer, and both places need the escaped
  // form.
  struct Case {
    const char* name;
    std::function<NWOA_RESULT()> call;
    const char* type;
    const char* to;
    std::string query;  // what follows the iq's opening tag
    int32_t kind;
  };
  // Invite, accept and reject share the action 'invite', and the join calls share 'join'; the
  // empty request, accept, reject or tryin element tells them apart. Element order matters: a join
  // request puts the group before the user, an accepted join puts the user first. The check for
  // new messages goes to plain 'gs', since it covers two groups. Leaving a group is a 'get'
  // although it changes the membership. The admin list comes back under the bare number 210.
  const std::vector<Case> cases = {
      {"GetGroupInfo", [&] { return NWOA_GS_GetGroupInfo(&info); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:info'><action type='poll'/><group id='g1'/></query></iq>", GS_GETGROUPINFO},
      {"EditGroupInfo", [&] { return NWOA_GS_EditGroupInfo(&edit); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:info'><action type='update'/><group id='g1' name='N'><option auth='1' list='0'/>"
       "<title>T</title><notice>No&lt;</notice></group></query></iq>",
       GS_EDITGROUPINFO},
      {"GetGroupMember", [&] { return NWOA_GS_GetGroupMember(u"g&1"); }, "get", "g&amp;1@gs",
       "<query xmlns='eicms:gs:user'><action type='poll'/><group id='g&amp;1'/></query></iq>", GS_GETMEMBERLIST},
      {"GetGroupAdmin", [&] { return NWOA_GS_GetGroupAdmin(u"g1"); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='poll_admin'/><group id='g1'/></query></iq>", 210},
      {"InviteMember", [&] { return NWOA_GS_InviteMember(&user); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='invite'/><group id='g1'/><request/><to>bob@corp</to></query></iq>",
       GS_INVITEMEMBER},
      {"RejectInvite", [&] { return NWOA_GS_RejectInvite(&rejectInvite); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='invite'/><from name=''/><group id='g1'/><reject/>"
       "<to>bob@corp</to><reason>busy &amp; away</reason></query></iq>",
       GS_REJECTINVITE},
      {"AcceptInvite", [&] { return NWOA_GS_AcceptInvite(&invite); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='invite'/><from name=''/><group id='g1'/><accept/></query></iq>",
       GS_ACCEPTINVITE},
      {"ExitGroup", [&] { return NWOA_GS_ExitGroup(u"g1"); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='exit'/><group id='g1'/></query></iq>", GS_EXITGROUP},
      {"RemoveMember", [&] { return NWOA_GS_RemoveMember(&user); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='remove_member'/><group id='g1'/><user>bob@corp</user></query></iq>",
       GS_REMOVEMEMBER},
      {"AddAdmin", [&] { return NWOA_GS_AddAdmin(&user); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='add_admin'/><group id='g1'/><admin id='bob@corp'/></query></iq>",
       GS_ADDADMIN},
      {"RemoveAdmin", [&] { return NWOA_GS_RemoveAdmin(&user); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='delete_admin'/><group id='g1'/><admin id='bob@corp'/></query></iq>",
       GS_REMOVEADMIN},
      {"AssignGroup", [&] { return NWOA_GS_AssignGroup(&owner); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:manage'><action type='assign_group'/><group id='g1'/><request/>"
       "<new_owner name='Bob'>bob@corp</new_owner></query></iq>",
       GS_ASSIGNGROUP},
      {"DestroyGroup", [&] { return NWOA_GS_DestroyGroup(&destroy); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:manage'><action type='destroy_group'/><group id='g1'/><reason>done</reason>"
       "</query></iq>",
       GS_DESTROYROUP},
      {"GetGroupMsg", [&] { return NWOA_GS_GetGroupMsg(&history); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:history'><action type='poll_list2'/><group id='g1'/>"
       "<msg recv_id='m5' num='20' use='1'/></query></iq>",
       GS_GETMSG},
      {"GetGroupMsgByStamp", [&] { return NWOA_GS_GetGroupMsgByStamp(&byStamp); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:history'><action type='poll_list3'/><group id='g1'/>"
       "<msg recv_time='1700000000123' num='5'/></query></iq>",
       GS_GETMSGBYSTAMP},
      {"CheckGroupNewMsg", [&] { return NWOA_GS_CheckGroupNewMsg(&check); }, "get", "gs",
       "<query xmlns='eicms:gs:history'><action type='check_new_record2'/><list>"
       "<group id='g1' recv_id='m1' last='1'/><group id='g2' recv_id='' last='1'/></list></query></iq>",
       GS_CHECKNEWMSG},
      {"GetGroupFSList", [&] { return NWOA_GS_GetGroupFSList(u"g1", u"v2"); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:fs_list'><action type='poll'/><group id='g1'><files ver='v2'/></group></query></iq>",
       GS_FS_GETLIST},
      {"GetGroupFSFileList", [&] { return NWOA_GS_GetGroupFSFileList(&fileList); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:fs_list'><action type='poll'/><group id='g1'><files ids='f1,f2'/></group>"
       "</query></iq>",
       GS_FS_GETFILELIST},
      {"GetGroupFSFileBySid", [&] { return NWOA_GS_GetGroupFSFileBySid(&oneFile); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:ft'><action type='poll_file_info'/><group id='g1'/><sid>f1</sid></query></iq>",
       GS_FS_GETFILEBYSID},
      {"GetGroupFSFileByImageId", [&] { return NWOA_GS_GetGroupFSFileByImageId(&oneImage); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:ft'><action type='poll_file_info'/><group id='g1'/><imgid>i1</imgid></query></iq>",
       GS_FS_GETFILEBYIMAGEID},
      {"DeleteGroupFSFile", [&] { return NWOA_GS_DeleteGroupFSFile(&fileList); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:fs_list'><action type='delete'/><group id='g1'/><ids>f1,f2</ids></query></iq>",
       GS_FS_DELETEFILE},
      {"JoinGroup", [&] { return NWOA_GS_JoinGroup(&join); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='join'/><group id='g1'/><user name=''/><tryin/></query></iq>",
       GS_JOIN},
      {"JoinRequest", [&] { return NWOA_GS_JoinRequest(&joinRequest); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='join'/><group id='g1'/><user name=''/><request/>"
       "<reason>hi</reason></query></iq>",
       GS_JOIN_REQUEST},
      {"JoinAccept", [&] { return NWOA_GS_JoinAccept(&joinAccept); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='join'/><user name='Bob'>bob@corp</user><group id='g1'/><accept/>"
       "</query></iq>",
       GS_JOIN_ACCEPT},
      {"JoinReject", [&] { return NWOA_GS_JoinReject(&joinReject); }, "set", "g1@gs",
       "<query xmlns='eicms:gs:user'><action type='join'/><user name='Bob'>bob@corp</user><group id='g1'/><reject/>"
       "<reason>no</reason></query></iq>",
       GS_JOIN_REJECT},
      {"GetRole", [&] { return NWOA_GS_GetRole(u"g1"); }, "get", "g1@gs",
       "<query xmlns='eicms:gs:role'><action type='get'/><group id='g1'/></query></iq>", GS_GET_ROLE},
      {"MsgRevoke", [&] { return NWOA_GS_MsgRevoke(&revoke); }, "set", "g1@gs",
       "<query xmlns='eicms:group'><action type='revoke'/><gid>g1</gid><client_id>c1</client_id></query></iq>",
       GS_MSG_REVOKE},
  };
  // Stops a row from being lost unnoticed. The number has to be raised with each new row.
  ASSERT_EQ(cases.size(), 27u) << "one row per group IQ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These calls return a result code and not the request id, so the id has to be learned
    // beforehand to find the stanza and to address the answer.
    const auto id = IdTakenByNextCall();
    ASSERT_EQ(c.call(), NWOA_RESULT_OK);
    // Comparing up to the closing iq tag also shows that nothing follows the expected query.
    EXPECT_EQ(SentById(id), std::string("<iq type='") + c.type + "' from='alice@corp/PC' to='" + c.to + "' id='" +
                                StanzaId(id) + "'>" + c.query);
    // A bare error fits every kind, so the table needs no answer text per row. It comes from the
    // address the request went to and carries its id.
    ASSERT_TRUE(Push("<iq type='error' from='" + std::string(c.to) + "' id='" + StanzaId(id) + "'/>"));
    const auto seen = WaitFor(c.kind);
    ASSERT_TRUE(seen.has_value()) << "no answer of kind " << c.kind;
    // Being non-zero is enough here; how error elements turn into codes is a matter for the group
    // session tests.
    EXPECT_NE(seen->code, 0);
    // A failed request has no result to show, so the input is how the application can tell what
    // the answer was about.
    EXPECT_FALSE(seen->input.IsNull()) << "the answer carries what was asked";
  }
}

}  // namespace
}  // namespace wirelane
