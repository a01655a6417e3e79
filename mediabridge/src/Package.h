// Reliable delivery of whiteboard packets to a member on a UDP channel: the member's list
// of queued packages, of which only the first is ever (re)sent until it is acknowledged or
// given up.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "WireFormat.h"

namespace mediabridge {

struct CPackage {
  uint32_t packageId = 0;
  uint64_t lastSendTick = 0;
  int sendCount = 0;
  Bytes packet;
};

class CPackageList {
 public:
  static constexpr int kMaxSendCount = 10;  // a package goes out at most 11 times
  static constexpr uint64_t kResendStepMs = 500;
  // Packet bytes one member's list holds for it; a member that stops acknowledging (each
  // package then takes 27.5 s to be given up) loses what comes past it.
  static constexpr size_t kMaxBytes = size_t(4) << 20;

  enum Step { kIdle = 0, kSent = 1, kDropped = 2, kWaiting = 3 };

  // False (the package is not kept) when it would take the list past kMaxBytes.
  bool Add(std::shared_ptr<CPackage> package);
  // Removes the first package with that id; false when none has it.
  bool Remove(uint32_t packageId);
  void Clear();
  size_t Size() const;
  // One visit of the sender worker: looks at the first package only.
  Step Visit(uint64_t now, const std::function<void(const Bytes&)>& send);

 private:
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<CPackage>> packages_;
  size_t bytes_ = 0;
};

}  // namespace mediabridge
