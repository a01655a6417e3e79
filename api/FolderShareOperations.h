// Folder sharing: asking a peer for the profile of a folder it shares, and answering such
// a question by scanning the folder and sending its profile in compressed chunks.
#pragma once

#include "api/NWOA.h"

extern "C" {
// 2 not logged in; 1 a required member is missing; 3 a text cannot be encoded; 0 sent.
WIRELANE_API NWOA_RESULT NWOA_FShare_GetFolder(const NWOS_FShare_Query* query);
// 1 without the application thread pool or record; 0 the answer task was queued; -1 refused.
WIRELANE_API NWOA_RESULT NWOA_FShare_GetFolderIqResult(const NWOS_FShare_QueryResult* result);
}

namespace wirelane {
class CEIMNetworkProc;
// The answer task's work in `proc`, the session the answer was asked of: scan, build,
// compress and send (or send the error answer); nothing once that session has ended.
void NWO_FShare_SendFolderProfile(CEIMNetworkProc* proc, const NWOS_FShare_QueryResult* result);
}  // namespace wirelane
