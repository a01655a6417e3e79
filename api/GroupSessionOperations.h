// The group-session operations. Most need a logged-in library (-1 otherwise) and hand the
// caller's record to the group request builders; answers arrive under each request's kind.
#pragma once

#include "api/NWOA.h"

extern "C" {
WIRELANE_API NWOA_RESULT NWOA_GS_GetList();
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupInfo(const NWOS_GS_Input* input);
WIRELANE_API NWOA_RESULT NWOA_GS_EditGroupInfo(const NWOS_GS_EditGroupInfo* info);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupMember(const WCHAR* groupId);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupAdmin(const WCHAR* groupId);
WIRELANE_API NWOA_RESULT NWOA_GS_InviteMember(const NWOS_GS_User* user);
WIRELANE_API NWOA_RESULT NWOA_GS_RejectInvite(const NWOS_GS_SendRejectInvite* reject);
WIRELANE_API NWOA_RESULT NWOA_GS_AcceptInvite(const NWOS_GS_Invite* invite);
WIRELANE_API NWOA_RESULT NWOA_GS_ExitGroup(const WCHAR* groupId);
WIRELANE_API NWOA_RESULT NWOA_GS_RemoveMember(const NWOS_GS_User* user);
WIRELANE_API NWOA_RESULT NWOA_GS_AddAdmin(const NWOS_GS_User* user);
WIRELANE_API NWOA_RESULT NWOA_GS_RemoveAdmin(const NWOS_GS_User* user);
WIRELANE_API NWOA_RESULT NWOA_GS_AssignGroup(const NWOS_GS_UserInfo* user);
WIRELANE_API NWOA_RESULT NWOA_GS_DestroyGroup(const NWOS_GS_DestroyGroup* destroy);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupMsg(const NWOS_GS_GetGroupMsg* query);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupMsgByStamp(const NWOS_GS_GetGroupMsgByStamp* query);
WIRELANE_API NWOA_RESULT NWOA_GS_CheckGroupNewMsg(const NWOS_GS_CheckNewMsg* check);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupFSList(const WCHAR* groupId, const WCHAR* version);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupFSFileList(const NWOS_GS_FileIds* ids);
WIRELANE_API NWOA_RESULT NWOA_GS_DeleteGroupFSFile(const NWOS_GS_FileIds* ids);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupFSFileBySid(const NWOS_GS_FileIds* ids);
WIRELANE_API NWOA_RESULT NWOA_GS_GetGroupFSFileByImageId(const NWOS_GS_FileIds* ids);
WIRELANE_API NWOA_RESULT NWOA_GS_JoinGroup(const NWOS_GS_JoinParam* join);
WIRELANE_API NWOA_RESULT NWOA_GS_JoinRequest(const NWOS_GS_JoinRequestParam* join);
WIRELANE_API NWOA_RESULT NWOA_GS_JoinAccept(const NWOS_GS_JoinAcceptParam* accept);
WIRELANE_API NWOA_RESULT NWOA_GS_JoinReject(const NWOS_GS_JoinRejectParam* reject);
WIRELANE_API NWOA_RESULT NWOA_GS_GetRole(const WCHAR* groupId);
WIRELANE_API NWOA_RESULT NWOA_GS_CreateGroup(const NWOS_GS_CreateGroup* group);
WIRELANE_API NWOA_RESULT NWOA_GS_CreateCorpGroup();
// The new request's id, or -1 without a process object or keywords.
WIRELANE_API NWOA_RESULT NWOA_GS_Search(const NWOS_GS_GroupSearchParam* search);
WIRELANE_API NWOA_RESULT NWOA_GS_SendMsg(const NWOS_GS_MsgSendInfo* message);
WIRELANE_API NWOA_RESULT NWOA_GS_UploadFSFile(const NWOS_GS_UploadFile* upload);
WIRELANE_API NWOA_RESULT NWOA_GS_RestartUploadFSFile(const void* unused);
WIRELANE_API NWOA_RESULT NWOA_GS_DownloadFSFileBySid(const NWOS_GS_DownloadFileBySid* download);
WIRELANE_API NWOA_RESULT NWOA_GS_DownloadFSFileByImageId(const NWOS_GS_DownloadFileByImageId* download);
WIRELANE_API NWOA_RESULT NWOA_GS_SetGroupServerAddr(const void* unused1, const void* unused2);
}

namespace wirelane {
class CEIMNetworkProc;
// The group message's send for the offline cache's replay, in the session that kept it: the
// export's body, refused (2) once that session has ended.
NWOA_RESULT NWO_GS_SendKept(CEIMNetworkProc& owner, const NWOS_GS_MsgSendInfo* message);
}  // namespace wirelane
