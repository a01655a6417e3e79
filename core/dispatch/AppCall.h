// The engine's calls into the application, and the close's wait for them. Every thread of the
// engine makes its calls through one CAppCall; the close waits for those in progress.
//
//   const CAppCall call;
//   if (!call.Allowed()) return;
//   appCallback(kind, code, input, result, extra, userData);
#pragma once

#include <chrono>
#include <functional>

#include "core/dispatch/NetworkProc.h"
#include "core/util/AsyncTask.h"

namespace wirelane {

// One call into the application, counted while it runs. Once a close has begun (the library
// is marked closed) only the thread of an exported operation still calls the application,
// since such a call returns to the application before the operation does, and the task a
// close hands its own report to (NetCallBesideTheClose); every other thread skips the call,
// so that none starts after the close has returned.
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

// The application's own queries that call it back from a task of their own
// (NWOA_RetrieveMaincontrol, NWOA_RetrieveKelda). A close cuts the exchanges of those under way
// and their callbacks are not made once it has begun, so that the close need not wait for a
// silent service and the application may free what the callbacks use when it returns.
//
//   NetAddAppQuery(request, [request] { request->Abandon(); });  // before its task starts
//   ...                                                          // the task, after the exchange:
//   const CAppCall call;
//   if (NetTakeAppQuery(request)) callback(...);
void NetAddAppQuery(const void* query, std::function<void()> cut);
// Forgets the query; false when a close cut it (its callback is not made).
bool NetTakeAppQuery(const void* query);
// The close: cuts every query under way.
void NetCutAppQueries();

// A call into the application that the close hands to a task of its own instead of making
// it on the closing thread: an application that holds its own lock (even a non-recursive
// one) over the close takes it again in its callback. The task may call while the library is
// closed; the close waits within its deadline for the call to begin, and a call that could
// not begin by then is not made, so none starts after the close. The close then waits for
// the call to end as for any other in progress. Outside a close the call is made here.
//   NetCallBesideTheClose(nullptr, [=] { Report(callback, userData, ...); });
void NetCallBesideTheClose(CKTTasksManager* tasks, std::function<void()> call);

// How many exported operations the calling thread is inside (COperationScope keeps the
// count); each returns the count after it.
int NetEnterOperation();
int NetLeaveOperation();
int NetOperationDepth();

}  // namespace wirelane
