// The exported operations of the messaging library, as the main client calls them. Every
// operation returns an NWOA_RESULT and lets no exception out; records passed in stay the
// caller's.
#pragma once

#include <cstdint>

#include "core/dispatch/MessageKinds.h"
#include "records/NWOS.h"
#include "win32/wintypes.h"

typedef int32_t NWOA_RESULT;

// The common results.
constexpr NWOA_RESULT NWOA_RESULT_OK = 0;             // queued, or the setting stored
constexpr NWOA_RESULT NWOA_RESULT_BAD_ARGUMENT = 1;   // a required argument is null or an empty text
constexpr NWOA_RESULT NWOA_RESULT_NOT_CONNECTED = 2;  // no process object, or it is not authenticated
constexpr NWOA_RESULT NWOA_RESULT_ENCODING_FAILED = 3;  // a text cannot be encoded (some operations)
constexpr NWOA_RESULT NWOA_RESULT_RECV_DISALLOWED = 100;  // the company does not let files be received
constexpr NWOA_RESULT NWOA_RESULT_FAILED = -1;        // an exception was caught, or the operation failed

// The application's callback: (message kind, error code, input record, result record,
// extra record, user data). The kinds are NWOE_MSG_TYPE's (core/dispatch/MessageKinds.h,
// part of what the library exports, as its name lookup NWO_GetMessageName).
typedef NWO_CALLBACK NWOA_CALLBACK;

extern "C" {
WIRELANE_API NWOA_RESULT NWOA_OpenAPI(const NWOS_StartLoginInfo* info, NWOA_CALLBACK callback, void* userData);
WIRELANE_API NWOA_RESULT NWOA_CloseAPI();
WIRELANE_API NWOA_RESULT NWOA_LogOut(int32_t unused);
WIRELANE_API NWOA_RESULT NWOA_StartLogin(int32_t graceful);
WIRELANE_API NWOA_RESULT NWOA_KickUser(const WCHAR* resource);
WIRELANE_API NWOA_RESULT NWOA_AgainUngracefulLogin();
WIRELANE_API NWOA_RESULT NWOA_SetCurrentUserAccountInfo(const NWOS_AccountInfo* account);
WIRELANE_API NWOA_RESULT NWOA_IsAuthReady();
WIRELANE_API NWOA_RESULT NWOA_GetConnectedIP(char* buffer, int32_t size);
WIRELANE_API NWOA_RESULT NWOA_GetValidConnectedIP(char* buffer, int32_t size);
WIRELANE_API NWOA_RESULT NWOA_GetConnectedInfo(NWOS_ConnectInfo* info);
WIRELANE_API NWOA_RESULT NWOA_SetProxyInfo(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth);
WIRELANE_API NWOA_RESULT NWOA_TestConVuvServer(const NWOS_ServerInfo* server, const NWOS_ProxyInfo* proxy, void* unused);
WIRELANE_API NWOA_RESULT NWOA_CloseTestConVuvServer();
WIRELANE_API NWOA_RESULT NWOA_SetCurUserClientInfo(NWOS_ClientInfo info);
WIRELANE_API NWOA_RESULT NWOA_IsInternetAvailable();
WIRELANE_API NWOA_RESULT NWOA_SetInternetReachability(int32_t reachable);
WIRELANE_API NWOA_RESULT NWOA_SSL_Init();
WIRELANE_API NWOA_RESULT NWOA_ReleaseItem();
WIRELANE_API NWOA_RESULT NWOA_FS_DelTaskFromServer(int32_t unused);
WIRELANE_API NWOA_RESULT NWOA_GS_GetVersion(int32_t unused);
}
