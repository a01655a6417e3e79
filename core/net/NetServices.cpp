#include "core/net/NetServices.h"

#include <atomic>
#include <mutex>

#include "api/MessageKinds.h"
#include "basewell/basewell.h"
#include "core/net/EIMNetworkProc.h"
#include "kelda/kelda.h"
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

// The session's delegate for one object. The session counts references on it, so it can
// outlive the object: the object is detached first and then no longer called.
class CSessionWatch final : public IKeldaSessionDelegate {
 public:
  explicit CSessionWatch(CEIMNetworkProc* proc) : m_proc(proc) {}
  LONG AddRef() override { return ++m_refCount; }
  LONG Release() override {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return left;
  }
  void OnSessionNotify(IKeldaSession* session, int code) override {
    if (!session) return;
    char16_t token[512] = {};
    session->GetRefreshToken(token, 512);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_proc) m_proc->OnSessionChanged(token, code);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proc = nullptr;
  }

 private:
  std::atomic<LONG> m_refCount{1};
  std::mutex m_mutex;
  CEIMNetworkProc* m_proc;
};

CSessionWatch* NetWatchSession(CEIMNetworkProc* proc) {
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) != 0 || !session) return nullptr;
  auto* watch = new CSessionWatch(proc);
  session->AddDelegate(watch);
  return watch;
}

void NetUnwatchSession(CSessionWatch* watch) {
  if (!watch) return;
  watch->Detach();
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) session->RemoveDelegate(watch);
  watch->Release();
}

// The login log is not part of this build yet: an object then keeps none.
CTempLog* NetNewLoginLog() { return nullptr; }
void NetReleaseLoginLog(CTempLog*) {}
void NetAppendLoginLog(CTempLog*, const char16_t*) {}
void NetAppendLoginLogA(CTempLog*, const char*) {}

}  // namespace wirelane
