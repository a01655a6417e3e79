#include "win32/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <set>
#include <thread>

#include "win32/kernel.h"

namespace {

struct ClockState {
  std::mutex waitLock;
  std::condition_variable changed;         // any waitable or the clock changed
  std::condition_variable waitersChanged;  // a thread started waiting on the virtual clock
  std::atomic<bool> isVirtual{false};
  std::atomic<uint64_t> virtualNow{0};
  uint64_t virtualStart = 0;
  int64_t unixAtStart = 0;
  uint64_t epoch = 0;  // bumped when the clock switches between real and virtual
  std::multiset<uint64_t> virtualDeadlines;
  // The channels of the waits in progress that have one; the clock's changes wake them too.
  std::multiset<std::condition_variable*> channels;

  // With waitLock held: the clock changed, and every wait must look at it again.
  void ClockChanged() {
    changed.notify_all();
    for (std::condition_variable* channel : channels) channel->notify_all();
  }
};

// Never destroyed: threads that outlive main may still wait on it.
ClockState& State() {
  static ClockState* state = new ClockState;
  return *state;
}

uint64_t RealNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

extern "C" DWORD GetTickCount() { return static_cast<DWORD>(qv::NowMs()); }

extern "C" ULONGLONG GetTickCount64() { return qv::NowMs(); }

extern "C" void Sleep(DWORD milliseconds) {
  auto& state = State();
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // Even on the real clock the sleep goes through the wait core, so that a switch to the
  // virtual clock takes a sleeping thread along.
  std::unique_lock<std::mutex> lock(state.waitLock);
  qv::win32::WaitOnClock(lock, milliseconds, [] { return false; });
}

namespace qv {

uint64_t NowMs() {
  auto& state = State();
  return state.isVirtual ? state.virtualNow.load() : RealNowMs();
}

int64_t UnixTimeSeconds() {
  auto& state = State();
  if (!state.isVirtual) return static_cast<int64_t>(std::time(nullptr));
  std::lock_guard<std::mutex> lock(state.waitLock);
  return state.unixAtStart + static_cast<int64_t>((state.virtualNow - state.virtualStart) / 1000u);
}

namespace clock {

void UseVirtual(uint64_t startMs) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.waitLock);
  if (state.isVirtual) return;
  state.virtualNow = startMs;
  state.virtualStart = startMs;
  state.unixAtStart = static_cast<int64_t>(std::time(nullptr));
  state.isVirtual = true;
  ++state.epoch;
  state.ClockChanged();
}

void UseReal() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.waitLock);
  if (!state.isVirtual) return;
  state.isVirtual = false;
  ++state.epoch;
  state.ClockChanged();
}

bool IsVirtual() { return State().isVirtual; }

void Advance(uint64_t ms) {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.waitLock);
  if (!state.isVirtual) return;
  state.virtualNow += ms;
  state.ClockChanged();
}

int WaitersOnVirtualClock() {
  auto& state = State();
  std::lock_guard<std::mutex> lock(state.waitLock);
  // A waiter whose deadline has passed is already on its way out.
  const auto due = state.virtualDeadlines.upper_bound(state.virtualNow);
  return static_cast<int>(std::distance(due, state.virtualDeadlines.end()));
}

bool WaitForVirtualWaiters(int count, uint64_t realTimeoutMs) {
  auto& state = State();
  std::unique_lock<std::mutex> lock(state.waitLock);
  return state.waitersChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
    const auto due = state.virtualDeadlines.upper_bound(state.virtualNow);
    return std::distance(due, state.virtualDeadlines.end()) >= count;
  });
}

}  // namespace clock

namespace win32 {

std::mutex& WaitLock() { return State().waitLock; }

void NotifyWaiters() { State().changed.notify_all(); }

bool WaitOnClock(std::unique_lock<std::mutex>& lock, DWORD timeoutMs, const std::function<bool()>& ready,
                 bool countAsWaiter, WaitChannel* channel) {
  auto& state = State();
  if (ready()) return true;
  if (timeoutMs == 0) return false;
  std::condition_variable& changed = channel ? channel->m_changed : state.changed;
  // Listed for the wait's length, so that the clock's changes reach it.
  struct Listed {
    ClockState& state;
    std::multiset<std::condition_variable*>::iterator entry;
    Listed(ClockState& clock, std::condition_variable* own)
        : state(clock), entry(own ? clock.channels.insert(own) : clock.channels.end()) {}
    ~Listed() {
      if (entry != state.channels.end()) state.channels.erase(entry);
    }
  } listed(state, channel ? &changed : nullptr);
  if (timeoutMs == INFINITE) {
    do {
      changed.wait(lock);
    } while (!ready());
    return true;
  }
  uint64_t epoch = state.epoch;
  uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (state.epoch != epoch) {
      // The clock switched under the wait: the old deadline means nothing on the new
      // clock, so the wait starts over on it.
      epoch = state.epoch;
      deadline = NowMs() + timeoutMs;
    }
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    if (state.isVirtual) {
      if (countAsWaiter) {
        const auto entry = state.virtualDeadlines.insert(deadline);
        state.waitersChanged.notify_all();
        changed.wait(lock);
        state.virtualDeadlines.erase(entry);
      } else {
        changed.wait(lock);
      }
    } else {
      changed.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
    if (ready()) return true;
  }
}

}  // namespace win32

}  // namespace qv
