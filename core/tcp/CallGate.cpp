/*
 * Keeps the ids of the threads inside a call in a list, guarded together with the shut flag by one
 * mutex. Enter adds an entry, Leave removes it and wakes the waiters. Shut must come before
 * WaitOthersLeft, or new calls can keep entering during the wait.
 */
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
  NetWaitForEngineThreads(
      lock, m_left, deadline,
      [&] {
        return std::all_of(m_inside.begin(), m_inside.end(), [&](std::thread::id inside) {
          return inside == self ||
                 (m_holds == Holds::kTheTarget ? NetWaitsForTheTurn(inside) : NetWaitsForOurTurn(inside));
        });
      },
      [&] { return m_inside; });
  // The wait may also end at the deadline or with excused threads still inside, so the list is
  // checked again.
  return othersLeft();
}

bool CCallGate::Enter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Test and entry share one lock: once Shut returns, a call is either listed or refused.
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
