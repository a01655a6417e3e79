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
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// What one thread waits for through WaitingFor: the threads, and the waiter's own handle
// (for its name in a report of the chain).
struct WaitEdge {
  pthread_t self;
  std::vector<std::thread::id> targets;
};

// The threads that wait on the waiter (WaitingOnTheWaiter), each with its handle; the threads
// that count in a count: started with it (while their body runs) or handed over with it;
// and what each thread waits for now (WaitingFor). A thread counts as behind the waiter when
// it is marked, or waits for one that counts as behind (`Behind`). Each count knows how many
// of its threads count as behind (`behind`, kept by Recount). Never destroyed.
struct Waiters {
  std::mutex lock;
  std::map<std::thread::id, pthread_t> waiting;
  std::map<std::thread::id, std::pair<qv::ThreadCount*, pthread_t>> started;
  std::map<std::thread::id, std::pair<qv::ThreadCount*, pthread_t>> handed;
  std::map<std::thread::id, WaitEdge> waitsFor;
  std::map<qv::ThreadCount*, int> behind;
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

// Wakes every wait made through WaitWokenByWaiters.
void WakeWaits() {
  Wakes& wakes = TheWakes();
  std::lock_guard<std::mutex> lock(wakes.lock);
  for (std::condition_variable* wait : wakes.waits) wait->notify_all();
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
  void SetBehind(int behind) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_waiting = behind;
    }
    m_zero.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_zero;
  int m_count = 0;
  // Counted threads that wait for whoever waits here, themselves or through a chain.
  int m_waiting = 0;
};

}  // namespace qv

namespace {

// Whether `thread` counts as behind the waiter: marked, or waiting for a thread that counts.
// A thread met twice on the way is a cycle, which alone makes nobody behind. Under the lock.
bool Behind(const Waiters& waiters, std::thread::id thread, std::vector<std::thread::id>& seen) {
  if (waiters.waiting.count(thread) != 0) return true;
  const auto edge = waiters.waitsFor.find(thread);
  if (edge == waiters.waitsFor.end()) return false;
  if (std::find(seen.begin(), seen.end(), thread) != seen.end()) return false;
  seen.push_back(thread);
  for (std::thread::id target : edge->second.targets)
    if (target != thread && Behind(waiters, target, seen)) return true;
  return false;
}

bool Behind(const Waiters& waiters, std::thread::id thread) {
  std::vector<std::thread::id> seen;
  return Behind(waiters, thread, seen);
}

// Tells each count how many of its threads count as behind now. Under the lock; after every
// change of the marks, the waits, or the counted threads.
void Recount(Waiters& waiters) {
  // Nothing marked and nothing counted before: nothing to tell.
  if (waiters.waiting.empty() && waiters.behind.empty()) return;
  std::map<qv::ThreadCount*, int> tally;
  for (const auto* counted : {&waiters.started, &waiters.handed})
    for (const auto& [thread, entry] : *counted)
      if (Behind(waiters, thread)) ++tally[entry.first];
  for (const auto& [count, behind] : waiters.behind)
    if (tally.count(count) == 0) count->SetBehind(0);
  for (const auto& [count, behind] : tally) {
    const auto before = waiters.behind.find(count);
    if (before == waiters.behind.end() || before->second != behind) count->SetBehind(behind);
  }
  waiters.behind = std::move(tally);
}

// The name of a thread the lists know, else its id.
std::string NameOf(const Waiters& waiters, std::thread::id thread) {
  std::optional<pthread_t> handle;
  if (const auto entry = waiters.waiting.find(thread); entry != waiters.waiting.end()) handle = entry->second;
  if (const auto entry = waiters.waitsFor.find(thread); entry != waiters.waitsFor.end()) handle = entry->second.self;
  if (const auto entry = waiters.started.find(thread); entry != waiters.started.end()) handle = entry->second.second;
  if (const auto entry = waiters.handed.find(thread); entry != waiters.handed.end()) handle = entry->second.second;
  std::ostringstream text;
  char name[16] = {};
  if (handle && pthread_getname_np(*handle, name, sizeof name) == 0 && name[0]) {
    text << name;
  } else {
    text << "thread " << thread;
  }
  return text.str();
}

// `thread` and what it waits for, down the chain. Under the lock.
void DescribeChain(const Waiters& waiters, std::thread::id thread, std::vector<std::thread::id>& seen,
                   std::string& text) {
  text += NameOf(waiters, thread);
  if (waiters.waiting.count(thread) != 0) {
    text += " (in a callback, waits for the ending calls' turn)";
    return;
  }
  const auto edge = waiters.waitsFor.find(thread);
  if (edge == waiters.waitsFor.end()) {
    text += " (runs)";
    return;
  }
  if (std::find(seen.begin(), seen.end(), thread) != seen.end()) {
    text += " (again: a cycle)";
    return;
  }
  seen.push_back(thread);
  text += " waits for ";
  bool first = true;
  for (std::thread::id target : edge->second.targets) {
    if (!first) text += " and ";
    first = false;
    DescribeChain(waiters, target, seen, text);
  }
  if (first) text += "nothing";
}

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
    if (entry != waiters.handed.end() && entry->second.first == count) {
      waiters.handed.erase(entry);
      Recount(waiters);
    }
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
    waiters.waiting[std::this_thread::get_id()] = pthread_self();
    Recount(waiters);
  }
  WakeWaits();
}

WaitingOnTheWaiter::~WaitingOnTheWaiter() {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  if (waiters.waiting.erase(std::this_thread::get_id()) != 0) Recount(waiters);
}

bool WaitsOnTheWaiter(std::thread::id thread) {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  return Behind(waiters, thread);
}

WaitingFor::WaitingFor(std::vector<std::thread::id> threads) { Set(std::move(threads)); }

WaitingFor::~WaitingFor() {
  if (!m_set) return;
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  const auto edge = waiters.waitsFor.find(std::this_thread::get_id());
  if (m_outer) {
    if (edge != waiters.waitsFor.end()) edge->second.targets = std::move(*m_outer);
  } else if (edge != waiters.waitsFor.end()) {
    waiters.waitsFor.erase(edge);
  }
  Recount(waiters);
}

void WaitingFor::Set(std::vector<std::thread::id> threads) {
  const std::thread::id self = std::this_thread::get_id();
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [self](std::thread::id thread) { return thread == self || thread == std::thread::id(); }),
                threads.end());
  bool wake = false;
  {
    Waiters& waiters = TheWaiters();
    std::lock_guard<std::mutex> lock(waiters.lock);
    auto edge = waiters.waitsFor.find(self);
    if (!m_set) {
      m_set = true;
      // A wait inside a wait (a join in another's predicate) names its own threads until it ends.
      if (edge != waiters.waitsFor.end()) m_outer = edge->second.targets;
    }
    if (edge == waiters.waitsFor.end()) {
      if (threads.empty() && !m_outer) return;
      edge = waiters.waitsFor.emplace(self, WaitEdge{pthread_self(), {}}).first;
    } else if (edge->second.targets == threads) {
      return;
    }
    edge->second.targets = std::move(threads);
    // A wait for a thread that counts as behind makes this one count too: the waits that may
    // stop for it, and the counts it counts in, hear of it as they do of a new mark.
    wake = Behind(waiters, self);
    Recount(waiters);
  }
  if (wake) WakeWaits();
}

std::string WaitChainOf(std::thread::id thread) {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  std::vector<std::thread::id> seen;
  std::string text;
  DescribeChain(waiters, thread, seen, text);
  return text;
}

std::string CountedThreadsText(ThreadCount* count) {
  Waiters& waiters = TheWaiters();
  std::lock_guard<std::mutex> lock(waiters.lock);
  std::string text;
  for (const auto* counted : {&waiters.started, &waiters.handed}) {
    for (const auto& [thread, entry] : *counted) {
      if (entry.first != count) continue;
      std::vector<std::thread::id> seen;
      if (!text.empty()) text += "; ";
      DescribeChain(waiters, thread, seen, text);
    }
  }
  return text;
}

bool WaitWokenByWaiters(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                        std::optional<std::chrono::steady_clock::time_point> deadline,
                        const std::function<bool()>& done, const std::function<std::vector<std::thread::id>()>& waitedFor) {
  Wakes& wakes = TheWakes();
  {
    std::lock_guard<std::mutex> hold(wakes.lock);
    wakes.waits.push_back(&wake);
  }
  std::optional<WaitingFor> waiting;
  if (waitedFor) waiting.emplace(waitedFor());
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) break;
    const auto slice = now + kWakeSlice;
    wake.wait_until(lock, deadline ? std::min(*deadline, slice) : slice);
    // The threads inside a gate come and go while it is waited for.
    if (waiting) waiting->Set(waitedFor());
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
    // A thread handed over while it counts as behind the waiter counts so from now on; one
    // that begins to later is counted then.
    if (thread.joinable()) waiters.handed[thread.get_id()] = {count, thread.native_handle()};
    Recount(waiters);
  }
  HandOverJoiner().Add(std::move(thread), std::move(then), ending, count);
}

void JoinOrHandOver(std::thread& thread, ThreadCount* count) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    JoinElsewhere(std::move(thread), {}, false, count);
  } else {
    // Named while it lasts: a join of a thread behind the waiter is behind it too.
    const WaitingFor waiting({thread.get_id()});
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
      if (count) {
        Waiters& waiters = TheWaiters();
        std::lock_guard<std::mutex> lock(waiters.lock);
        waiters.started[std::this_thread::get_id()] = {count, pthread_self()};
        Recount(waiters);
      }
      body();
      if (count) {
        Waiters& waiters = TheWaiters();
        std::lock_guard<std::mutex> lock(waiters.lock);
        waiters.started.erase(std::this_thread::get_id());
        Recount(waiters);
      }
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
