// Operations of the custom contact groups (namespace eicms:udef).
#include "api/ContactGroupOperations.h"

#include <string>

#include "api/OperationFrame.h"
#include "core/net/IqText.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/NetworkProcMgr.h"

using namespace wirelane;

namespace {

// Turns calls on custom contact groups and their members into eicms:udef queries on the current
// network proc. Arguments are checked before the connection, then the request is registered and
// its id goes into the stanza through Send. Changes wrap their items with Update and keep a copy
// of the input with the request, while the two reads send a poll action. Adding and deleting users
// share SendUsers, which packs a whole array into one stanza. The constant is the special result
// for a missing group id, used in place of BAD_ARGUMENT.
constexpr NWOA_RESULT kNoGroupId = 4;


// Every caller text goes into the stanza escaped, ids included, so that no text can
// change the stanza's markup.
std::string Escaped(const WCHAR* text) { return NWO_EncodeOrEmpty(text); }
// Takes the array by reference so that its size is known from the type; a plain pointer does not
// compile here and has to go through Escaped.
template <size_t N> std::string EscapedField(const WCHAR (&field)[N]) { return NWO_EncodeField(field); }

// "<udef><contacts action='A'>ITEMS</contacts></udef>" after the update action.
std::string Update(const char* action, const std::string& items) {
  // Returns only the inside of the query, which Send then wraps in the iq. The items are inserted
  // as they stand, so callers must have escaped their values already.
  return std::string("<action type='update'/><udef><contacts action='") + action + "'>" + items +
         "</contacts></udef>";
}

// The string made by NWO_QueryIq lives until the end of this statement, so the pointer from
// c_str() is valid for the length of the WritePackage call.
void Send(CEIMNetworkProc* proc, const char* type, int32_t id, const std::string& body) {
  proc->WritePackage(NWO_QueryIq(proc, type, id, "eicms:udef", body).c_str(), ELEMENT_STANZA);
}

// The contact operations: every entry is copied into the request's input and written as
// one user item.
template <int32_t Kind>
NWOA_RESULT SendUsers(const char* operation, const NWOS_Udef_UserInfo* users, int32_t count, const char* action,
                      bool withName) {
  return NWO_RunOperation(operation, [&] {
    // Refusing counts below 1 also protects the casts below: as uint32_t, -1 would become
    // 4294967295 entries.
    if (!users || count < 1) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    NWOS_Udef_UserArrInfo* input = NWOS_Udef_UserArrInfo_New(1);
    if (!input) return NWOA_RESULT_FAILED;
    // The carrier takes the record before the array is allocated, so a failed allocation leaves
    // through the unique_ptr and not past a bare pointer.
    auto carrier = std::make_unique<CParam_UdfUserArrInfo>(input);
    input->pUserInfo = NWOS_Udef_UserInfo_New(static_cast<uint32_t>(count));
    if (!input->pUserInfo) return NWOA_RESULT_FAILED;
    // The count is set only once the array exists, so a carrier dropped on the failure above does
    // not claim entries it lacks.
    input->nUserInfoNum = static_cast<uint32_t>(count);
    std::string items;
    for (int32_t i = 0; i < count; ++i) {
      // One pass fills the kept copy and the stanza, so both have the same entries in the same
      // order. Two users give two array elements and two user items inside one request.
      NWOS_Udef_UserInfo_Copy(&input->pUserInfo[i], &users[i]);
      items += "<user gid='" + EscapedField(users[i].gid) + "' uid='" + EscapedField(users[i].uid) + "'";
      // With withName the attribute is written even for a user without a name, as an empty value.
      // Without it the attribute is absent.
      if (withName) items += " name='" + (NWO_HasText(users[i].name) ? Escaped(users[i].name) : std::string()) + "'";
      items += "/>";
    }
    // Registration waits until all items are built, and std::move leaves carrier empty, so input
    // must not be used after this line.
    const int32_t id = NWO_AddRequestOfKind<CIqResult, Kind>(proc, std::move(carrier));
    Send(proc, "set", id, Update(action, items));
    return NWOA_RESULT_OK;
  });
}

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_GetAllUdef() {
  return NWO_RunOperation("NWOA_GetAllUdef", [&] {
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // The request is registered while the arguments are evaluated, so it is in place before Send
    // writes the stanza.
    Send(proc, "get", NWO_AddRequest<CIqGetAllUdf>(proc), "<action type='poll'/>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetUdefByGroupID(const WCHAR* groupId) {
  return NWO_RunOperation("NWOA_GetUdefByGroupID", [&] {
    // A missing group id has its own result, 4, and is reported even when there is no connection.
    if (!NWO_HasText(groupId)) return kNoGroupId;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequest<CIqGetUdfByGroupID>(proc);
    // A read with a filter: the action is poll, so the contacts element is written here without
    // the action attribute that Update would add. The group id is not kept with the request.
    Send(proc, "get", id, "<action type='poll'/><udef><contacts><group gid='" + Escaped(groupId) + "'/></contacts></udef>");
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Udef_AddGroup(const WCHAR* name) {
  return NWO_RunOperation("NWOA_Udef_AddGroup", [&] {
    if (!NWO_HasText(name)) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // The name must encode, or the call ends before anything is registered; an empty fallback
    // would create a nameless group. The request keeps the unescaped name, the stanza the encoded
    // one.
    const auto encoded = NWO_EncodeText(name);
    if (!encoded) return NWOA_RESULT_ENCODING_FAILED;
    const int32_t id = NWO_AddRequest<CIqUdfAddGroup>(proc, std::make_unique<CParam_WString>(name));
    Send(proc, "set", id, Update("add-group", "<group name='" + *encoded + "'/>"));
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Udef_ModifyGroup(const NWOS_Udef_GroupInfo* group) {
  return NWO_RunOperation("NWOA_Udef_ModifyGroup", [&] {
    if (!group) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    // This form of NWO_EncodeField takes the size and can report failure, so a bad name stops the
    // change. The gid goes through EscapedField, which has no such result.
    const auto name = NWO_EncodeField(group->name, std::size(group->name));
    if (!name) return NWOA_RESULT_ENCODING_FAILED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, UDEF_MODIFYGROUP>(
        proc, std::make_unique<CParam_NWOS_Udef_GroupInfo>(NWOS_Udef_GroupInfo_Dup(group)));
    Send(proc, "set", id, Update("modify-group", "<group gid='" + EscapedField(group->gid) + "' name='" + *name + "'/>"));
    return NWOA_RESULT_OK;
  });
}

// Only the gid goes into the stanza, but the request keeps a duplicate of the whole record, name
// included.
WIRELANE_API NWOA_RESULT NWOA_Udef_DelGroup(const NWOS_Udef_GroupInfo* group) {
  return NWO_RunOperation("NWOA_Udef_DelGroup", [&] {
    if (!group) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, UDEF_DELGROUP>(
        proc, std::make_unique<CParam_NWOS_Udef_GroupInfo>(NWOS_Udef_GroupInfo_Dup(group)));
    Send(proc, "set", id, Update("delete-group", "<group gid='" + EscapedField(group->gid) + "'/>"));
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_Udef_MoveGroup(const NWOS_Udef_MoveGroupInfo* move) {
  return NWO_RunOperation("NWOA_Udef_MoveGroup", [&] {
    if (!move) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, UDEF_MOVEGROUP>(
        proc, std::make_unique<CParam_NWOS_Udef_MoveGroupInfo>(NWOS_Udef_MoveGroupInfo_Dup(move)));
    // Ranks are written as given, with no range check here. Moving from 3 to 1 sends from-rank 3
    // and to-rank 1, and the group's current place is the caller's to supply.
    Send(proc, "set", id,
         Update("move-group", "<group gid='" + EscapedField(move->gid) + "' from-rank='" + std::to_string(move->fromRank) +
                                  "' to-rank='" + std::to_string(move->toRank) + "'/>"));
    return NWOA_RESULT_OK;
  });
}

// Passes true so that each user item carries a name next to gid and uid.
WIRELANE_API NWOA_RESULT NWOA_Udef_AddUser(const NWOS_Udef_UserInfo* users, int32_t count) {
  return SendUsers<UDEF_ADDUSER>("NWOA_Udef_AddUser", users, count, "add-user", true);
}

// Passes false because gid and uid alone name the entry to delete; the kept copy is still made
// from the full record.
WIRELANE_API NWOA_RESULT NWOA_Udef_DelUser(const NWOS_Udef_UserInfo* users, int32_t count) {
  return SendUsers<UDEF_DELUSER>("NWOA_Udef_DelUser", users, count, "delete-user", false);
}

// Moves one user by old and new group and rank together. The two group ids are not compared, so
// equal ones are sent as well and differ only in rank.
WIRELANE_API NWOA_RESULT NWOA_Udef_MoveUser(const NWOS_Udef_MoveUserInfo* move) {
  return NWO_RunOperation("NWOA_Udef_MoveUser", [&] {
    if (!move) return NWOA_RESULT_BAD_ARGUMENT;
    CEIMNetworkProc* proc = NWO_CurrentProc();
    if (!NWO_CanSend(proc)) return NWOA_RESULT_NOT_CONNECTED;
    const int32_t id = NWO_AddRequestOfKind<CIqResult, UDEF_MOVEUSER>(
        proc, std::make_unique<CParam_NWOS_Udef_MoveUserInfo>(NWOS_Udef_MoveUserInfo_Dup(move)));
    Send(proc, "set", id,
         Update("move-user", "<user uid='" + EscapedField(move->uid) + "' from-gid='" + EscapedField(move->fromGid) +
                                 "' to-gid='" + EscapedField(move->toGid) + "' from-rank='" +
                                 std::to_string(move->fromRank) + "' to-rank='" + std::to_string(move->toRank) +
                                 "'/>"));
    return NWOA_RESULT_OK;
  });
}

}  // extern "C"
