// Kernel objects behind HANDLEs, and the one wait core that every blocking call uses.
// Other stand-ins add their own handle kinds here so that CloseHandle and the wait
// functions work on them as on Windows.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "win32/wintypes.h"

extern "C" {
// Closes a handle of any kind; FALSE with ERROR_INVALID_HANDLE for one that is not open.
BOOL CloseHandle(HANDLE handle);
}

namespace qv::win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// An object the wait functions can wait on. Both calls run with WaitLock() held.
class Waitable : public KernelObject {
 public:
  virtual bool IsSignaled(DWORD threadId) const = 0;
  // A satisfied wait takes what it waited for (an auto-reset event resets, a mutex is
  // owned, a semaphore counts down). Returns true when it took an abandoned mutex.
  virtual bool Consume(DWORD threadId) {
    (void)threadId;
    return false;
  }
};

// Opens a new handle to the object; the object lives while a handle or a holder does.
HANDLE AddHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> FindHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(FindHandle(handle));
}

// The lock under which every waitable changes state; after a change, call NotifyWaiters
// with it held.
std::mutex& WaitLock();
void NotifyWaiters();

class WaitChannel;

// Blocks (with `lock` on WaitLock()) until ready() is true or `timeoutMs` passed on the
// process clock (INFINITE: no limit, 0: test once). ready() runs with the lock held and
// may take what it found. Returns false on time-out. A wait on the virtual clock counts
// in qv::clock::WaitersOnVirtualClock unless `countAsWaiter` is false (internal threads).
// With a channel, only its Notify and the clock's changes end the wait early.
bool WaitOnClock(std::unique_lock<std::mutex>& lock, DWORD timeoutMs, const std::function<bool()>& ready,
                 bool countAsWaiter = true, WaitChannel* channel = nullptr);

// A wake-up of its own, for waits whose ready() one notifier alone changes (a thread's stop
// flag): NotifyWaiters does not end them, only Notify on their channel and the clock's
// changes do. Every change of every waitable in the process would otherwise wake such a
// sleeper, which then takes WaitLock() from under the thread the change was meant for.
class WaitChannel {
 public:
  // With WaitLock() held, after changing what the channel's waits test.
  void Notify() { m_changed.notify_all(); }

 private:
  friend bool WaitOnClock(std::unique_lock<std::mutex>&, DWORD, const std::function<bool()>&, bool, WaitChannel*);
  std::condition_variable m_changed;
};

}  // namespace qv::win32
