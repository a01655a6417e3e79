/*
 * Tests the timer queue functions against a virtual clock: time moves when a test calls Advance,
 * so due times can be checked to the millisecond. Callbacks report through a semaphore or events
 * in a struct passed as the timer's parameter, and the test waits on those before it reads the
 * struct's other fields. That struct lives on the test's stack, so a timer has to be deleted, and
 * its running callback finished, before the struct goes.
 */
#include <atomic>

#include "support.h"

namespace {

using qvtest::ScopedHandle;
using qvtest::StartThread;

class TimerQueue : public qvtest::VirtualClockTest {};

// Each firing releases one count of the semaphore, so the test can wait for firings.
struct Fired {
  ScopedHandle semaphore{CreateSemaphoreW(nullptr, 0, 1000, nullptr)};
  std::atomic<int> count{0};
  std::atomic<ULONGLONG> lastAt{0};
  static VOID CALLBACK Callback(PVOID parameter, BOOLEAN fired) {
    auto* self = static_cast<Fired*>(parameter);
    // The time and the count are stored before the semaphore is released, so a test that returns
    // from Await sees the values of that firing.
    self->lastAt = GetTickCount64();
    if (fired) ++self->count;
    ReleaseSemaphore(self->semaphore, 1, nullptr);
  }
  void Await() { ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(semaphore, INFINITE)); }
  // Polls without waiting, and takes one count if there is one, so a true result uses up that
  // firing.
  bool Pending() { return WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0; }
};

TEST_F(TimerQueue, OneShotFiresOnceAtItsDueTime) {
  // Runs once with a null handle, which means the process's default timer queue, and once with a
  // queue of its own, which must also be deleted at the end.
  for (HANDLE queue : {static_cast<HANDLE>(nullptr), CreateTimerQueue()}) {
    Fired fired;
    HANDLE timer = nullptr;
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Fired::Callback, &fired, 20000, 0, WT_EXECUTEDEFAULT));
    qv::clock::Advance(19999);
    EXPECT_FALSE(fired.Pending());
    qv::clock::Advance(1);
    fired.Await();
    EXPECT_EQ(start + 20000, fired.lastAt.load());
    qv::clock::Advance(100000);
    EXPECT_FALSE(fired.Pending());
    EXPECT_EQ(1, fired.count.load());
    // INVALID_HANDLE_VALUE makes the call wait for running callbacks, so none can still touch
    // fired when this pass of the loop destroys it.
    EXPECT_TRUE(DeleteTimerQueueTimer(queue, timer, INVALID_HANDLE_VALUE));
    if (queue) {
      EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    }
  }
}

TEST_F(TimerQueue, PeriodicFiresEachPeriodAndSkipsMissedOnes) {
  Fired fired;
  HANDLE timer = nullptr;
  const ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Fired::Callback, &fired, 1000, 500, 0));
  qv::clock::Advance(1000);
  fired.Await();
  EXPECT_EQ(start + 1000, fired.lastAt.load());
  qv::clock::Advance(500);
  fired.Await();
  EXPECT_EQ(start + 1500, fired.lastAt.load());
  // A jump over many periods fires once, then the period goes on from there.
  qv::clock::Advance(10000);
  fired.Await();
  qv::clock::Advance(499);
  EXPECT_FALSE(fired.Pending());
  qv::clock::Advance(1);
  fired.Await();
  // The firing at 1500 put the next due time at 2000. The jump to 11500 gives one firing, and the
  // following one falls on 12000, still on the 500 grid. Four firings in all: 1000, 1500, 11500
  // and 12000.
  EXPECT_EQ(start + 12000, fired.lastAt.load());
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
  qv::clock::Advance(5000);
  EXPECT_FALSE(fired.Pending());
  EXPECT_EQ(4, fired.count.load());
}

TEST_F(TimerQueue, OnlyOnceFlagIgnoresThePeriodAndChangeReschedules) {
  Fired fired;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Fired::Callback, &fired, 100, 100, WT_EXECUTEONLYONCE));
  qv::clock::Advance(100);
  fired.Await();
  // Ten further periods of 100 pass here, so a period that was still in force would show up as a
  // pending count.
  qv::clock::Advance(1000);
  EXPECT_FALSE(fired.Pending());
  // The timer has already fired, yet its handle stays valid until deleted; the new due time of 300
  // counts from now.
  ASSERT_TRUE(ChangeTimerQueueTimer(nullptr, timer, 300, 0));
  qv::clock::Advance(299);
  EXPECT_FALSE(fired.Pending());
  qv::clock::Advance(1);
  fired.Await();
  EXPECT_TRUE(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE));
}

// A callback that announces itself and then holds until told to proceed, so a test can delete the
// timer while the callback is certain to be running.
struct Blocking {
  ScopedHandle entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedHandle proceed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> finished{false};
  static VOID CALLBACK Callback(PVOID parameter, BOOLEAN) {
    auto* self = static_cast<Blocking*>(parameter);
    SetEvent(self->entered);
    WaitForSingleObject(self->proceed, INFINITE);
    self->finished = true;
  }
};

TEST_F(TimerQueue, DeleteWaitsForARunningCallback) {
  Blocking blocking;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Blocking::Callback, &blocking, 10, 0, 0));
  qv::clock::Advance(10);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(blocking.entered, INFINITE));
  std::atomic<bool> finishedWhenDeleted{false};
  ScopedHandle deleter(StartThread([&] {
    const BOOL ok = DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    // Read straight after the delete returns, so it records whether the callback had finished by
    // then and not merely by the end of the test.
    finishedWhenDeleted = blocking.finished.load();
    return ok ? 0u : 1u;
  }));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(deleter, 0));
  SetEvent(blocking.proceed);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(deleter, INFINITE));
  DWORD code = 1;
  GetExitCodeThread(deleter, &code);
  EXPECT_EQ(0u, code);
  EXPECT_TRUE(finishedWhenDeleted.load());
}

TEST_F(TimerQueue, DeleteWithAnEventSignalsItWhenTheCallbackReturns) {
  Blocking blocking;
  HANDLE timer = nullptr;
  ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, nullptr, Blocking::Callback, &blocking, 10, 0, 0));
  qv::clock::Advance(10);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(blocking.entered, INFINITE));
  SetLastError(0);
  // FALSE with ERROR_IO_PENDING means the deletion is accepted but a callback is still running;
  // the event reports its end. The last error is cleared first so an old value cannot pass for
  // this one.
  EXPECT_FALSE(DeleteTimerQueueTimer(nullptr, timer, done));
  EXPECT_EQ(ERROR_IO_PENDING, GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(done, 0));
  SetEvent(blocking.proceed);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, INFINITE));
  EXPECT_TRUE(blocking.finished.load());
}

struct SelfDeleting {
  HANDLE timer = nullptr;
  ScopedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<DWORD> error{0};
  static VOID CALLBACK Callback(PVOID parameter, BOOLEAN) {
    auto* self = static_cast<SelfDeleting*>(parameter);
    // Waiting for itself would never end: the call must return instead.
    if (!DeleteTimerQueueTimer(nullptr, self->timer, INVALID_HANDLE_VALUE)) self->error = GetLastError();
    SetEvent(self->done);
  }
};

TEST_F(TimerQueue, CallbackCanDeleteItsOwnTimer) {
  SelfDeleting self;
  ASSERT_TRUE(CreateTimerQueueTimer(&self.timer, nullptr, SelfDeleting::Callback, &self, 10, 10, 0));
  qv::clock::Advance(10);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(self.done, INFINITE));
  EXPECT_EQ(ERROR_IO_PENDING, self.error.load());
  // The event is manual-reset and would stay signalled; clearing it lets the next check notice
  // another firing during the 100 periods that follow.
  ResetEvent(self.done);
  qv::clock::Advance(1000);
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(self.done, 0));
}

TEST_F(TimerQueue, DeletedQueueStopsItsTimersAndRefusesNewOnes) {
  HANDLE queue = CreateTimerQueue();
  Fired fired;
  HANDLE timer = nullptr;
  ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Fired::Callback, &fired, 50, 50, 0));
  ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_TRUE(DeleteTimerQueueEx(queue, done));
  // Signalled once the queue has no callbacks left, after which advancing the clock past the due
  // time must bring no firing.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, INFINITE));
  qv::clock::Advance(1000);
  EXPECT_FALSE(fired.Pending());
  EXPECT_FALSE(CloseHandle(timer));  // its timers went with the queue
  SetLastError(0);
  EXPECT_FALSE(CreateTimerQueueTimer(&timer, queue, Fired::Callback, &fired, 50, 0, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(DeleteTimerQueueEx(queue, nullptr));
  EXPECT_FALSE(CreateTimerQueueTimer(nullptr, nullptr, Fired::Callback, &fired, 50, 0, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
