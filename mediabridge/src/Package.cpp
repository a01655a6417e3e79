/*
 * Queues packets and resends the front one until it is removed or dropped, so an unacknowledged
 * package holds back those behind it.
 */
#include "Package.h"

namespace mediabridge {

bool CPackageList::Add(std::shared_ptr<CPackage> package) {
  if (!package) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes_ + package->packet.size() > kMaxBytes) return false;
  bytes_ += package->packet.size();
  packages_.push_back(std::move(package));
  return true;
}

bool CPackageList::Remove(uint32_t packageId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = packages_.begin(); it != packages_.end(); ++it) {
    if ((*it)->packageId == packageId) {
      // Subtracted before the erase, which may free the package.
      bytes_ -= (*it)->packet.size();
      packages_.erase(it);
      return true;
    }
  }
  return false;
}

void CPackageList::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packages_.clear();
  bytes_ = 0;
}

size_t CPackageList::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packages_.size();
}

CPackageList::Step CPackageList::Visit(uint64_t now, const std::function<void(const Bytes&)>& send) {
  std::shared_ptr<CPackage> first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (packages_.empty()) return kIdle;
    first = packages_.front();
    // The eleventh send leaves the count at 11, so the next visit drops the package without
    // waiting.
    if (first->sendCount > kMaxSendCount) {
      bytes_ -= first->packet.size();
      packages_.pop_front();
      return kDropped;
    }
    // Waits grow: over 500 ms after the first send, over 1000 after the second.
    if (first->sendCount != 0 && now - first->lastSendTick <= uint64_t(first->sendCount) * kResendStepMs)
      return kWaiting;
    first->sendCount += 1;
    first->lastSendTick = now;
  }
  // Runs unlocked; `first` keeps the package alive if Remove erases it meanwhile.
  send(first->packet);
  return kSent;
}

}  // namespace mediabridge
