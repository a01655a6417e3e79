// The exported operations of the messaging library, as the main client calls them. Every
// operation returns an NWOA_RESULT and lets no exception out; records passed in stay the
// caller's.
#pragma once

#include <cstdint>

#include "records/NWOS.h"
#include "win32/wintypes.h"

typedef int32_t NWOA_RESULT;

// The common results.
enum : NWOA_RESULT {
  NWOA_RESULT_OK = 0,            // queued, or the setting stored
  NWOA_RESULT_BAD_ARGUMENT = 1,  // a required argument is null or an empty text
  NWOA_RESULT_NOT_CONNECTED = 2, // no process object, or it is not authenticated
  NWOA_RESULT_FAILED = -1,       // an exception was caught, or the operation failed
};

extern "C" {
WIRELANE_API NWOA_RESULT NWOA_SetCurUserClientInfo(NWOS_ClientInfo info);
WIRELANE_API NWOA_RESULT NWOA_IsInternetAvailable();
WIRELANE_API NWOA_RESULT NWOA_SetInternetReachability(int32_t reachable);
WIRELANE_API NWOA_RESULT NWOA_SSL_Init();
WIRELANE_API NWOA_RESULT NWOA_ReleaseItem();
WIRELANE_API NWOA_RESULT NWOA_FS_DelTaskFromServer(int32_t unused);
WIRELANE_API NWOA_RESULT NWOA_GS_GetVersion(int32_t unused);
}
