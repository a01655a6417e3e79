/*
 * Runs the callbacks of Win32 timer queues, with one thread per queue that starts with the first
 * timer. RunQueue picks the active timer due soonest, sleeps until then, calls it with WaitLock
 * released, and reschedules or retires it. Adding, changing or deleting a timer edits the shared
 * objects under WaitLock, bumps the queue's generation and notifies, which makes a sleeping
 * RunQueue choose again. Callbacks of one queue therefore run one after another, and a slow one
 * delays the rest. A delete waits for a running callback, leaves an event for RunQueue to set, or
 * returns at once.
 */
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/joiner.h"

namespace {

using qv::win32::NotifyWaiters;
using qv::win32::WaitLock;

class TimerQueueObject;

// Everything below is under WaitLock.
class TimerObject : public qv::win32::KernelObject {
 public:
  WAITORTIMERCALLBACK callback = nullptr;
  PVOID parameter = nullptr;
  // Absolute time on the qv::NowMs clock, in milliseconds.
  uint64_t due = 0;
  DWORD period = 0;
  bool active = true;     // false once it fired its last time or was deleted
  bool running = false;   // its callback runs now
  HANDLE doneEvent = nullptr;  // set once the running callback returns
  // Only compared with a looked-up queue to check ownership, never dereferenced.
  TimerQueueObject* queue = nullptr;
  HANDLE handle = nullptr;  // its own handle, closed with its queue
};

class TimerQueueObject : public qv::win32::KernelObject {
 public:
  std::vector<std::shared_ptr<TimerObject>> timers;
  uint64_t generation = 0;  // bumped on every change the queue thread must see
  bool deleting = false;
  bool threadStarted = false;
  bool threadEnded = false;
  DWORD threadId = 0;
  HANDLE doneEvent = nullptr;
};

// Takes WaitLock itself: never call it with the lock held.
void SetIfEvent(HANDLE event) {
  if (event && event != INVALID_HANDLE_VALUE) SetEvent(event);
}

void RunQueue(const std::shared_ptr<TimerQueueObject>& queue) {
  std::unique_lock<std::mutex> lock(WaitLock());
  queue->threadId = GetCurrentThreadId();
  while (!queue->deleting) {
    // Timers that fired their last time stay listed until deleted: ChangeTimerQueueTimer
    // may bring them back.
    auto next = std::min_element(queue->timers.begin(), queue->timers.end(), [](const auto& a, const auto& b) {
      // Active timers sort before inactive ones, then by due time, so an inactive result means
      // that none is active.
      return a->active != b->active ? a->active : a->due < b->due;
    });
    if (next != queue->timers.end() && !(*next)->active) next = queue->timers.end();
    const uint64_t now = qv::NowMs();
    if (next == queue->timers.end() || (*next)->due > now) {
      DWORD timeout = INFINITE;
      // Capped one below INFINITE, which would mean no time-out; after a capped wait the loop
      // computes the rest anew.
      if (next != queue->timers.end()) timeout = static_cast<DWORD>(std::min<uint64_t>((*next)->due - now, INFINITE - 1));
      const uint64_t generation = queue->generation;
      // The queue's own thread is not code under test: it does not count as a waiter.
      qv::win32::WaitOnClock(
          lock, timeout, [&] { return queue->deleting || queue->generation != generation; }, false);
      continue;
    }
    // This copy keeps the timer alive while the lock is released, when a delete may erase it from
    // the list and invalidate next.
    const std::shared_ptr<TimerObject> timer = *next;
    const uint64_t firedDue = timer->due;
    timer->running = true;
    // The callback may itself call the timer functions, which take WaitLock.
    lock.unlock();
    timer->callback(timer->parameter, TRUE);
    lock.lock();
    timer->running = false;
    // For a periodic timer with firedDue 1000 and period 100, now 1030 gives the next due time
    // 1100, while now 1250 gives 1350. The value of now was read before the callback, so the
    // callback's running time is not counted here.
    if (timer->due != firedDue) {
      // ChangeTimerQueueTimer ran meanwhile: its schedule stands.
    } else if (timer->active && timer->period > 0) {
      // Periods missed before this firing (a jump of the clock, a busy queue) are skipped,
      // not fired in a burst.
      timer->due = firedDue + timer->period > now ? firedDue + timer->period : now + timer->period;
    } else {
      timer->active = false;
    }
    NotifyWaiters();
    if (HANDLE done = std::exchange(timer->doneEvent, nullptr)) {
      lock.unlock();
      SetIfEvent(done);
      lock.lock();
    }
  }
  queue->timers.clear();
  queue->threadEnded = true;
  NotifyWaiters();
  HANDLE done = std::exchange(queue->doneEvent, nullptr);
  lock.unlock();
  SetIfEvent(done);
}

void StartQueueThread(const std::shared_ptr<TimerQueueObject>& queue) {
  if (queue->threadStarted) return;
  queue->threadStarted = true;
  // The caller holds WaitLock, so the new thread stops at the top of RunQueue until the caller is
  // done. After a failed start the flag is cleared, and the next new timer tries again.
  if (!qv::StartJoinedThread([queue] { RunQueue(queue); })) queue->threadStarted = false;
}

std::shared_ptr<TimerQueueObject> DefaultQueue() {
  // Never destroyed, so it outlives static destruction.
  static auto* queue = new std::shared_ptr<TimerQueueObject>(std::make_shared<TimerQueueObject>());
  return *queue;
}

std::shared_ptr<TimerQueueObject> FindQueue(HANDLE queue) {
  if (!queue) return DefaultQueue();
  auto object = qv::win32::FindHandleAs<TimerQueueObject>(queue);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

bool OnQueueThread(const TimerQueueObject& queue) {
  return queue.threadStarted && queue.threadId == GetCurrentThreadId();
}

}  // namespace

extern "C" HANDLE CreateTimerQueue() { return qv::win32::AddHandle(std::make_shared<TimerQueueObject>()); }

extern "C" BOOL DeleteTimerQueueEx(HANDLE queue, HANDLE completionEvent) {
  // A null handle is refused here, so the default queue cannot be deleted.
  const auto object = queue ? qv::win32::FindHandleAs<TimerQueueObject>(queue) : nullptr;
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CloseHandle(queue);
  std::unique_lock<std::mutex> lock(WaitLock());
  object->deleting = true;
  std::vector<HANDLE> timerHandles;
  for (const auto& timer : object->timers) {
    timer->active = false;
    timerHandles.push_back(std::exchange(timer->handle, nullptr));
  }
  NotifyWaiters();
  // Deleting a queue deletes its timers: their handles close with it.
  lock.unlock();
  for (HANDLE timer : timerHandles) CloseHandle(timer);
  lock.lock();
  // Without a thread nobody else would set threadEnded, and the blocking wait below would never
  // return.
  if (!object->threadStarted) object->threadEnded = true;
  if (completionEvent == INVALID_HANDLE_VALUE) {
    // A callback that waited for its own queue thread would block forever, so it gets
    // ERROR_IO_PENDING while the deletion goes on.
    if (OnQueueThread(*object)) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    qv::win32::WaitOnClock(lock, INFINITE, [&] { return object->threadEnded; });
    return TRUE;
  }
  if (!object->threadEnded) {
    object->doneEvent = completionEvent;
    return TRUE;
  }
  lock.unlock();
  SetIfEvent(completionEvent);
  return TRUE;
}

extern "C" BOOL DeleteTimerQueue(HANDLE queue) { return DeleteTimerQueueEx(queue, nullptr); }

extern "C" BOOL CreateTimerQueueTimer(PHANDLE timer, HANDLE queue, WAITORTIMERCALLBACK callback, PVOID parameter,
                                      DWORD dueTime, DWORD period, ULONG flags) {
  if (!timer || !callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto owner = FindQueue(queue);
  if (!owner) return FALSE;
  auto object = std::make_shared<TimerObject>();
  object->callback = callback;
  object->parameter = parameter;
  object->period = (flags & WT_EXECUTEONLYONCE) ? 0 : period;
  object->queue = owner.get();
  std::lock_guard<std::mutex> lock(WaitLock());
  if (owner->deleting) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->due = qv::NowMs() + dueTime;
  owner->timers.push_back(object);
  ++owner->generation;
  // WaitLock is held until the handle is stored in *timer, so the callback cannot run before the
  // caller's variable is set.
  StartQueueThread(owner);
  object->handle = qv::win32::AddHandle(object);
  *timer = object->handle;
  NotifyWaiters();
  return TRUE;
}

extern "C" BOOL ChangeTimerQueueTimer(HANDLE queue, HANDLE timer, ULONG dueTime, ULONG period) {
  const auto owner = FindQueue(queue);
  const auto object = qv::win32::FindHandleAs<TimerObject>(timer);
  if (!owner || !object || object->queue != owner.get()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(WaitLock());
  // A one-shot timer that fired is brought back, as Windows does.
  object->active = true;
  // If the callback is running now, a due time that differs from the fired one tells RunQueue to
  // keep this schedule.
  object->due = qv::NowMs() + dueTime;
  object->period = period;
  ++owner->generation;
  NotifyWaiters();
  return TRUE;
}

extern "C" BOOL DeleteTimerQueueTimer(HANDLE queue, HANDLE timer, HANDLE completionEvent) {
  const auto owner = FindQueue(queue);
  const auto object = qv::win32::FindHandleAs<TimerObject>(timer);
  if (!owner || !object || object->queue != owner.get()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  CloseHandle(timer);
  std::unique_lock<std::mutex> lock(WaitLock());
  object->handle = nullptr;
  object->active = false;
  std::erase(owner->timers, object);
  ++owner->generation;
  NotifyWaiters();
  if (!object->running) {
    lock.unlock();
    SetIfEvent(completionEvent);
    return TRUE;
  }
  if (completionEvent == INVALID_HANDLE_VALUE && !OnQueueThread(*owner)) {
    qv::win32::WaitOnClock(lock, INFINITE, [&] { return !object->running; });
    return TRUE;
  }
  // Reached while the callback still runs: a given event is left for RunQueue to set, and FALSE
  // with ERROR_IO_PENDING means that the timer is deleted but its callback has not returned.
  if (completionEvent != INVALID_HANDLE_VALUE) object->doneEvent = completionEvent;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}
