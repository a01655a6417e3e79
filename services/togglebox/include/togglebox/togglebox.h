// Togglebox: the client's feature flags, fetched from the feature-flag and detention services,
// kept in the client's database and refreshed on a timer. Texts are narrow (UTF-8 here).
#pragma once

#include "win32/wintypes.h"

#ifndef TOGGLEBOX_API
#define TOGGLEBOX_API QV_EXPORT
#endif

extern "C" {
// 0 when the flags start loading (or wait for the host's token); -1 for an empty account or
// company. A second call keeps the first call's account, company and addresses.
TOGGLEBOX_API int __cdecl TOGGLEBOXA_Startup(const char* account, const char* company, const char* flagUrl,
                                             const char* detentionUrl, const char* token);
// As TOGGLEBOXA_Startup("-1", "-1", url, url, "-1").
TOGGLEBOX_API int __cdecl TOGGLEBOXA_StartupWithoutAccount(const char* url);
// 0 when the account changed and the flags reload; -1 otherwise.
TOGGLEBOX_API int __cdecl TOGGLEBOXA_SetAccount(const char* account, const char* company);
// Replaces both addresses when both are given; answers -1 in every case.
TOGGLEBOX_API int __cdecl TOGGLEBOXA_SetServerUrl(const char* flagUrl, const char* detentionUrl);
TOGGLEBOX_API int __cdecl TOGGLEBOXA_Cleanup();
// The text of the current error state, copied without a terminator when it fits: 0; -1 when it
// does not fit or the buffer is missing.
TOGGLEBOX_API int __cdecl TOGGLEBOXA_GetErrorMsg(char* buffer, int length);
TOGGLEBOX_API bool __cdecl TOGGLEBOXA_MetrixFtEnable();
TOGGLEBOX_API bool __cdecl TOGGLEBOXA_UpdateUseNewStrategy();
TOGGLEBOX_API bool __cdecl TOGGLEBOXA_FTUsingCURL();
}
