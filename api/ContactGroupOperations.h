// The user's custom contact groups: read the tree or one group, add, rename, delete and
// move groups, add, delete and move contacts.
#pragma once

#include "api/NWOA.h"

extern "C" {
WIRELANE_API NWOA_RESULT NWOA_GetAllUdef();
// 4 (not 1) for a null or empty group id.
WIRELANE_API NWOA_RESULT NWOA_GetUdefByGroupID(const WCHAR* groupId);
WIRELANE_API NWOA_RESULT NWOA_Udef_AddGroup(const WCHAR* name);
WIRELANE_API NWOA_RESULT NWOA_Udef_ModifyGroup(const NWOS_Udef_GroupInfo* group);
WIRELANE_API NWOA_RESULT NWOA_Udef_DelGroup(const NWOS_Udef_GroupInfo* group);
WIRELANE_API NWOA_RESULT NWOA_Udef_MoveGroup(const NWOS_Udef_MoveGroupInfo* move);
WIRELANE_API NWOA_RESULT NWOA_Udef_AddUser(const NWOS_Udef_UserInfo* users, int32_t count);
WIRELANE_API NWOA_RESULT NWOA_Udef_DelUser(const NWOS_Udef_UserInfo* users, int32_t count);
WIRELANE_API NWOA_RESULT NWOA_Udef_MoveUser(const NWOS_Udef_MoveUserInfo* move);
}
