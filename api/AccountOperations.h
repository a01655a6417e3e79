// The account, organisation and configuration operations. Each checks its arguments and
// the connection, registers one request and queues its stanza; the answer reaches the
// application's callback with the request's kind.
#pragma once

#include "api/NWOA.h"

extern "C" {
// 2 without a process object; 1 for a null or empty name or a null password.
WIRELANE_API NWOA_RESULT NWOA_SetUserPswd(const WCHAR* name, const WCHAR* password);
// The client's version and environment; the answer sets the server time base.
WIRELANE_API NWOA_RESULT NWOA_GetClientVer(const WCHAR* version, const WCHAR* deviceId, int32_t value);
// 1 organisation tree, 2 external-contact list, 3 custom groups (another kind sends nothing).
WIRELANE_API NWOA_RESULT NWOA_GetOrgMainVer(int32_t kind);
WIRELANE_API NWOA_RESULT NWOA_GetAllOrgInfo();
// Letters r, s, a (any case) ask for resources, space and address besides the edition.
WIRELANE_API NWOA_RESULT NWOA_GetCorpInfo(const WCHAR* letters);
WIRELANE_API NWOA_RESULT NWOA_GetAllCfgInfo();
WIRELANE_API NWOA_RESULT NWOA_GetAllUserPerm();
WIRELANE_API NWOA_RESULT NWOA_PushNotifyMsg();
WIRELANE_API NWOA_RESULT NWOA_GetAckBoardInfo(const NWOS_GetAckBoardInfo* info);
}
