/*
 * Checks that tick counts, Unix time and timed waits follow one clock, which can be switched
 * between real and virtual time. Most virtual tests start a thread that blocks in a timed wait,
 * hold until the clock counts that wait, then advance time or signal and look at the result.
 * Holding first matters: an advance made before the thread has begun its wait would not count
 * towards its timeout. The clock is shared by the whole process, so tests without the virtual
 * fixture select the mode they need themselves.
 */
#include <atomic>
#include <string>

#include "support.h"

namespace {

using qvtest::ScopedHandle;
using qvtest::StartThread;

class VirtualClock : public qvtest::VirtualClockTest {};

TEST(RealClock, TicksAgreeAndMoveForward) {
  qv::clock::UseReal();
  const ULONGLONG before = GetTickCount64();
  Sleep(2);
  const ULONGLONG after = GetTickCount64();
  // Only a lower bound is checked, since a loaded machine may sleep far longer than asked.
  EXPECT_GE(after, before + 2);
  EXPECT_EQ(static_cast<DWORD>(after), static_cast<DWORD>(after & 0xFFFFFFFFu));
  EXPECT_FALSE(qv::clock::IsVirtual());
}

TEST_F(VirtualClock, MovesOnlyWhenAdvancedAndWrapsTheShortTick) {
  // A clock that is already virtual keeps its time, so going through the real clock is what lets
  // the start value below take effect.
  qv::clock::UseReal();
  // The start lies 16 ms below 2^32, so a small advance carries past the 32-bit range.
  qv::clock::UseVirtual(0xFFFFFFF0ull);
  EXPECT_TRUE(qv::clock::IsVirtual());
  EXPECT_EQ(0xFFFFFFF0ull, GetTickCount64());
  // A zero sleep must return although nobody advances the clock, and it leaves the time where it
  // was.
  Sleep(0);
  EXPECT_EQ(0xFFFFFFF0ull, qv::NowMs());
  qv::clock::UseVirtual(5);  // already virtual: time is kept
  EXPECT_EQ(0xFFFFFFF0ull, qv::NowMs());
  // 0xFFFFFFF0 + 0x20 is 0x100000010: the 64-bit tick keeps the carry, while the short tick holds
  // only the low 32 bits, 0x10.
  qv::clock::Advance(0x20);
  EXPECT_EQ(0x100000010ull, GetTickCount64());
  EXPECT_EQ(0x10u, GetTickCount());
}

TEST_F(VirtualClock, UnixTimeMovesWithIt) {
  const int64_t before = qv::UnixTimeSeconds();
  // 5000 ms are whole seconds, so the difference is exactly 5 whatever fraction of a second the
  // clock started at.
  qv::clock::Advance(5000);
  EXPECT_EQ(before + 5, qv::UnixTimeSeconds());
  qv::clock::Advance(3600 * 1000);
  EXPECT_EQ(before + 5 + 3600, qv::UnixTimeSeconds());
}

// Every kind of timed wait sleeps on the virtual clock: it stays blocked until exactly its
// timeout has been advanced, then wakes without any real waiting.
struct TimedWait {
  const char* name;
  DWORD (*wait)(HANDLE unsignaled, DWORD timeout);
  // Sleep has no result of its own, so its entry returns and expects 0; the others expect
  // WAIT_TIMEOUT.
  DWORD expected;
};

const TimedWait kTimedWaits[] = {
    {"Sleep", [](HANDLE, DWORD timeout) -> DWORD { Sleep(timeout); return 0; }, 0},
    {"WaitForSingleObject", [](HANDLE event, DWORD timeout) { return WaitForSingleObject(event, timeout); },
     WAIT_TIMEOUT},
    {"WaitForMultipleObjectsAny",
     [](HANDLE event, DWORD timeout) {
       const HANDLE both[] = {event, event};
       return WaitForMultipleObjects(2, both, FALSE, timeout);
     },
     WAIT_TIMEOUT},
    {"WaitForMultipleObjectsAll",
     [](HANDLE event, DWORD timeout) {
       // This event is signaled from the start, so the wait for all must keep blocking on the
       // other one alone.
       ScopedHandle other(CreateEventW(nullptr, TRUE, TRUE, nullptr));
       const HANDLE both[] = {other, event};
       return WaitForMultipleObjects(2, both, TRUE, timeout);
     },
     WAIT_TIMEOUT},
    {"ChannelWait",
     [](HANDLE, DWORD timeout) -> DWORD {
       qv::win32::WaitChannel channel;
       std::unique_lock<std::mutex> lock(qv::win32::WaitLock());
       // The predicate never holds, so only the clock can end this wait; false then stands for a
       // timeout.
       return qv::win32::WaitOnClock(lock, timeout, [] { return false; }, true, &channel) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
     },
     WAIT_TIMEOUT},
    {"TimedJoin",
     [](HANDLE event, DWORD timeout) {
       // The inner wait has no timeout and is not counted by the clock, so the join is the one
       // counted waiter, as in the other entries.
       ScopedHandle blocked(StartThread([event] { return WaitForSingleObject(event, INFINITE); }));
       const DWORD result = WaitForSingleObject(blocked, timeout);
       // Let the blocked thread go before its handle is closed.
       SetEvent(event);
       WaitForSingleObject(blocked, INFINITE);
       return result;
     },
     WAIT_TIMEOUT},
};

class VirtualTimedWait : public qvtest::VirtualClockTest, public ::testing::WithParamInterface<TimedWait> {};

TEST_P(VirtualTimedWait, WakesExactlyWhenItsTimeoutIsAdvanced) {
  for (const DWORD timeout : {20000u, 30000u}) {
    // Each round needs a new event, because the timed join sets the one it is given.
    ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> result{0xDEADu};
    const TimedWait& wait = GetParam();
    ScopedHandle waiter(StartThread([&] {
      result = wait.wait(never, timeout);
      return 0u;
    }));
    ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
    // For 20000 the clock stops at 19999: the wait is still counted and its thread has not ended.
    // The last millisecond must release it.
    qv::clock::Advance(timeout - 1);
    EXPECT_EQ(1, qv::clock::WaitersOnVirtualClock());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(waiter, 0));
    qv::clock::Advance(1);
    // Read before the join: an expired wait has to leave the count by the time the advance
    // returns.
    EXPECT_EQ(0, qv::clock::WaitersOnVirtualClock());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
    EXPECT_EQ(wait.expected, result.load()) << wait.name << " " << timeout;
  }
}

// The entry's name becomes part of the test's name, so names in the table must be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(All, VirtualTimedWait, ::testing::ValuesIn(kTimedWaits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualClock, SignalWakesATimedWaiterWithoutTimeMoving) {
  ScopedHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{0xDEADu};
  ScopedHandle waiter(StartThread([&] {
    result = WaitForSingleObject(event, 30000);
    return 0u;
  }));
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
  const ULONGLONG before = GetTickCount64();
  SetEvent(event);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0, result.load());
  EXPECT_EQ(before, GetTickCount64());
}

TEST_F(VirtualClock, AChannelsNotifyEndsItsWaitWithoutTimeMoving) {
  qv::win32::WaitChannel channel;
  bool flag = false;  // under the wait lock
  std::atomic<bool> woken{false};
  ScopedHandle waiter(StartThread([&] {
    std::unique_lock<std::mutex> lock(qv::win32::WaitLock());
    woken = qv::win32::WaitOnClock(lock, 30000, [&] { return flag; }, true, &channel);
    return 0u;
  }));
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
  const ULONGLONG before = GetTickCount64();
  {
    std::lock_guard<std::mutex> lock(qv::win32::WaitLock());
    // The flag changes under the lock the waiter's predicate reads it with, so the notify cannot
    // fall between its check and its sleep.
    flag = true;
    channel.Notify();
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(before, GetTickCount64());
}

TEST_F(VirtualClock, CountsOnlyWaitsThatTheClockEnds) {
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle forever(StartThread([&] { return WaitForSingleObject(event, INFINITE); }));
  ScopedHandle shortWait(StartThread([&] { return WaitForSingleObject(event, 100); }));
  ScopedHandle longWait(StartThread([&] { return WaitForSingleObject(event, 5000); }));
  // Three threads wait but two are expected, since no advance can end the infinite wait.
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(2));
  EXPECT_EQ(2, qv::clock::WaitersOnVirtualClock());
  qv::clock::Advance(100);
  EXPECT_EQ(1, qv::clock::WaitersOnVirtualClock());
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shortWait, INFINITE));
  // 100 + 4900 reaches the long wait's 5000 ms exactly.
  qv::clock::Advance(4900);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(longWait, INFINITE));
  EXPECT_EQ(0, qv::clock::WaitersOnVirtualClock());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(forever, 0));
  SetEvent(event);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(forever, INFINITE));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(forever, &code));
  EXPECT_EQ(WAIT_OBJECT_0, code);
}

TEST(ClockSwitch, RealWaitersFollowASwitchToTheVirtualClock) {
  qv::clock::UseReal();
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle waiter(StartThread([&] { return WaitForSingleObject(event, 3600 * 1000); }));
  ScopedHandle sleeper(StartThread([] {
    Sleep(3600 * 1000);
    return 0u;
  }));
  // A wait on a channel of its own follows the switch as well.
  qv::win32::WaitChannel channel;
  ScopedHandle channelWaiter(StartThread([&] {
    std::unique_lock<std::mutex> lock(qv::win32::WaitLock());
    return qv::win32::WaitOnClock(lock, 3600 * 1000, [] { return false; }, true, &channel) ? 1u : 0u;
  }));
  // The threads may still be starting; either way they end up waiting on the virtual clock.
  qv::clock::UseVirtual();
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(3));
  qv::clock::Advance(3600 * 1000);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(sleeper, INFINITE));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(channelWaiter, INFINITE));
  DWORD code = 0;
  GetExitCodeThread(waiter, &code);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), code);
  // Leaves the real clock behind for whichever test runs next.
  qv::clock::UseReal();
}

}  // namespace
