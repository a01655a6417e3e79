// Webhall: the web-service requests of the client. Requests are started by the HTTPS_
// exports, run on worker threads, and their outputs (HTTPS_Output, webservo/webservo.h)
// reach the caller's thread through message 2912 of a hidden window that HTTPA_Init_Mgt
// creates; the window procedure calls every registered result callback with (request type,
// output) and releases the output afterwards. Result records are in webservo/records.h.
#pragma once

#include <cstdint>

#include "webservo/records.h"
#include "win32/wintypes.h"

#ifndef WEBHALL_API
#define WEBHALL_API
#endif

enum HTTPE_REQUESTTYPE : int32_t {
#define HTTPE_TYPE(value, name) name = value,
#include "webhall/RequestTypeNames.def"
#undef HTTPE_TYPE
};

// The result message of the hidden window: wParam the request type, lParam the output.
constexpr UINT WM_HTTP_REQUEST_RESULT = 2912;

typedef void (*HTTPA_RequestResultCallback)(HTTPE_REQUESTTYPE type, HTTPS_Output* output);

extern "C" {
// ---- Management ----
WEBHALL_API int WINAPI HTTPA_Init_Mgt();
WEBHALL_API int WINAPI HTTPA_Release_Mgt();
WEBHALL_API void WINAPI HTTPA_SetRequestResultCallback_Mgt(HTTPA_RequestResultCallback callback, intptr_t user,
                                                           void** handle);
WEBHALL_API void WINAPI HTTPA_UnsetRequestResultCallback_Mgt(void* handle);
WEBHALL_API int WINAPI HTTPA_IsRequesting(int type, LONG* requestId);
WEBHALL_API int WINAPI HTTPA_StopRequest(LONG requestId);
WEBHALL_API int WINAPI HTTPA_StopAllRequest();
WEBHALL_API LONG WINAPI HTTPA_WebLogin();
WEBHALL_API void WINAPI HTTPA_WebLogoff();
WEBHALL_API LONG WINAPI HTTPA_GetUrlConfig(const WCHAR* version, const WCHAR* siteUrl);
WEBHALL_API int WINAPI HTTPA_SetAdvertRequestInfo(const SAdvertRequestInfo* info);

// ---- E-mail ----
WEBHALL_API LONG WINAPI HTTPS_EMail_GetPermissions(const WCHAR* jid, int allowStoredToken);
WEBHALL_API LONG WINAPI HTTPS_EMail_NotifyNewEmail(const HTTPS_EMail_New* record);
WEBHALL_API LONG WINAPI HTTPS_EMail_SyncStatus(const WCHAR* jid);
WEBHALL_API LONG WINAPI HTTPS_EMail_FreePermissions(const WCHAR* jid);
WEBHALL_API void WINAPI HTTPS_EMail_SetToken(const WCHAR* token);
WEBHALL_API int WINAPI HTTPS_EMail_TokenExist();
WEBHALL_API void WINAPI HTTPS_EMail_RemoveAllTask();

// ---- Portal, DDS configuration, group QR code, switches, helper pages ----
WEBHALL_API LONG WINAPI HTTPS_MSG_Portal_Browse(const WCHAR* pageUrl);
WEBHALL_API LONG WINAPI HTTPS_GetDDSConfig();
// The business data behind a business message's address, as the messaging library's
// NWOS_BusinessDataInfo (the output's result record).
WEBHALL_API LONG WINAPI HTTPS_GetBusinessData(const WCHAR* url);
WEBHALL_API LONG WINAPI HTTPS_GetGroupQR(const WCHAR* groupId);
WEBHALL_API LONG WINAPI HTTPS_GetSwitchInfo(const WCHAR* advertSwitchVersion);
WEBHALL_API LONG WINAPI HTTPS_QuorvelHelper();

// ---- Adverts ----
// The advert for a slot (result HTTPS_Advert_AdResponse); the caller's 64-bit value rides as
// the output's user data (a payload of its low and high halves). Creative type 5 is asked
// for as 6; a type outside 1 to 5 asks for no particular type.
WEBHALL_API LONG WINAPI HTTPS_GetAdvert(const WCHAR* uid, const WCHAR* cid, const WCHAR* slotId, const WCHAR* appId,
                                        int creativeType, int width, int height, const int64_t* userValue);
// Reports that a text advert was shown or clicked: a GET of "<report URL>?cid=<cid>&uid=<uid>"
// whose answer is not read.
WEBHALL_API LONG WINAPI HTTPS_DisplayTextAdvertRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl);
WEBHALL_API LONG WINAPI HTTPS_ClickTextAdvertRpy(const WCHAR* uid, const WCHAR* cid, const WCHAR* reportUrl);

// ---- Partner companies and download by URL ----
WEBHALL_API LONG WINAPI HTTPS_GetPartnerApplyJoinOpenUser(const WCHAR* targetCid);
WEBHALL_API LONG WINAPI HTTPS_PartnerAgreeOrReject(const WCHAR* targetCid, int status, const WCHAR* requestUid,
                                                   const WCHAR* extra);
WEBHALL_API LONG WINAPI HTTPS_PartnerGetCompanySettings(const WCHAR* companyId);
WEBHALL_API LONG WINAPI HTTPS_PartnerGetFriendCompanyList(int currPage, int pageSize, const WCHAR* uid, int type,
                                                          int index);
WEBHALL_API LONG WINAPI HTTPS_DownloadFileByUrl(const SUrlDownloadInputInfo* info);

// ---- Documents ----
WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocList(const HTTPS_GetDocList* list);
WEBHALL_API LONG WINAPI HTTPS_Doc_DocSearchList(const HTTPS_GetDocList* list);
WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocPreviewUrl(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocDownloadUrl(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocAttribute(const HTTPS_GetDocAttribute* query);
WEBHALL_API LONG WINAPI HTTPS_Doc_GetDocAccessRecord(const HTTPS_GetDocAttribute* query);
WEBHALL_API LONG WINAPI HTTPS_Doc_TransferFiles(const HTTPS_DocTransfer* transfer);
WEBHALL_API LONG WINAPI HTTPS_Doc_ToDisk(const HTTPS_DocToDisk* save);

// ---- Network disk ----
WEBHALL_API LONG WINAPI HTTPS_Disk_IsDiskManager();
WEBHALL_API LONG WINAPI HTTPS_Disk_NewDisk(const HTTPS_DiskOperate* disk);
WEBHALL_API LONG WINAPI HTTPS_Disk_EditDisk(const WCHAR* id, const HTTPS_DiskOperate* disk);
WEBHALL_API LONG WINAPI HTTPS_Disk_RemoveDisk(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetDiskList(const WCHAR* version, int pageNo, int pageSize);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetSubDiskList();
WEBHALL_API LONG WINAPI HTTPS_Disk_DiskOrder(const WCHAR* id, int direction);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetDiskDetail(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_NewFolder(const WCHAR* parent, const WCHAR* parentType, const WCHAR* name);
WEBHALL_API LONG WINAPI HTTPS_Disk_RenameFolder(const WCHAR* id, const WCHAR* name);
WEBHALL_API LONG WINAPI HTTPS_Disk_RemoveFolder(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_MoveFolder(const WCHAR* id, const WCHAR* parent, const WCHAR* parentType);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetFolderList(const WCHAR* id, const WCHAR* idType, int pageNo, int pageSize);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetSubFolderList(const WCHAR* id, const WCHAR* idType);
WEBHALL_API LONG WINAPI HTTPS_Disk_FolderDetail(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_UploadFileOK(const HTTPS_DiskFileOperate* file);
WEBHALL_API LONG WINAPI HTTPS_Disk_UpdateFile(const HTTPS_DiskFileOperate* file);
WEBHALL_API LONG WINAPI HTTPS_Disk_RenameFile(const WCHAR* id, const WCHAR* name);
WEBHALL_API LONG WINAPI HTTPS_Disk_DeleteFile(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_MoveFile(const HTTPS_DiskFileCopy* copy);
WEBHALL_API LONG WINAPI HTTPS_Disk_CutFile(const HTTPS_DiskFileCopy* copy);
WEBHALL_API LONG WINAPI HTTPS_Disk_CopyFile(const HTTPS_DiskFileCopy* copy);
WEBHALL_API LONG WINAPI HTTPS_Disk_FileDetail(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_FileAccessRecord(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_HistoryFile(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_DeleteFileHistory(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_TransferFiles(const HTTPS_DocTransfer* transfer);
WEBHALL_API LONG WINAPI HTTPS_Disk_SearchDocList(const HTTPS_SearchDisk* search);
WEBHALL_API LONG WINAPI HTTPS_Disk_GetPreviewURL(const WCHAR* id);
WEBHALL_API LONG WINAPI HTTPS_Disk_CheckFile(const HTTPS_DiskFileCheck* check);

// ---- Network-disk transfer ----
// Each upload or download is a task named by its task id; its status (types 42 upload, 43
// download: HTTPS_FT_TransStatus, the error in the output's status) and its progress (44, 45:
// HTTPS_FT_TransProgress) reach the result callbacks, with a copy of the task's record as
// user data. Statuses: upload 101 queued, 102 waiting for its token, 103 sending, 104
// complete, 105 failed, 106 paused; download 150 to 155 likewise. A paused or failed task is
// continued by calling the export again with the same task id.
// 0 queued, 1 refused.
WEBHALL_API int WINAPI HTTPS_Disk_UploadFile(const HTTPS_FT_UploadFile* record);
WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile(const HTTPS_FT_DownloadFile* record);
// 0 paused, -2 no such task, -1 empty id.
WEBHALL_API int WINAPI HTTPS_Disk_UploadFile_Pause(const WCHAR* taskId);
WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile_Pause(const WCHAR* taskId);
// 0 removed (its failure status reported), -1 no such task or empty id.
WEBHALL_API int WINAPI HTTPS_Disk_DownloadFile_Remove(const WCHAR* taskId);
WEBHALL_API int WINAPI HTTPS_Disk_UploadFile_Remove(const WCHAR* taskId);

// ---- Embedded web pages ----
WEBHALL_API LONG WINAPI HTTPS_GetH5WebKeldaAuthInfo(int forceNewToken);
WEBHALL_API int WINAPI HTTPS_CreateKeldaHeadersInfo(const WCHAR* sessionToken, const WCHAR* url, const WCHAR* method,
                                                    const WCHAR* body, WCHAR* out, int outChars);
}

// The token result the main client passes to a start function: an error code (0 success)
// followed by the token text.
struct HTTP_TokenResult {
  int32_t errorCode;
  WCHAR token[1];  // zero-terminated, as long as it needs
};
