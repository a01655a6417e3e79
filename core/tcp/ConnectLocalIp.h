// The local address a connection to a server would use: what the log-in reports as the
// client's local IP when no session's socket can tell it.
//
//   char ip[16] = {};
//   GetConnectLocalIp(port, host, ip, sizeof ip, proxy);  // ip stays "" when unreachable
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

struct NWOS_ProxyInfo;

namespace wirelane {

// The local IPv4 address the system picks to reach host:port (through the proxy when one
// is given), into out (size bytes); out stays as it is when no connection can be made.
void GetConnectLocalIp(uint16_t port, const WCHAR* host, char* out, int32_t size, const NWOS_ProxyInfo* proxy);

}  // namespace wirelane
