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
// closed. The close waits for the call to begin until its deadline, and past it for the
// grace at most, once per close however many calls it hands over; a call that has not begun
// by then is still made once its task can, and the library stays loaded for it. The close
// then waits for the call to end as for any other in progress. An open that replaces a
// session (CCallsBesideTheCaller) hands its calls over the same way and waits for none of
// them. Anywhere else the call is made here.
//   NetCallBesideTheClose(nullptr, [=] { Report(callback, userData, ...); });
void NetCallBesideTheClose(CKTTasksManager* tasks, std::function<void()> call);

// How long past the close's deadline the calls it handed to tasks may take to begin, all of
// them together.
constexpr std::chrono::milliseconds kReportBeginGrace{500};

// Marks the calling thread, for the marker's lifetime, as one that replaces a session while
// the application may hold its callback lock over the call (an open): what the retired
// session reports goes beside this thread (NetCallBesideTheClose).
class CCallsBesideTheCaller {
 public:
  CCallsBesideTheCaller();
  ~CCallsBesideTheCaller();
  CCallsBesideTheCaller(const CCallsBesideTheCaller&) = delete;
  CCallsBesideTheCaller& operator=(const CCallsBesideTheCaller&) = delete;
};

// Tests only: work that the task of each handed-over call does before the call begins, as a
// task whose start is held up would (empty: none).
void NetSetHandedCallStart(std::function<void()> before);

// How many exported operations the calling thread is inside (COperationScope keeps the
// count); each returns the count after it.
int NetEnterOperation();
int NetLeaveOperation();
int NetOperationDepth();

}  // namespace wirelane
