// Whoever waits for one of the engine's threads to end (or to leave a call, or to set a flag),
// seen from the ending calls' turn (core/dispatch/AppCall.h): a thread that, inside a callback
// of the application, waits for the turn is not waited for, whichever thread it is and
// however it came to be waited for, since the turn's holder may be waiting for the waiter;
// nor is a thread that waits here for such a thread, through any chain of waits. Every such
// wait goes through here (scripts/waits checks it), so that each names what it waits for.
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
#include <vector>

namespace wirelane {

// Whether `thread` (another) waits, inside a callback, for the ending calls' turn, or waits
// through here for a thread that does (through any chain). Whoever
// waits for a thread that holds what it uses (its own references, or the object's count of
// calls in progress) stops waiting for it then: the holder of the turn may wait for the
// waiter.
bool NetWaitsForTheTurn(std::thread::id thread);
// The same, and the calling thread holds that turn: whoever waits for a thread that uses
// what the waiter is about to free (a gate's calls) stops waiting only then, since only the
// holder would wait its whole bound; any other waiter waits until the thread has come back.
bool NetWaitsForOurTurn(std::thread::id thread);

// Waits on `wake` under `lock` (held) until `ended()`, or `thread` waits for the turn
// (NetWaitsForTheTurn), or `deadline` (none: no limit). True when `ended()`. The calling
// thread waits for `thread` meanwhile: it counts as behind the turn while `thread` does. A
// wait of the turn's holder that runs out logs what `thread` waited on.
bool NetWaitForEngineThread(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::function<bool()>& ended, std::thread::id thread);
// The same for a wait whose own test names the threads (`done` asks NetWaitsForTheTurn or
// NetWaitsForOurTurn), which `threads` lists (asked again at each wake).
bool NetWaitForEngineThreads(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const std::function<bool()>& done,
                             const std::function<std::vector<std::thread::id>()>& threads);

// Waits until `done()`, a flag that `thread` sets without a wake (a worker's end), looked at
// every few milliseconds, or until `deadline` (none: no limit); returns done(). The calling
// thread waits for `thread` meanwhile, as above; the wait itself does not stop for the turn,
// since what `thread` uses stays until it is done.
bool NetWaitUntilDone(const std::function<bool()>& done, std::thread::id thread,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// The same for a thread known once it has begun (asked again at each look).
bool NetWaitUntilDone(const std::function<bool()>& done, const std::function<std::thread::id()>& thread,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits until `done()`, a condition that other threads end without a wake and that names no
// one thread (the release of the sessions a close retired: their transports and tasks say
// nothing when they end), looked at every `every`, or until `deadline`; returns done().
bool NetPollUntilDone(const std::function<bool()>& done, std::chrono::milliseconds every,
                      std::chrono::steady_clock::time_point deadline);

// Joins `thread` (another), waiting for it meanwhile as above: a thread that joins a thread
// behind the turn counts as behind it. Without a bound: for a thread whose owner frees what
// it uses once joined.
void NetJoinEngineThread(std::thread& thread);

// Where a wait of the turn's holder that ran out is noted, with the threads it waited for:
// the record of the ending call it is part of names them (core/dispatch/AppCall.h registers
// it). Null notes nothing.
using WaitRanOutNote = void (*)(const std::vector<std::thread::id>& threads);
void NetSetWaitRanOutNote(WaitRanOutNote note);

// For as long as it is in scope, the calling thread holds the ending calls' turn (CEndingCall).
class CTurnHeld {
 public:
  CTurnHeld();
  ~CTurnHeld();
  CTurnHeld(const CTurnHeld&) = delete;
  CTurnHeld& operator=(const CTurnHeld&) = delete;
};

}  // namespace wirelane
