// The one lock of a connection or a conference service, and what waits for it to be left.
// Whatever calls out of the object while it holds its lock is queued instead and runs once
// the outermost holder has left it, in the order queued: signals through Wirelane (a signal
// to the user's own JID comes straight back into the dispatcher on the sending thread,
// which may then need another object's lock), the client's callback (which may close or
// release the object), and waits for worker threads and timer ticks (which may be waiting
// for this lock themselves). So no thread ever waits for anything while holding it.
//
//   CObjectLock::Section section(lock_);        // state is read and written here
//   lock_.Later([record] { NWOA_Media_SendTMInfo(record.get()); });
//   // ... leaving the outermost section unlocks, then sends
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace mediabridge {

class CObjectLock {
 public:
  class Section {
   public:
    explicit Section(CObjectLock& lock) : lock_(lock) {
      lock_.mutex_.lock();
      ++lock_.depth_;
    }
    ~Section() {
      std::vector<std::function<void()>> later;
      if (--lock_.depth_ == 0) later.swap(lock_.later_);
      lock_.mutex_.unlock();
      for (auto& action : later) action();
    }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    CObjectLock& lock_;
  };

  // Queues an action for the moment the lock is left; only from inside a Section.
  void Later(std::function<void()> action) { later_.push_back(std::move(action)); }

 private:
  std::recursive_mutex mutex_;
  int depth_ = 0;
  std::vector<std::function<void()>> later_;
};

}  // namespace mediabridge
