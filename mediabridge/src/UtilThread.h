// The thread wrapper of the channels, the link server and the whiteboard sender. The
// routine belongs to the thread (not to the wrapper), so a worker may drop the last
// reference to the object that owns its wrapper and still end cleanly.
#pragma once

#include <atomic>
#include <functional>

#include "win32/windows.h"

namespace mediabridge {

class CUtilThread {
 public:
  using Routine = std::function<int()>;

  CUtilThread() = default;
  CUtilThread(const CUtilThread&) = delete;
  CUtilThread& operator=(const CUtilThread&) = delete;
  virtual ~CUtilThread();
  // Starts a new thread running the routine; a recorded thread that has ended is cleaned
  // up first. Nonzero when the thread was made.
  int Start(Routine routine);
  // True while the recorded thread has not ended (5 ms look).
  bool IsRunning() const;
  // Waits up to `wait` ms for the thread to end, then forgets it. From the thread itself
  // it only forgets it.
  void Stop(DWORD wait);

 private:
  static unsigned __stdcall Entry(void* routine);

  HANDLE thread_ = INVALID_HANDLE_VALUE;
  std::atomic<unsigned> threadId_{0};
};

}  // namespace mediabridge
