#include "UtilThread.h"

#include <memory>

#include "MediaLog.h"

namespace mediabridge {

CUtilThread::~CUtilThread() { Stop(100); }

unsigned __stdcall CUtilThread::Entry(void* routine) {
  std::unique_ptr<Routine> owned(static_cast<Routine*>(routine));
  return static_cast<unsigned>((*owned)());
}

bool CUtilThread::IsRunning() const {
  return thread_ != INVALID_HANDLE_VALUE && WaitForSingleObject(thread_, 5) == WAIT_TIMEOUT;
}

int CUtilThread::Start(Routine routine) {
  if (thread_ != INVALID_HANDLE_VALUE && WaitForSingleObject(thread_, 5) != WAIT_TIMEOUT) Stop(100);
  auto* owned = new Routine(std::move(routine));
  unsigned id = 0;
  const uintptr_t handle = _beginthreadex(nullptr, 0, &CUtilThread::Entry, owned, CREATE_SUSPENDED, &id);
  if (!handle) {
    delete owned;
    return 0;
  }
  thread_ = reinterpret_cast<HANDLE>(handle);
  threadId_ = id;
  ResumeThread(thread_);
  return 1;
}

void CUtilThread::Stop(DWORD wait) {
  if (thread_ == INVALID_HANDLE_VALUE) return;
  if (GetCurrentThreadId() != threadId_.load() && WaitForSingleObject(thread_, wait) == WAIT_TIMEOUT) {
    // Threads cannot be killed safely here; every worker watches its channel's state and
    // ends on its own within its bounded waits, so wait for that.
    DebugLine("CUtilThread - TerminateThread");
    WaitForSingleObject(thread_, INFINITE);
  }
  CloseHandle(thread_);
  thread_ = INVALID_HANDLE_VALUE;
  threadId_ = 0;
}

}  // namespace mediabridge
