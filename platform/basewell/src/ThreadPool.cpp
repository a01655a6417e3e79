// Thread pools: a fixed number of threads that run queued tasks in order (urgent ones
// first). The queue and the threads share one state object, so a pool may be released
// from one of its own tasks. The threads start with the first task: a pool made at start-up
// that never gets one holds no threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Output.h"
#include "win32/joiner.h"

namespace {

std::atomic<int> g_liveThreads{0};

// A removal without a bound waits for its running tasks, however long they take: their owner
// may free what they use as soon as it returns.
constexpr std::chrono::milliseconds kNoBound = std::chrono::milliseconds::max();
std::atomic<int> g_initCount{0};

struct PoolState {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<ITask*> queue;
  bool stopping = false;
  int working = 0;  // threads that have not yet left their loop
};

void Work(std::shared_ptr<PoolState> state) {
  ++g_liveThreads;
  for (;;) {
    ITask* task = nullptr;
    {
      std::unique_lock<std::mutex> hold(state->lock);
      state->wake.wait(hold, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      task = state->queue.front();
      state->queue.pop_front();
    }
    try {
      task->Run();
    } catch (...) {
      // A failing task must not take the pool's thread with it.
    }
    task->Release();
  }
  --g_liveThreads;
  std::lock_guard<std::mutex> hold(state->lock);
  --state->working;
  state->ended.notify_all();
}

class ThreadPool final : public IThreadPool {
 public:
  explicit ThreadPool(int threads) : state_(std::make_shared<PoolState>()), count_(threads) {}

  LONG AddRef() override { return ++refs_; }

  LONG Release() override {
    const LONG left = --refs_;
    if (left == 0) {
      Stop(kNoBound);
      delete this;
    }
    return left;
  }

  BOOL AddTask(ITask* task, INT urgent) override {
    if (!task) return FALSE;
    // Once queued, the task may run and release the pool's last reference (its owner may
    // have handed it over) while this call still starts threads and wakes one.
    AddRef();
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      if (!state_->stopping) {
        task->AddRef();
        if (urgent)
          state_->queue.push_front(task);
        else
          state_->queue.push_back(task);
        queued = true;
      }
    }
    if (queued) {
      // Only a thread outside the pool can see it unstarted, so this never waits for a stop
      // that joins the thread asking.
      if (!started_.load(std::memory_order_acquire)) StartThreads();
      state_->wake.notify_one();
    }
    Release();
    return queued ? TRUE : FALSE;
  }

  // Running tasks finish, within `bound`; queued ones are released without running.
  // Threads still in a task then (a task that waits for what its stopper holds, or for a
  // network folder that stopped answering), and the calling thread when it is one of them,
  // are handed to the joiner. True when every thread was joined here. Idempotent.
  bool Stop(std::chrono::milliseconds bound) {
    std::deque<ITask*> dropped;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->stopping = true;
      dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
    for (ITask* task : dropped) task->Release();
    std::lock_guard<std::mutex> threadsHold(threadsLock_);
    started_.store(true, std::memory_order_release);  // none start after a stop
    if (threads_.empty()) return !handedOver_;
    bool inPool = false;
    for (const auto& thread : threads_) inPool = inPool || thread.get_id() == std::this_thread::get_id();
    bool ended = false;
    {
      // A pool stopped from one of its own tasks cannot wait for itself.
      std::unique_lock<std::mutex> stateHold(state_->lock);
      const int self = inPool ? 1 : 0;
      auto allEnded = [this, self] { return state_->working <= self; };
      if (bound == kNoBound) {
        state_->ended.wait(stateHold, allEnded);
        ended = true;
      } else {
        ended = state_->ended.wait_for(stateHold, bound, allEnded);
      }
    }
    for (auto& thread : threads_) {
      if (!thread.joinable()) continue;
      if (ended && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
      } else {
        qv::JoinElsewhere(std::move(thread));
      }
    }
    threads_.clear();
    handedOver_ = !ended || inPool;
    return !handedOver_;
  }

 private:
  ~ThreadPool() override = default;

  void StartThreads() {
    std::lock_guard<std::mutex> hold(threadsLock_);
    if (started_.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->working += count_;
    }
    for (int i = 0; i < count_; ++i) threads_.emplace_back(Work, state_);
    started_.store(true, std::memory_order_release);
  }

  std::atomic<LONG> refs_{1};
  std::shared_ptr<PoolState> state_;
  const int count_;
  std::mutex threadsLock_;
  std::atomic<bool> started_{false};
  std::vector<std::thread> threads_;
  bool handedOver_ = false;  // under threadsLock_
};

BOOL CreatePool(IThreadPool** pool, INT threads) {
  if (!pool) return FALSE;
  *pool = nullptr;
  constexpr INT kMaxThreads = 64;
  *pool = new ThreadPool(threads < 1 ? 1 : threads > kMaxThreads ? kMaxThreads : threads);
  return TRUE;
}

}  // namespace

namespace basewell {

int LivePoolThreads() { return g_liveThreads; }

bool RemoveThreadPool(IThreadPool* pool, std::chrono::milliseconds bound) {
  if (!pool) return true;
  bool joined = true;
  if (auto* ours = dynamic_cast<ThreadPool*>(pool)) joined = ours->Stop(bound);
  pool->Release();
  return joined;
}

}  // namespace basewell

extern "C" {

void THRDA_ThreadPoolInit() { ++g_initCount; }

void THRDA_ThreadPoolRelease() {
  if (g_initCount > 0) --g_initCount;
}

BOOL THRDA_CreateThreadPool(IThreadPool** pool, INT threads) {
  return basewell::detail::Guard<BOOL>(FALSE, [&] { return CreatePool(pool, threads); });
}

BOOL THRDA_CreateAppThreadPool(IThreadPool** pool, INT threads) {
  return basewell::detail::Guard<BOOL>(FALSE, [&] { return CreatePool(pool, threads); });
}

void THRDA_RemoveThreadPool(IThreadPool* pool) {
  basewell::detail::Guard<int>(0, [&] {
    if (!pool) return 0;
    if (auto* ours = dynamic_cast<ThreadPool*>(pool)) ours->Stop(kNoBound);
    pool->Release();
    return 0;
  });
}

}  // extern "C"
