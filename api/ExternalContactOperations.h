// The operations on the external network of linked companies. Answers arrive through the
// callback under UN_GETLIST .. UN_GETLOCALADMIN.
#pragma once

#include "api/NWOA.h"

extern "C" {
// The text is only carried back to the callback (as the input) when it is not empty.
WIRELANE_API NWOA_RESULT NWOA_un_GetList(const WCHAR* text);
// The value is only carried back with the company id.
WIRELANE_API NWOA_RESULT NWOA_un_GetOrgBuddy(const WCHAR* companyId, int32_t value);
WIRELANE_API NWOA_RESULT NWOA_un_GetOrgLocal(const WCHAR* companyId);
WIRELANE_API NWOA_RESULT NWOA_un_GetBuddyCorpInfo(const WCHAR* companyId);
WIRELANE_API NWOA_RESULT NWOA_un_GetCardInfo(const WCHAR* userId);
WIRELANE_API NWOA_RESULT NWOA_un_GetGroup();
WIRELANE_API NWOA_RESULT NWOA_un_AcceptSubscription(const NWOS_un_AcceptSubscriptionParam* param);
WIRELANE_API NWOA_RESULT NWOA_un_ModifyLocalUser(const NWOS_un_ModifyLocalUser* change);
WIRELANE_API NWOA_RESULT NWOA_un_GetLocalAdmin();
}
