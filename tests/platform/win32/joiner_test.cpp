#include "win32/joiner.h"

#include <future>
#include <mutex>
#include <vector>

#include "support.h"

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

}  // namespace
}  // namespace joiner_test
