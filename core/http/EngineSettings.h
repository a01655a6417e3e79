// Process-wide settings of the messaging library that the HTTP kit, the transports and the
// operations share: the proxy settings given by the application, the test switches of
// eimtest.ini in the application folder, and the clock of signed requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

// Whole copies of the application's proxy records (zero until set); a null argument
// leaves its copy as it is.
void NWO_SetProxySettings(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth);
NWOS_ProxyInfo NWO_GetProxySettings();
NWOS_AuthInfo NWO_GetProxyAuth();

// An integer key of eimtest.ini; the default when the file or key is missing.
int32_t NWO_ReadTestInt(const WCHAR* section, const WCHAR* key, int32_t defaultValue);
// A text key of eimtest.ini into out (capacity in characters); empty when missing.
// Returns the number of characters read.
int32_t NWO_ReadTestString(const WCHAR* section, const WCHAR* key, WCHAR* out, int32_t capacity);

// `bound`, or the [TEST] `key` of eimtest.ini where a test sets a smaller one above 0: how a
// test shortens a bound of the library that it waits out (never lengthens it).
int32_t NWO_TestBound(const WCHAR* key, int32_t bound);
// A bound of the close's waits (README, fixed bounds of the close): `bound`, or less when
// [TEST] close_wait_ms shortens them for tests whose close waits them out. On a thread that
// runs a close (CCloseDeadline), what is left of the close's one deadline instead: a wait
// that ran out leaves nothing to the next, which would wait for the same thread again.
std::chrono::milliseconds NWO_CloseWait(std::chrono::milliseconds bound);

// The one deadline of a close, on the thread that runs it, for as long as it is in scope; a
// close inside another (from a callback on the closing thread) keeps the outer deadline.
//
//   const CCloseDeadline deadline(NWO_CloseWait(kCloseTotal));
//   wake.wait_for(lock, NWO_CloseWait(kOwnBound), ended);   // ends by the deadline
class CCloseDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CCloseDeadline(std::chrono::milliseconds total);
  ~CCloseDeadline();
  CCloseDeadline(const CCloseDeadline&) = delete;
  CCloseDeadline& operator=(const CCloseDeadline&) = delete;
  // The calling thread's close deadline; none outside a close.
  static std::optional<Clock::time_point> Current();
  // now + bound, or the close's deadline when that comes first.
  static Clock::time_point Within(std::chrono::milliseconds bound);

 private:
  std::optional<Clock::time_point> m_outer;
};

// Milliseconds since 1970: the system time, or the server's time plus the time elapsed
// since it arrived once a server time was given.
uint64_t NWO_GetCurrentTimeMs();
// A server time of 0 returns to the system time.
void NWO_SetServerTimeBase(uint64_t serverTimeMs);

}  // namespace wirelane
