// Time and timed waits of the network core, on the process clock (which tests can make
// virtual).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "win32/kernel.h"
#include "win32/wintypes.h"

namespace wirelane {

class CNetChannel;

// Monotonic milliseconds.
uint64_t NetNowMs();

// Waits until ready() holds or ms pass on the process clock (INFINITE: no limit); true when
// ready. ready() runs under the process's wait lock, so it only reads flags. Whatever makes
// it true calls NetNotifyWaits afterwards, which ends the wait at once instead of at the
// next look.
// The same, until the process clock reads `deadlineMs` (a NetNowMs value; UINT64_MAX: no
// limit). The time left is read under the wait lock, which the virtual clock moves under: a
// wait that works out its time from an earlier reading and then starts would run from a clock
// moved in between, and wait that move out again.
// With a channel, only the channel's Notify (and the clock's changes) end the wait early, not
// NetNotifyWaits: for a thread that sleeps for a flag of its own.
bool NetWaitUntilTick(uint64_t deadlineMs, const std::function<bool()>& ready, CNetChannel* channel = nullptr);
// Inline, so that its code lies with its callers' (the log-in's), however a log-in's timing
// went when the library's layout list was made.
inline bool NetWaitUntil(uint32_t ms, const std::function<bool()>& ready) {
  return NetWaitUntilTick(ms == INFINITE ? UINT64_MAX : NetNowMs() + ms, ready);
}
void NetNotifyWaits();

// A wake-up of its own for waits whose ready() one notifier alone changes: every
// NetNotifyWaits of the process would otherwise wake such a sleeper, which then takes the
// wait lock from under the thread the change was meant for.
class CNetChannel {
 public:
  // Call after changing what the channel's waits test (outside the wait lock).
  void Notify();

 private:
  friend bool NetWaitUntilTick(uint64_t, const std::function<bool()>&, CNetChannel*);
  qv::win32::WaitChannel m_channel;
};

// A wait of a given length that another thread can end early.
class CNetWaiter {
 public:
  CNetWaiter() = default;
  CNetWaiter(const CNetWaiter&) = delete;
  CNetWaiter& operator=(const CNetWaiter&) = delete;

  // Waits up to ms, or until Wake; true when woken.
  bool Wait(uint32_t ms);
  // Ends the current and every later wait at once.
  void Wake();

 private:
  std::atomic<bool> m_woken{false};
  CNetChannel m_channel;
};

}  // namespace wirelane
