#include "win32/deadlinewatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace deadlinewatch_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any wait of a test: a deadline of this length never passes while it runs.
constexpr auto kNever = std::chrono::hours(1);
// What a loaded machine may take to run a cut that is due.
constexpr auto kGenerous = std::chrono::seconds(60);

// Counts the cuts and lets a test wait for the next one.
class Cuts {
 public:
  std::function<void()> Cut() {
    return [this] {
      std::lock_guard<std::mutex> hold(m_lock);
      ++m_count;
      m_at = Clock::now();
      m_thread = std::this_thread::get_id();
      m_changed.notify_all();
    };
  }
  // Whether the count reached `count` in time.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, kGenerous, [&] { return m_count >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
  }
  Clock::time_point At() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_at;
  }
  std::thread::id Thread() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_thread;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
  Clock::time_point m_at;
  std::thread::id m_thread;
};

TEST(DeadlineWatch, CutsOnItsOwnThreadOnceTheBoundHasPassed) {
  Cuts cuts;
  const Clock::time_point armed = Clock::now();
  qv::DeadlineWatch watch(100ms, cuts.Cut());
  ASSERT_TRUE(cuts.WaitFor(1));
  EXPECT_GE(cuts.At() - armed, 100ms);
  EXPECT_NE(std::this_thread::get_id(), cuts.Thread());
  EXPECT_TRUE(watch.Expired());
}

// The call ended first: the watch goes at once, without waiting for its bound, and its cut
// never runs, with or without a bound, armed at its start or later.
TEST(DeadlineWatch, ACallThatEndsFirstIsNeverCut) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> bound;
    bool armedLater;
  };
  const Case cases[] = {
      {"armed at its start", kNever, false},
      {"without a bound", std::nullopt, false},
      {"armed later", kNever, true},
      {"armed later without a bound", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cuts cuts;
    auto ended = std::async(std::launch::async, [&] {
      std::optional<qv::DeadlineWatch> watch;
      if (c.armedLater) {
        watch.emplace(cuts.Cut());
        watch->Arm(c.bound);
      } else {
        watch.emplace(c.bound, cuts.Cut());
      }
      EXPECT_FALSE(watch->Expired());
    });
    ASSERT_EQ(std::future_status::ready, ended.wait_for(kGenerous));
    EXPECT_EQ(0, cuts.Count());
  }
}

// A disarmed watch cuts nothing, whatever is asked of it, until it is armed again.
TEST(DeadlineWatch, ADisarmedWatchCutsNothingUntilArmedAgain) {
  Cuts cuts;
  {
    qv::DeadlineWatch watch(kNever, cuts.Cut());
    watch.Disarm();
    watch.Finish();
    watch.Extend(0ms);
    watch.Arm(0ms);
    ASSERT_TRUE(cuts.WaitFor(1));
    EXPECT_TRUE(watch.Expired());
  }
  EXPECT_EQ(1, cuts.Count());
}

// The destructor, and a disarm, return only once a cut under way has ended, so that the cut
// may use what the watch's owner destroys next.
TEST(DeadlineWatch, TheDestructorAndDisarmWaitForACutUnderWay) {
  for (const bool disarm : {false, true}) {
    SCOPED_TRACE(disarm ? "disarm" : "destructor");
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int finished = 0;  // plain: ThreadSanitizer reports a read that the cut's end does not precede
    std::optional<qv::DeadlineWatch> watch;
    watch.emplace(0ms, [&] {
      started.set_value();
      released.wait();
      finished = 1;
    });
    started.get_future().wait();
    auto returned = std::async(std::launch::async, [&] {
      if (disarm)
        watch->Disarm();
      else
        watch.reset();
      return finished;
    });
    // A call that did not wait returns while the cut is still held.
    EXPECT_EQ(std::future_status::timeout, returned.wait_for(200ms));
    release.set_value();
    ASSERT_EQ(std::future_status::ready, returned.wait_for(kGenerous));
    EXPECT_EQ(1, returned.get());
  }
}

// A finish cuts the armed call at once, bounded or not, without counting as its expiry; once
// cut, nothing cuts it again until it is armed again.
TEST(DeadlineWatch, FinishCutsTheArmedCallAtOnceWithoutExpiring) {
  const std::optional<std::chrono::milliseconds> bounds[] = {std::chrono::milliseconds(kNever), std::nullopt};
  for (const std::optional<std::chrono::milliseconds>& bound : bounds) {
    SCOPED_TRACE(bound ? "bounded" : "without a bound");
    Cuts cuts;
    {
      qv::DeadlineWatch watch(bound, cuts.Cut());
      watch.Finish();
      ASSERT_TRUE(cuts.WaitFor(1));
      EXPECT_FALSE(watch.Expired());
      watch.Extend(0ms);
      watch.Finish();
      watch.Arm(0ms);
      ASSERT_TRUE(cuts.WaitFor(2));
      EXPECT_TRUE(watch.Expired());
    }
    EXPECT_EQ(2, cuts.Count());
  }
}

// Progress moves the deadline from now, either way: a later one keeps the call going past its
// first bound, a sooner one cuts it by that sooner time rather than the first.
TEST(DeadlineWatch, ExtendMovesTheDeadlineFromNow) {
  Cuts cuts;
  qv::DeadlineWatch watch(200ms, cuts.Cut());
  watch.Extend(kNever);
  {
    // Another watch as the clock: its cut comes well past the first bound.
    Cuts later;
    qv::DeadlineWatch clock(600ms, later.Cut());
    ASSERT_TRUE(later.WaitFor(1));
  }
  EXPECT_EQ(0, cuts.Count());
  EXPECT_FALSE(watch.Expired());

  const Clock::time_point extended = Clock::now();
  watch.Extend(300ms);
  ASSERT_TRUE(cuts.WaitFor(1));
  EXPECT_GE(cuts.At() - extended, 300ms);
  EXPECT_TRUE(watch.Expired());
}

// Each arm is a call of its own: the expiry of the one before is forgotten, and a watch cuts
// again once armed again.
TEST(DeadlineWatch, EachArmBoundsACallOfItsOwn) {
  Cuts cuts;
  qv::DeadlineWatch watch(cuts.Cut());
  for (int call = 1; call <= 3; ++call) {
    watch.Arm(kNever);
    EXPECT_FALSE(watch.Expired());
    watch.Arm(10ms);  // replaces the far deadline
    ASSERT_TRUE(cuts.WaitFor(call));
    EXPECT_TRUE(watch.Expired());
  }
  EXPECT_EQ(3, cuts.Count());
}

}  // namespace
}  // namespace deadlinewatch_test
