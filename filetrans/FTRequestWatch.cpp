/*
 * Joins a caller's cut to a deadline: once that passes, the bound in force is logged and then the
 * cut runs.
 */
#include "filetrans/FTRequestWatch.h"

#include "core/http/EngineSettings.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {

long FT_FileRequestSeconds() { return NWO_TestBound(u"file_request_seconds", kFileRequestSeconds); }

CFTRequestWatch::CFTRequestWatch(std::function<void()> cut)
    : DeadlineWatch([cut = std::move(cut)] {
        WL_LOG("client_debug", "request took longer than %ld s, its handles are closed", FT_FileRequestSeconds());
        cut();
      }) {}

}  // namespace wirelane
