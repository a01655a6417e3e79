// Result and input records of the web requests. Each begins with the shared record head
// (HTTPS_RecordHead); `_New` makes one zeroed record holding its creator's reference.
// Texts are wide texts and arrays are blocks of record pointers, all owned by the record
// and allocated with the tracked heap (heapwell); the last release frees them (array
// elements through their own release), then the record.
#pragma once

#include <cstdint>

#include "webservo/webservo.h"

// ---- Web login and URL configuration ----
struct HTTPS_WebLoginInfo {
  HTTPS_RecordHead head;
  WCHAR* jid;
  WCHAR* account;
  WCHAR* name;
  int64_t mgtTime;
  WCHAR* token;
  int32_t tokenDuration;
  WCHAR* mgtFileServer;
  WCHAR* mgtPreviewServer;
  WCHAR* urlConfigVer;
  WCHAR* mgtSite;
  int32_t pwdInit;
  int32_t pwdWeak;
};

struct HTTPS_Dns {
  HTTPS_RecordHead head;
  WCHAR* domain;
  WCHAR* ip;
};

struct HTTPS_ModuleUrl {
  HTTPS_RecordHead head;
  WCHAR* id;
  WCHAR* url;
};

struct HTTPS_IPService {
  HTTPS_RecordHead head;
  WCHAR* name;
  WCHAR* proto;
  WCHAR* host;
  uint32_t port;
};

struct HTTPS_Webservo {
  HTTPS_RecordHead head;
  WCHAR* name;
  WCHAR* url;
};

struct HTTPS_UrlConfig {
  HTTPS_RecordHead head;
  WCHAR* ver;
  WCHAR* defaultUrl;
  HTTPS_Dns** dns;
  int32_t dnsCount;
  HTTPS_ModuleUrl** modules;
  int32_t moduleCount;
  HTTPS_IPService** ipServices;
  int32_t ipServiceCount;
  HTTPS_Webservo** httpServices;
  int32_t httpServiceCount;
};

// ---- Embedded web pages ----
struct HTTPS_GetH5KeldaAuthInfo {
  HTTPS_RecordHead head;
  WCHAR* authInfo;
};

// ---- Adverts ----
// What the main client tells the library about its advert requests; only the first text is
// looked at here.
struct SAdvertRequestInfo {
  HTTPS_RecordHead head;
  WCHAR* text;
};

// ---- Download by URL ----
struct SUrlDownloadOutputInfo {
  HTTPS_RecordHead head;
  BYTE* data;
  int32_t length;
};

// ---- E-mail ----
// One account of a new-mail notice (input of the new-mail request).
struct HTTPS_EMail_NewAccount {
  HTTPS_RecordHead head;
  WCHAR* accountid;
  WCHAR* account;
};

struct HTTPS_EMail_New {
  HTTPS_RecordHead head;
  WCHAR* jid;
  HTTPS_EMail_NewAccount** accounts;  // entries may be null
  int32_t accountCount;
};

struct HTTPS_EMail_Account {
  HTTPS_RecordHead head;
  WCHAR* account;
  WCHAR* pwd;
  WCHAR* protocol;
  WCHAR* addr;
  WCHAR* reserved;
  WCHAR* accountid;
  uint16_t port;
  uint32_t tls;
};

struct HTTPS_EMail_Accounts {
  HTTPS_RecordHead head;
  WCHAR* version;
  int32_t queryInterval;
  int32_t statusInterval;
  int32_t retryInterval;
  WCHAR* token;
  WCHAR* addr;
  HTTPS_EMail_Account** accounts;
  int32_t accountCount;
};

struct HTTPS_EMail_New_Back {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* addr;
  WCHAR* version;
  int32_t retryInterval;
  int32_t configChange;
};

struct HTTPS_EMail_SYNC_Status {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* version;
  WCHAR* addr;
  int32_t keepRecv;
};

struct HTTPS_EMail_Free_Permissions {
  HTTPS_RecordHead head;
  WCHAR* token;
  WCHAR* addr;
};

// ---- Account service ----
struct HTTPS_AccountLoginInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msession;
  // "user"
  WCHAR* companyId;
  WCHAR* userId;
  WCHAR* userName;
  WCHAR* userToken;
  // "personAccount"
  WCHAR* newUid;
  WCHAR* personToken;
  WCHAR* url;
};

struct HTTPS_AccountCorpInfo {
  HTTPS_RecordHead head;
  WCHAR* cid;
  WCHAR* name;
  WCHAR* shortName;
  int32_t status;
  int64_t time;
  WCHAR* memo;
  WCHAR* companyCode;
  WCHAR* inviter;
};

struct HTTPS_AccountInvitationListInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  HTTPS_AccountCorpInfo** list;
  int32_t count;
};

struct HTTPS_AccountAgreeInvitationInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* loginStr;
};

struct HTTPS_AccountGetAccountInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* sex;
  WCHAR* username;
  WCHAR* phone;
  WCHAR* email;
  WCHAR* newUid;
  WCHAR* imgType;
  WCHAR* img;
};

struct HTTPS_AccountUpdateAccountInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* newUid;
};

struct HTTPS_AccountTakeTokenInfo {
  HTTPS_RecordHead head;
  int32_t code;
  WCHAR* msg;
  WCHAR* token;
};

#define WEBSERVO_RECORD_TYPES(X)                                                                       \
  X(HTTPS_WebLoginInfo)                                                                               \
  X(HTTPS_Dns)                                                                                        \
  X(HTTPS_ModuleUrl)                                                                                  \
  X(HTTPS_IPService)                                                                                  \
  X(HTTPS_Webservo)                                                                                   \
  X(HTTPS_UrlConfig)                                                                                  \
  X(HTTPS_GetH5KeldaAuthInfo)                                                                         \
  X(SAdvertRequestInfo)                                                                               \
  X(SUrlDownloadOutputInfo)                                                                           \
  X(HTTPS_EMail_NewAccount)                                                                           \
  X(HTTPS_EMail_New)                                                                                  \
  X(HTTPS_EMail_Account)                                                                              \
  X(HTTPS_EMail_Accounts)                                                                             \
  X(HTTPS_EMail_New_Back)                                                                             \
  X(HTTPS_EMail_SYNC_Status)                                                                          \
  X(HTTPS_EMail_Free_Permissions)                                                                     \
  X(HTTPS_AccountLoginInfo)                                                                           \
  X(HTTPS_AccountCorpInfo)                                                                            \
  X(HTTPS_AccountInvitationListInfo)                                                                  \
  X(HTTPS_AccountAgreeInvitationInfo)                                                                 \
  X(HTTPS_AccountGetAccountInfo)                                                                      \
  X(HTTPS_AccountUpdateAccountInfo)                                                                   \
  X(HTTPS_AccountTakeTokenInfo)

extern "C" {
#define WEBSERVO_DECLARE_NEW(T) T* T##_New();
WEBSERVO_RECORD_TYPES(WEBSERVO_DECLARE_NEW)
#undef WEBSERVO_DECLARE_NEW

// A copy of the advert request information (one reference), null for null.
SAdvertRequestInfo* SAdvertRequestInfo_Dup(const SAdvertRequestInfo* record);
// A deep copy of a new-mail notice (one reference), null for null or when memory is exhausted.
HTTPS_EMail_New* HTTPS_EMail_New_Dup(const HTTPS_EMail_New* record);
}
