#include "core/util/TurnWait.h"

#include "win32/joiner.h"

namespace wirelane {
namespace {

// Whether the calling thread holds the ending calls' turn.
thread_local int t_turnHeld = 0;

}  // namespace

CTurnHeld::CTurnHeld() { ++t_turnHeld; }

CTurnHeld::~CTurnHeld() { --t_turnHeld; }

bool NetWaitsForTheTurn(std::thread::id thread) {
  // Only the turn's waiters are marked as waiting on the waiter (BehindTheEndingLock).
  return thread != std::thread::id() && thread != std::this_thread::get_id() && qv::WaitsOnTheWaiter(thread);
}

bool NetWaitsForOurTurn(std::thread::id thread) { return t_turnHeld > 0 && NetWaitsForTheTurn(thread); }

bool NetWaitForEngineThreads(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const std::function<bool()>& done) {
  return qv::WaitWokenByWaiters(lock, wake, deadline, done);
}

bool NetWaitForEngineThread(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::function<bool()>& ended, std::thread::id thread) {
  NetWaitForEngineThreads(lock, wake, deadline, [&] { return ended() || NetWaitsForTheTurn(thread); });
  return ended();
}

}  // namespace wirelane
