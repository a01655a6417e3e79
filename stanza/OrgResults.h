// Process-wide switches that the organisation and configuration answers set: whether the
// company allows receiving files (its resource 100) and whether the server wants files
// encrypted (the global configuration's fil element). Both start on.
#pragma once

namespace wirelane {

bool NWO_IsFileRecvAllowed();
void NWO_SetFileRecvAllowed(bool allowed);
bool NWO_IsServerFileEncrypt();
void NWO_SetServerFileEncrypt(bool encrypt);

}  // namespace wirelane
