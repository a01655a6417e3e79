#include "core/tcp/CallGate.h"

#include <algorithm>

namespace wirelane {

void CCallGate::Shut() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shut = true;
}

void CCallGate::Open() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_shut = false;
}

bool CCallGate::IsShut() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_shut;
}

bool CCallGate::WaitOthersLeft(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(m_mutex);
  auto othersLeft = [&] {
    return std::all_of(m_inside.begin(), m_inside.end(), [&](std::thread::id inside) { return inside == self; });
  };
  auto othersLeftOrWait = [&] {
    return std::all_of(m_inside.begin(), m_inside.end(), [&](std::thread::id inside) {
      return inside == self || std::find(m_waitingForTheWaiter.begin(), m_waitingForTheWaiter.end(), inside) !=
                                   m_waitingForTheWaiter.end();
    });
  };
  if (!deadline) {
    m_left.wait(lock, othersLeftOrWait);
  } else {
    m_left.wait_until(lock, *deadline, othersLeftOrWait);
  }
  return othersLeft();
}

void CCallGate::WaitsForTheWaiter(bool waits) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (waits) {
    m_waitingForTheWaiter.push_back(self);
  } else {
    const auto it = std::find(m_waitingForTheWaiter.begin(), m_waitingForTheWaiter.end(), self);
    if (it != m_waitingForTheWaiter.end()) m_waitingForTheWaiter.erase(it);
  }
  m_left.notify_all();
}

bool CCallGate::Enter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_shut) return false;
  m_inside.push_back(std::this_thread::get_id());
  return true;
}

void CCallGate::Leave() {
  // Notified under the lock: a waiter that returns may free the gate at once.
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = std::find(m_inside.begin(), m_inside.end(), std::this_thread::get_id());
  if (it != m_inside.end()) m_inside.erase(it);
  m_left.notify_all();
}

}  // namespace wirelane
