// The few calls the network core makes into the service libraries (usage statistics,
// message-kind names, the log-in session), kept in one place.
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

class CEIMNetworkProc;
class CSessionWatch;
// Tells the object of token changes of the process-wide log-in session until the watch is
// ended; once ended, a notification already under way no longer reaches the object.
CSessionWatch* NetWatchSession(CEIMNetworkProc* proc);
void NetUnwatchSession(CSessionWatch* watch);

}  // namespace wirelane
