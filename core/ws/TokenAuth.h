// The token authentication IQ that the WebSocket and HTTP transports send as their log-in.
#pragma once

#include <cstdint>
#include <string>

namespace wirelane {

class CEIMNetworkProc;

// The object's access token as escaped UTF-8 ("" without one); false when it cannot be
// converted.
bool NWO_AuthTokenUtf8(CEIMNetworkProc* owner, std::string& token);
// The authentication IQ of request `id`.
std::string NWO_TokenAuthText(int32_t id, const std::string& token);

}  // namespace wirelane
