/*
 * Puts the Win32 thread calls on top of qv::StartJoinedThread. StartThread makes a shared
 * ThreadObject, starts a thread that first waits for its suspend count to reach zero, and returns
 * a handle to the object. The calls that take a handle look that object up and read or change it
 * under WaitLock. Both the suspended thread and whoever waits on the handle sleep until
 * NotifyWaiters, so a change of suspendCount or ended that may release them must be followed by
 * it.
 */
#include "win32/thread.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <thread>

#include "win32/error.h"
#include "win32/joiner.h"

namespace {

using qv::win32::WaitLock;

class ThreadObject : public qv::win32::Waitable {
 public:
  explicit ThreadObject(DWORD threadId, bool suspended) : id(threadId), suspendCount(suspended ? 1 : 0) {}
  // Nothing sets ended back to false, so the handle stays signalled for every later wait,
  // whichever thread asks.
  bool IsSignaled(DWORD) const override { return ended; }

  const DWORD id;
  DWORD suspendCount;  // under WaitLock
  bool ended = false;  // under WaitLock
  DWORD exitCode = STILL_ACTIVE;
};

std::atomic<DWORD> g_nextThreadId{0x1004};
thread_local DWORD t_threadId = 0;

// Ids grow in steps of 4: the first two are 0x1004 and 0x1008.
DWORD NewThreadId() { return g_nextThreadId.fetch_add(4); }

HANDLE StartThread(std::function<DWORD()> routine, DWORD flags, DWORD* threadIdOut) {
  if (!routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>(NewThreadId(), (flags & CREATE_SUSPENDED) != 0);
  // The routine's result is kept here until the exit step, so GetExitCodeThread still reports
  // STILL_ACTIVE while the exit handlers run.
  auto code = std::make_shared<DWORD>(0);
  const bool started = qv::StartJoinedThread(
      [object, code, routine = std::move(routine)] {
        // Set before the routine runs, so that GetCurrentThreadId inside it returns the id the
        // creator was given.
        t_threadId = object->id;
        {
          std::unique_lock<std::mutex> lock(WaitLock());
          qv::win32::WaitOnClock(lock, INFINITE, [&] { return object->suspendCount == 0; });
          if (object->ended) return;  // terminated before it ever ran
        }
        *code = routine();
      },
      // The handle is signalled once the thread has wholly ended, as on Windows: after the
      // routine come the thread's exit handlers (thread-local destructors, the per-thread
      // clean-up of the libraries it used), and whoever waits on the handle may then free
      // what they use, or end the process.
      [object, code] {
        std::lock_guard<std::mutex> lock(WaitLock());
        if (!object->ended) {  // a terminated thread keeps the code it was given
          object->exitCode = *code;
          object->ended = true;
        }
        qv::win32::NotifyWaiters();
      });
  if (!started) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadIdOut) *threadIdOut = object->id;
  return qv::win32::AddHandle(object);
}

std::shared_ptr<ThreadObject> FindThread(HANDLE thread) {
  auto object = qv::win32::FindHandleAs<ThreadObject>(thread);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                               DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return StartThread([start, parameter] { return start(parameter); }, flags, threadId);
}

extern "C" uintptr_t _beginthreadex(void*, unsigned, unsigned(__stdcall* start)(void*), void* parameter,
                                    unsigned flags, unsigned* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD id = 0;
  HANDLE handle = StartThread([start, parameter] { return static_cast<DWORD>(start(parameter)); }, flags, &id);
  if (handle && threadId) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

extern "C" DWORD ResumeThread(HANDLE thread) {
  const auto object = FindThread(thread);
  if (!object) return static_cast<DWORD>(-1);
  std::lock_guard<std::mutex> lock(WaitLock());
  const DWORD previous = object->suspendCount;
  // Only the step from 1 to 0 wakes the thread. At 0 the count stays put and 0 is returned, so it
  // cannot wrap.
  if (previous > 0 && --object->suspendCount == 0) qv::win32::NotifyWaiters();
  return previous;
}

extern "C" DWORD GetCurrentThreadId() {
  // A thread not made by StartThread, such as the main one, gets its id on its first call and
  // keeps it.
  if (t_threadId == 0) t_threadId = NewThreadId();
  return t_threadId;
}

extern "C" BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  const auto object = FindThread(thread);
  if (!object || !exitCode) {
    if (object) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitLock());
  *exitCode = object->ended ? object->exitCode : STILL_ACTIVE;
  return TRUE;
}

extern "C" BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
  const auto object = FindThread(thread);
  if (!object) return FALSE;
  std::lock_guard<std::mutex> lock(WaitLock());
  // The first recorded end wins: a later call still returns TRUE but leaves the exit code alone.
  if (!object->ended) {
    object->exitCode = exitCode;
    object->ended = true;
    object->suspendCount = 0;  // a suspended thread then leaves without running
    qv::win32::NotifyWaiters();
  }
  return TRUE;
}

void qv::NameThisThread(const char* name) {
  if (name) pthread_setname_np(pthread_self(), name);
}
