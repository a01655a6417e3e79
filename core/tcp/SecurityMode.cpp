/*
 * Holds the mode in one atomic; a value other than kSecurityPlain, even an unknown one, is stored
 * as kSecurityEncrypted.
 */
#include "core/tcp/SecurityMode.h"

#include <atomic>

namespace wirelane {

namespace {
std::atomic<int32_t> securityMode{kSecurityEncrypted};
}  // namespace

int32_t NWO_GetSecurityMode() { return securityMode.load(); }

void NWO_SetSecurityMode(int32_t mode) {
  securityMode = mode == kSecurityPlain ? kSecurityPlain : kSecurityEncrypted;
}

}  // namespace wirelane
