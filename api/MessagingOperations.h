// The exported operations of chat, broadcasts, history, sync, dialogs, user configuration,
// revokes, chat rooms, offline messages, tokens, vCards and SMS.
#pragma once

#include <cstdint>

#include "api/NWOA.h"

extern "C" {
// One-to-one chat and broadcasts.
WIRELANE_API NWOA_RESULT NWOA_BRT_SendAll(const NWOS_BRT_MsgSendAll* msg);
WIRELANE_API NWOA_RESULT NWOA_BRT_SendPart(const NWOS_BRT_MsgSendPart* msg);
WIRELANE_API NWOA_RESULT NWOA_BRT_Revert(const NWOS_BRT_MsgRevert* msg);
WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsg_RequireRevert(const NWOS_SUC_MsgSendReqRevert* msg);
WIRELANE_API NWOA_RESULT NWOA_SUC_Revert(const NWOS_SUC_MsgRevert* msg);
WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsg(const NWOS_SUC_MsgSendInfo* msg);
WIRELANE_API NWOA_RESULT NWOA_SUC_SendMsgEvent(uint8_t event, const WCHAR* jid, const WCHAR* resource);
WIRELANE_API NWOA_RESULT NWOA_MSG_ImageStatus_Notify(const NWOS_ImageMsg_Send* image);
WIRELANE_API NWOA_RESULT NWOA_MSG_ImageStatus_Query(const NWOS_ImageMsg_Send* image);

// History, message store, sync and adverts.
WIRELANE_API NWOA_RESULT NWOA_SUC_GetHistory();
WIRELANE_API NWOA_RESULT NWOA_Msg_DelMsg(uint8_t category, const WCHAR* messageId);
WIRELANE_API NWOA_RESULT NWOA_Msg_GetMsgByNum(uint8_t category, int32_t number);
WIRELANE_API NWOA_RESULT NWOA_Msg_GetMsgByIds(uint8_t category, const WCHAR* ids);
WIRELANE_API NWOA_RESULT NWOA_Sync_QueryUpdate();
WIRELANE_API NWOA_RESULT NWOA_Sync_QueryUpdate2(uint16_t value);
WIRELANE_API NWOA_RESULT NWOA_Ad_GetAdInfo();

// Dialogs, read marks, unread checks, user configuration, revokes, receipts, switches.
WIRELANE_API NWOA_RESULT NWOA_EventReceived(uint32_t code, const WCHAR* messageId);
WIRELANE_API NWOA_RESULT NWOA_PollLastDialog(int32_t start, int32_t count, int32_t includeLast);
WIRELANE_API NWOA_RESULT NWOA_DialogStick(const WCHAR* action, const WCHAR* type, const WCHAR* dialogId,
                                           const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_DialogStickClear();
WIRELANE_API NWOA_RESULT NWOA_DialogStickPoll();
WIRELANE_API NWOA_RESULT NWOA_SetLastSUCMsgID(const WCHAR* peer, const WCHAR* messageId, int64_t stamp);
WIRELANE_API NWOA_RESULT NWOA_SetLastMUCMsgID(const WCHAR* room, const WCHAR* messageId, int64_t stamp);
WIRELANE_API NWOA_RESULT NWOA_SetLastGSMsgID(const WCHAR* group, const WCHAR* messageId, int64_t stamp);
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadSUCMessage(int32_t includeLast);
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadMUCMessage(int32_t includeLast);
WIRELANE_API NWOA_RESULT NWOA_CheckUnreadGSMessage(int32_t includeLast);
WIRELANE_API NWOA_RESULT NWOA_PollChatMessage(const WCHAR* peer, const WCHAR* messageId, int32_t number, int32_t option);
WIRELANE_API NWOA_RESULT NWOA_UConf_PollOne(const WCHAR* key, const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_UConf_Poll(const WCHAR* keys, const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_UConf_Poll2(const WCHAR* const* keys, int32_t count, const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_UConf_Update(const NWOS_UConfItem* items, int32_t count, int32_t sync,
                                            const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_UConf_UpdateOne(const WCHAR* key, const WCHAR* value, int32_t sync,
                                               const WCHAR* callerText);
WIRELANE_API NWOA_RESULT NWOA_SUC_MsgRevoke(const NWOS_SUCSendRevoke* record);
WIRELANE_API NWOA_RESULT NWOA_MUC_MsgRevoke(const NWOS_MUCSendRevoke* record);
WIRELANE_API NWOA_RESULT NWOA_GS_MsgRevoke(const NWOS_GSSendRevoke* record);
WIRELANE_API NWOA_RESULT NWOA_GetSwitch(const WCHAR* appVersion, const WCHAR* adVersion, const WCHAR* dnsVersion);
WIRELANE_API NWOA_RESULT NWOA_SetFTHttpDNSEnable(uint8_t enable);

// Chat rooms.
WIRELANE_API NWOA_RESULT NWOA_MUC_SendMsgEvent(int32_t type, const WCHAR* room);
WIRELANE_API NWOA_RESULT NWOA_MUC_SendMsg(const NWOS_MUC_MsgSendInfo* msg);
WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomList(int32_t value);
WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomNewMsgByStamp(const NWOS_MUC_GetNewMsgByStamp* query);
WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoomNewMsg(const NWOS_MUC_GetNewMsg* query);
WIRELANE_API NWOA_RESULT NWOA_MUC_CheckRoomNewMsg(const NWOS_MUC_CheckNewMsg* check);
WIRELANE_API NWOA_RESULT NWOA_MUC_QueryRoom(const WCHAR* room);
WIRELANE_API NWOA_RESULT NWOA_MUC_CreateRoom(const WCHAR* room);
WIRELANE_API NWOA_RESULT NWOA_MUC_ModifySubject(const NWOS_MUC_ModifySubject* subject);
WIRELANE_API NWOA_RESULT NWOA_MUC_DestroyRoom(const WCHAR* room, const WCHAR* reason);
WIRELANE_API NWOA_RESULT NWOA_MUC_IJoinRoom(const NWOS_MUC_IJoinRoom* join);
WIRELANE_API NWOA_RESULT NWOA_MUC_IQuitRoom(const NWOS_MUC_IJoinRoom* quit);
WIRELANE_API NWOA_RESULT NWOA_MUC_KickoutUser(const NWOS_MUC_Kickout* kick);
WIRELANE_API NWOA_RESULT NWOA_MUC_AddUserToRoom(const NWOS_MUC_AddUserToRoom* add);
WIRELANE_API NWOA_RESULT NWOA_MUC_InviteUserToRoom(const NWOS_MUC_AddUserToRoom* add);
WIRELANE_API NWOA_RESULT NWOA_ChatToMuc_GetHistoryRecord(const WCHAR* room, const WCHAR* peer, int32_t count);
WIRELANE_API NWOA_RESULT NWOA_ChatToMuc_SendMsg(const NWOS_MUC_ChatToMucMsgSendInfo* history);

// Offline messages, tokens, vCards and SMS.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetNum();
// A return of NWOA_RESULT_OK from the offline, token, vCard and SMS operations means only that the
// request was registered and its stanza queued. The server's answer is not waited for, so nothing
// the caller asked for is available when the call returns.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetHead();
// Takes a single id, unlike the two list operations below. A null or empty id is refused with 1
// before the connection is looked at, so that result can come back even while disconnected.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetMsg(const WCHAR* messageId);
// The record and its pszIds must both be present, and pszIds must not be empty. The record is
// duplicated for the pending request, so the caller may release its own as soon as the call
// returns. The whole list travels in one request.
WIRELANE_API NWOA_RESULT NWOA_Offline_GetMsgs(const NWOS_Offline_PollInfo* poll);
WIRELANE_API NWOA_RESULT NWOA_Offline_GetAllMsg();
// The ids are separated by commas. A long list is split into requests of at most 100 ids, each
// with its own id and its own answer, so 250 ids lead to three answers for one call.
WIRELANE_API NWOA_RESULT NWOA_Offline_DelMsg(const WCHAR* ids);
// Acts on the whole offline store at once, with no id list to narrow it.
WIRELANE_API NWOA_RESULT NWOA_Offline_DelAllMsg();
WIRELANE_API NWOA_RESULT NWOA_GetToken(const NWOS_GetToken* token);
// szResourceId must not be empty. nResourceType picks the path put before it: 0 for /chat/, 1 for
// /muc/ and 2 for /group/.
WIRELANE_API NWOA_RESULT NWOA_GetCloudMessageToken(const NWOS_GetCloundMsgToken* token);
// Here the caller supplies the complete resource path as narrow text, and no prefix is added. A
// null resource is accepted and sent as an empty one; only a null token is refused.
WIRELANE_API NWOA_RESULT NWOA_GetCloudMessageToken_ex(const NWOS_GetToken* token, const char* resource);
WIRELANE_API NWOA_RESULT NWOA_GetVCard(const WCHAR* jid);
// The file is read and encoded inside the call, so the calling thread waits for the disk. A file
// that cannot be read gives 4 and a failed encoding gives 5, neither of which is among the common
// results.
WIRELANE_API NWOA_RESULT NWOA_UpLoadPhoto(const WCHAR* path);
// Needs either photo bytes with a length of at least 1 or a file path. When both are given the
// bytes win and the file is not opened.
WIRELANE_API NWOA_RESULT NWOA_UpLoadPhotoNew(const NWOS_vCard_UploadPhoto* photo);
WIRELANE_API NWOA_RESULT NWOA_DelvCardPhoto();
// Both the number and the message must be non-null; their contents are not checked here.
WIRELANE_API NWOA_RESULT NWOA_Sms_Send(const NWOS_SMS_SendInfo* sms);
}

namespace wirelane {
// A forward declaration is enough because the function below takes the object by reference, which
// spares users of this header the process object's own header.
class CEIMNetworkProc;
// The room message's send for the offline cache's replay, in the session that kept it: the
// export's body, refused (2) once that session has ended.
NWOA_RESULT NWO_MUC_SendKept(CEIMNetworkProc& owner, const NWOS_MUC_MsgSendInfo* msg);
}  // namespace wirelane
