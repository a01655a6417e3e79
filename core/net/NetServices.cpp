#include "core/net/NetServices.h"

#include <atomic>

#include "api/MessageKinds.h"
#include "basewell/basewell.h"
#include "win32/ini.h"
#include "win32/module.h"

namespace wirelane {
namespace {

// Loaded on first use and never freed; while loading fails every call tries again.
std::atomic<HMODULE> g_metrix{nullptr};

void* MetrixExport(const char* name) {
  HMODULE module = g_metrix.load();
  if (!module) {
    module = LoadLibraryW(u"Metrix.dll");
    if (!module) return nullptr;
    HMODULE expected = nullptr;
    if (!g_metrix.compare_exchange_strong(expected, module)) {
      FreeLibrary(module);  // another thread kept its handle first
      module = expected;
    }
  }
  return GetProcAddress(module, name);
}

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

int32_t NetReadTestInt(const char16_t* section, const char16_t* key, int32_t defaultValue) {
  char16_t path[1024] = {};
  if (PALA_GetConfigFilePath(path, 1024) != 0) return defaultValue;
  return static_cast<int32_t>(GetPrivateProfileIntW(section, key, defaultValue, path));
}

// The process-wide session and the login log are not part of this build yet: an object
// is then told of no token change and keeps no login log.
void NetWatchSession(CEIMNetworkProc*) {}
void NetUnwatchSession(CEIMNetworkProc*) {}
CTempLog* NetNewLoginLog() { return nullptr; }
void NetReleaseLoginLog(CTempLog*) {}
void NetAppendLoginLog(CTempLog*, const char16_t*) {}
void NetAppendLoginLogA(CTempLog*, const char*) {}

}  // namespace wirelane
