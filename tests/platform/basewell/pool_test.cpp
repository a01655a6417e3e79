#include <gtest/gtest.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Owned.h"

namespace {

// A task that records when it runs and when it is destroyed.
class Probe final : public ITask {
 public:
  Probe(std::function<void()> body, std::atomic<int>* destroyed) : body_(std::move(body)), destroyed_(destroyed) {}
  LONG AddRef() override { return ++refs_; }
  LONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  INT GetState() override { return state_; }
  void SetState(INT state) override { state_ = state; }
  void Run() override { body_(); }

 private:
  ~Probe() override { ++*destroyed_; }
  std::atomic<LONG> refs_{1};
  INT state_ = 1;
  std::function<void()> body_;
  std::atomic<int>* destroyed_;
};

// A latch the tasks wait on, so the test decides when they finish.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int arrived = 0;
  void Arrive() {
    std::unique_lock<std::mutex> hold(lock);
    ++arrived;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  }
  void WaitForArrivals(int count) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return arrived >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(BasewellPool, RunsTasksOnTwoThreadsAndReleasesThem) {
  THRDA_ThreadPoolInit();
  const int threadsBefore = basewell::LivePoolThreads();
  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateAppThreadPool(&pool, 2));
  ASSERT_NE(nullptr, pool);
  Gate gate;
  std::atomic<int> destroyed{0};
  // Two tasks that block together prove the pool runs two at a time.
  for (int i = 0; i < 2; ++i) {
    auto* task = new Probe([&] { gate.Arrive(); }, &destroyed);
    EXPECT_TRUE(pool->AddTask(task, 0));
    task->Release();  // the pool holds its own reference
  }
  gate.WaitForArrivals(2);
  EXPECT_EQ(0, destroyed.load());
  gate.Open();
  THRDA_RemoveThreadPool(pool);
  EXPECT_EQ(2, destroyed.load());
  EXPECT_EQ(threadsBefore, basewell::LivePoolThreads());
  THRDA_ThreadPoolRelease();
}

// A pool made at start-up that never gets a task holds no threads; its first task starts them.
TEST(BasewellPool, ThreadsStartWithTheFirstTask) {
  const int threadsBefore = basewell::LivePoolThreads();
  // The process's threads exist as soon as they are made, whether they ran yet or not.
  const auto processThreads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  const auto before = processThreads();
  IThreadPool* idle = nullptr;
  ASSERT_TRUE(THRDA_CreateAppThreadPool(&idle, 2));
  EXPECT_EQ(before, processThreads());
  THRDA_RemoveThreadPool(idle);

  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateAppThreadPool(&pool, 2));
  Gate gate;
  std::atomic<int> destroyed{0};
  auto* task = new Probe([&] { gate.Arrive(); }, &destroyed);
  EXPECT_TRUE(pool->AddTask(task, 0));
  task->Release();
  gate.WaitForArrivals(1);
  EXPECT_LT(threadsBefore, basewell::LivePoolThreads());
  gate.Open();
  THRDA_RemoveThreadPool(pool);
  EXPECT_EQ(1, destroyed.load());
  EXPECT_EQ(threadsBefore, basewell::LivePoolThreads());
}

TEST(BasewellPool, UrgentTasksGoFirstAndQueuedTasksAreReleasedOnStop) {
  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateThreadPool(&pool, 1));
  Gate gate;
  std::atomic<int> destroyed{0};
  std::mutex orderLock;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> hold(orderLock);
      order.push_back(n);
    };
  };
  auto* blocker = new Probe([&] { gate.Arrive(); }, &destroyed);
  pool->AddTask(blocker, 0);
  blocker->Release();
  gate.WaitForArrivals(1);
  for (const auto& [n, urgent] : std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {3, 1}}) {
    auto* task = new Probe(record(n), &destroyed);
    pool->AddTask(task, urgent);
    task->Release();
  }
  gate.Open();
  // A task queued behind them signals that everything before it has run.
  Gate done;
  auto* last = new Probe([&] { done.Arrive(); }, &destroyed);
  pool->AddTask(last, 0);
  last->Release();
  done.WaitForArrivals(1);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), order);

  // Held again: the next tasks stay queued and are dropped unrun when the pool stops.
  auto* blocker2 = new Probe([&] { gate.Arrive(); }, &destroyed);
  gate.open = false;
  pool->AddTask(blocker2, 0);
  blocker2->Release();
  done.Open();
  gate.WaitForArrivals(2);
  std::atomic<bool> ran{false};
  auto* never = new Probe([&] { ran = true; }, &destroyed);
  pool->AddTask(never, 0);
  never->Release();
  // Stop on another thread while blocker2 still runs; a refused task shows that the
  // queue has been taken, and only then may blocker2 finish.
  pool->AddRef();
  std::thread remover([&] { THRDA_RemoveThreadPool(pool); });
  int probes = 0;
  for (;;) {
    auto* probe = new Probe([&] { ran = true; }, &destroyed);
    ++probes;
    const BOOL taken = pool->AddTask(probe, 0);
    probe->Release();
    if (!taken) break;
    std::this_thread::yield();
  }
  gate.Open();
  remover.join();
  pool->Release();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(7 + probes, destroyed.load());
}

TEST(BasewellPool, RefusesNullTasksAndSurvivesThrowingTasks) {
  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateThreadPool(&pool, 2));
  EXPECT_FALSE(pool->AddTask(nullptr, 0));
  std::atomic<int> destroyed{0};
  Gate after;
  auto* thrower = new Probe([] { throw 42; }, &destroyed);
  auto* next = new Probe([&] { after.Arrive(); }, &destroyed);
  after.Open();
  pool->AddTask(thrower, 0);
  pool->AddTask(next, 0);
  thrower->Release();
  next->Release();
  after.WaitForArrivals(1);
  // Released through its own Release slot, as its owners do.
  pool->Release();
  EXPECT_EQ(2, destroyed.load());
  EXPECT_FALSE(THRDA_CreateThreadPool(nullptr, 2));
}

TEST(BasewellPool, APoolMayBeReleasedFromOneOfItsOwnTasks) {
  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateThreadPool(&pool, 2));
  // The task outlives this test's frame on the pool's last thread, so what it touches is
  // kept alive by the task itself.
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto* task = new Probe([pool, destroyed] { pool->Release(); }, destroyed.get());
  pool->AddTask(task, 0);
  task->Release();
  while (destroyed->load() == 0) std::this_thread::yield();
  EXPECT_EQ(1, destroyed->load());
}

// A task that never comes back in time (it waits for what its stopper holds, or for a
// network folder that stopped answering) does not hold its pool's removal: the removal
// returns after its bound, and the thread is joined elsewhere once the task has ended.
TEST(BasewellPool, RemovalReturnsWithinItsBoundWhileATaskRunsOn) {
  IThreadPool* pool = nullptr;
  ASSERT_TRUE(THRDA_CreateThreadPool(&pool, 2));
  const int threadsBefore = basewell::LivePoolThreads();
  Gate gate;
  std::atomic<int> destroyed{0};
  auto* task = new Probe([&gate] { gate.Arrive(); }, &destroyed);
  pool->AddTask(task, 0);
  task->Release();
  gate.WaitForArrivals(1);
  std::promise<bool> removed;
  std::thread remover([&] { removed.set_value(basewell::RemoveThreadPool(pool, std::chrono::milliseconds(200))); });
  auto result = removed.get_future();
  const bool returned = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.Open();
  remover.join();
  ASSERT_TRUE(returned) << "the removal waited for the task";
  EXPECT_FALSE(result.get()) << "the task's thread was handed over, not joined";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (basewell::LivePoolThreads() > threadsBefore && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(threadsBefore, basewell::LivePoolThreads());
  EXPECT_EQ(1, destroyed.load());
}

TEST(BasewellCurlShare, AttachesTheSharedHandleToEasyHandles) {
  CURL* first = curl_easy_init();
  CURL* second = curl_easy_init();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(CURLE_OK, PALA_curl_set_sharedhandle(first));
  EXPECT_EQ(CURLE_OK, PALA_curl_set_sharedhandle(second));
  EXPECT_NE(CURLE_OK, PALA_curl_set_sharedhandle(nullptr));
  curl_easy_cleanup(first);
  curl_easy_cleanup(second);
}

}  // namespace
