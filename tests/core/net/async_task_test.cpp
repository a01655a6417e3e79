#include "core/util/AsyncTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/dispatch/AppCall.h"
#include "core/http/EngineSettings.h"
#include "core/util/LibraryThreads.h"
#include "journo/journo.h"
#include "win32/joiner.h"
#include "tests/core/net/TestGate.h"

namespace wirelane {
namespace {

using test::Gate;

// Yields until the condition holds; tasks finish on their own threads.
template <typename F>
void Eventually(F condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(AsyncTaskTest, EmptyManagerHasFinished) {
  CKTTasksManager manager;
  EXPECT_TRUE(manager.AllFinished());
  EXPECT_EQ(manager.Count(), 0);
}

TEST(AsyncTaskTest, ARunningTaskKeepsItsManagerBusyUntilItReturns) {
  CKTTasksManager manager;
  Gate gate;
  std::atomic<bool> started{false};
  RunAsyncTask(&manager, [&] {
    started = true;
    gate.Wait();
  });
  // Listed before its thread runs.
  EXPECT_EQ(manager.Count(), 1);
  Eventually([&] { return started.load(); });
  EXPECT_FALSE(manager.AllFinished());
  gate.Open();
  Eventually([&] { return manager.Count() == 0; });
  EXPECT_TRUE(manager.AllFinished());
}

// A network object is freed, with its manager, as soon as the manager answers that all its
// tasks have finished: a task's thread must be done with the manager by then.
TEST(AsyncTaskTest, AManagerMayGoAsSoonAsItAnswersAllFinished) {
  for (int round = 0; round < 500; ++round) {
    auto manager = std::make_unique<CKTTasksManager>();
    RunAsyncTask(manager.get(), [] {});
    Eventually([&] { return manager->AllFinished(); });
    manager.reset();
  }
}

// The close lets the application go once the tasks of its objects have finished and the
// library's threads are joined, and the application may unload the library next: a task's
// thread counts among those threads until what its function held, library code to destroy,
// is gone.
TEST(AsyncTaskTest, ATaskThreadCountsUntilItsFunctionIsDestroyed) {
  // From here the task's is the only library thread that can be counted.
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(20))) << "a library thread runs already";
  CKTTasksManager manager;
  Gate destroying;
  std::atomic<bool> entered{false};
  auto held = std::shared_ptr<int>(new int(0), [&](int* value) {
    entered = true;
    destroying.Wait();
    delete value;
  });
  // The task holds the only reference: a copy kept here could be the last one dropped, on
  // this thread, if the task ends first.
  RunAsyncTask(&manager, [held = std::move(held)] {});
  Eventually([&] { return manager.AllFinished() && entered.load(); });
  EXPECT_FALSE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::milliseconds(50)));
  destroying.Open();
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(20)));
}

TEST(AsyncTaskTest, TheTaskKnowsItsOwnThread) {
  CKTTasksManager manager;
  Gate gate;
  std::atomic<int> inside{-1};
  RunAsyncTask(&manager, [&] {
    inside = manager.IsTaskThread() ? 1 : 0;
    gate.Wait();
  });
  Eventually([&] { return inside.load() != -1; });
  EXPECT_EQ(inside.load(), 1);
  EXPECT_FALSE(manager.IsTaskThread());
  gate.Open();
  Eventually([&] { return manager.Count() == 0; });
}

TEST(AsyncTaskTest, UntrackedTasksRunAndLeaveNothingBehind) {
  auto token = std::make_shared<int>(7);
  std::atomic<int> runs{0};
  for (int i = 0; i < 8; ++i)
    RunAsyncTask(nullptr, [token, &runs] { runs += *token == 7 ? 1 : 0; });
  // Every copy of the function (and what it holds) is destroyed once its task ends.
  Eventually([&] { return runs.load() == 8 && token.use_count() == 1; });
  EXPECT_EQ(runs.load(), 8);
}

TEST(AsyncTaskTest, ManyTasksEachRunOnceAndUnlist) {
  CKTTasksManager manager;
  constexpr int kTasks = 32;
  std::atomic<int> runs[kTasks] = {};
  for (int i = 0; i < kTasks; ++i) RunAsyncTask(&manager, [&runs, i] { ++runs[i]; });
  Eventually([&] { return manager.Count() == 0; });
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(AsyncTaskTest, AFailingTaskIsLoggedAndUnlisted) {
  journo::ClearRecent();
  CKTTasksManager manager;
  RunAsyncTask(&manager, [] { throw std::runtime_error("boom"); });
  RunAsyncTask(&manager, std::function<void()>());  // no function at all
  Eventually([&] { return manager.Count() == 0; });
  EXPECT_TRUE(journo::Contains("async task failed: boom", "unkown_error"));
  EXPECT_TRUE(journo::Contains("async task failed", "unkown_error"));
}

// Calls an ending call hands to tasks that cannot begin (their tasks held): it waits past its
// deadline for the grace once in all, not once per call; none of them is made once it has
// returned, not even when their tasks run: each is handed back instead, once, before the
// ending call returns.
TEST(EndingCallHandedCalls, WaitOneGraceInAllAndAreHandedBackWhenTheyCannotBegin) {
  constexpr int kCalls = 6;
  auto gate = std::make_shared<Gate>();
  NetSetHandedCallStart([gate] { gate->Wait(); });
  std::atomic<int> made[kCalls] = {};
  std::atomic<int> notMade[kCalls] = {};
  const auto start = std::chrono::steady_clock::now();
  {
    const CEndingCall ending(std::chrono::milliseconds(0));
    for (int i = 0; i < kCalls; ++i)
      NetCallOnTask(nullptr, [&made, i] { ++made[i]; }, [&notMade, i] { ++notMade[i]; });
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  NetSetHandedCallStart({});
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(notMade[i].load(), 1) << "call " << i << " not handed back";
  gate->Open();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::minutes(1)));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(made[i].load(), 0) << "call " << i << " made after its ending call returned";
    EXPECT_EQ(notMade[i].load(), 1) << "call " << i;
  }
  // One grace and what a loaded machine adds, far below a grace per call.
  EXPECT_LT(waited, kReportBeginGrace + std::chrono::milliseconds(1500));
}

// Calls an ending call hands to tasks that begin at once and are then held up (an application
// whose callbacks wait for a lock it holds): past its deadline it waits for them the grace
// after their begin, once in all, not a grace for each from when it comes to it.
TEST(EndingCallHandedCalls, BegunCallsHeldUpAreWaitedOneGraceInAll) {
  constexpr int kCalls = 6;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> made{0};
  std::atomic<int> notMade{0};
  const auto start = std::chrono::steady_clock::now();
  {
    const CEndingCall ending(std::chrono::milliseconds(0));
    for (int i = 0; i < kCalls; ++i)
      NetCallOnTask(nullptr, [gate, &made] { ++made; gate->Wait(); }, [&notMade] { ++notMade; });
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  gate->Open();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::minutes(1)));
  EXPECT_EQ(made.load(), kCalls);
  EXPECT_EQ(notMade.load(), 0);
  // One grace and what a loaded machine adds, far below a grace per call.
  EXPECT_LT(waited, kReportBeginGrace + std::chrono::milliseconds(1500));
}

// Outside an ending call nothing waits: the call is made on its task, as soon as it runs.
TEST(EndingCallHandedCalls, OutsideAnEndingCallTheCallIsMadeOnItsTask) {
  auto gate = std::make_shared<Gate>();
  NetSetHandedCallStart([gate] { gate->Wait(); });
  std::atomic<int> made{0};
  std::atomic<int> notMade{0};
  NetCallOnTask(nullptr, [&made] { ++made; }, [&notMade] { ++notMade; });
  NetSetHandedCallStart({});
  EXPECT_EQ(made.load(), 0);
  gate->Open();
  ASSERT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::minutes(1)));
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(notMade.load(), 0);
}

}  // namespace
}  // namespace wirelane
