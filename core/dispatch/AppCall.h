// The engine's calls into the application, and the close's wait for them. Every thread of the
// engine makes its calls through one CAppCall; the close waits for those in progress.
//
//   const CAppCall call;
//   if (!call.Allowed()) return;
//   appCallback(kind, code, input, result, extra, userData);
#pragma once

#include <chrono>

#include "core/dispatch/NetworkProc.h"

namespace wirelane {

// One call into the application, counted while it runs. Once a close has begun (the library
// is marked closed) only the thread of an exported operation still calls the application,
// since such a call returns to the application before the operation does; every other thread
// skips the call, so that none starts after the close has returned.
class CAppCall {
 public:
  CAppCall();
  ~CAppCall();
  CAppCall(const CAppCall&) = delete;
  CAppCall& operator=(const CAppCall&) = delete;
  // False: the call must not be made.
  bool Allowed() const { return m_allowed; }

 private:
  CCallingOut m_callingOut;
  bool m_allowed = false;
};

// Waits up to `bound` until no thread but the calling one is inside a call into the
// application; false when one still was at the bound.
bool NetWaitForAppCalls(std::chrono::milliseconds bound);

// How many exported operations the calling thread is inside (COperationScope keeps the
// count); each returns the count after it.
int NetEnterOperation();
int NetLeaveOperation();
int NetOperationDepth();

}  // namespace wirelane
