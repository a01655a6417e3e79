// The microsecond clock of speed measurements, from the platform clock.
#include <chrono>

#include "Output.h"
#include "win32/clock.h"

extern "C" {

LONGLONG PALA_GetMicroSec() {
  return basewell::Guard<LONGLONG>(0, []() -> LONGLONG {
    // A virtual clock has only milliseconds; the real one gives the finer count that
    // speed measurements want.
    if (qv::clock::IsVirtual()) return static_cast<LONGLONG>(qv::NowMs() * 1000);
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  });
}

}  // extern "C"
