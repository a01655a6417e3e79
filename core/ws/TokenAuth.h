// The token authentication IQ that the WebSocket and HTTP transports send as their log-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace wirelane {

class CSessionProc;

// Lists a sign-in request (the WebSocket's kind or the HTTP binding's), notes its id in
// `noted` if given and writes the token authentication IQ under it; the id, or -1 (nothing
// listed) without log-in information or with a token that cannot be converted.
int32_t NWO_SendTokenAuth(CSessionProc* owner, bool websocket, std::atomic<int32_t>* noted = nullptr);

}  // namespace wirelane
