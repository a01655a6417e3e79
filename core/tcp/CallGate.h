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
  // What a call that passed holds: its target (a reference of its own), or nothing, when
  // the gate's owner frees the target once the gate is shut and left.
  enum class Holds { kNothing, kTheTarget };
  explicit CCallGate(Holds holds = Holds::kNothing) : m_holds(holds) {}

  // A call that passed.
  class Pass {
   public:
    explicit Pass(CCallGate& gate) : m_gate(gate.Enter() ? &gate : nullptr) {}
    ~Pass() {
      if (m_gate) m_gate->Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return m_gate != nullptr; }

   private:
    CCallGate* m_gate;
  };

  // No call passes afterwards; calls already inside go on.
  void Shut();
  // Lets calls pass again.
  void Open();
  bool IsShut() const;
  // Waits until no call of another thread is inside, without limit or until `deadline`;
  // false when one still is inside. A thread inside that waits for the ending calls' turn
  // (core/util/TurnWait.h) is not waited for when the calls hold their target, or when the
  // waiter holds that turn; any other wait waits for it, so that what it uses stays until
  // it has left.
  bool WaitOthersLeft(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  bool Enter();
  void Leave();

  const Holds m_holds;
  mutable std::mutex m_mutex;
  std::condition_variable m_left;
  bool m_shut = false;
  // The threads inside a call (a thread may be inside more than once).
  std::vector<std::thread::id> m_inside;
};

}  // namespace wirelane
