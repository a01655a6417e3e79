#include "win32/joiner.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// The count that the thread StartJoinedThread started on counts in (a plain pointer: a
// thread-local with a destructor would keep the library from being unloaded).
thread_local qv::ThreadCount* t_countedIn = nullptr;

// The threads that wait on the waiter (WaitingOnTheWaiter), each with the count it is marked
// in (null while it counts in none), and the threads handed over with a count that do not,
// each with that count: one that begins to wait later is marked there then. Never destroyed.
struct Waiters {
  std::mutex lock;
  std::map<std::thread::id, qv::ThreadCount*> waiting;
  std::map<std::thread::id, qv::ThreadCount*> handed;
};
Waiters& TheWaiters() {
  static Waiters* const waiters = new Waiters;
  return *waiters;
}

// The waits that a thread beginning to wait on the waiter wakes (WaitWokenByWaiters). Apart
// from Waiters: a wait reads those under its own lock, and its own lock is not taken here.
// Never destroyed.
struct Wakes {
  std::mutex lock;
  std::vector<std::condition_variable*> waits;
};
Wakes& TheWakes() {
  static Wakes* const wakes = new Wakes;
  return *wakes;
}

// The longest a wait woken by the waiters sleeps at once: the wake is sent without the wait's
// own lock, and may come between its look and its sleep.
constexpr auto kWakeSlice = std::chrono::milliseconds(20);

// How long one join waits before the joiner looks at the next thread: a thread that runs
// on must not hold back the joins of those that ended behind it.
constexpr long kJoinSliceMs = 20;

// Joins `thread` if it ends within a slice. The slice is measured on the steady clock: a
// timed join sets its deadline on the wall clock, which a step backwards of the system's time
// would stretch by as much. Joined through its native handle, the std::thread is then only a
// husk: it must be neither joined nor detached, so it is left in storage whose destructor
// never runs.
bool JoinWithin(std::thread& thread) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJoinSliceMs);
  auto pause = std::chrono::microseconds(1000);
  for (;;) {
    const int result = pthread_tryjoin_np(thread.native_handle(), nullptr);
    if (result == 0) break;
    if (result != EBUSY) {
      // Not a thread to join (it cannot be ours to wait for): let it go.
      thread.detach();
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds(8000));
  }
  union Husk {
    Husk() {}
    ~Husk() {}
    std::thread joined;
  } husk;
  new (&husk.joined) std::thread(std::move(thread));
  return true;
}

}  // namespace

namespace qv {

class ThreadCount {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_count;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (--m_count - m_waiting == 0) m_zero.notify_all();
  }
  bool WaitForZero(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_zero.wait_for(lock, bound, [this] { return m_count - m_waiting == 0; });
    return m_count == 0;
  }
  void Waiting(int change) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_waiting += change;
    }
    m_zero.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_zero;
  int m_count = 0;
  // Counted threads that wait for whoever waits here.
  int m_waiting = 0;
};

}  // namespace qv

namespace {

// Runs and destroys `then` (made by the thread's owner, whose code it is), and only then
// counts the thread as gone: nothing of the owner runs on this thread afterwards.
void Finished(std::thread::id id, std::function<void()>& then, qv::ThreadCount* count) {
  if (then) then();
  then = nullptr;
  if (!count) return;
  {
    // Its id may be another thread's from now on.
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.lock);
    const auto entry = waiters.handed.find(id);
    if (entry != waiters.handed.end() && entry->second == count) waiters.handed.erase(entry);
  }
  count->Done();
}

class Joiner {
 public:
  void Add(std::thread thread, std::function<void()> then, bool ending, qv::ThreadCount* count) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_closing && !m_worker.joinable()) {
      try {
        m_worker = std::thread([this] { Run(); });
        // Else it bears the name of the thread that first handed one over.
        pthread_setname_np(m_worker.native_handle(), "qv-joiner");
      } catch (const std::system_error&) {
      }
    }
    if (m_closing || !m_worker.joinable()) {
      // No joiner (the process is ending, or it could not start): the thread is let go.
      lock.unlock();
      const std::thread::id id = thread.get_id();
      if (thread.joinable()) thread.detach();
      Finished(id, then, count);
      return;
    }
    const std::thread::id id = thread.get_id();
    m_queue.push_back({std::move(thread), id, std::move(then), ending, count});
    m_wake.notify_all();
  }

  // At the process's end: the joins of ending threads are done before the libraries' own
  // clean-up runs, unless one hangs.
  void Finish() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_closing = true;
    m_wake.notify_all();
    const bool idle = m_wake.wait_for(lock, std::chrono::seconds(5), [this] { return m_queue.empty() && !m_busy; });
    std::thread worker = std::move(m_worker);
    lock.unlock();
    if (!worker.joinable()) return;
    // Left running, the worker keeps this object, which is never freed.
    if (idle) {
      worker.join();
    } else {
      worker.detach();
    }
  }

 private:
  struct Item {
    std::thread thread;
    std::thread::id id;
    std::function<void()> then;
    bool ending;
    qv::ThreadCount* count;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_wake.wait(lock, [this] { return !m_queue.empty() || m_closing; });
      if (m_queue.empty()) return;
      Item item = std::move(m_queue.front());
      m_queue.pop_front();
      m_busy = true;
      lock.unlock();
      const bool joined = !item.thread.joinable() || JoinWithin(item.thread);
      if (joined) Finished(item.id, item.then, item.count);
      lock.lock();
      m_busy = false;
      if (!joined) {
        if (m_closing && !item.ending) {
          item.thread.detach();
          // Still running: its `then` is not run.
          std::function<void()> none;
          Finished(item.id, none, item.count);
        } else {
          m_queue.push_back(std::move(item));
        }
      }
      m_wake.notify_all();
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Item> m_queue;
  std::thread m_worker;
  bool m_busy = false;
  bool m_closing = false;
};

// Never freed: a worker left running at the end still uses it.
Joiner& TheJoiner() {
  static Joiner* const joiner = new Joiner;
  return *joiner;
}

// Made at the first hand-over: at the process's end its destructor runs before the clean-up
// that libraries registered earlier, at their first use (OpenSSL's among them).
struct FinishAtExit {
  FinishAtExit() { TheJoiner(); }
  ~FinishAtExit() { TheJoiner().Finish(); }
};

Joiner& HandOverJoiner() {
  static FinishAtExit finish;
  return TheJoiner();
}

}  // namespace

namespace qv {

ThreadCount* NewThreadCount() { return new ThreadCount; }

bool WaitForThreads(ThreadCount* count, std::chrono::milliseconds bound) {
  return !count || count->WaitForZero(bound);
}

WaitingOnTheWaiter::WaitingOnTheWaiter() {
  {
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.lock);
    const std::thread::id self = std::this_thread::get_id();
    qv::ThreadCount* counted = t_countedIn;
    // A thread handed over before it began to wait counts where it was handed.
    if (!counted) {
      const auto handed = waiters.handed.find(self);
      if (handed != waiters.handed.end()) counted = handed->second;
    }
    waiters.waiting[self] = counted;
    if (counted) counted->Waiting(1);
  }
  Wakes& wakes = TheWakes();
  std::lock_guard<std::mutex> lock(wakes.lock);
  for (std::condition_variable* wait : wakes.waits) wait->notify_all();
}

WaitingOnTheWaiter::~WaitingOnTheWaiter() {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  const auto entry = waiters.waiting.find(std::this_thread::get_id());
  if (entry == waiters.waiting.end()) return;
  if (entry->second) entry->second->Waiting(-1);
  waiters.waiting.erase(entry);
}

bool WaitsOnTheWaiter(std::thread::id thread) {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  return waiters.waiting.count(thread) != 0;
}

bool WaitWokenByWaiters(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::function<bool()>& done) {
  Wakes& wakes = TheWakes();
  {
    std::lock_guard<std::mutex> hold(wakes.lock);
    wakes.waits.push_back(&wake);
  }
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) break;
    const auto slice = now + kWakeSlice;
    wake.wait_until(lock, deadline ? std::min(*deadline, slice) : slice);
  }
  {
    std::lock_guard<std::mutex> hold(wakes.lock);
    wakes.waits.erase(std::find(wakes.waits.begin(), wakes.waits.end(), &wake));
  }
  return done();
}

void JoinElsewhere(std::thread thread, std::function<void()> then, bool ending, ThreadCount* count) {
  if (count) {
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.lock);
    count->Add();
    // A thread handed over while it waits on the waiter counts as waiting from now on; one
    // that begins to wait later finds its count here.
    const auto entry = waiters.waiting.find(thread.get_id());
    if (entry != waiters.waiting.end() && !entry->second) {
      entry->second = count;
      count->Waiting(1);
    }
    if (thread.joinable()) waiters.handed[thread.get_id()] = count;
  }
  HandOverJoiner().Add(std::move(thread), std::move(then), ending, count);
}

void JoinOrHandOver(std::thread& thread, ThreadCount* count) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    JoinElsewhere(std::move(thread), {}, false, count);
  } else {
    thread.join();
  }
}

bool StartJoinedThread(std::function<void()> body, std::function<void()> then, ThreadCount* count) {
  // The thread's own handle, which it takes once its starter has put it there.
  struct Self {
    std::mutex lock;
    std::condition_variable placed;
    std::thread thread;
  };
  auto self = std::make_shared<Self>();
  std::thread thread;
  if (count) count->Add();
  try {
    thread = std::thread([self, body = std::move(body), then = std::move(then), count]() mutable {
      t_countedIn = count;
      body();
      t_countedIn = nullptr;
      // What the starter made goes while it still counts the thread.
      body = nullptr;
      std::thread own;
      {
        std::unique_lock<std::mutex> lock(self->lock);
        self->placed.wait(lock, [&] { return self->thread.joinable(); });
        own = std::move(self->thread);
      }
      HandOverJoiner().Add(std::move(own), std::move(then), true, count);
    });
  } catch (const std::system_error&) {
    if (count) count->Done();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(self->lock);
    self->thread = std::move(thread);
  }
  self->placed.notify_all();
  return true;
}

}  // namespace qv
