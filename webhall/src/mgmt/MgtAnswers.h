// The readers of the management-site answers, each (root element, new record) -> 1, or 0 for a
// null argument, and the result steps' stores, each run on the window's thread with a record
// whose return code mapped to success.
#pragma once

#include "common/XmlLookup.h"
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

// ---- Work log and to-do list ----
int ParseWorkLog_GetSegment(XmlNode* root, WEBPS_WorkLog_GetSegment* record);
int ParseWorkLog_GetItem(XmlNode* root, WEBPS_WorkLog_GetItemRes* record);
int ParseWorkLog_GetDetail(XmlNode* root, WEBPS_WorkLog_GetDetailRes* record);
int ParseTDList_GetTDListInfoRes(XmlNode* root, WEBPS_TDList_ListInfo* record);

// ---- Attendance and the merged poll ----
int ParseGetAttendanceInfo(XmlNode* root, SAttendanceInfo* record);
int ParseAttendanceCheck(XmlNode* root, SAttendanceCheck* record);
int ParseAttendanceEditRemark(XmlNode* root, WEBPS_AttendanceEditRemark* record);
int ParseAttendanceSetRemind(XmlNode* root, WEBPS_AttendanceSetRemind* record);
// 0 when a contained answer was refused.
int ParseGetCollectionInfo(XmlNode* root, WEBPS_CollectionInfo* record);
// The merged poll's step: the contained answers go through their own types' steps.
void CollectionStep(void* record, int type, WPARAM wParam, int requestId);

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
// The image answers are archives: (answer bytes, length, record) -> 1 when an image was read.
int ParseDynamicChannel_GetImage(const char* body, int length, WEBPS_Channel_Image* record);
int ParseDynamicChannel_GetImageThird(const char* body, int length, WEBPS_Channel_Image* record);

// ---- H5 cookie (the answer is text, not XML) ----
int ParseGetH5WebCookieAuthInfo(const char* body, int length, WEBPS_GetH5CookieAuthInfo* record);
// Its result step: the first step's answer starts the second, only the second is delivered.
void H5CookieStep(void* record, int type, WPARAM wParam, int requestId);

// ---- Stores ----
// Each returns the status of a result whose return code mapped to success: 0, or what the
// store found wrong with the data.
int StorePlain(void* record);
int StoreMailPreviews(void* record);
int StoreAdverts(void* record);
// Rebuilds the day's time sections; 2 for a start or end that is not "h:m".
int StoreTimeRule(void* record);
int StoreWorkLogList(void* record);
// Refills the listed work log and, when the log is today's, the day's log.
int StoreWorkLogDetail(void* record);
int StoreToDoList(void* record);
int StoreAttendance(void* record);
int StoreAttendanceCheck(void* record);
int StoreAttendanceRemark(void* record);

// ---- Status mapping ----
// The status and record of the answers without a return code (images, cloud messages).
void DirectStep(void* record, int type, WPARAM wParam, int requestId);
int MapWebReturnCode(const WCHAR* code, int type);
int MapWebErrorInfoCode(const WCHAR* code);

}  // namespace webhall
