#include "core/net/NetClock.h"

#include "win32/clock.h"
#include "win32/kernel.h"
#include "win32/sync.h"

namespace wirelane {

uint64_t NetNowMs() { return qv::NowMs(); }

CNetWaiter::CNetWaiter() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CNetWaiter::~CNetWaiter() {
  if (m_event) CloseHandle(m_event);
}

bool CNetWaiter::Wait(uint32_t ms) { return m_event && WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }

void CNetWaiter::Wake() {
  if (m_event) SetEvent(m_event);
}

}  // namespace wirelane
