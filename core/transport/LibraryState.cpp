/*
 * Holds the values that the exported operations and the engine's threads share while the library
 * is loaded. Single flags and numbers are atomics; whole records sit behind a mutex and go in and
 * out by copy, so a caller holds no lock while it uses one. The application pool is the exception:
 * its pointer is shared, and its adding and stopping paths work together through a reference taken
 * under the pool's lock. The rest fills a caller's server set from a text and needs no lock.
 */
#include "core/transport/LibraryState.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/dispatch/Request.h"
#include "core/util/NumberText.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "records/runtime/RecordInfo.h"
#include "core/util/NetworkUtil.h"
#include "win32/joiner.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

std::atomic<bool> g_closed{true};
std::atomic<bool> g_graceful{false};
std::atomic<int32_t> g_pingInterval{0};
std::atomic<int32_t> g_reachability{1};
std::atomic<bool> g_fileRecvAllowed{true};
std::atomic<bool> g_serverFileEncrypt{true};

// Guards both the configuration record and the server's interval, so that NWO_SetKeepAlive can
// change them in one step.
std::mutex g_cfgLock;
NWOS_CfgInfo g_GlobalCfgInfo{};
int32_t g_serverPingInterval = 0;

std::mutex g_clientLock;
NWOS_ClientInfo g_clientInfo{};

std::once_flag g_guidOnce;
std::string g_clientGuid;

std::mutex g_poolLock;
IThreadPool* g_appThreadPool = nullptr;

constexpr int32_t kAppPoolThreads = 2;
// How long the close waits for the application pool's running tasks (a folder-share answer).
constexpr std::chrono::milliseconds kAppPoolStopWait{5000};
// Indexed like Entries: TCP, HTTP, HTTPS, WS. The port texts of NWO_ApplyVUVServerText follow the
// same order, so the three must change together.
constexpr uint16_t kDefaultPorts[4] = {5222, 80, 443, 445};

NWOS_ServerInfo* Entries(NWOS_VUVServer* servers, int index) {
  NWOS_ServerInfo* entries[] = {&servers->stTcp, &servers->stHttp, &servers->stHttps, &servers->stWs};
  return entries[index];
}

}  // namespace

bool NWO_IsApiClosed() { return g_closed.load(); }
void NWO_SetApiClosed(bool closed) {
  // Two separate stores: for a moment another thread can see the new g_closed with the old
  // apiClosed.
  g_closed.store(closed);
  apiClosed.store(closed ? 1 : 0);
}

int32_t NetConfiguredPingInterval() { return g_pingInterval; }
void NetSetConfiguredPingInterval(int32_t seconds) { g_pingInterval = seconds; }

bool NWO_IsGracefulLogin() { return g_graceful.load(); }
void NWO_SetGracefulLogin(bool graceful) { g_graceful.store(graceful); }

NWOS_CfgInfo NWO_GetGlobalCfgInfo() {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  return g_GlobalCfgInfo;
}

// Replaces the whole record. A caller that gets, edits and sets it back does not hold the lock in
// between, so a NWO_SetKeepAlive that runs meanwhile would be overwritten.
void NWO_SetGlobalCfgInfo(const NWOS_CfgInfo& info) {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  g_GlobalCfgInfo = info;
}

void NWO_SetKeepAlive(int32_t enabled, int32_t intervalSeconds) {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  g_GlobalCfgInfo.nPngEnabled = enabled;
  g_GlobalCfgInfo.nPngInterval = intervalSeconds;
  g_serverPingInterval = 0;
}

int32_t NWO_GetServerPingInterval() {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  return g_serverPingInterval;
}

void NWO_SetServerPingInterval(int32_t seconds) {
  std::lock_guard<std::mutex> lock(g_cfgLock);
  // Zero means that the server gave no interval, so a negative value is stored as that too.
  g_serverPingInterval = seconds > 0 ? seconds : 0;
}

NWOS_ClientInfo NWO_GetClientInfo() {
  std::lock_guard<std::mutex> lock(g_clientLock);
  return g_clientInfo;
}

void NWO_SetClientInfo(const NWOS_ClientInfo& info) {
  std::lock_guard<std::mutex> lock(g_clientLock);
  g_clientInfo = info;
}

void NWO_ResetClientInfo() {
  std::lock_guard<std::mutex> lock(g_clientLock);
  records::RecordOps<NWOS_ClientInfo>::Zero(&g_clientInfo, 0);
}

void NWO_SetClientWanIp(const WCHAR* ip) {
  // Changes one field in place under the lock; getting the record and setting it back could lose a
  // local IP stored in between.
  std::lock_guard<std::mutex> lock(g_clientLock);
  CopyWideFit(g_clientInfo.szPubIp, qv::WideView(ip));
}

void NWO_SetClientLocalIp(const WCHAR* ip) {
  std::lock_guard<std::mutex> lock(g_clientLock);
  CopyWideFit(g_clientInfo.szPriIp, qv::WideView(ip));
}

void NWO_InitClientGuid() {
  // The text is written only inside the once-call, and each reader passes through that call first,
  // so it can be read without a lock.
  std::call_once(g_guidOnce, [] {
    char guid[256] = {};
    if (PALA_CreateGUID(guid, sizeof(guid)) == 0 && guid[0]) {
      g_clientGuid = guid;
      return;
    }
    // Reached when the call fails or leaves an empty text. The result is plain digits: a clock at
    // exactly 2 seconds after 1970 would give "2000000".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    g_clientGuid = std::to_string(micros.count());
  });
}

std::string NWO_GetClientGuid() {
  NWO_InitClientGuid();
  return g_clientGuid;
}

int32_t NWO_GetInternetReachability() { return g_reachability.load(); }
void NWO_SetInternetReachabilityValue(int32_t value) { g_reachability.store(value); }

bool NWO_IsFileRecvAllowed() { return g_fileRecvAllowed.load(); }
void NWO_SetFileRecvAllowed(bool allowed) { g_fileRecvAllowed.store(allowed); }
bool NWO_IsServerFileEncrypt() { return g_serverFileEncrypt.load(); }
void NWO_SetServerFileEncrypt(bool encrypt) { g_serverFileEncrypt.store(encrypt); }

void NWO_EnsureAppThreadPool() {
  // Held across the creation, so two callers at once cannot make two pools. If the creation fails,
  // the pointer stays null and a later call tries again.
  std::lock_guard<std::mutex> lock(g_poolLock);
  if (g_appThreadPool) return;
  THRDA_ThreadPoolInit();
  IThreadPool* pool = nullptr;
  if (THRDA_CreateAppThreadPool(&pool, kAppPoolThreads) && pool) g_appThreadPool = pool;
}

IThreadPool* NWO_GetAppThreadPool() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  return g_appThreadPool;
}

bool NWO_AddAppPoolTask(ITask* task) {
  IThreadPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_poolLock);
    pool = g_appThreadPool;
    // The reference is taken before the lock is given up. NWO_ReleaseAppThreadPool clears the
    // pointer under the same lock, so this call either finds null or already holds the pool.
    if (pool) pool->AddRef();
  }
  if (!pool) return false;
  const BOOL accepted = pool->AddTask(task, 0);
  pool->Release();
  return accepted != 0;
}

bool NWO_ReleaseAppThreadPool() {
  IThreadPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_poolLock);
    pool = g_appThreadPool;
    // Cleared before the stop: from here on new tasks are refused, and a second release finds null
    // and returns true at once.
    g_appThreadPool = nullptr;
  }
  if (!pool) return true;
  // Outside the guard: stopping waits for running tasks, which may ask for the pool.
  const bool joined = basewell::RemoveThreadPool(pool, NWO_CloseWait(kAppPoolStopWait));
  if (!joined) WL_LOG("client_debug", "an application pool task did not end in time, its thread left to the joiner");
  THRDA_ThreadPoolRelease();
  return joined;
}

int32_t NWO_GetNextRequestId(int32_t* id) {
  if (!id) return 1;
  *id = NextRequestId();
  return 0;
}

void NWO_GetProxyAuthA(char* user, bool* hasUser, char* password) {
  // The size of the caller's buffers is not passed in; the conversions are told 256 bytes, so both
  // must be that large.
  constexpr INT kBytes = 256;
  const NWOS_AuthInfo auth = NWO_GetProxyAuth();
  if (user) PALA_WC2MB(auth.szUser, user, kBytes);
  if (password) PALA_WC2MB(auth.szPassword, password, kBytes);
  if (hasUser) *hasUser = auth.szUser[0] != 0;
}

// Empties each text by its first character and leaves the rest of the buffer as it was; nProto is
// not touched either.
NWOS_VUVServer* NWO_ClearVUVServer(NWOS_VUVServer* servers) {
  if (!servers) return nullptr;
  servers->bRedirect = 0;
  for (int i = 0; i < 4; ++i) {
    NWOS_ServerInfo* entry = Entries(servers, i);
    entry->szHost[0] = 0;
    entry->szAddress[0] = 0;
    entry->wPort = 0;
  }
  return servers;
}

bool NWO_ApplyVUVServerText(const WCHAR* text, NWOS_VUVServer* servers) {
  if (!servers || !text || !*text) return false;
  // Part 0 is the host and parts 1 to 4 are ports. "h:6222::8443" splits into "h", "6222", "" and
  // "8443".
  std::vector<std::u16string> parts(1);
  for (const WCHAR* p = text; *p; ++p) {
    if (*p == u':')
      parts.emplace_back();
    else
      parts.back() += *p;
  }
  const std::u16string& host = parts[0];
  // Checked before the first write, so a refused text changes nothing. The test is >= because the
  // terminator needs a place; all four entries are of one type, so one size serves for all.
  if (host.size() >= std::size(servers->stTcp.szHost)) {
    WL_LOG("client_debug", "vuv_server host is too long: %zu characters", host.size());
    return false;
  }
  servers->bRedirect = 0;
  for (int i = 0; i < 4; ++i) {
    NWOS_ServerInfo* entry = Entries(servers, i);
    CopyWideFit(entry->szHost, host);
    entry->szAddress[0] = 0;
    // A port already in the set is kept unless the text names one, so a set that should get the
    // defaults has to be cleared first.
    if (entry->wPort == 0) entry->wPort = kDefaultPorts[i];
  }
  // Stops at the first empty part: with "h:6222::8443" TCP gets 6222, the empty HTTP part ends the
  // loop, and HTTPS keeps its earlier port or 443.
  for (size_t i = 1; i < parts.size() && i <= 4 && !parts[i].empty(); ++i)
    Entries(servers, static_cast<int>(i - 1))->wPort = static_cast<uint16_t>(TextToInt(qv::Utf16ToUtf8(parts[i]).c_str()));
  return true;
}

}  // namespace wirelane
