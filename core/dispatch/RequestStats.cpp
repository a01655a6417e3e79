/*
 * Hands request counts, timings and connection types to the statistics library and looks up
 * message-kind names; the count resolves its export here, while the rest pass their arguments on
 * unchanged.
 */
#include "core/dispatch/RequestStats.h"

#include "core/dispatch/MessageKinds.h"
#include "core/http/SideLibraries.h"
#include "win32/module.h"

namespace wirelane {

int32_t NetStatRequestCount(int32_t kind, const char* kindName) {
  HMODULE metrix = NWO_MetrixModule();
  using Fn = int (*)(int, const char*);
  // The export is looked up afresh on each call; a null module skips the lookup and leaves fn
  // null.
  auto fn = metrix ? reinterpret_cast<Fn>(GetProcAddress(metrix, "METRIXA_RunLogRqCount")) : nullptr;
  // A null name goes out as an empty string, so the export never gets a null pointer.
  return fn ? fn(kind, kindName ? kindName : "") : -1;
}

int32_t NetStatResponseTimeout(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                               int32_t elapsedMs) {
  return NWO_MetrixIQResponseTimeout(connectType, kind, kindName, code, elapsedMs);
}

int32_t NetStatRequestTime(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                           int64_t elapsedMs) {
  return NWO_MetrixRunLogRqTime(connectType, kind, kindName, code, elapsedMs);
}

int32_t NetStatConnectType(int32_t connectType, int32_t connectTypeSet) {
  return NWO_MetrixConnectTypeInfo(connectType, connectTypeSet);
}

const char* NetMessageName(int32_t kind) { return NWO_GetMessageName(kind); }

}  // namespace wirelane
