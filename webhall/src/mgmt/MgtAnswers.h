// The readers of the management-site answers, each (root element, new record) -> 1, or 0 for a
// null argument, and the result steps' stores, each run on the window's thread with a record
// whose return code mapped to success.
#pragma once

#include "XmlLookup.h"
#include "webhall/webpa.h"

namespace webhall {

// ---- Mail and adverts ----
int ParseMail_GetPreview(XmlNode* root, WEBPS_MailPreview* record);
int ParseMail_SetState(XmlNode* root, WEBPS_SetMailState_Res* record);
int ParseAdvert_GetAdvert(XmlNode* root, WEBPS_Advert* record);
int ParseAdvert_ReportAdvertView(XmlNode* root, WEBPS_AdvertView_Res* record);

// ---- File share ----
// The answers that carry only their envelope.
int ParseFS_Plain(XmlNode* root, WEBPS_FS_Plain_Res* record);
int ParseFS_GETSTATE(XmlNode* root, WEBPS_FS_GetState_Res* record);
int ParseFS_RESTORENODE(XmlNode* root, WEBPS_FS_RestoreNode_Res* record);
int ParseFS_GET_USERLIST(XmlNode* root, WEBPS_FS_GetUserList_Res* record);
int ParseFS_GET_USERNODE(XmlNode* root, WEBPS_FS_GetUserNode_Res* record);
int ParseFS_GET_USERALLDIR(XmlNode* root, WEBPS_FS_GetUserAllDir_Res* record);
int ParseFS_GET_USERDIR(XmlNode* root, WEBPS_FS_GetUserDir_Res* record);
int ParseFS_GET_USERFILE(XmlNode* root, WEBPS_FS_Files_Res* record);
int ParseFS_GET_ALLFILE(XmlNode* root, WEBPS_FS_Files_Res* record);

// ---- Work-log and to-do operations ----
int ParseWorkLog_Add(XmlNode* root, WEBPS_WorkLog_OperateRes* record);
int ParseWorkLog_EditSegment(XmlNode* root, WEBPS_WorkLog_OperateRes* record);
int ParseWorkLog_DelAttachment(XmlNode* root, WEBPS_WorkLog_OperateRes* record);
int ParseTDList_OperatRes(XmlNode* root, WEBPS_TDList_OperatRes* record);

// ---- Channels and open apps ----
int ParseDynamicChannel_GetVersion(XmlNode* root, WEBPS_Channel_Version* record);
int ParseDynamicChannel_GetVersionThird(XmlNode* root, WEBPS_Channel_Version* record);
int ParseDynamicChannel_GetContent(XmlNode* root, WEBPS_Channel_Content* record);
int ParseDynamicChannel_GetContentThird(XmlNode* root, WEBPS_Channel_Content* record);

// ---- H5 cookie (the answer is text, not XML) ----
int ParseGetH5WebCookieAuthInfo(const char* body, int length, WEBPS_GetH5CookieAuthInfo* record);
// Its result step: the first step's answer starts the second, only the second is delivered.
void H5CookieStep(void* record, int type, WPARAM wParam, int requestId);

// ---- Stores ----
void StorePlain(void* record);
void StoreMailPreviews(void* record);
void StoreAdverts(void* record);

// ---- Status mapping ----
int MapWebReturnCode(const WCHAR* code, int type);
int MapWebErrorInfoCode(const WCHAR* code);

}  // namespace webhall
