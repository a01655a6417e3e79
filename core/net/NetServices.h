// The few calls the network core makes into the service libraries (usage statistics,
// message-kind names). Kept in one place so the bindings can change in one spot.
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

// An integer key of eimtest.ini in the application folder; the default when missing.
int32_t NetReadTestInt(const char16_t* section, const char16_t* key, int32_t defaultValue);

class CEIMNetworkProc;
class CSessionWatch;
// Tells the object of token changes of the process-wide log-in session until the watch is
// ended; once ended, a notification already under way no longer reaches the object.
CSessionWatch* NetWatchSession(CEIMNetworkProc* proc);
void NetUnwatchSession(CSessionWatch* watch);

// The login log of one log-in attempt (reference-counted; null when none can be made).
class CTempLog;
CTempLog* NetNewLoginLog();
void NetReleaseLoginLog(CTempLog* log);
void NetAppendLoginLog(CTempLog* log, const char16_t* text);
void NetAppendLoginLogA(CTempLog* log, const char* text);

}  // namespace wirelane
