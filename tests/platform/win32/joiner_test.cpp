#include "win32/joiner.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

// The wall clock as the process's code reads it, which a test may set an hour ahead of the
// system's: as if the system's time had just been stepped back by an hour. The waits the
// system measures itself (a timed wait's absolute deadline) still run by its own time.
namespace {
std::atomic<bool> g_wallClockAhead{false};
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 && clock == CLOCK_REALTIME && g_wallClockAhead.load()) now->tv_sec += 3600;
  return result;
}

namespace joiner_test {
namespace {

// A thread that runs on its own is joined once its exit handlers have run; only then does
// `then` say so.
TEST(Joiner, AThreadStartedJoinedEndsWhollyBeforeItsJoinIsReported) {
  int seen = 0;
  std::promise<void> joined;
  ASSERT_TRUE(qv::StartJoinedThread([&] { qvtest::t_exitMark.seen = &seen; }, [&] { joined.set_value(); }));
  joined.get_future().wait();
  EXPECT_EQ(1, seen);
}

// A thread whose holder went away on that very thread hands its own handle over last, as
// the TCP client's receive thread does after a close from inside its callback.
TEST(Joiner, AThreadHandedOverByItselfIsJoinedAfterItsExitHandlers) {
  int seen = 0;
  std::promise<void> joined;
  std::mutex lock;
  std::thread slot;
  std::unique_lock<std::mutex> hold(lock);
  slot = std::thread([&] {
    qvtest::t_exitMark.seen = &seen;
    std::thread self;
    {
      std::lock_guard<std::mutex> placed(lock);
      self = std::move(slot);
    }
    qv::JoinElsewhere(std::move(self), [&] { joined.set_value(); });
  });
  hold.unlock();
  joined.get_future().wait();
  EXPECT_EQ(1, seen);
}

// Many at once, from many threads: each is joined and reported once.
TEST(Joiner, EveryThreadHandedOverIsJoinedOnce) {
  constexpr int kThreads = 32;
  std::mutex lock;
  std::vector<int> joins(kThreads, 0);
  std::vector<std::promise<void>> done(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(qv::StartJoinedThread([] {},
                                      [&, i] {
                                        {
                                          std::lock_guard<std::mutex> guard(lock);
                                          ++joins[static_cast<size_t>(i)];
                                        }
                                        done[static_cast<size_t>(i)].set_value();
                                      }));
  }
  for (auto& one : done) one.get_future().wait();
  std::lock_guard<std::mutex> guard(lock);
  for (int count : joins) EXPECT_EQ(1, count);
}

// The joiner's slices are measured on the steady clock: with the wall clock stepped back, a
// thread that runs on does not hold back the join of one that ended behind it.
TEST(Joiner, AWallClockSteppedBackDoesNotStallTheJoins) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::thread runner([&] {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return release; });
  });
  g_wallClockAhead = true;
  // The runner uses this frame: the test ends only once it has been joined.
  std::promise<void> runnerJoined;
  qv::JoinElsewhere(std::move(runner), [&runnerJoined] { runnerJoined.set_value(); });
  // Kept by the thread's `then`, which a stalled joiner runs after this test has failed.
  auto joined = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(qv::StartJoinedThread([] {}, [joined] { joined->set_value(); }));
  const bool inTime = joined->get_future().wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  g_wallClockAhead = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  runnerJoined.get_future().wait();
  EXPECT_TRUE(inTime) << "the joiner waited on the wall clock";
}

// A thread started with a count counts there until the joiner has joined it and run and
// destroyed its `then`; a count without threads is zero at once.
TEST(Joiner, ACountedThreadCountsUntilItIsJoined) {
  static qv::ThreadCount* const count = qv::NewThreadCount();  // never freed, as a library's
  EXPECT_TRUE(qv::WaitForThreads(count, std::chrono::milliseconds(0)));
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<bool> thenGone{false};
  auto mark = std::shared_ptr<int>(new int(0), [&thenGone](int* held) {
    delete held;
    thenGone = true;
  });
  ASSERT_TRUE(qv::StartJoinedThread([started] { started.wait(); }, [mark] {}, count));
  mark.reset();
  EXPECT_FALSE(qv::WaitForThreads(count, std::chrono::milliseconds(50)));
  go.set_value();
  EXPECT_TRUE(qv::WaitForThreads(count, std::chrono::seconds(20)));
  EXPECT_TRUE(thenGone.load());
}

// Whether the count comes to zero and the wait says so before its bound is out, as it does
// once the last thread has gone (not at the bound, as a count still marked waiting would).
bool AllGoneBeforeTheBound(qv::ThreadCount* count) {
  const auto bound = std::chrono::seconds(20);
  const auto start = std::chrono::steady_clock::now();
  const bool gone = qv::WaitForThreads(count, bound);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, bound) << "the wait still took a thread for one that waits on the waiter";
  return gone && took < bound;
}

// A counted thread that waits for whoever waits for its count (as a callback waits for the
// turn of the call that waits for the library's threads) is not waited for: the wait answers
// at once that not every thread has ended. Out of that scope the thread counts again. The
// same whichever way it came to be counted: started with the count, or handed over with it
// (its holder gave up waiting for it) while it waits or before it begins to wait (an earlier
// close gave up on it, and its callback then waits for another close's turn).
enum class Counted { kStartedWithTheCount, kHandedOverWhileItWaits, kHandedOverBeforeItWaits };

class WaitingOnTheWaiter : public ::testing::TestWithParam<Counted> {};

TEST_P(WaitingOnTheWaiter, IsNotWaitedForAndCountsAgainOnceBack) {
  // Never freed, as a library's; one a row, so that no row sees another's thread.
  static qv::ThreadCount* const counts[] = {qv::NewThreadCount(), qv::NewThreadCount(), qv::NewThreadCount()};
  qv::ThreadCount* const count = counts[static_cast<int>(GetParam())];
  const auto bound = std::chrono::seconds(20);
  std::promise<void> handed;
  std::promise<void> waiting;
  std::future<void> waits = waiting.get_future();
  std::promise<void> waiterReturned;
  std::promise<void> left;
  std::promise<void> go;
  auto body = [&waiting, &left, handedOver = handed.get_future().share(),
               returned = waiterReturned.get_future().share(), gone = go.get_future().share()] {
    handedOver.wait();
    {
      const qv::WaitingOnTheWaiter onTheWaiter;
      waiting.set_value();
      returned.wait();
    }
    left.set_value();
    gone.wait();
  };
  switch (GetParam()) {
    case Counted::kStartedWithTheCount:
      handed.set_value();
      ASSERT_TRUE(qv::StartJoinedThread(body, {}, count));
      break;
    case Counted::kHandedOverWhileItWaits: {
      std::thread thread(body);
      handed.set_value();
      waits.wait();
      qv::JoinElsewhere(std::move(thread), {}, false, count);
      break;
    }
    case Counted::kHandedOverBeforeItWaits: {
      std::thread thread(body);
      qv::JoinElsewhere(std::move(thread), {}, false, count);
      handed.set_value();
      break;
    }
  }
  waits.wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qv::WaitForThreads(count, bound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "the wait waited for the thread that waits for it";
  waiterReturned.set_value();
  left.get_future().wait();
  EXPECT_FALSE(qv::WaitForThreads(count, std::chrono::milliseconds(50))) << "the thread back from its wait was not counted";
  go.set_value();
  EXPECT_TRUE(AllGoneBeforeTheBound(count));
}

INSTANTIATE_TEST_SUITE_P(Joiner, WaitingOnTheWaiter,
                         ::testing::Values(Counted::kStartedWithTheCount, Counted::kHandedOverWhileItWaits,
                                           Counted::kHandedOverBeforeItWaits),
                         [](const ::testing::TestParamInfo<Counted>& info) {
                           switch (info.param) {
                             case Counted::kStartedWithTheCount: return std::string("started_with_the_count");
                             case Counted::kHandedOverWhileItWaits: return std::string("handed_over_while_it_waits");
                             case Counted::kHandedOverBeforeItWaits: break;
                           }
                           return std::string("handed_over_before_it_waits");
                         });

// A wait for a thread's end on the waiter's own condition is woken once that thread begins
// to wait on the waiter, whoever started it, and may then count it as gone.
TEST(Joiner, AWaitIsWokenWhenTheThreadItWaitsForBeginsToWaitOnTheWaiter) {
  const auto bound = std::chrono::seconds(120);
  std::promise<void> begin;
  std::promise<void> waiterReturned;
  std::thread thread([begun = begin.get_future(), returned = waiterReturned.get_future()] {
    begun.wait();
    const qv::WaitingOnTheWaiter onTheWaiter;
    returned.wait();
  });
  const std::thread::id waited = thread.get_id();
  EXPECT_FALSE(qv::WaitsOnTheWaiter(waited));
  std::mutex mutex;
  std::condition_variable ended;  // never told: the thread does not end while it is waited for
  std::unique_lock<std::mutex> lock(mutex);
  begin.set_value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(qv::WaitWokenByWaiters(lock, ended, start + bound, [waited] { return qv::WaitsOnTheWaiter(waited); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  lock.unlock();
  waiterReturned.set_value();
  thread.join();
  EXPECT_FALSE(qv::WaitsOnTheWaiter(waited));
}


// A thread that waits for a thread behind the waiter counts as behind it too, through any
// chain of waits: the count leaves it out, and a wait for it is woken once the chain's last
// thread begins to wait on the waiter. Once that thread is back, the waiter counts again.
// The waits: a join through the joiner, a condition wait through WaitWokenByWaiters, and a
// chain of two such waits.
enum class Chain { kJoin, kConditionWait, kTwoWaits };

class WaitingForAThreadBehindTheWaiter : public ::testing::TestWithParam<Chain> {};

TEST_P(WaitingForAThreadBehindTheWaiter, CountsAsBehindItAndCountsAgainOnceBack) {
  static qv::ThreadCount* const counts[] = {qv::NewThreadCount(), qv::NewThreadCount(), qv::NewThreadCount()};
  qv::ThreadCount* const count = counts[static_cast<int>(GetParam())];
  const auto bound = std::chrono::seconds(20);
  std::promise<void> mark;
  std::promise<void> back;
  std::promise<void> marked;
  std::thread behind([go = mark.get_future(), returned = back.get_future(), &marked] {
    go.wait();
    const qv::WaitingOnTheWaiter onTheWaiter;
    marked.set_value();
    returned.wait();
  });
  const std::thread::id behindId = behind.get_id();
  // The condition waits end once the thread they wait for has ended.
  std::mutex lock;
  std::condition_variable changed;
  bool behindEnded = false;
  bool middleEnded = false;
  auto waitFor = [&](std::thread::id thread, bool& ended) {
    std::unique_lock<std::mutex> hold(lock);
    qv::WaitWokenByWaiters(hold, changed, std::nullopt, [&ended] { return ended; },
                           [thread] { return std::vector<std::thread::id>{thread}; });
  };
  std::thread middle;
  std::promise<std::thread::id> waiterId;
  std::promise<void> waiterReady;
  ASSERT_TRUE(qv::StartJoinedThread(
      [&] {
        waiterId.set_value(std::this_thread::get_id());
        switch (GetParam()) {
          case Chain::kJoin:
            waiterReady.set_value();
            qv::JoinOrHandOver(behind);
            break;
          case Chain::kConditionWait:
            waiterReady.set_value();
            waitFor(behindId, behindEnded);
            break;
          case Chain::kTwoWaits: {
            middle = std::thread([&] {
              waitFor(behindId, behindEnded);
              {
                std::lock_guard<std::mutex> hold(lock);
                middleEnded = true;
              }
              changed.notify_all();
            });
            waiterReady.set_value();
            waitFor(middle.get_id(), middleEnded);
            break;
          }
        }
      },
      {}, count));
  const std::thread::id waiter = waiterId.get_future().get();
  waiterReady.get_future().wait();
  EXPECT_FALSE(qv::WaitsOnTheWaiter(waiter));
  EXPECT_FALSE(qv::WaitForThreads(count, std::chrono::milliseconds(50))) << "the waiter was left out before the chain's end waited";
  {
    // A wait for the waiter, as the turn's holder makes one: woken once the chain is whole.
    std::mutex holderLock;
    std::condition_variable holderWake;  // never told
    std::unique_lock<std::mutex> hold(holderLock);
    const auto start = std::chrono::steady_clock::now();
    mark.set_value();
    EXPECT_TRUE(qv::WaitWokenByWaiters(hold, holderWake, start + bound, [waiter] { return qv::WaitsOnTheWaiter(waiter); }))
        << qv::WaitChainOf(waiter);
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
  }
  marked.get_future().wait();
  EXPECT_NE(qv::WaitChainOf(waiter).find("waits for the ending calls' turn"), std::string::npos) << qv::WaitChainOf(waiter);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(qv::WaitForThreads(count, bound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << "the count waited for a thread behind the waiter";
  back.set_value();
  // Once back, the chain's end no longer waits on the waiter, nor does the waiter count so.
  for (const auto end = std::chrono::steady_clock::now() + bound;
       qv::WaitsOnTheWaiter(behindId) && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  if (GetParam() != Chain::kJoin) {
    behind.join();
    {
      std::lock_guard<std::mutex> hold(lock);
      behindEnded = true;
    }
    changed.notify_all();
  }
  EXPECT_TRUE(AllGoneBeforeTheBound(count));
  if (middle.joinable()) middle.join();
  EXPECT_FALSE(qv::WaitsOnTheWaiter(waiter));
}

INSTANTIATE_TEST_SUITE_P(Joiner, WaitingForAThreadBehindTheWaiter,
                         ::testing::Values(Chain::kJoin, Chain::kConditionWait, Chain::kTwoWaits),
                         [](const ::testing::TestParamInfo<Chain>& info) {
                           switch (info.param) {
                             case Chain::kJoin: return std::string("join");
                             case Chain::kConditionWait: return std::string("condition_wait");
                             case Chain::kTwoWaits: break;
                           }
                           return std::string("two_waits");
                         });

// Two threads that wait for each other, neither behind the waiter: neither counts as behind
// it, the question and the chain's report end, and the waits end as their own tests say.
TEST(Joiner, ACycleOfWaitsIsNotBehindTheWaiterAndDoesNotHang) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::promise<std::thread::id> firstId;
  std::shared_future<std::thread::id> first = firstId.get_future().share();
  std::promise<std::thread::id> secondId;
  std::shared_future<std::thread::id> second = secondId.get_future().share();
  auto waitFor = [&](std::shared_future<std::thread::id> other) {
    std::unique_lock<std::mutex> hold(lock);
    qv::WaitWokenByWaiters(hold, changed, std::nullopt, [&done] { return done; },
                           [other] { return std::vector<std::thread::id>{other.get()}; });
  };
  std::thread a([&] {
    firstId.set_value(std::this_thread::get_id());
    waitFor(second);
  });
  std::thread b([&] {
    secondId.set_value(std::this_thread::get_id());
    waitFor(first);
  });
  const std::thread::id aId = first.get();
  // Both waits have named what they wait for once the report meets the cycle.
  std::string chain;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (chain = qv::WaitChainOf(aId)).find("a cycle") == std::string::npos && std::chrono::steady_clock::now() < end;)
    std::this_thread::yield();
  EXPECT_NE(chain.find("a cycle"), std::string::npos) << chain;
  EXPECT_FALSE(qv::WaitsOnTheWaiter(aId));
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  a.join();
  b.join();
}

}  // namespace
}  // namespace joiner_test
