#include "core/net/NetClock.h"

#include <chrono>

namespace wirelane {

uint64_t NetNowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool CNetWaiter::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_woken; });
}

void CNetWaiter::Wake() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_woken = true;
  m_cv.notify_all();
}

}  // namespace wirelane
