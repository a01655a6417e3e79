#include "core/dispatch/RequestList.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http/EngineSettings.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetLog.h"
#include "core/dispatch/RequestStats.h"
#include "core/dispatch/NetworkProc.h"
#include "core/dispatch/Request.h"
#include "core/util/NetClock.h"
#include "core/util/ThreadName.h"
#include "core/util/TurnWait.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

constexpr uint32_t kTimeoutPassMs = 50;

struct ListState {
  std::list<CRequest*> requests;
  std::atomic<bool> stop{false};
  bool scanning = false;
  CNetWaiter wake;  // ends the time-out thread's wait at once
  std::thread thread;
  std::thread::id threadId;
  std::mutex endLock;
  std::condition_variable endWake;
  bool ended = false;  // under endLock: the thread has left its loop
};

// How long Clear waits for the time-out thread, which may be inside the application's
// callback (waiting, say, for a lock of the application that the closing thread holds).
constexpr auto kClearWait = std::chrono::milliseconds(5000);

// Created once and never destroyed: threads may still use it while the process ends.
std::recursive_mutex& ListMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// The current list and the owners with a request being delivered; guarded by ListMutex.
std::shared_ptr<ListState>& CurrentList() {
  static auto* list = new std::shared_ptr<ListState>;
  return *list;
}

std::map<const CNetworkProc*, int>& Delivering() {
  static auto* owners = new std::map<const CNetworkProc*, int>;
  return *owners;
}

// A request taken out of the list for delivery; deleting it ends the delivery.
class TakenRequest {
 public:
  // Call with the list mutex held.
  explicit TakenRequest(CRequest* request) : m_request(request) {
    if (m_request) ++Delivering()[m_request->owner];
  }
  TakenRequest(const TakenRequest&) = delete;
  TakenRequest& operator=(const TakenRequest&) = delete;
  TakenRequest(TakenRequest&& other) noexcept : m_request(other.m_request) { other.m_request = nullptr; }
  ~TakenRequest() {
    if (!m_request) return;
    const CNetworkProc* owner = m_request->owner;
    delete m_request;
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    auto it = Delivering().find(owner);
    if (it != Delivering().end() && --it->second == 0) Delivering().erase(it);
  }
  CRequest* get() const { return m_request; }
  explicit operator bool() const { return m_request != nullptr; }

 private:
  CRequest* m_request;
};

// Unlinks the first request with id; call with the list mutex held.
CRequest* Unlink(int32_t id) {
  std::shared_ptr<ListState>& list = CurrentList();
  if (!list) return nullptr;
  for (auto it = list->requests.begin(); it != list->requests.end(); ++it) {
    if (*it && (*it)->id == id) {
      CRequest* request = *it;
      list->requests.erase(it);
      return request;
    }
  }
  return nullptr;
}

void TimeoutThreadProc(std::shared_ptr<ListState> list) {
  NWO_NameThisThread("qv-timeouts");
  while (!list->stop) {
    CRequest* expired = nullptr;
    std::unique_ptr<TakenRequest> taken;
    {
      std::lock_guard<std::recursive_mutex> lock(ListMutex());
      if (list->stop) break;
      list->scanning = true;
      for (auto it = list->requests.begin(); it != list->requests.end(); ++it) {
        if (!*it || !(*it)->IsAlive()) {
          expired = *it;
          list->requests.erase(it);
          break;
        }
      }
      list->scanning = false;
      if (expired) taken = std::make_unique<TakenRequest>(expired);
    }
    // One request per pass, so the mutex is never held during a callback.
    if (taken) APF_CallbackHandler2(taken->get());
    taken.reset();
    list->wake.Wait(kTimeoutPassMs);
  }
  std::lock_guard<std::mutex> lock(list->endLock);
  list->ended = true;
  list->endWake.notify_all();
}

}  // namespace

void APF_CallbackHandler2(CRequest* request) {
  if (!request || request->invalid) return;
  const uint64_t elapsed = request->ElapsedMs();
  int32_t code = 0;
  if (request->done) {
    code = request->errorCode;
  } else if (request->TimedOut()) {
    code = REQUEST_TIMEOUT;
  }
  const char* kindName = NetMessageName(request->kind);
  const bool remarkable = elapsed > kSlowRequestMs || code != 0;
  CNetworkProc* owner = request->owner;
  if (remarkable && owner)
    NetStatRequestTime(owner->connectType, request->kind, kindName, code, static_cast<int64_t>(elapsed));
  NetStatRequestCount(request->kind, kindName);
  if (remarkable && owner)
    NetStatResponseTimeout(owner->connectType, request->kind, kindName, code,
                           elapsed > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(elapsed));
  if (!owner) {
    WL_LOG("client_debug", "ntProc is null");
    return;
  }
  owner->NWO_CallbackProc(request->kind, code, request->input ? request->input->GetValue() : nullptr,
                          request->result ? request->result->GetValue() : nullptr,
                          request->extra ? request->extra->GetValue() : nullptr, request->callbackInfo);
}

bool CRequestList::Add(CRequest* request) {
  if (!request) {
    WL_LOG("client_debug", "the iq is null");
    return false;
  }
  std::unique_lock<std::recursive_mutex> lock(ListMutex());
  // A retired object's requests were dropped when it was retired, and the release deletes
  // it once nothing holds it: one added later (by an operation that took the object before,
  // or by its transfer thread) would outlive it in the list.
  if (request->owner && !request->owner->valid) {
    lock.unlock();
    delete request;
    return false;
  }
  std::shared_ptr<ListState>& list = CurrentList();
  if (!list) list = std::make_shared<ListState>();
  list->requests.push_back(request);
  if (!list->thread.joinable()) {
    list->stop = false;
    list->thread = std::thread(TimeoutThreadProc, list);
    list->threadId = list->thread.get_id();
  }
  return true;
}

int32_t CRequestList::FindAndResult(int32_t id, XmlNode* iq, CNetworkProc* proc) {
  std::unique_ptr<TakenRequest> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    CRequest* request = Unlink(id);
    if (!request) return 1;
    taken = std::make_unique<TakenRequest>(request);
  }
  taken->get()->IqResult(iq, proc);
  APF_CallbackHandler2(taken->get());
  return 0;
}

int32_t CRequestList::Complete(int32_t id, int32_t code, CParameter* result, bool raise) {
  std::unique_ptr<TakenRequest> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    CRequest* request = Unlink(id);
    if (!request) {
      delete result;
      return 0;
    }
    taken = std::make_unique<TakenRequest>(request);
  }
  taken->get()->SetResult(code, result, raise);
  APF_CallbackHandler2(taken->get());
  return 0;
}

int32_t CRequestList::CompleteMediaStartSession(int32_t id, int32_t code, CParameter* result) {
  std::unique_ptr<TakenRequest> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    std::shared_ptr<ListState>& list = CurrentList();
    if (!list) return 1;
    auto it = list->requests.begin();
    while (it != list->requests.end() && !(*it && (*it)->id == id)) ++it;
    if (it == list->requests.end()) return 1;
    if ((*it)->kind != kMediaStartSessionKind) return 3;
    taken = std::make_unique<TakenRequest>(*it);
    list->requests.erase(it);
  }
  taken->get()->SetResult(code, result, false);
  APF_CallbackHandler2(taken->get());
  return 0;
}

int32_t CRequestList::IqInvalid(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(ListMutex());
  std::shared_ptr<ListState>& list = CurrentList();
  if (!list) {
    WL_LOG("client_debug", "list null");
    return 1;
  }
  for (CRequest* request : list->requests) {
    if (request && request->id == id) {
      request->invalid = true;
      return 0;
    }
  }
  return 1;
}

void CRequestList::RemoveByOwner(CNetworkProc* owner) {
  std::list<CRequest*> removed;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    std::shared_ptr<ListState>& list = CurrentList();
    if (!list) return;
    for (auto it = list->requests.begin(); it != list->requests.end();) {
      if (*it && (*it)->owner == owner) {
        removed.push_back(*it);
        it = list->requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CRequest* request : removed) delete request;
}

void CRequestList::OutputRequestErrorsOf(const CNetworkProc* owner) {
  std::list<TakenRequest> taken;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    std::shared_ptr<ListState>& list = CurrentList();
    if (!list) {
      WL_LOG("client_debug", "list is null");
      return;
    }
    for (auto it = list->requests.begin(); it != list->requests.end();) {
      if (*it && (*it)->owner == owner) {
        taken.emplace_back(*it);
        it = list->requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TakenRequest& entry : taken) {
    CRequest* request = entry.get();
    if (!request || request->invalid || !request->owner) continue;
    request->owner->NWO_CallbackProc(request->kind, REQUEST_CONNECTION_LOST,
                                     request->input ? request->input->GetValue() : nullptr,
                                     request->result ? request->result->GetValue() : nullptr, nullptr,
                                     request->callbackInfo);
  }
}

bool CRequestList::Clear() {
  std::shared_ptr<ListState> list;
  std::list<CRequest*> requests;
  {
    std::lock_guard<std::recursive_mutex> lock(ListMutex());
    list.swap(CurrentList());
    if (!list) return true;
    list->stop = true;
    list->wake.Wake();
    requests.swap(list->requests);
  }
  for (CRequest* request : requests) delete request;
  if (!list->thread.joinable()) return true;
  // A callback on the time-out thread may close the interface: that thread cannot join
  // itself, so it is let go and ends at its next pass. One still inside a callback after
  // the wait is let go the same way; the joiner joins it once it has come back.
  bool ended = std::this_thread::get_id() != list->threadId;
  if (ended) {
    std::unique_lock<std::mutex> lock(list->endLock);
    ended = NetWaitForEngineThread(lock, list->endWake, std::chrono::steady_clock::now() + NWO_CloseWait(kClearWait),
                                   [&list] { return list->ended; }, list->threadId);
  }
  if (ended) {
    NetJoinEngineThread(list->thread);
    return true;
  }
  if (std::this_thread::get_id() != list->threadId)
    WL_LOG("client_debug", "the request time-out thread is still in a callback, left to the joiner");
  qv::JoinElsewhere(std::move(list->thread), {}, false, NWO_LibraryThreads());
  return false;
}

int32_t CRequestList::Sync() {
  std::lock_guard<std::recursive_mutex> lock(ListMutex());
  return 1;
}

bool CRequestList::IsDelivering(const CNetworkProc* owner) {
  std::lock_guard<std::recursive_mutex> lock(ListMutex());
  return Delivering().count(owner) != 0;
}

int32_t CRequestList::Count() {
  std::lock_guard<std::recursive_mutex> lock(ListMutex());
  const std::shared_ptr<ListState>& list = CurrentList();
  return list ? static_cast<int32_t>(list->requests.size()) : 0;
}

}  // namespace wirelane
