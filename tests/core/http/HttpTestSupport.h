// What the HTTP kit's tests share: trusting the test CA, and waiting for a worker thread.
#pragma once

#include <chrono>
#include <thread>

#include "journo/journo.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"

namespace http_test {

// Every peer is checked against the test CA; nothing is relaxed.
inline void TrustTestCa() {
  qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
  journo::ClearRecent();
}

// Waits until done() holds; false after a generous bound. A guard against a hang, not a
// measure of speed.
template <class Done>
bool WaitFor(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace http_test
