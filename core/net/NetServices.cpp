#include "core/net/NetServices.h"

#include "api/MessageKinds.h"

namespace wirelane {
namespace {

// The statistics library is bound once modules can be loaded by name.
void* MetrixExport(const char*) { return nullptr; }

}  // namespace

int32_t NetStatRequestCount(int32_t kind, const char* kindName) {
  using Fn = int (*)(int, const char*);
  auto fn = reinterpret_cast<Fn>(MetrixExport("METRIXA_RunLogRqCount"));
  return fn ? fn(kind, kindName ? kindName : "") : -1;
}

int32_t NetStatResponseTimeout(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                               int32_t elapsedMs) {
  using Fn = int (*)(int, int, const char*, int, int);
  auto fn = reinterpret_cast<Fn>(MetrixExport("METRIXA_IQResponseTimeout"));
  return fn ? fn(connectType, kind, kindName, code, elapsedMs) : -1;
}

int32_t NetStatRequestTime(int32_t connectType, int32_t kind, const char* kindName, int32_t code,
                           int64_t elapsedMs) {
  using Fn = int (*)(int, int, const char*, int, long long);
  auto fn = reinterpret_cast<Fn>(MetrixExport("METRIXA_RunLogRqTime"));
  if (fn) fn(connectType, kind, kindName, code, elapsedMs);
  return -1;
}

int32_t NetStatConnectType(int32_t connectType, int32_t connectTypeSet) {
  using Fn = int (*)(int, int);
  auto fn = reinterpret_cast<Fn>(MetrixExport("METRIXA_ConnectTypeInfo"));
  return fn ? fn(connectType, connectTypeSet) : -1;
}

const char* NetMessageName(int32_t kind) { return NWO_GetMessageName(kind); }

}  // namespace wirelane
