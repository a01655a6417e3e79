// The kit clock: the current time corrected by the last stamp the server gave.
#include <atomic>
#include <chrono>

#include "basewell/buffers.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"

namespace {

// Server time minus local time, in milliseconds.
std::atomic<int64_t> g_offsetMs{0};

int64_t LocalMs() {
  if (qv::clock::IsVirtual()) return qv::UnixTimeSeconds() * 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace urlatlas {

void ResetClock() { g_offsetMs = 0; }

}  // namespace urlatlas

extern "C" {

LONGLONG KT_GetCurrentStamp() {
  return basewell::Guard<LONGLONG>(0, [] { return LocalMs() + g_offsetMs.load(); });
}

LONGLONG KT_GetCurrentTime() {
  return basewell::Guard<LONGLONG>(0, [] { return (LocalMs() + g_offsetMs.load()) / 1000; });
}

void KT_SetCurrentStamp(LONGLONG stamp) {
  basewell::Guard<int>(0, [&] {
    if (stamp <= 0) return 0;
    // Stamps below 10^11 can only be seconds: as milliseconds they would lie in 1973.
    const int64_t ms = stamp < 100000000000LL ? stamp * 1000 : stamp;
    g_offsetMs = ms - LocalMs();
    return 0;
  });
}

}  // extern "C"
