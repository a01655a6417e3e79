#include "win32/joiner.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace {

// How long one join waits before the joiner looks at the next thread: a thread that runs
// on must not hold back the joins of those that ended behind it.
constexpr long kJoinSliceMs = 20;

// Joins `thread` if it ends within a slice. Joined through its native handle, the
// std::thread is then only a husk: it must be neither joined nor detached, so it is left
// in storage whose destructor never runs.
bool JoinWithin(std::thread& thread) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += kJoinSliceMs * 1000000L;
  deadline.tv_sec += deadline.tv_nsec / 1000000000L;
  deadline.tv_nsec %= 1000000000L;
  const int result = pthread_timedjoin_np(thread.native_handle(), nullptr, &deadline);
  if (result == ETIMEDOUT) return false;
  if (result != 0) {
    // Not a thread to join (it cannot be ours to wait for): let it go.
    thread.detach();
    return true;
  }
  union Husk {
    Husk() {}
    ~Husk() {}
    std::thread joined;
  } husk;
  new (&husk.joined) std::thread(std::move(thread));
  return true;
}

class Joiner {
 public:
  void Add(std::thread thread, std::function<void()> then, bool ending) {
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
      if (thread.joinable()) thread.detach();
      if (then) then();
      return;
    }
    m_queue.push_back({std::move(thread), std::move(then), ending});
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
    std::function<void()> then;
    bool ending;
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
      if (joined && item.then) item.then();
      lock.lock();
      m_busy = false;
      if (!joined) {
        if (m_closing && !item.ending) {
          item.thread.detach();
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

}  // namespace

namespace qv {

void JoinElsewhere(std::thread thread, std::function<void()> then, bool ending) {
  static FinishAtExit finish;
  TheJoiner().Add(std::move(thread), std::move(then), ending);
}

void JoinOrHandOver(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    JoinElsewhere(std::move(thread));
  } else {
    thread.join();
  }
}

bool StartJoinedThread(std::function<void()> body, std::function<void()> then) {
  // The thread's own handle, which it takes once its starter has put it there.
  struct Self {
    std::mutex lock;
    std::condition_variable placed;
    std::thread thread;
  };
  auto self = std::make_shared<Self>();
  std::thread thread;
  try {
    thread = std::thread([self, body = std::move(body), then = std::move(then)]() mutable {
      body();
      std::thread own;
      {
        std::unique_lock<std::mutex> lock(self->lock);
        self->placed.wait(lock, [&] { return self->thread.joinable(); });
        own = std::move(self->thread);
      }
      JoinElsewhere(std::move(own), std::move(then), true);
    });
  } catch (const std::system_error&) {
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
