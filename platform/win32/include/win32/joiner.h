// Joins the threads that whoever holds them cannot join: a thread whose holder let go of it
// on that very thread (a close from inside its own callback, the last reference dropped in
// its own function), one that did not end within its holder's bound, or one whose end may be
// announced only once it has wholly ended, thread-exit handlers included (a thread handle
// here, as on Windows). A detached thread instead ends unseen, and a program that frees what
// its exit handlers still use (a library's per-thread clean-up at the process's end) races
// them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// A count of the threads that run one library's code, for a library that may be unloaded
// once its close returns: a thread started or handed over with it counts from then until
// the joiner has joined it and run and destroyed its `then`, so that nothing of the library
// runs on it afterwards. Made once per library and never freed.
class ThreadCount;
ThreadCount* NewThreadCount();
// Whether the count is zero, or came to zero within `bound`. Threads that count as behind the
// waiter (WaitsOnTheWaiter: marked, or waiting through WaitingFor for one that counts) are
// not waited for, and the answer is false while one is counted.
bool WaitForThreads(ThreadCount* count, std::chrono::milliseconds bound);

// For as long as it is in scope, the calling thread waits for whoever waits for the count it
// counts in (started by StartJoinedThread with it, or handed over with it before or
// meanwhile): WaitForThreads does not wait for it. Whoever waits for that thread's end in
// another way asks WaitsOnTheWaiter, in a wait that WaitWokenByWaiters makes.
//
//   const qv::WaitingOnTheWaiter waiting;
//   turn.lock();  // held by a thread that waits for the count
class WaitingOnTheWaiter {
 public:
  WaitingOnTheWaiter();
  ~WaitingOnTheWaiter();
  WaitingOnTheWaiter(const WaitingOnTheWaiter&) = delete;
  WaitingOnTheWaiter& operator=(const WaitingOnTheWaiter&) = delete;
};

// Whether `thread` counts as behind the waiter: it is inside a WaitingOnTheWaiter scope now,
// or it waits (WaitingFor) for a thread that counts as behind it, through any chain; a cycle
// of waits with no such thread in it makes none of them count.
bool WaitsOnTheWaiter(std::thread::id thread);

// For as long as it is in scope, the calling thread waits for `threads` (to end, to leave a
// call, to set a flag): it counts as behind the waiter while one of them does. A wait that
// begins for one that counts wakes the waits, as a new mark does. Waits of one thread nest.
//
//   const qv::WaitingFor waiting({worker.get_id()});
//   worker.join();
class WaitingFor {
 public:
  explicit WaitingFor(std::vector<std::thread::id> threads);
  ~WaitingFor();
  WaitingFor(const WaitingFor&) = delete;
  WaitingFor& operator=(const WaitingFor&) = delete;
  // The threads waited for from now on.
  void Set(std::vector<std::thread::id> threads);

 private:
  bool m_set = false;
  std::optional<std::vector<std::thread::id>> m_outer;
};

// `thread`'s name and what it waits for, down the chain ("qv-task waits for qv-http-tasks (in
// a callback, waits for the ending calls' turn)"), for the log line of a wait that ran out.
std::string WaitChainOf(std::thread::id thread);
// The same for every thread the count counts that the lists know.
std::string CountedThreadsText(ThreadCount* count);

// Waits on `wake` under `lock` (held) until `done()`, or until `deadline` (none: no limit), as
// condition_variable::wait_until does; a thread that begins to count as behind the waiter
// wakes it, so that `done` may count that thread as gone (WaitsOnTheWaiter). While it waits,
// the calling thread waits for the threads `waitedFor` names (WaitingFor), asked again at each
// wake. Returns done().
//
//   WaitWokenByWaiters(lock, wake, deadline, [&] { return ended || qv::WaitsOnTheWaiter(worker); },
//                      [&] { return std::vector<std::thread::id>{worker}; });
bool WaitWokenByWaiters(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::function<bool()>& done,
                        const std::function<std::vector<std::thread::id>()>& waitedFor = {});

// Hands over a thread, running or ending: one thread of the process joins each once it has
// ended, whatever order they end in, and runs `then` after its join. At the process's end
// the joins of threads handed over last in their own function (`ending`) are waited for,
// 5 s at most; a thread still running then is let go. With a count, the thread counts there
// until it is joined.
void JoinElsewhere(std::thread thread, std::function<void()> then = {}, bool ending = false,
                   ThreadCount* count = nullptr);

// Joins `thread`, or hands it over when called on that very thread (its holder let go of it
// from inside it: a stop from one of its own callbacks). Leaves `thread` empty. The join
// waits for the thread (WaitingFor) while it lasts.
void JoinOrHandOver(std::thread& thread, ThreadCount* count = nullptr);

// Starts a thread that nobody holds (a task that runs to its end on its own): it destroys
// `body` once it returns and then hands itself to the joiner, and `then` runs after its join.
// False when no thread could be started (then does not run). With a count, the thread
// counts there from its start until it is joined.
bool StartJoinedThread(std::function<void()> body, std::function<void()> then = {}, ThreadCount* count = nullptr);

}  // namespace qv
