// Time and timed waits of the network core, on the process clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wirelane {

// Monotonic milliseconds.
uint64_t NetNowMs();

// A wait of a given length that another thread can end early.
class CNetWaiter {
 public:
  // Waits up to ms, or until Wake; true when woken.
  bool Wait(uint32_t ms);
  // Ends the current and every later wait at once.
  void Wake();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_woken = false;
};

}  // namespace wirelane
