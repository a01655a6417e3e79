// The data manager's clock: callers load the library by name ("Recordhub.dll") and ask it for
// the current time. Tests fix the time through the C++ interface below.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

extern "C" {
// Milliseconds since 1970-01-01 UTC.
int64_t EDMA_GetCurrentStamp();
// Seconds since 1970-01-01 UTC.
int64_t EDMA_GetCurrentTime();
}

namespace recordhub {
// Fixes the time both functions report, in milliseconds since 1970 (the seconds function
// reports it divided by 1000); ClearFixedTime returns to the system's clock.
void SetFixedTime(int64_t millisecondsSince1970);
void ClearFixedTime();
}  // namespace recordhub
