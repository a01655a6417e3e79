/*
 * Runs the network core's timed waits: lengths become deadlines for NetWaitUntilTick, which sleeps
 * under the same wait lock that both notifying functions take.
 */
#include "core/util/NetClock.h"

#include <algorithm>

#include "win32/clock.h"
#include "win32/kernel.h"

namespace wirelane {

uint64_t NetNowMs() { return qv::NowMs(); }

bool NetWaitUntilTick(uint64_t deadlineMs, const std::function<bool()>& ready, CNetChannel* channel) {
  std::unique_lock<std::mutex> lock(qv::win32::WaitLock());
  const uint64_t now = NetNowMs();
  const uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
  // A finite wait is capped one below INFINITE, so that a far deadline does not become an endless
  // wait.
  const DWORD ms = deadlineMs == UINT64_MAX ? INFINITE : static_cast<DWORD>(std::min<uint64_t>(left, INFINITE - 1));
  return qv::win32::WaitOnClock(lock, ms, ready, true, channel ? &channel->m_channel : nullptr);
}

void NetNotifyWaits() {
  std::lock_guard<std::mutex> lock(qv::win32::WaitLock());
  qv::win32::NotifyWaiters();
}

void CNetChannel::Notify() {
  std::lock_guard<std::mutex> lock(qv::win32::WaitLock());
  m_channel.Notify();
}

bool CNetWaiter::Wait(uint32_t ms) {
  return NetWaitUntilTick(ms == INFINITE ? UINT64_MAX : NetNowMs() + ms, [this] { return m_woken.load(); }, &m_channel);
}

void CNetWaiter::Wake() {
  // Set before the notification, so that the sleeper it rouses finds the flag true.
  m_woken = true;
  m_channel.Notify();
}

}  // namespace wirelane
