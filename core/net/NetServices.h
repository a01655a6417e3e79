// What the process object takes from the service libraries: the log-in session's token
// changes. The usage statistics are core/dispatch/RequestStats.h.
#pragma once

#include <cstdint>

namespace wirelane {

class CEIMNetworkProc;
class CSessionWatch;
// Tells the object of token changes of the process-wide log-in session until the watch is
// ended; once ended, a notification already under way no longer reaches the object.
CSessionWatch* NetWatchSession(CEIMNetworkProc* proc);
void NetUnwatchSession(CSessionWatch* watch);

}  // namespace wirelane
