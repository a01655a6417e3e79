// The bound of a KeldaService request's whole exchange with the gateway, which a test may
// shorten but never lengthen.
//   http->SetTimeout(kelda::RequestTimeoutMs());
#pragma once

#include <algorithm>

#include "urlatlas/urlatlas.h"

namespace kelda {

inline constexpr int kTimeoutMs = 30000;

// kTimeoutMs, unless [TEST] kelda_timeout_seconds of eimtest.ini shortens it for tests.
inline int RequestTimeoutMs() {
  const INT seconds = KT_GetIntegerConfig(u"TEST", u"kelda_timeout_seconds", 0);
  return seconds > 0 ? std::min(kTimeoutMs, seconds * 1000) : kTimeoutMs;
}

}  // namespace kelda
