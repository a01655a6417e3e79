#include "core/http/EngineSettings.h"

#include <chrono>
#include <mutex>

#include "win32/clock.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

std::mutex settingsLock;
NWOS_ProxyInfo proxySettings = {};
NWOS_AuthInfo proxyAuth = {};
uint64_t serverTimeBase = 0;
uint64_t serverTimeTick = 0;

std::u16string TestFile() { return qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini")); }

}  // namespace

void NWO_SetProxySettings(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth) {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (proxy) proxySettings = *proxy;
  if (auth) proxyAuth = *auth;
}

NWOS_ProxyInfo NWO_GetProxySettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  return proxySettings;
}

NWOS_AuthInfo NWO_GetProxyAuth() {
  std::lock_guard<std::mutex> lock(settingsLock);
  return proxyAuth;
}

int32_t NWO_ReadTestInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue) {
  return static_cast<int32_t>(GetPrivateProfileIntW(section, key, defaultValue, TestFile().c_str()));
}

int32_t NWO_ReadTestString(const WCHAR* section, const WCHAR* key, WCHAR* out, int32_t capacity) {
  if (!out || capacity <= 0) return 0;
  return static_cast<int32_t>(
      GetPrivateProfileStringW(section, key, u"", out, static_cast<DWORD>(capacity), TestFile().c_str()));
}

uint64_t NWO_GetCurrentTimeMs() {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (serverTimeBase == 0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return serverTimeBase + (qv::NowMs() - serverTimeTick);
}

void NWO_SetServerTimeBase(uint64_t serverTimeMs) {
  std::lock_guard<std::mutex> lock(settingsLock);
  serverTimeBase = serverTimeMs;
  serverTimeTick = qv::NowMs();
}

}  // namespace wirelane
