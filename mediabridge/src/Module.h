// The module state of one loaded Mediabridge: the registries of connections and conference
// services, the timer queue with the 10-second sweep, the proxy settings and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediabridge/mediabridge.h"
#include "win32/windows.h"

namespace mediabridge {

// What the dispatcher offers a media callback to: a one-to-one or conference connection,
// or a conference service. The answer 100 means "not mine".
class CMediaHandler {
 public:
  virtual ~CMediaHandler() = default;
  virtual std::u16string GetSessionId() const = 0;
  virtual int32_t HandleMedia(int32_t kind, const NWOS_CallbackInfo& info) = 0;
};

constexpr int32_t kNotHandled = 100;

// Connections are reference counted by their users; the registry only lists them. A lookup
// takes a reference so the object outlives the handler that uses it.
class CCountedHandler : public CMediaHandler {
 public:
  // A reference unless the count already reached 0 (the object is on its way out).
  virtual bool TryAddRef() = 0;
  virtual LONG ReleaseRef() = 0;
};

class CP2PConnects {
 public:
  void Add(CCountedHandler* connect);
  void Remove(CCountedHandler* connect);
  // The connection of that session, with a reference the caller releases; null when none.
  CCountedHandler* Find(const std::u16string& sessionId);
  // Every listed connection, each with a reference.
  std::vector<CCountedHandler*> Snapshot();

 private:
  std::mutex lock_;
  std::vector<CCountedHandler*> connects_;
};

// A conference service as the registry sees it.
class CServiceHandler : public CMediaHandler {
 public:
  virtual bool IsRunning() const = 0;
  virtual void StopService() = 0;
  virtual void MemberOffline(const std::u16string& jid) = 0;
  // True when the service has outlived its idle time (180 s from its start, no live member).
  virtual bool IsIdle(uint64_t now) const = 0;
};

class CP2PServices {
 public:
  void Add(std::shared_ptr<CServiceHandler> service);
  std::shared_ptr<CServiceHandler> Find(const std::u16string& sessionId);
  // Stops and drops one service.
  void Remove(const CServiceHandler* service);
  void CloseAll();
  void ContactOffline(const std::u16string& jid);
  void RemoveIdle(uint64_t now);
  std::mutex& Lock() { return lock_; }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<CServiceHandler>> services_;
};

struct ModuleState {
  // When the library goes, the timer queue goes with it, waiting for running callbacks.
  ~ModuleState();
  std::mutex lock;  // guards the registry pointers and the timers
  std::shared_ptr<CP2PConnects> connects;
  std::shared_ptr<CP2PServices> services;
  HANDLE timerQueue = nullptr;
  HANDLE sweepTimer = nullptr;
  NWOS_ProxyInfo proxy{};
  NWOS_AuthInfo auth{};
  std::atomic<int32_t> taskCount{0};
  std::atomic<int32_t> channelSerial{0};
};

ModuleState& Module();
std::shared_ptr<CP2PConnects> Connects(bool create);
std::shared_ptr<CP2PServices> Services(bool create);
// The module's timer queue, made on first use; null when it cannot be made.
HANDLE TimerQueue();
// Starts the 10-second sweep once.
void EnsureSweepTimer();
// The sweep's work: idle services, then connection time-outs.
void Sweep();
// A copy of the proxy settings.
NWOS_ProxyInfo ProxySettings();

// The hook through which connections take part in the sweep (set by the connection code).
using ConnectionSweep = void (*)(CCountedHandler* connect, uint64_t now);
void SetConnectionSweep(ConnectionSweep sweep);

// Text helpers of the module.
std::u16string WideOf(const WCHAR* text);
std::string Narrow(const WCHAR* text);
std::u16string Widen(const std::string& text);

}  // namespace mediabridge
