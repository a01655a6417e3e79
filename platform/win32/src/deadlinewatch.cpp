/*
 * Runs a callback on its own thread once an armed deadline passes, or as soon as Finish is called.
 * Callers change the state under m_lock and signal m_changed; Watch sleeps on that condition,
 * reads the state again after each wake and runs the callback with the lock released. The callback
 * must not call Arm or Disarm, since both wait for it to end.
 */
#include "win32/deadlinewatch.h"

namespace qv {

DeadlineWatch::DeadlineWatch(std::function<void()> cut) : m_cut(std::move(cut)), m_thread([this] { Watch(); }) {}

DeadlineWatch::DeadlineWatch(std::optional<std::chrono::milliseconds> bound, std::function<void()> cut)
    : m_cut(std::move(cut)), m_armed(true) {
  if (bound) m_deadline = Clock::now() + *bound;
  m_thread = std::thread([this] { Watch(); });
}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ended = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void DeadlineWatch::Arm(std::optional<std::chrono::milliseconds> bound) {
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return !m_cutting; });
    m_armed = true;
    m_deadline.reset();
    if (bound) m_deadline = Clock::now() + *bound;
    m_finishing = false;
    m_expired = false;
  }
  m_changed.notify_all();
}

void DeadlineWatch::Extend(std::chrono::milliseconds bound) {
  bool sooner = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_armed) return;
    const Clock::time_point deadline = Clock::now() + bound;
    sooner = !m_deadline || deadline < *m_deadline;
    m_deadline = deadline;
  }
  // A later deadline is found when the watch wakes at the earlier one: progress, which may
  // come every few kilobytes, wakes nobody.
  if (sooner) m_changed.notify_all();
}

void DeadlineWatch::Disarm() {
  std::unique_lock<std::mutex> hold(m_lock);
  // Waits out a running callback, so none is in progress when the watch is disarmed; m_expired
  // stays readable until the next Arm.
  m_changed.wait(hold, [this] { return !m_cutting; });
  m_armed = false;
  m_deadline.reset();
  m_finishing = false;
}

void DeadlineWatch::Finish() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_armed) return;
    m_finishing = true;
  }
  m_changed.notify_all();
}

bool DeadlineWatch::Expired() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_expired;
}

void DeadlineWatch::Watch() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_ended) {
    if (!m_armed) {
      m_changed.wait(hold);
      continue;
    }
    if (!m_finishing) {
      if (!m_deadline) {
        m_changed.wait(hold);
        continue;
      }
      const Clock::time_point deadline = *m_deadline;
      if (Clock::now() < deadline) {
        m_changed.wait_until(hold, deadline);
        continue;
      }
      // Set for a passed deadline but not for Finish, so Expired tells the two apart.
      m_expired = true;
    }
    // Clearing the state before the callback gives one cut per Arm; the loop then sleeps until it
    // is armed again.
    m_armed = false;
    m_deadline.reset();
    m_finishing = false;
    m_cutting = true;
    hold.unlock();
    m_cut();
    hold.lock();
    m_cutting = false;
    m_changed.notify_all();
  }
}

}  // namespace qv
