// Waitables that other processes signal (a named mutex another process releases, a process
// that is not our child ending). No wake-up crosses processes, so a wait on one of them looks
// again every few milliseconds.
//
//   class Foreign : public PolledWaitable { bool Polled() const override { return true; } ... };
//   StartPolling(); ... wait ...; StopPolling();
#pragma once

#include "win32/kernel.h"

namespace qv::win32 {

class PolledWaitable : public Waitable {
 public:
  // Whether this object is signaled from outside the process at all.
  virtual bool Polled() const = 0;
};

// While at least one wait on a polled object runs, the waiters are woken every 5 ms.
void StartPolling();
void StopPolling();

}  // namespace qv::win32
