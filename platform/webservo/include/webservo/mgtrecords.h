// Result records of the management-site requests. Each is a plain structure; `_New(n)` makes an
// array of n zeroed records (entry arrays of list answers come from it too), `_Free` releases
// one record with everything it owns, `_Dup` makes a deep copy. Owned texts, byte blocks and
// arrays are tracked-heap blocks (heapwell); an array member owns `count` entries plus the
// zeroed spares behind them.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

struct WEBPS_Mgt_ErrorInfo {
  WCHAR code[100];
  WCHAR message[1024];
};

// ---- Work log ----
struct WEBPS_WorkLog_GetSegment {
  WCHAR ret[100];
  WCHAR action[100];
  WCHAR start[100];
  WCHAR end[100];
  uint8_t hour;
  uint8_t minute;
};
struct WEBPS_WorkLog_Item {
  int64_t id;
  WCHAR* shortContent;
  int32_t commentCount;
  WCHAR logDate[100];
  int32_t attachment;
};
struct WEBPS_WorkLog_GetItemRes {
  WCHAR ret[100];
  WCHAR action[100];
  int32_t total;
  int32_t scope;
  int32_t pageMax;
  int32_t curr;
  int32_t contentMax;
  WEBPS_WorkLog_Item* items;
  int32_t count;
};
struct WEBPS_WorkLog_Segment {
  int64_t id;
  WCHAR* content;
  uint8_t type;
  WCHAR begin[100];
  WCHAR end[100];
  uint8_t status;
  WCHAR lastModifyTime[100];
  int64_t time;
  WCHAR finishedTime[100];
};
struct WEBPS_WorkLog_Attachment {
  int64_t id;
  WCHAR fileName[512];
  int32_t fileSize;
  WCHAR downloadPath[2050];
  WCHAR commentId[200];
  WCHAR uploadUserId[200];
  WCHAR uploadUserName[200];
};
struct WEBPS_WorkLog_Comment {
  int64_t id;
  WCHAR commentUserId[200];
  WCHAR commentUserName[200];
  WCHAR time[100];
  WCHAR* content;
};
struct WEBPS_WorkLog_GetDetailRes {
  WCHAR ret[100];
  WCHAR action[100];
  int64_t id;
  WCHAR logDate[100];
  WEBPS_WorkLog_Segment* segments;
  int32_t segmentCount;
  WEBPS_WorkLog_Attachment* attachments;
  int32_t attachmentCount;
  WEBPS_WorkLog_Comment* comments;
  int32_t commentCount;
};
struct WEBPS_WorkLog_OperateRes {
  int32_t operation;  // 1 add, 2 edit segment, 3 delete attachment
  WCHAR ret[100];
  int64_t id;
};

// ---- File share ----
// The fifteen answers that carry nothing but the envelope share this layout.
struct WEBPS_FS_Plain_Res {
  WCHAR ret[10];
  WCHAR action[100];
};
struct WEBPS_FS_GetState_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR shareStatus[50];
  WCHAR bindingNode[256];
};
struct WEBPS_FS_RestoreNode_Res_Item_File {
  int32_t folder;
  int64_t size;
  int64_t date;
  int64_t shareTime;
  WCHAR name[256];
  WCHAR path[256];
};
struct WEBPS_FS_RestoreNode_Res_Item_Dir {
  WCHAR name[256];
  WCHAR* userRights;
  int64_t stamp;
  WEBPS_FS_RestoreNode_Res_Item_File* files;
  int32_t fileCount;
};
struct WEBPS_FS_RestoreNode_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR nodeId[256];
  WCHAR host[256];
  int32_t binding;
  WEBPS_FS_RestoreNode_Res_Item_Dir* dirs;
  int32_t dirCount;
};
struct WEBPS_FS_GetUserList_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR* userList;
};
struct WEBPS_FS_GetUserNode_Res_Item {
  WCHAR user[100];
  WCHAR nodeId[256];
  WCHAR host[256];
  uint8_t binding;
};
struct WEBPS_FS_GetUserNode_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WEBPS_FS_GetUserNode_Res_Item* nodes;
  int32_t count;
};
struct WEBPS_FS_Dir_Item {
  WCHAR name[256];
  WCHAR* userRights;
  int64_t stamp;
};
typedef WEBPS_FS_Dir_Item WEBPS_FS_GetUserAllDir_Res_Item_Dir;
typedef WEBPS_FS_Dir_Item WEBPS_FS_GetUserDir_Res_Item;
struct WEBPS_FS_GetUserAllDir_Res_Item {
  WCHAR userId[100];
  WCHAR node[256];
  int32_t haveFile;
  WEBPS_FS_Dir_Item* dirs;
  int32_t dirCount;
};
struct WEBPS_FS_GetUserAllDir_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WEBPS_FS_GetUserAllDir_Res_Item* users;
  int32_t count;
};
struct WEBPS_FS_GetUserDir_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WEBPS_FS_Dir_Item* dirs;
  int32_t count;
};
struct WEBPS_FS_File_Item {
  WCHAR user[100];  // only the all-files answer names the user
  WCHAR node[256];
  WCHAR shareDir[256];
  int32_t folder;
  int64_t size;
  int64_t date;
  int64_t shareTime;
  WCHAR name[256];
};
typedef WEBPS_FS_File_Item WEBPS_FS_GetUserFile_Res_Item;
typedef WEBPS_FS_File_Item WEBPS_FS_GetAllFile_Res_Item;
struct WEBPS_FS_Files_Res {
  WCHAR ret[10];
  WCHAR action[100];
  int32_t total;
  int32_t pageMax;
  int32_t curr;
  WCHAR org[100];  // only the all-files answer carries it
  WEBPS_FS_File_Item* files;
  int32_t count;
};
typedef WEBPS_FS_Files_Res WEBPS_FS_GetUserFile_Res;
typedef WEBPS_FS_Files_Res WEBPS_FS_GetAllFile_Res;

// ---- Mail previews ----
struct WEBPS_MailPreviewInfo {
  int64_t id;
  int32_t state;
  int32_t hasAttach;
  WCHAR* subject;
  WCHAR* url;
  WCHAR* senderUid;
  WCHAR* senderName;
  WCHAR* senderMailAddr;
  WCHAR* abstractText;
  int64_t createTime;
};
struct WEBPS_MailPreview {
  WCHAR ret[10];
  WCHAR action[100];
  WEBPS_MailPreviewInfo* mails;
  int32_t count;
};
struct WEBPS_SetMailState_Res {
  WCHAR ret[10];
  WCHAR action[100];
  int32_t state;
};

// ---- Adverts ----
struct WEBPS_AdvertInfo {
  WCHAR* id;
  WCHAR* subject;
  WCHAR* url;
  WCHAR* text1;
  WCHAR* text2;
};
struct WEBPS_Advert {
  WCHAR ret[10];
  WCHAR action[100];
  int32_t pollT;
  int32_t reportT;
  WEBPS_AdvertInfo* adverts;
  int32_t count;
};
struct WEBPS_AdvertView_Res {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR* ids;
};

// ---- To-do list operations ----
struct WEBPS_TDList_OperatRes {
  WCHAR ret[10];
  int32_t operation;  // 1 add, 2 edit, 3 status, 4 label, 5 delete, 6 transfer; 0 unknown
  int64_t id;
};

// ---- To-do list pages ----
// A to-do list query (page of a time range); the answer of a page query carries a copy.
struct WEBPS_Req_TDListList {
  int64_t begin;
  int64_t end;
  int32_t label;
  int32_t category;
  int32_t status;
  int32_t pageMax;
  int32_t curr;
};
struct WEBPS_TDList_ItemDetail {
  int64_t id;
  WCHAR* content;
  int64_t createTime;  // local seconds
  int16_t status;
  int16_t label;
  int16_t category;
  int64_t time;              // local seconds
  int64_t updateLatestTime;  // seconds
  int64_t finishedTime;      // seconds
};
struct WEBPS_TDList_ListInfo {
  WCHAR ret[10];
  uint8_t kind;  // 0 "list", 1 "poll"
  int32_t total;
  WEBPS_Req_TDListList query;
  WEBPS_TDList_ItemDetail** items;  // one pointer per item, plus a null spare
  int32_t count;
};

// ---- Dynamic channels and open apps ----
struct WEBPS_Channel_VerInfo {
  WCHAR id[512];
  WCHAR ver[512];
  WCHAR imgVer[512];
};
typedef WEBPS_Channel_VerInfo WEBPS_Channel_VerInfo_Third;
struct WEBPS_Channel_Version {
  WCHAR ret[10];
  WCHAR action[100];
  int32_t enabled;
  WEBPS_Channel_VerInfo* versions;
  int32_t count;
};
typedef WEBPS_Channel_Version WEBPS_Channel_Version_Third;
struct WEBPS_ChannelName {
  WCHAR lang[128];
  WCHAR name[1024];
};
// A channel (or, with the open-app fields, an app of another provider).
struct WEBPS_ChannelInfo {
  WCHAR id[512];
  WCHAR modStr[512];
  int32_t nonWeb;
  WCHAR ver[512];
  WCHAR imgVer[512];
  int32_t auth;
  WCHAR url[1024];
  int32_t width;
  int32_t height;
  int32_t browser;
  WEBPS_ChannelName* names;
  int32_t nameCount;
  int32_t ico;
  BYTE* listImage;
  int32_t listImageLength;
  BYTE* otherImage;
  int32_t otherImageLength;
  int32_t test;  // open apps only
};
typedef WEBPS_ChannelInfo WEBPS_ChannelInfo_Third;
struct WEBPS_Channel_Content {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR imageUrl[1024];
  int32_t kind;
  WCHAR moreUrl[1024];  // open apps only
  WEBPS_ChannelInfo* channels;
  int32_t count;
};
typedef WEBPS_Channel_Content WEBPS_Channel_Content_Third;
// The images of channels (or apps) by id: kind "1" is the first image, any other the second.
struct WEBPS_Channel_ImageInfo {
  WCHAR id[512];
  int32_t ico;
  BYTE* firstImage;
  int32_t firstImageLength;
  BYTE* secondImage;
  int32_t secondImageLength;
};
typedef WEBPS_Channel_ImageInfo WEBPS_Channel_ImageInfoThird;
struct WEBPS_Channel_Image {
  WEBPS_Channel_ImageInfo** images;
  int32_t count;
};
typedef WEBPS_Channel_Image WEBPS_Channel_ImageThird;

// ---- Attendance ----
struct SAttendanceSection {
  WCHAR id[128];
  WCHAR start[128];
  WCHAR end[128];
  WCHAR scope[128];
  int32_t checkIn;
  int32_t checkOut;
  int64_t checkInTime;   // seconds
  int64_t checkOutTime;  // seconds
  WCHAR checkInIp[128];
  WCHAR checkOutIp[128];
  WCHAR checkInStatus[128];
  WCHAR checkOutStatus[128];
  WCHAR checkInShow[128];
  WCHAR checkOutShow[128];
  WCHAR checkDevice[128];
};
struct SAttendanceInfo {
  WCHAR ret[10];
  WCHAR action[100];
  SAttendanceSection* sections;
  int32_t count;
  WCHAR* comment;
  int32_t checkInRemind;
  int32_t aheadTime;
  int32_t checkOutRemind;
  int32_t delayTime;
  int64_t stamp;
  int32_t awoke;
  int32_t deviceStatus;
};
struct SAttendanceCheck {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR section[128];
  int32_t kind;  // 1 checkin_pre, 2 force_checkin, 3 checkout, 4 update_checkout, else 0
  int64_t time;  // seconds
  WCHAR ip[128];
};
struct WEBPS_AttendanceEditRemark {
  WCHAR ret[10];
  WCHAR action[100];
  WCHAR* remark;
};
struct WEBPS_AttendanceSetRemind {
  WCHAR ret[10];
  WCHAR action[100];
};

// ---- Merged poll ----
// The answers one merged poll carries; each is null unless the site sent it.
struct WEBPS_CollectionInfo {
  WCHAR ret[10];
  WCHAR action[100];
  SAttendanceInfo* attendance;
  WEBPS_WorkLog_GetSegment* workLogRule;
  WEBPS_Channel_Version* channelVersion;
  WEBPS_Channel_Version_Third* openAppVersion;
  WEBPS_FS_GetUserNode_Res* nodeList;
  WEBPS_FS_GetState_Res* shareState;
  WEBPS_FS_GetUserAllDir_Res* userBindList;
};

// ---- H5 cookie ----
struct WEBPS_GetH5CookieAuthInfo {
  WCHAR* authInfo;  // the whole answer
  int32_t step;     // 1 first step, 2 second step
  int32_t status;
};

// One X(record) per record type: declares WEBPS_X_New(n), _Free and _Dup.
#define WEBPS_MGT_RECORD_TYPES(X)                                                                      \
  X(WEBPS_Mgt_ErrorInfo) X(WEBPS_WorkLog_GetSegment) X(WEBPS_WorkLog_Item) X(WEBPS_WorkLog_GetItemRes) \
  X(WEBPS_WorkLog_Segment) X(WEBPS_WorkLog_Attachment) X(WEBPS_WorkLog_Comment)                        \
  X(WEBPS_WorkLog_GetDetailRes) X(WEBPS_WorkLog_OperateRes) X(WEBPS_FS_Plain_Res)                      \
  X(WEBPS_FS_GetState_Res) X(WEBPS_FS_RestoreNode_Res_Item_File) X(WEBPS_FS_RestoreNode_Res_Item_Dir)  \
  X(WEBPS_FS_RestoreNode_Res) X(WEBPS_FS_GetUserList_Res) X(WEBPS_FS_GetUserNode_Res_Item)             \
  X(WEBPS_FS_GetUserNode_Res) X(WEBPS_FS_Dir_Item) X(WEBPS_FS_GetUserAllDir_Res_Item)                  \
  X(WEBPS_FS_GetUserAllDir_Res) X(WEBPS_FS_GetUserDir_Res) X(WEBPS_FS_File_Item) X(WEBPS_FS_Files_Res) \
  X(WEBPS_MailPreviewInfo) X(WEBPS_MailPreview) X(WEBPS_SetMailState_Res) X(WEBPS_AdvertInfo)          \
  X(WEBPS_Advert) X(WEBPS_AdvertView_Res) X(WEBPS_TDList_OperatRes) X(WEBPS_Channel_VerInfo)           \
  X(WEBPS_Channel_Version) X(WEBPS_ChannelName) X(WEBPS_ChannelInfo) X(WEBPS_Channel_Content)   \
  X(SAttendanceSection) X(SAttendanceInfo) X(SAttendanceCheck) X(WEBPS_AttendanceEditRemark)           \
  X(WEBPS_AttendanceSetRemind) X(WEBPS_GetH5CookieAuthInfo) X(WEBPS_Req_TDListList)                  \
  X(WEBPS_TDList_ItemDetail) X(WEBPS_TDList_ListInfo) X(WEBPS_Channel_ImageInfo) X(WEBPS_Channel_Image) \
  X(WEBPS_CollectionInfo)

extern "C" {
#define WEBPS_DECLARE_MGT_RECORD(T) \
  T* T##_New(int count);            \
  void T##_Free(T* record);         \
  T* T##_Dup(const T* record);
WEBPS_MGT_RECORD_TYPES(WEBPS_DECLARE_MGT_RECORD)
#undef WEBPS_DECLARE_MGT_RECORD
}
