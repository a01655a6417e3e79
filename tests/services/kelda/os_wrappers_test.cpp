/*
 * Checks the thin wrappers around events, threads and mutexes, mostly by how they behave before
 * they are set up and when used twice. The tests look at real waits and threads, so each one must
 * let go of what it blocks before it joins or stops the other side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/OSWrappers.h"
#include "win32/clock.h"
#include "win32/sync.h"

namespace {

using kelda::COSEvent;
using kelda::COSMutex;
using kelda::COSThread;

TEST(OSWrappers, EventAnswersByWhetherItExists) {
  COSEvent event;
  // An event that hasn't been created answers 2; once it exists, Set and Reset answer 0.
  EXPECT_EQ(2, event.Set());
  EXPECT_EQ(2, event.Reset());
  event.Create();
  HANDLE handle = event.Handle();
  ASSERT_NE(nullptr, handle);
  event.Create();
  EXPECT_EQ(handle, event.Handle()) << "a second create keeps the event";
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handle, 0));
  EXPECT_EQ(0, event.Set());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 0)) << "manual reset";
  EXPECT_EQ(0, event.Reset());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handle, 0));
}

TEST(OSWrappers, ThreadRunsItsCallbackOnceAndCanRunAgain) {
  struct Work {
    std::atomic<int> runs{0};
    // Manual reset: once set it stays set, so the second run passes without another SetEvent.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Work() { CloseHandle(release); }
  } work;
  auto callback = [](void* user) {
    auto* w = static_cast<Work*>(user);
    WaitForSingleObject(w->release, INFINITE);
    return ++w->runs;
  };
  COSThread thread;
  EXPECT_EQ(0, thread.Run()) << "no callback yet";
  ASSERT_TRUE(thread.Start(callback, &work));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_FALSE(thread.Start(callback, &work)) << "one thread at a time";
  SetEvent(work.release);
  EXPECT_TRUE(thread.Stop(INFINITE));
  EXPECT_EQ(1, work.runs);
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_TRUE(thread.Start(callback, &work));
  EXPECT_TRUE(thread.Stop(INFINITE));
  EXPECT_EQ(2, work.runs);
}

TEST(OSWrappers, MutexLocksOnlyOnceInitialisedAndMayBeReentered) {
  COSMutex mutex;
  {
    COSMutex::Lock before(mutex);  // not initialised: nothing to enter
  }
  mutex.Init();
  EXPECT_TRUE(mutex.IsInitialised());
  std::atomic<bool> entered{false};
  std::thread other;
  {
    COSMutex::Lock outer(mutex);
    COSMutex::Lock inner(mutex);  // the owner may enter again
    other = std::thread([&] {
      COSMutex::Lock lock(mutex);
      entered = true;
    });
    // Gives the other thread time to reach the lock, so that a mutex which failed to block would
    // show.
    Sleep(20);
    EXPECT_FALSE(entered) << "held by the owner";
  }
  // Joins only after both locks have gone; inside the scope the two threads would wait for each
  // other.
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
