// The threads of the request queues, which a close may have to let go of: a thread still in
// an exchange with a web service that does not answer is handed to the process's joiner once
// its stop's bound has passed. What such a thread uses must outlive its owner, so its body
// holds a reference to it; and what it would still report is held back by the owner's gate.
//
//   m_thread.Start([self = shared_from_this()] { self->Loop(); });
//   m_gate.Post([&] { PostHttpResult(output, type); });  // dropped once the gate is closed
//   const bool joined = m_thread.Stop(deadline);         // false: handed over, still running
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "win32/joiner.h"

namespace webhall {

class CWorkerThread {
 public:
  CWorkerThread() = default;
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;
  // A thread never stopped (its owner went on that very thread) is handed over, not joined.
  ~CWorkerThread() {
    if (m_thread.joinable()) qv::JoinElsewhere(std::move(m_thread));
  }

  // Runs `body` on a new thread; false when none could be started.
  bool Start(std::function<void()> body) {
    auto end = std::make_shared<End>();
    try {
      m_thread = std::thread([end, body = std::move(body)]() mutable {
        body();
        // What the body held goes before the thread counts as ended: a stop that joins it
        // knows that nothing of it is left.
        body = nullptr;
        std::lock_guard<std::mutex> lock(end->lock);
        end->ended = true;
        end->wake.notify_all();
      });
    } catch (const std::system_error&) {
      return false;
    }
    m_end = std::move(end);
    return true;
  }

  // Waits until `deadline` for the body to return and joins the thread; past it, or when
  // called on the thread itself, hands the thread to the joiner. True when joined here.
  bool Stop(std::chrono::steady_clock::time_point deadline) {
    if (!m_thread.joinable()) return true;
    bool ended = m_thread.get_id() != std::this_thread::get_id();
    if (ended) {
      std::unique_lock<std::mutex> lock(m_end->lock);
      ended = m_end->wake.wait_until(lock, deadline, [this] { return m_end->ended; });
    }
    if (ended)
      m_thread.join();
    else
      qv::JoinElsewhere(std::move(m_thread));
    return ended;
  }

 private:
  struct End {
    std::mutex lock;
    std::condition_variable wake;
    bool ended = false;
  };
  std::shared_ptr<End> m_end;
  std::thread m_thread;
};

// Lets an owner's threads post results until it closes: a post under way when it closes is
// waited for, and later ones are dropped, so nothing reaches the application (a window made
// by a later initialisation, say) from a thread its close let go of.
class CPostGate {
 public:
  // Runs `post` unless the gate is closed.
  template <class Fn>
  void Post(Fn&& post) {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (!m_closed) post();
  }
  void Close() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_closed = true;
  }

 private:
  std::shared_mutex m_lock;
  bool m_closed = false;
};

}  // namespace webhall
