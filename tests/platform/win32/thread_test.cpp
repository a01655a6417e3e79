/*
 * Checks how threads start, end and report their exit codes, and how calls treat handles that are
 * not open or are of the wrong kind. Events hold a thread at a known point, so a check that it is
 * still running does not depend on timing. Results come back through exit codes or through
 * variables on the test's stack, which the thread uses by pointer or reference, so the test must
 * wait before it reads them or lets them go. The last error is checked to belong to one thread
 * alone.
 */
#include <atomic>
#include <set>
#include <vector>

#include "support.h"

namespace {

using qvtest::ScopedHandle;
using qvtest::StartThread;

// Shared by a test and the thread running ProbeRoutine, so it must outlive that thread. The two
// results are atomic because the test may look at them while the thread is alive.
struct Probe {
  HANDLE release = nullptr;
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> ran{false};
};

// Records its id, then stays alive until `release` is set, so the test decides when the exit code
// 42 appears.
DWORD WINAPI ProbeRoutine(LPVOID parameter) {
  auto* probe = static_cast<Probe*>(parameter);
  probe->seenId = GetCurrentThreadId();
  probe->ran = true;
  WaitForSingleObject(probe->release, INFINITE);
  return 42;
}

TEST(Thread, RunsItsRoutineAndJoinsWithTimeout) {
  ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Probe probe;
  probe.release = release;
  DWORD id = 0;
  ScopedHandle thread(CreateThread(nullptr, 0, ProbeRoutine, &probe, 0, &id));
  ASSERT_NE(nullptr, thread.get());
  EXPECT_NE(0u, id);
  EXPECT_NE(GetCurrentThreadId(), id);

  // `release` is not set yet, so the thread cannot have ended, whether or not it has started
  // running.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(STILL_ACTIVE, code);

  SetEvent(release);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  // The id handed out by CreateThread must be the one the thread sees for itself.
  EXPECT_EQ(id, probe.seenId.load());
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(42u, code);
  // An ended thread stays signaled for every later wait.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
}

unsigned __stdcall CrtRoutine(void* parameter) {
  *static_cast<unsigned*>(parameter) = GetCurrentThreadId();
  return 7;
}

TEST(Thread, BeginThreadExGivesHandleAndId) {
  unsigned seen = 0;
  unsigned id = 0;
  // Returns an integer, with 0 for failure, so it is checked as a number before being cast to a
  // handle.
  const uintptr_t raw = _beginthreadex(nullptr, 0, CrtRoutine, &seen, 0, &id);
  ASSERT_NE(0u, raw);
  ScopedHandle thread(reinterpret_cast<HANDLE>(raw));
  // `seen` is a plain variable, so it may be read only once the thread has ended.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_EQ(id, seen);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(7u, code);
}

TEST(Thread, SuspendedThreadWaitsForResume) {
  // Set from the start, so that only the suspension holds the thread back; once resumed it runs
  // straight to its end.
  ScopedHandle release(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  Probe probe;
  probe.release = release;
  ScopedHandle thread(CreateThread(nullptr, 0, ProbeRoutine, &probe, CREATE_SUSPENDED, nullptr));
  ASSERT_NE(nullptr, thread.get());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(thread, 0));
  EXPECT_FALSE(probe.ran.load());
  // ResumeThread returns the suspend count from before the call: 1 for a thread created suspended,
  // and 0 below for one that is no longer suspended.
  EXPECT_EQ(1u, ResumeThread(thread));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_TRUE(probe.ran.load());
  EXPECT_EQ(0u, ResumeThread(thread));
}

TEST(Thread, TerminatedThreadCountsAsEndedWithItsCode) {
  ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle finished(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle thread(StartThread([&] {
    SetEvent(running);
    WaitForSingleObject(release, INFINITE);
    SetEvent(finished);
    return 5u;
  }));
  // Makes sure the routine is already running before it is terminated; a thread terminated before
  // its start is a case of its own.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(running, INFINITE));
  // 99 differs from the routine's own 5, so the exit code shows which of the two was kept.
  ASSERT_TRUE(TerminateThread(thread, 99));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(99u, code);
  // Its routine runs on to its end and does not overwrite the code.
  SetEvent(release);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(finished, INFINITE));
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(99u, code);
}

TEST(Thread, TerminatedSuspendedThreadNeverRuns) {
  // `release` may stay null here, as the routine that would wait on it must never run.
  Probe probe;
  ScopedHandle thread(CreateThread(nullptr, 0, ProbeRoutine, &probe, CREATE_SUSPENDED, nullptr));
  ASSERT_TRUE(TerminateThread(thread, 3));
  // Resuming after the termination must not start the routine after all, which `ran` confirms
  // below.
  ResumeThread(thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(3u, code);
  EXPECT_FALSE(probe.ran.load());
}

TEST(Thread, EveryThreadHasItsOwnStableId) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, GetCurrentThreadId());
  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes its own element and nothing is reallocated while they
  // run.
  std::vector<DWORD> ids(kThreads);
  std::vector<HANDLE> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(StartThread([&ids, i] {
      ids[i] = GetCurrentThreadId();
      return GetCurrentThreadId() == ids[i] ? 0u : 1u;
    }));
  }
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE));
  for (HANDLE thread : threads) {
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(0u, code);
    CloseHandle(thread);
  }
  // The set drops duplicates, so 8 threads and the calling one must leave 9 ids.
  std::set<DWORD> distinct(ids.begin(), ids.end());
  distinct.insert(mine);
  EXPECT_EQ(static_cast<size_t>(kThreads + 1), distinct.size());
}

TEST(Thread, ClosingTheHandleLeavesTheThreadRunning) {
  ScopedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE thread = StartThread([&] {
    SetEvent(done);
    return 0u;
  });
  ASSERT_TRUE(CloseHandle(thread));
  // The handle is gone, so the event is the only way to learn that the thread went on. The wait
  // also keeps `done` open until the thread has set it.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, INFINITE));
}

// As on Windows, a thread handle is signalled once the thread has wholly ended: whoever
// waits on it may then free what the thread's exit handlers use (a library's per-thread
// clean-up, at the end of a process).
TEST(Thread, TheHandleIsSignalledOnlyOnceTheExitHandlersHaveRun) {
  int seen = 0;
  ScopedHandle thread(StartThread([&] {
    // Using the thread-local here creates this thread's copy, whose destructor writes to `seen`
    // after the lambda has returned. A handle signaled at the return would let the test read 0.
    qvtest::t_exitMark.seen = &seen;
    return 0u;
  }));
  ASSERT_NE(nullptr, thread.get());
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
  EXPECT_EQ(1, seen);
}

TEST(Thread, NullRoutineIsRefused) {
  SetLastError(0);
  EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
}

// Handles that are not open are refused by every call, never dereferenced.
TEST(Handles, BadHandlesAreRefusedEverywhere) {
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Created after `closed` was closed: if its handle value were handed out again, `closed` would
  // be open once more and the checks below would fail.
  ScopedHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, reinterpret_cast<HANDLE>(&closed),
                        reinterpret_cast<HANDLE>(0x101)};
  for (HANDLE handle : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(handle));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // The first handle is open and signaled, so a wait that stopped there would succeed. It must
    // check the whole array before it takes anything.
    const HANDLE pair[] = {event, handle};
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(2, pair, FALSE, 0));
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_FALSE(ReleaseMutex(handle));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(handle, &code));
  }
  // A handle of one kind is not accepted by the calls of another.
  SetLastError(0);
  // `event` is open, so it is refused only for being the wrong kind of object.
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(event, &code));
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(1234);
  ScopedHandle other(StartThread([] {
    // Read before anything else on the new thread: it must start at 0 and not inherit the 1234 of
    // its creator.
    const DWORD seen = GetLastError();
    SetLastError(77);
    return seen;
  }));
  WaitForSingleObject(other, INFINITE);
  DWORD seen = 99;
  GetExitCodeThread(other, &seen);
  EXPECT_EQ(0u, seen);
  // The 77 set by the other thread must not show here, and the successful calls in between must
  // leave the value alone.
  EXPECT_EQ(1234u, GetLastError());
}

}  // namespace
