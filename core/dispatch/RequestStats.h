// The usage statistics that the request list and the log-in report to the statistics library,
// bound by name in "Metrix.dll", and the message-kind names they are reported under.
//
//   NetStatRequestCount(request->kind, NetMessageName(request->kind));
#pragma once

#include <cstdint>

namespace wirelane {

// Statistics, bound by name in "Metrix.dll" (loaded once and kept); -1 when the library or
// the export is missing, in which case the next call tries to load it again.
int32_t NetStatRequestCount(int32_t kind, const char* kindName);
int32_t NetStatResponseTimeout(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                               int32_t elapsedMs);
int32_t NetStatRequestTime(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                           int64_t elapsedMs);
int32_t NetStatConnectType(int32_t connectType, int32_t connectTypeSet);

// The name of a message kind, as the logs and statistics show it.
const char* NetMessageName(int32_t kind);

}  // namespace wirelane
