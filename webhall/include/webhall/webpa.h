// Webhall's management-site requests (work logs, to-do lists, channels, mail, adverts, file
// share, attendance, the merged poll, cloud messages). Each WEBPA_ request export returns its
// request id at once (0 when an argument is refused); the result reaches every registered
// result callback later, on the thread that called HTTPA_Init_Mgt, newest registration first,
// with the same type and id. A callback sees the record only during its call.
#pragma once

#include <cstdint>

#include "webhall/webhall.h"
#include "webservo/mgtrecords.h"

// The status block of a result: 0 success, 4 no usable result, 20 the user is offline, other
// values mapped from the site's return code.
struct WebResultStatus {
  int32_t status;
  WCHAR text[1024];  // the error text of a failed request, else empty
};

typedef void (*WebResultCallback)(int type, int requestId, WebResultStatus* status, void* record, intptr_t context);


// Cloud-message history: the stored messages of a conversation, as the messaging library's
// message records (one entry per stored item; an item it could not read stays empty), and the
// conversation key of the request.
struct NWOS_UserRecvSession;
struct NWOS_MUC_GroupChatInfo;
struct NWOS_GS_MessageInfo;
struct WEBPS_CloudMessageSUCInfo {
  NWOS_UserRecvSession* messages;
  int32_t count;
  WCHAR* key;
};
struct WEBPS_CloudMessageMUCInfo {
  NWOS_MUC_GroupChatInfo* messages;
  int32_t count;
  WCHAR* key;
};
struct WEBPS_CloudMessageGroupInfo {
  NWOS_GS_MessageInfo* messages;
  int32_t count;
  WCHAR* key;
};

// A page of work logs.
struct WEBPS_Req_WorkLogList {
  int64_t scope;
  int32_t pageMax;
  int32_t curr;
  int32_t contentMax;
};

// A new work-log content, with an optional attachment file.
struct WEBPS_Req_WorkLogAdd {
  const WCHAR* content;
  const WCHAR* attachmentPath;
};
// A work-log segment's new content.
struct WEBPS_Req_WorkLogEdit {
  int32_t contentType;
  int64_t id;
  const WCHAR* content;
};
// A to-do item to add (label, category, status) or edit (category, id); time in local seconds.
struct WEBPS_Req_TDList {
  const WCHAR* content;
  int32_t label;
  int32_t category;
  int32_t status;
  int64_t id;
  int64_t time;
};
// A new status or label for the to-do items of an id list.
struct WEBPS_Req_TDListStatus {
  int32_t status;
  const WCHAR* ids;
};
struct WEBPS_Req_TDListLabel {
  int32_t label;
  const WCHAR* ids;
};
// Moves a to-do item to another time (local seconds), deleting it first when asked.
struct WEBPS_Req_TDListTransfer {
  int64_t id;
  int32_t del;
  int64_t moveTime;
};

// An advert the user saw: when (local seconds) and where ("win_chat" when no source is given).
struct WEBPS_AdvertViewEntry {
  int64_t recordId;
  const WCHAR* advertId;
  int64_t viewTime;
  const WCHAR* source;
};

// One entry of a shared file or folder list.
struct WEBPS_FS_FileEntry {
  WCHAR name[256];
  int64_t size;
  int64_t date;
  int64_t shareTime;
  WCHAR path[256];
};

extern "C" {
WEBHALL_API int WINAPI WEBPA_Init();
WEBHALL_API void WINAPI WEBPA_Release();
WEBHALL_API int WINAPI WEBPA_IsRequesting(int type, int* id);
WEBHALL_API int WINAPI WEBPA_IsWorkLogTimeRuleGetting(int* id);
WEBHALL_API void WINAPI WEBPA_SetRequestResultCallback(WebResultCallback callback, intptr_t context, void** handle);
WEBHALL_API void WINAPI WEBPA_UnsetRequestResultCallback(void* handle);

// ---- Work log and to-do list ----
// While a merged poll is under way the time rule is one of its parts: its id comes back.
WEBHALL_API int WINAPI WEBPA_WorklogGetTimeRule();
WEBHALL_API int WINAPI WEBPA_WorklogGetList(const WEBPS_Req_WorkLogList* query);
WEBHALL_API int WINAPI WEBPA_WorklogGetContent(int64_t id);
// A page of to-do items (the answer carries the query back) or the items of an id list.
WEBHALL_API int WINAPI WEBPA_GetTDListList(const WEBPS_Req_TDListList* query);
WEBHALL_API int WINAPI WEBPA_GetTDList(const WCHAR* ids);
WEBHALL_API int WINAPI WEBPA_WorklogAddContent(const WEBPS_Req_WorkLogAdd* content);
WEBHALL_API int WINAPI WEBPA_WorklogEditContent(const WEBPS_Req_WorkLogEdit* edit);
WEBHALL_API int WINAPI WEBPA_WorklogDeleteAttachment(int64_t attachmentId);
WEBHALL_API int WINAPI WEBPA_NewTDList(const WEBPS_Req_TDList* item);
WEBHALL_API int WINAPI WEBPA_EditTDList(const WEBPS_Req_TDList* item);
WEBHALL_API int WINAPI WEBPA_ModifyTDListStatus(const WEBPS_Req_TDListStatus* change);
WEBHALL_API int WINAPI WEBPA_ModifyTDListLabel(const WEBPS_Req_TDListLabel* change);
WEBHALL_API int WINAPI WEBPA_DeleteTDList(int64_t id);
WEBHALL_API int WINAPI WEBPA_TransferTDList(const WEBPS_Req_TDListTransfer* transfer);

// ---- Channels and open apps ----
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelVersion();
WEBHALL_API int WINAPI WEBPA_GetDynamicChannel(const WCHAR* ids, int kind);
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelVersionThird();
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelThird(const WCHAR* ids, int kind);
// The images of channels (apps) as an archive below the image path.
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelImage(const WCHAR* path);
WEBHALL_API int WINAPI WEBPA_GetDynamicChannelImageThird(const WCHAR* path);

// ---- Mail, adverts ----
WEBHALL_API int WINAPI WEBPA_GetMailPreview(const WCHAR* ids);
WEBHALL_API int WINAPI WEBPA_SetMailState(const WCHAR* ids, int state);
WEBHALL_API int WINAPI WEBPA_GetAdvert();
WEBHALL_API int WINAPI WEBPA_ReportAdvertView(const WEBPS_AdvertViewEntry* entries, int count);

// ---- File share ----
WEBHALL_API int WINAPI WEBPA_FSStart(int start);
WEBHALL_API int WINAPI WEBPA_FSGetState();
WEBHALL_API int WINAPI WEBPA_FSBindNode(const WCHAR* id, const WCHAR* host);
WEBHALL_API int WINAPI WEBPA_FSAlterNode(const WCHAR* target, const WCHAR* host);
WEBHALL_API int WINAPI WEBPA_FSClearNode(const WCHAR* id);
WEBHALL_API int WINAPI WEBPA_FSDelNode(const WCHAR* id);
WEBHALL_API int WINAPI WEBPA_FSRestoreNode(const WCHAR* id);
WEBHALL_API int WINAPI WEBPA_FSAddDir(const WCHAR* node, const WCHAR* name, const WCHAR* userRights);
WEBHALL_API int WINAPI WEBPA_FSAddDirAndBindNode(const WCHAR* node, const WCHAR* name, const WCHAR* userRights,
                                                 const WCHAR* host);
WEBHALL_API int WINAPI WEBPA_FSDelDir(const WCHAR* node, const WCHAR* name);
WEBHALL_API int WINAPI WEBPA_FSAlterDir(const WCHAR* node, const WCHAR* target, const WCHAR* name,
                                        const WCHAR* userRights);
WEBHALL_API int WINAPI WEBPA_FSAddFile(const WCHAR* node, const WCHAR* shareDir, const WEBPS_FS_FileEntry* files,
                                       int count);
WEBHALL_API int WINAPI WEBPA_FSAddFileAndBindNode(const WCHAR* node, const WCHAR* shareDir, const WCHAR* dirUserRights,
                                                  const WEBPS_FS_FileEntry* files, int count, const WCHAR* host);
WEBHALL_API int WINAPI WEBPA_FSDelFile(const WCHAR* node, const WCHAR* shareDir, const WCHAR* const* names, int count);
WEBHALL_API int WINAPI WEBPA_FSAddFloder(const WCHAR* node, const WCHAR* shareDir, const WEBPS_FS_FileEntry* folders,
                                         int count);
WEBHALL_API int WINAPI WEBPA_FSAddFloderAndBindNode(const WCHAR* node, const WCHAR* shareDir,
                                                    const WCHAR* dirUserRights, const WEBPS_FS_FileEntry* folders,
                                                    int count, const WCHAR* host);
WEBHALL_API int WINAPI WEBPA_FSDelFloder(const WCHAR* node, const WCHAR* shareDir, const WCHAR* const* names,
                                         int count);
WEBHALL_API int WINAPI WEBPA_FSGetUserList();
WEBHALL_API int WINAPI WEBPA_FSGetUserNode(const WCHAR* user);
WEBHALL_API int WINAPI WEBPA_FSGetUserAllDir();
WEBHALL_API int WINAPI WEBPA_FSGetUserDir(const WCHAR* user, const WCHAR* node);
WEBHALL_API int WINAPI WEBPA_FSGetUserFile(const WCHAR* user, const WCHAR* node, const WCHAR* shareDir, int pageMax,
                                           int curr);
WEBHALL_API int WINAPI WEBPA_FSGetAllFile(int pageMax, int curr, const WCHAR* org);

// ---- Attendance ----
WEBHALL_API int WINAPI WEBPA_GetAttendanceInfo();
// kind: 1 check in, 2 check in anyway, 3 check out, 4 check out again (others check in).
WEBHALL_API int WINAPI WEBPA_CheckAttendance(int kind, const WCHAR* section);
WEBHALL_API int WINAPI WEBPA_EditAttendanceRemark(const WCHAR* comment);
WEBHALL_API int WINAPI WEBPA_SetAttendanceRemind(int on);

// ---- Merged poll ----
// One request for attendance, the work-log rule, channel and app versions and the file-share
// state; while it is under way the polls it covers return its id.
WEBHALL_API int WINAPI WEBPA_GetCollectionInfo(const WCHAR* fromVer, const WCHAR* upVer, const WCHAR* upSrc,
                                               const WCHAR* upType);

// ---- Cloud-message history ----
// "to" and "from" in seconds or milliseconds; a "from" above 0 reads forward from it, else back
// from "to"; at most `length` messages.
WEBHALL_API int WINAPI WEBPA_GetSUCCloudMessage(const WCHAR* userA, const WCHAR* userB, int64_t to, int64_t from,
                                                int length);
WEBHALL_API int WINAPI WEBPA_GetMUCCloudMessage(const WCHAR* room, int64_t to, int64_t from, int length);
WEBHALL_API int WINAPI WEBPA_GetGroupCloudMessage(const WCHAR* group, int64_t to, int64_t from, int length);

// ---- H5 cookie ----
WEBHALL_API int WINAPI WEBPA_GetH5WebCookieAuthInfo();
}
