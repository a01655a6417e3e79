// Time and timed waits of the network core, on the process clock (which tests can make
// virtual).
#pragma once

#include <cstdint>
#include <functional>

#include "win32/wintypes.h"

namespace wirelane {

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
bool NetWaitUntilTick(uint64_t deadlineMs, const std::function<bool()>& ready);
// Inline, so that its code lies with its callers' (the log-in's), however a log-in's timing
// went when the library's layout list was made.
inline bool NetWaitUntil(uint32_t ms, const std::function<bool()>& ready) {
  return NetWaitUntilTick(ms == INFINITE ? UINT64_MAX : NetNowMs() + ms, ready);
}
void NetNotifyWaits();

// A wait of a given length that another thread can end early.
class CNetWaiter {
 public:
  CNetWaiter();
  ~CNetWaiter();
  CNetWaiter(const CNetWaiter&) = delete;
  CNetWaiter& operator=(const CNetWaiter&) = delete;

  // Waits up to ms, or until Wake; true when woken.
  bool Wait(uint32_t ms);
  // Ends the current and every later wait at once.
  void Wake();

 private:
  HANDLE m_event;
};

}  // namespace wirelane
