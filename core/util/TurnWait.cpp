#include "core/util/TurnWait.h"

#include <algorithm>
#include <atomic>

#include "core/util/WirelaneLog.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

// Whether the calling thread holds the ending calls' turn.
thread_local int t_turnHeld = 0;
// Set while NetPollUntilDone looks: each of its looks ends at its own short deadline.
thread_local bool t_polling = false;

std::atomic<WaitRanOutNote> g_ranOutNote{nullptr};

}  // namespace

void NetSetWaitRanOutNote(WaitRanOutNote note) { g_ranOutNote = note; }

CTurnHeld::CTurnHeld() { ++t_turnHeld; }

CTurnHeld::~CTurnHeld() { --t_turnHeld; }

bool NetWaitsForTheTurn(std::thread::id thread) {
  // Only the turn's waiters are marked as waiting on the waiter (BehindTheTurn).
  return thread != std::thread::id() && thread != std::this_thread::get_id() && qv::WaitsOnTheWaiter(thread);
}

bool NetWaitsForOurTurn(std::thread::id thread) { return t_turnHeld > 0 && NetWaitsForTheTurn(thread); }

bool NetWaitForEngineThreads(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             const std::function<bool()>& done,
                             const std::function<std::vector<std::thread::id>()>& threads) {
  if (qv::WaitWokenByWaiters(lock, wake, deadline, done, threads)) return true;
  // The holder's wait ran out: what it waited for, and what that waited on, names the cause.
  if (t_turnHeld > 0 && !t_polling) {
    const std::vector<std::thread::id> waited = threads();
    for (std::thread::id thread : waited)
      WL_LOG("client_debug", "the ending call's wait ran out, waiting for %s", qv::WaitChainOf(thread).c_str());
    if (const WaitRanOutNote note = g_ranOutNote.load()) note(waited);
  }
  return false;
}

bool NetWaitForEngineThread(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::function<bool()>& ended, std::thread::id thread) {
  NetWaitForEngineThreads(
      lock, wake, deadline, [&] { return ended() || NetWaitsForTheTurn(thread); },
      [thread] { return std::vector<std::thread::id>{thread}; });
  return ended();
}

bool NetWaitUntilDone(const std::function<bool()>& done, const std::function<std::thread::id()>& thread,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Nobody wakes it but the waits' own wakes: the flag is looked at on each of their slices.
  std::mutex lock;
  std::condition_variable wake;
  std::unique_lock<std::mutex> hold(lock);
  return NetWaitForEngineThreads(hold, wake, deadline, done, [&thread] { return std::vector<std::thread::id>{thread()}; });
}

bool NetWaitUntilDone(const std::function<bool()>& done, std::thread::id thread,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  return NetWaitUntilDone(done, [thread] { return thread; }, deadline);
}

bool NetPollUntilDone(const std::function<bool()>& done, std::chrono::milliseconds every,
                      std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Each look is a wait of the helper's, woken by the waits' own wakes as well; its end is
    // no wait that ran out.
    t_polling = true;
    NetWaitUntilDone([] { return false; }, std::thread::id(), std::min(deadline, now + every));
    t_polling = false;
  }
  return true;
}

void NetJoinEngineThread(std::thread& thread) {
  if (!thread.joinable()) return;
  const qv::WaitingFor waiting({thread.get_id()});
  thread.join();
}

}  // namespace wirelane
