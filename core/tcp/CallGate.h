// Lets calls from a worker thread through to their target until the gate is shut, and lets
// whoever shuts it wait until the calls already through have come back, without holding a
// lock while a call runs. A thread that shuts the gate from inside a call of its own never
// waits for itself.
//
//   CCallGate::Pass pass(gate);        // worker: if (pass) target->OnSomething();
//   gate.Shut();                       // owner: no call passes from now on ...
//   gate.WaitOthersLeft();             // ... and none of another thread is still inside
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/util/TurnWait.h"

namespace wirelane {

class CCallGate {
 public:
  // A call that passed; while it waits for the ending calls' turn from inside the
  // application's callback, the gate's waiter does not wait for it (core/util/TurnWait.h).
  class Pass {
   public:
    explicit Pass(CCallGate& gate) : m_gate(gate.Enter() ? &gate : nullptr) {
      if (m_gate) m_notice.emplace([gate = m_gate](bool behind) { gate->WaitsForTheWaiter(behind); });
    }
    ~Pass() {
      m_notice.reset();
      if (m_gate) m_gate->Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return m_gate != nullptr; }

   private:
    CCallGate* m_gate;
    std::optional<CTurnWaitNotice> m_notice;
  };

  // No call passes afterwards; calls already inside go on.
  void Shut();
  // Lets calls pass again.
  void Open();
  bool IsShut() const;
  // Waits until no call of another thread is inside, or those still inside wait for the
  // waiter's caller (WaitsForTheWaiter): without limit, or until `deadline`; false when one
  // still is inside.
  bool WaitOthersLeft(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The calling thread, inside a call, waits (true) or no longer waits (false) for whoever
  // may be waiting here for it to leave.
  void WaitsForTheWaiter(bool waits);

 private:
  bool Enter();
  void Leave();

  mutable std::mutex m_mutex;
  std::condition_variable m_left;
  bool m_shut = false;
  // The threads inside a call (a thread may be inside more than once).
  std::vector<std::thread::id> m_inside;
  // Those of them that wait for the waiter's caller.
  std::vector<std::thread::id> m_waitingForTheWaiter;
};

}  // namespace wirelane
