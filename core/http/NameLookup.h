// The engine's look-ups of host names: the socket client's, the retry by address of a
// failed libcurl request, the system proxy's name. Each ends within one bound, whatever the
// name server does; the look-up itself runs on in a thread that runs none of the engine's
// code (win32/namelookup.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace wirelane {

// 5 s, unless [TEST] tcp_connect_wait_ms shortens it for tests that wait it out.
std::chrono::milliseconds NWO_LookupWait();

// The first IPv4 address of `host` within NWO_LookupWait() (the host itself when it is one),
// "" when none came in time, or once `abandoned` answers true (its owner's stop).
std::string NWO_LookUpIPv4(const std::string& host, const std::function<bool()>& abandoned = {});

}  // namespace wirelane
