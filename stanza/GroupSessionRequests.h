// The group-session requests: each turns one caller record into one IQ addressed to the
// group at "gs" (group id@gs), registers its request with a copy of the record and queues
// the stanza tagged with the group id. 0 queued, 1 a required input is missing.
// Texts go escaped into the stanzas.
#pragma once

#include <cstdint>

#include "records/NWOS.h"

namespace wirelane {

class CEIMNetworkProc;

int32_t GS_GetGroupInfo(CEIMNetworkProc* proc, const NWOS_GS_Input* input);
int32_t GS_EditGroupInfo(CEIMNetworkProc* proc, const NWOS_GS_EditGroupInfo* info);
int32_t GS_GetGroupMember(CEIMNetworkProc* proc, const WCHAR* groupId);
int32_t GS_GetGroupAdmin(CEIMNetworkProc* proc, const WCHAR* groupId);
int32_t GS_InviteMember(CEIMNetworkProc* proc, const NWOS_GS_User* user);
int32_t GS_RejectInvite(CEIMNetworkProc* proc, const NWOS_GS_SendRejectInvite* reject);
int32_t GS_AcceptInvite(CEIMNetworkProc* proc, const NWOS_GS_Invite* invite);
int32_t GS_ExitGroup(CEIMNetworkProc* proc, const WCHAR* groupId);
int32_t GS_RemoveMember(CEIMNetworkProc* proc, const NWOS_GS_User* user);
int32_t GS_AddAdmin(CEIMNetworkProc* proc, const NWOS_GS_User* user);
int32_t GS_RemoveAdmin(CEIMNetworkProc* proc, const NWOS_GS_User* user);
int32_t GS_AssignGroup(CEIMNetworkProc* proc, const NWOS_GS_UserInfo* user);
int32_t GS_DestroyGroup(CEIMNetworkProc* proc, const NWOS_GS_DestroyGroup* destroy);
int32_t GS_GetGroupMsg(CEIMNetworkProc* proc, const NWOS_GS_GetGroupMsg* query);
int32_t GS_GetGroupMsgByStamp(CEIMNetworkProc* proc, const NWOS_GS_GetGroupMsgByStamp* query);
int32_t GS_CheckGroupNewMsg(CEIMNetworkProc* proc, const NWOS_GS_CheckNewMsg* check);
// The version may be null.
int32_t GS_GetGroupFSList(CEIMNetworkProc* proc, const WCHAR* groupId, const WCHAR* version);
int32_t GS_GetGroupFSFileList(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids);
int32_t GS_GetGroupFSFileBySid(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids);
int32_t GS_GetGroupFSFileByImageId(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids);
int32_t GS_DeleteGroupFSFile(CEIMNetworkProc* proc, const NWOS_GS_FileIds* ids);
int32_t GS_JoinGroup(CEIMNetworkProc* proc, const NWOS_GS_JoinParam* join);
int32_t GS_JoinRequest(CEIMNetworkProc* proc, const NWOS_GS_JoinRequestParam* join);
int32_t GS_JoinAccept(CEIMNetworkProc* proc, const NWOS_GS_JoinAcceptParam* accept);
int32_t GS_JoinReject(CEIMNetworkProc* proc, const NWOS_GS_JoinRejectParam* reject);
int32_t GS_GetRole(CEIMNetworkProc* proc, const WCHAR* groupId);
// -1 (logged) for an empty group or client id.
int32_t GS_MsgRevoke(CEIMNetworkProc* proc, const NWOS_GSSendRevoke* revoke);
// The group message; no request is made. 0 queued, 1 missing group, message id or body.
int32_t GS_SendMsg(CEIMNetworkProc* proc, const NWOS_GS_MsgSendInfo* message);

}  // namespace wirelane
