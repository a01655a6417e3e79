// The user's own presence and signature, and the queries of other users' presence,
// signatures and companies' mobile-push settings.
#pragma once

#include "api/NWOA.h"

extern "C" {
// Status ids 1, 10, 20-23, 30, 31, 40, 50 (3 for another); 1 logs out instead. A non-zero
// new-login flag stamps this and every later status presence with the current time.
WIRELANE_API NWOA_RESULT NWOA_SetUserStatus(int32_t statusId, const WCHAR* text, int32_t newLogin);
// An empty or null signature clears it.
WIRELANE_API NWOA_RESULT NWOA_SetUserSign(const WCHAR* sign);
WIRELANE_API NWOA_RESULT NWOA_GetUserSign(const WCHAR* companyId);
WIRELANE_API NWOA_RESULT NWOA_GetUserMobilePush(const WCHAR* companyId);
WIRELANE_API NWOA_RESULT NWOA_GetUserStatus(const WCHAR* users);
WIRELANE_API NWOA_RESULT NWOA_GetUserStatusByCompanyId(const WCHAR* companies);
WIRELANE_API NWOA_RESULT NWOA_GetUserStatusMulti(const WCHAR* users);
}
