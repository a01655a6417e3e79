/*
 * Condition waits share one lock and the process clock, while CNetWaiter blocks on an event of its
 * own.
 */
#include "core/net/NetClock.h"

#include <algorithm>

#include "win32/clock.h"
#include "win32/kernel.h"
#include "win32/sync.h"

namespace wirelane {

uint64_t NetNowMs() { return qv::NowMs(); }

bool NetWaitUntilTick(uint64_t deadlineMs, const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(qv::win32::WaitLock());
  const uint64_t now = NetNowMs();
  const uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
  // The cap keeps a long finite wait from becoming INFINITE or wrapping: 4294967296 ms left would
  // otherwise cast to 0.
  const DWORD ms = deadlineMs == UINT64_MAX ? INFINITE : static_cast<DWORD>(std::min<uint64_t>(left, INFINITE - 1));
  return qv::win32::WaitOnClock(lock, ms, ready);
}

void NetNotifyWaits() {
  std::lock_guard<std::mutex> lock(qv::win32::WaitLock());
  qv::win32::NotifyWaiters();
}

// Manual reset, so one Wake also ends later waits.
CNetWaiter::CNetWaiter() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CNetWaiter::~CNetWaiter() {
  if (m_event) CloseHandle(m_event);
}

// Without an event this returns false at once, not after ms.
bool CNetWaiter::Wait(uint32_t ms) { return m_event && WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

void CNetWaiter::Wake() {
  if (m_event) SetEvent(m_event);
}

}  // namespace wirelane
