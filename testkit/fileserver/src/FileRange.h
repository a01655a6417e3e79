// The byte range a download asks for, read the same way by the file server and the lying
// file server.
#pragma once

#include <cstdint>

#include "testkit/HttpServer.h"

namespace testkit {

// The offset of a "RANGE:bytes=N-" header (any spelling of the name), 0 without one.
std::uint64_t RangeStart(const HttpRequest& request);

}  // namespace testkit
