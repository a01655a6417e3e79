// The session operations and the library-wide settings of the operation interface.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "api/LibraryState.h"
#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "core/util/NetworkUtil.h"

using namespace wirelane;

namespace {

std::once_flag g_sslOnce;

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_SetCurUserClientInfo(NWOS_ClientInfo info) {
  NWO_SetClientInfo(info);
  return NWOA_RESULT_OK;
}

WIRELANE_API NWOA_RESULT NWOA_IsInternetAvailable() {
  return NWO_RunOperation("NWOA_IsInternetAvailable",
                          [] { return NWO_GetInternetReachability() == 0 ? 0 : IsIPAvailable(); });
}

WIRELANE_API NWOA_RESULT NWOA_SetInternetReachability(int32_t reachable) {
  NWO_SetInternetReachabilityValue(reachable);
  return reachable;
}

WIRELANE_API NWOA_RESULT NWOA_SSL_Init() {
  return NWO_RunOperation("NWOA_SSL_Init", [] {
    // The library locks its own state, so only its strings need loading, once.
    std::call_once(g_sslOnce, [] {
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_ReleaseItem() {
  return NWO_RunOperation("NWOA_ReleaseItem", [] {
    NWO_ResetClientInfo();
    NWO_ReleaseAppThreadPool();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FS_DelTaskFromServer(int32_t) { return NWOA_RESULT_OK; }

WIRELANE_API NWOA_RESULT NWOA_GS_GetVersion(int32_t) { return NWOA_RESULT_OK; }

}  // extern "C"
