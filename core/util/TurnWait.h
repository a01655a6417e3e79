// Whoever waits for one of the engine's threads to end (or to leave a call), seen from the
// ending calls' turn (core/dispatch/AppCall.h): a thread that, inside a callback of the
// application, waits for the turn that the waiting thread holds is not waited for, whichever
// thread it is and however it came to be waited for. Every such wait goes through here.
//
//   std::unique_lock<std::mutex> lock(state->lock);
//   NetWaitForEngineThread(lock, state->wake, deadline, [&] { return state->ended; }, state->thread);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace wirelane {

// Whether `thread` waits, inside a callback, for the ending calls' turn that the calling
// thread holds: the calling thread must not wait for it (it would wait its whole bound). Any
// other waiter still waits for it, since that thread's wait ends without it.
bool NetWaitsForOurTurn(std::thread::id thread);

// Waits on `wake` under `lock` (held) until `ended()`, or `thread` waits for our turn
// (NetWaitsForOurTurn), or `deadline` (none: no limit). True when `ended()`.
bool NetWaitForEngineThread(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::function<bool()>& ended, std::thread::id thread);
// The same for a wait whose own test names the threads (`done` asks NetWaitsForOurTurn).
bool NetWaitForEngineThreads(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const std::function<bool()>& done);

// For as long as it is in scope, the calling thread holds the ending calls' turn (CEndingCall).
class CTurnHeld {
 public:
  CTurnHeld();
  ~CTurnHeld();
  CTurnHeld(const CTurnHeld&) = delete;
  CTurnHeld& operator=(const CTurnHeld&) = delete;
};

}  // namespace wirelane
