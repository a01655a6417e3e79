// Tells whoever waits for one of the engine's threads (its owner's close, say) that the
// thread, inside a callback of the application, waits for the ending calls' turn
// (core/dispatch/AppCall.h) and so for that very waiter's caller: the waiter stops waiting
// for it as it does at its bound.
//
//   const CTurnWaitNotice notice([state](bool behind) { state->MarkBehind(behind); });
//   ...                                   // the thread's work, which calls the application
//   waiter: wake.wait_until(lock, deadline, [&] { return state->ended || state->behind; });
#pragma once

#include <functional>

namespace wirelane {

// For as long as it is in scope on its thread: `tell(true)` when the thread begins to wait
// for the turn, `tell(false)` once it has it. Scopes on one thread nest.
class CTurnWaitNotice {
 public:
  explicit CTurnWaitNotice(std::function<void(bool)> tell);
  ~CTurnWaitNotice();
  CTurnWaitNotice(const CTurnWaitNotice&) = delete;
  CTurnWaitNotice& operator=(const CTurnWaitNotice&) = delete;

 private:
  friend void NetTellTurnWaiters(bool behind);
  std::function<void(bool)> m_tell;
  CTurnWaitNotice* m_outer;
};

// Runs every notice in scope on this thread (the ending calls' turn does).
void NetTellTurnWaiters(bool behind);

}  // namespace wirelane
