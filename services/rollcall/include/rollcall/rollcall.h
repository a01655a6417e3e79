// Rollcall: the account service of the platform (account login with the KeldaService session,
// invitations, the personal account, tokens). Requests run one at a time on the library's
// worker; their outputs reach the caller's thread through message 2912 of the hidden window
// that HTTPA_AccountInit creates, whose procedure calls every registered result callback with
// (request type, output) and then releases the output. Result records: webservo/records.h.
#pragma once

#include <cstdint>

#include "webservo/records.h"
#include "win32/wintypes.h"

#ifndef ROLLCALL_API
#define ROLLCALL_API
#endif

// The account requests' numbers in the web-service numbering.
enum ROLLCALL_REQUESTTYPE : int32_t {
  HTTP_ACCOUNT_LOGIN = 53,
  HTTP_ACCOUNT_IVAITATIONLIST = 54,
  HTTP_ACCOUNT_AGREEIVAITATION = 55,
  HTTP_ACCOUNT_ACCOUNTINFO = 56,
  HTTP_ACCOUNT_UPDATEACCOUNT = 57,
  HTTP_ACCOUNT_TAKETOKEN = 58,
};

typedef void (*HTTPA_AccountResultCallback)(int type, HTTPS_Output* output);

extern "C" {
ROLLCALL_API int WINAPI HTTPA_AccountInit();
ROLLCALL_API int WINAPI HTTPA_AccountRelease();
ROLLCALL_API void WINAPI HTTPA_AccountSetRequestResultCallback(HTTPA_AccountResultCallback callback, long user,
                                                               void** handle);
ROLLCALL_API void WINAPI HTTPA_AccountUnsetRequestResultCallback(void* handle);
ROLLCALL_API int WINAPI HTTPA_AccountIsRequesting(int type, long* id);
ROLLCALL_API void WINAPI HTTPA_AccountStopRequest(long id, unsigned status);
ROLLCALL_API void WINAPI HTTPA_AccountStopAllRequest(unsigned status);
ROLLCALL_API long WINAPI HTTPA_AccountLogin();
ROLLCALL_API long WINAPI HTTPS_AccountInvitationList();
ROLLCALL_API long WINAPI HTTPS_AccountAgreeInvitation(const WCHAR* cid, const WCHAR* userText);
ROLLCALL_API long WINAPI HTTPS_AccountAccountInfo();
ROLLCALL_API long WINAPI HTTPS_AccountUpdateInfo(const WCHAR* uid, const WCHAR* username, const WCHAR* sex);
ROLLCALL_API long WINAPI HTTPS_AccountTakeToken();
}
