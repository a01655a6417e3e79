// Moves the virtual clock forward while the code under test waits on it, until a condition
// holds; real time only bounds how long the test may take.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "win32/clock.h"

namespace qvtest {

inline bool DriveClockUntil(const std::function<bool()>& done, uint64_t stepMs,
                            std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (qv::clock::WaitersOnVirtualClock() > 0)
      qv::clock::Advance(stepMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits in real time for a condition that other threads make true.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qvtest
