// The process-wide clock. Everything that waits or stamps time reads it, so that tests
// can switch to a virtual clock and move time forward without sleeping.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

extern "C" {
DWORD GetTickCount();       // 32-bit tick, only where an interface exports one
ULONGLONG GetTickCount64();  // monotonic milliseconds
void Sleep(DWORD milliseconds);
}

namespace qv {

// Monotonic milliseconds (real or virtual).
uint64_t NowMs();
// Wall-clock Unix time in seconds (virtual clock: advances with it).
int64_t UnixTimeSeconds();

namespace clock {
// Switch the process to a virtual clock starting at `startMs` (idempotent); time then
// moves only through Advance. Waits on the virtual clock (Sleep, timed waits on events,
// timed joins) wake when Advance passes their deadline.
void UseVirtual(uint64_t startMs = 1000000);
void UseReal();
bool IsVirtual();
void Advance(uint64_t ms);
// Number of threads currently blocked in a timed wait on the virtual clock, so a test
// can advance only once the code under test is waiting.
int WaitersOnVirtualClock();
// Blocks in real time until at least `count` threads wait on the virtual clock; false
// when that did not happen within `realTimeoutMs` (a guard against a hung test only).
bool WaitForVirtualWaiters(int count, uint64_t realTimeoutMs = 30000);
}  // namespace clock

}  // namespace qv
