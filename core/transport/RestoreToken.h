// The stored session-restore token: set by the log-in operations, tested by the TCP log-in
// after its TLS handshake, freed by the logout.
#pragma once

#include <string>

namespace wirelane {

void NWO_SetRestoreSessionToken(const char* token);
// The token, or "" when none is stored.
std::string NWO_GetRestoreSessionToken();
void NWO_FreeRestoreSessionToken();

}  // namespace wirelane
