/*
 * Keeps the registries of connections and conference services for the loaded module and routes
 * each media callback to whatever owns its session. CFCA_ProcMediaOperate passes a callback to
 * Dispatch, which reads the session id out of the record and offers the callback to a service
 * first and then to a connection. A ten-second timer runs Sweep, which stops idle services and
 * hands the connections to the registered hook. The module lock covers the shared pointers, timers
 * and settings, each registry has a lock of its own, and services are stopped with these locks
 * left.
 */
#include "Module.h"

#include <algorithm>
#include <cstring>

#include "api/NWOA.h"
#include "win32/textconv.h"

namespace mediabridge {

ModuleState& Module() {
  static ModuleState state;
  return state;
}

ModuleState::~ModuleState() {
  // Deleting the queue also deletes the timers in it, so sweepTimer needs no call of its own.
  if (timerQueue) DeleteTimerQueueEx(timerQueue, INVALID_HANDLE_VALUE);
}

std::u16string WideOf(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }
std::string Narrow(const WCHAR* text) { return text ? qv::Utf16ToUtf8(std::u16string_view(text)) : std::string(); }
std::u16string Widen(const std::string& text) { return qv::Utf8ToUtf16(text); }

// ---- connection registry ----

void CP2PConnects::Add(CCountedHandler* connect) {
  std::lock_guard<std::mutex> guard(lock_);
  connects_.push_back(connect);
}

void CP2PConnects::Remove(CCountedHandler* connect) {
  std::lock_guard<std::mutex> guard(lock_);
  // Removing a connection that is not listed changes nothing.
  connects_.erase(std::remove(connects_.begin(), connects_.end(), connect), connects_.end());
}

CCountedHandler* CP2PConnects::Find(const std::u16string& sessionId) {
  std::lock_guard<std::mutex> guard(lock_);
  // A connection whose count has reached 0 may still be listed, because ReleaseRef takes it off
  // only after closing it. TryAddRef refuses such an entry and the search goes on, so a newer
  // connection with the same id can still be found.
  for (CCountedHandler* connect : connects_)
    if (connect->GetSessionId() == sessionId && connect->TryAddRef()) return connect;
  return nullptr;
}

std::vector<CCountedHandler*> CP2PConnects::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<CCountedHandler*> all;
  // The references let the caller work through the list without the registry lock. That matters
  // because giving one back may end in Remove, which takes this same non-recursive lock.
  for (CCountedHandler* connect : connects_)
    if (connect->TryAddRef()) all.push_back(connect);
  return all;
}

// ---- service registry ----

void CP2PServices::Add(std::shared_ptr<CServiceHandler> service) {
  std::lock_guard<std::mutex> guard(lock_);
  services_.push_back(std::move(service));
}

std::shared_ptr<CServiceHandler> CP2PServices::Find(const std::u16string& sessionId) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& service : services_)
    if (service->GetSessionId() == sessionId) return service;
  return nullptr;
}

void CP2PServices::Remove(const CServiceHandler* service) {
  // This pointer keeps the service alive past the erase, so that StopService runs after the
  // registry lock is left and may itself look something up here.
  std::shared_ptr<CServiceHandler> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = services_.begin(); it != services_.end(); ++it) {
      if (it->get() == service) {
        removed = *it;
        services_.erase(it);
        break;
      }
    }
  }
  if (removed) removed->StopService();
}

void CP2PServices::CloseAll() {
  std::vector<std::shared_ptr<CServiceHandler>> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The swap empties the registry in one step: from here on Find no longer returns these
    // services, even while they are still being stopped.
    all.swap(services_);
  }
  for (const auto& service : all)
    if (service->IsRunning()) service->StopService();
}

void CP2PServices::ContactOffline(const std::u16string& jid) {
  std::vector<std::shared_ptr<CServiceHandler>> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A copy, not a swap: the services stay listed, and the copied pointers keep them alive if
    // another thread removes one during the loop.
    all = services_;
  }
  for (const auto& service : all)
    if (service->IsRunning()) service->MemberOffline(jid);
}

void CP2PServices::RemoveIdle(uint64_t now) {
  std::vector<std::shared_ptr<CServiceHandler>> idle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = services_.begin(); it != services_.end();) {
      if ((*it)->IsIdle(now)) {
        idle.push_back(*it);
        // erase returns the next element, so only the other branch steps forward.
        it = services_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& service : idle) service->StopService();
}

// ---- module pieces ----

std::shared_ptr<CP2PConnects> Connects(bool create) {
  std::lock_guard<std::mutex> guard(Module().lock);
  if (!Module().connects && create) Module().connects = std::make_shared<CP2PConnects>();
  return Module().connects;
}

std::shared_ptr<CP2PServices> Services(bool create) {
  std::lock_guard<std::mutex> guard(Module().lock);
  if (!Module().services && create) Module().services = std::make_shared<CP2PServices>();
  return Module().services;
}

HANDLE TimerQueue() {
  std::lock_guard<std::mutex> guard(Module().lock);
  if (!Module().timerQueue) Module().timerQueue = CreateTimerQueue();
  return Module().timerQueue;
}

namespace {

std::atomic<ConnectionSweep> g_connectionSweep{nullptr};

VOID CALLBACK OnSweepTimer(PVOID, BOOLEAN) { Sweep(); }

// The session record of each media kind's carrier.
const WCHAR* SessionIdOf(int32_t kind, const void* record) {
  switch (kind) {
    case MEDIA_STARTSESSION:
    case MEDIA_RECVSTARTSESSION: {
      const auto* start = static_cast<const NWOS_Media_StartSessionInfo*>(record);
      // The id inside the session description wins; the one in the record's head serves when that
      // is empty.
      return start->stSessionInfo.szSid[0] ? start->stSessionInfo.szSid : start->szSid;
    }
    case MEDIA_SENDTMINFO:
    case MEDIA_ACTIVECHANNEL:
    case MEDIA_RECVTMNEGO:
    case MEDIA_RECVACTIVECHANNEL:
      return static_cast<const NWOS_Media_TransportInfo*>(record)->szSid;
    case MEDIA_ACCEPTSESSION:
    case MEDIA_RECVACCEPTSESSION:
      return static_cast<const NWOS_Media_AcceptSession*>(record)->szSid;
    case MEDIA_TERMINATESESSION:
    case MEDIA_RECVTERMINATESESSION:
      return static_cast<const NWOS_Media_TerminateSession*>(record)->szSid;
    case MEDIA_OPENRELAY:
      return static_cast<const NWOS_Media_OpenRelay*>(record)->szSid;
    case MEDIA_CF_MEMBER_INFO:
    case MEDIA_CF_RECVMEMBER_INFO:
      return static_cast<const NWOS_Media_CFMemberAction*>(record)->szSid;
    default:
      return nullptr;
  }
}

int32_t Dispatch(const NWOS_CallbackInfo& info) {
  const int32_t kind = info.nMsgType;
  const void* record = nullptr;
  // Answers to our own requests are matched by the request in pInput, received signals by the
  // record in pResult.
  switch (kind) {
    case MEDIA_STARTSESSION:
    case MEDIA_SENDTMINFO:
    case MEDIA_ACTIVECHANNEL:
    case MEDIA_ACCEPTSESSION:
    case MEDIA_TERMINATESESSION:
    case MEDIA_OPENRELAY:
    case MEDIA_CF_MEMBER_INFO:
      record = info.pInput;
      break;
    case MEDIA_RECVSTARTSESSION:
    case MEDIA_RECVTMNEGO:
    case MEDIA_RECVACTIVECHANNEL:
    case MEDIA_RECVACCEPTSESSION:
    case MEDIA_RECVTERMINATESESSION:
    case MEDIA_CF_RECVMEMBER_INFO:
      record = info.pResult;
      break;
    default:
      return kNotHandled;
  }
  if (!record) return 1;
  const std::u16string sessionId = WideOf(SessionIdOf(kind, record));

  // The conference service of the session goes first, except for accept results and
  // received starts, which only connections take.
  if (kind != MEDIA_ACCEPTSESSION && kind != MEDIA_RECVSTARTSESSION) {
    if (auto services = Services(false)) {
      if (auto service = services->Find(sessionId)) {
        const int32_t answer = service->HandleMedia(kind, info);
        // A start goes on to the connection whatever the service answered. For other kinds an
        // answer other than 100 ends the search and is returned as 0, so a service's own code does
        // not reach the caller.
        if (kind != MEDIA_STARTSESSION && answer != kNotHandled) return 0;
      }
    }
  }
  auto connects = Connects(false);
  if (!connects) return kNotHandled;
  CCountedHandler* connect = connects->Find(sessionId);
  if (!connect) return kNotHandled;
  const int32_t answer = connect->HandleMedia(kind, info);
  // This may be the last reference, for instance when the client released its handle during the
  // callback, so the connection must not be touched afterwards.
  connect->ReleaseRef();
  return answer;
}

}  // namespace

void SetConnectionSweep(ConnectionSweep sweep) { g_connectionSweep = sweep; }

void EnsureSweepTimer() {
  // TimerQueue takes the module lock itself, so it has to be called before the guard below; the
  // mutex is not recursive.
  HANDLE queue = TimerQueue();
  if (!queue) return;
  std::lock_guard<std::mutex> guard(Module().lock);
  if (Module().sweepTimer) return;
  HANDLE timer = nullptr;
  // When the timer cannot be made sweepTimer stays null, and the next call tries again.
  if (CreateTimerQueueTimer(&timer, queue, &OnSweepTimer, nullptr, 10000, 10000, 0)) Module().sweepTimer = timer;
}

void Sweep() {
  const uint64_t now = qv::NowMs();
  if (auto services = Services(false)) services->RemoveIdle(now);
  auto connects = Connects(false);
  const ConnectionSweep sweep = g_connectionSweep.load();
  if (!connects || !sweep) return;
  for (CCountedHandler* connect : connects->Snapshot()) {
    sweep(connect, now);
    connect->ReleaseRef();
  }
}

NWOS_ProxyInfo ProxySettings() {
  std::lock_guard<std::mutex> guard(Module().lock);
  return Module().proxy;
}

}  // namespace mediabridge

using namespace mediabridge;

extern "C" {

MEDIABRIDGE_API void MODA_Init() {
  Connects(true);
  Services(true);
}

MEDIABRIDGE_API void MODA_Release() {
  std::shared_ptr<CP2PServices> services;
  {
    std::lock_guard<std::mutex> guard(Module().lock);
    Module().connects.reset();
    // The registry is moved out under the lock and closed without it, since stopping a service may
    // call back into functions that take the module lock.
    services = std::move(Module().services);
  }
  if (services) services->CloseAll();
}

MEDIABRIDGE_API int32_t MODA_IsCanFree() { return 0; }

MEDIABRIDGE_API int32_t CFCA_SetProxyInfo(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth) {
  std::lock_guard<std::mutex> guard(Module().lock);
  // A null argument leaves that half of the settings as it was.
  if (proxy) std::memcpy(&Module().proxy, proxy, sizeof *proxy);
  if (auth) std::memcpy(&Module().auth, auth, sizeof *auth);
  return 0;
}

MEDIABRIDGE_API int32_t CFCA_ProcMediaOperate(const NWOS_CallbackInfo* info) {
  if (!info) return 1;
  try {
    return Dispatch(*info);
  } catch (...) {
    // No exception may cross the C interface; the caller sees a callback that nobody handled.
    return kNotHandled;
  }
}

MEDIABRIDGE_API int32_t CFCA_CloseAllService() {
  // The registry itself stays, so services can be added again afterwards.
  if (auto services = Services(false)) services->CloseAll();
  return 0;
}

MEDIABRIDGE_API int32_t CFCA_ContactOffline(const WCHAR* jid) {
  if (!jid || !jid[0]) return 1;
  try {
    if (auto services = Services(false)) services->ContactOffline(WideOf(jid));
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
