// A place in the engine where a test hook holds the thread that reaches it until the test
// lets it go: the test can then act while that thread is known to be there.
//
//   static HoldPoint point;                      // one per hook, outliving every thread held
//   point.Arm();                                 // closed again before each use
//   NWO_HoldSomethingForTest([](auto&...) { point.Hold(); });
//   ASSERT_TRUE(point.WaitReached());            // a thread is held there now
//   ...; point.Release();                        // it goes on
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wirelane::test {

class HoldPoint {
 public:
  // Closed: the next thread to reach it (only that one) is held.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    reached_ = released_ = false;
  }
  // Called by the hook. A thread that finds it unarmed or already passed goes on.
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_ || reached_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool WaitReached(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return reached_; });
  }
  // Lets the held thread go, and any later one through.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
  bool released_ = true;
};

}  // namespace wirelane::test
