// The engine's calls into the application, and the close's wait for them. Every thread of the
// engine makes its calls through one CAppCall; the close waits for those in progress. A call
// with a session's context is made through the CSessionCall that names that session:
//
//   const CSessionCall call(*proc);
//   if (!call.Allowed()) return;
//   call.Report(kind, code, input, result, extra);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch/NetworkProc.h"
#include "core/http/EngineSettings.h"
#include "core/util/AsyncTask.h"
#include "core/util/TurnWait.h"

namespace wirelane {

// One call into the application, counted while it runs. Once a close has begun (the library
// is marked closed) only three kinds of call still go through: one on the thread of an
// exported operation, since it returns to the application before the operation does; one on
// a task of NetCallOnTask (an ending call's report, or a carried report, which checks its
// session itself when no ending call waits for it); and one made inside a call the gate
// already let through on the same thread. Every other thread skips the call, so that none
// starts after the close has returned. The gate says nothing of a session: a caller that
// calls with a session's callback checks, after the count, that the session is still valid.
class CAppCall {
 public:
  // A call with no session's context (the application's own queries, a handed call's task).
  CAppCall() : CAppCall(nullptr) {}
  ~CAppCall();
  CAppCall(const CAppCall&) = delete;
  CAppCall& operator=(const CAppCall&) = delete;
  // False: the call must not be made.
  bool Allowed() const { return m_allowed; }

 private:
  friend class CSessionCall;
  // `session`: the object whose callback the call makes. While the call waits for the ending
  // calls' turn that object counts this thread (CCallingOut), so that its release is left to a
  // later call and every other is still waited for.
  explicit CAppCall(CNetworkProc* session);

  CCallingOut m_callingOut;
  bool m_allowed = false;
};

// One call into the application with a session's context, and the only way to make one
// outside a handed call's task (CHandedContext): the session's callback is private to it.
// From its construction to its end it is a call in progress (CAppCall) that names its
// session, so that a callback of it that waits for the ending calls' turn counts in that
// session (threadsBehindTheTurn) for as long as it waits, whatever it calls in between, and
// the release of the other retired sessions is still waited for. Its callbacks are made only
// while the session is valid, read after the count and again before each.
class CSessionCall {
 public:
  explicit CSessionCall(CNetworkProc& session);
  CSessionCall(const CSessionCall&) = delete;
  CSessionCall& operator=(const CSessionCall&) = delete;
  // False: the gate refused the call, or the session is retired.
  bool Allowed() const;
  // The request's callback (when given), then the session's, with the same values; the
  // request's may end the library, and a close it waits behind no longer waits for this
  // thread, so the session is looked at again before its own.
  void Dispatch(const NWOS_CallbackFucInfo* request, int32_t kind, int32_t code, void* input, void* result,
                void* extra) const;
  void Report(int32_t kind, int32_t code, void* input, void* result, void* extra) const {
    Dispatch(nullptr, kind, code, input, result, extra);
  }

 private:
  CAppCall m_call;
  CNetworkProc& m_session;
};

// What a call handed to a task of no session's (NetCallOnTask, below) is given: only such a
// call can report with a handed context.
class CHandedCall {
 private:
  friend struct HandedCallRun;
  CHandedCall() = default;
};

// A session's callback and user data, copied for a call that the call ending the session
// hands to a task (NetCallOnTask): the session object may be gone before the task runs, and
// the ending call waits for the task itself (its release never waits for it). Reported with
// only inside that call.
class CHandedContext {
 public:
  static CHandedContext Of(const CNetworkProc& session);
  void Report(const CHandedCall& on, int32_t kind, int32_t code, void* input, void* result, void* extra) const;

 private:
  CHandedContext(NWO_AppCallback callback, void* userData) : m_callback(callback), m_userData(userData) {}
  NWO_AppCallback m_callback;
  void* m_userData;
};

// Waits up to `bound` until no thread but the calling one is inside a call into the
// application, or waits for the ending calls' turn; false when one still was at the bound,
// or one waits for the turn (it runs the library's code still).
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

// The call that may end a session (NWOA_CloseAPI, and every NWOA_OpenAPI: one that does not
// keep the session replaces it), for as long as it is in scope on its thread: its one
// deadline (CCloseDeadline), and the sessions it ends (NetMarkEnding). Ending calls on
// different threads run one at a time, each from its start to its return, so that however
// many of the application's threads end one session at once, none returns while another may
// still call with that session's context. A call's bound starts once it holds its turn, so
// one that waited for another may take that much longer. A thread that waits for its turn
// from inside a callback is not waited for by the call that holds the turn (the application
// knows it is in that callback), and that call then leaves the library loaded. The
// application may hold the lock its callback takes over such a call: what the call reports
// for the sessions it ends goes to tasks (NetCallOnTask), which it waits for within its
// deadline. Take it before the first look at the current session.
class CEndingCall {
 public:
  explicit CEndingCall(std::chrono::milliseconds total);
  ~CEndingCall();
  CEndingCall(const CEndingCall&) = delete;
  CEndingCall& operator=(const CEndingCall&) = delete;

 private:
  bool m_outermost;
  std::optional<CTurnHeld> m_turn;
  // Made once the call holds its turn.
  std::optional<CCloseDeadline> m_deadline;
  // For the record of ending calls that ran long (NetTakeEndingCallsThatRanLong).
  std::chrono::milliseconds m_total;
  std::chrono::steady_clock::time_point m_turnTaken;
};

// One wait of an ending call that ran out before what it waited for: what that was, and the
// threads it was still waiting for where the wait knows them, each by its chain of waits
// (qv::WaitChainOf) and what the application said holds it (NetSetApplicationsHold), empty
// where it said nothing.
struct CEndingWaitRanOut {
  struct Thread {
    std::string chain;
    std::string heldBy;
  };
  std::string what;
  std::vector<Thread> threads;
};

// An ending call that took more than half its total while a thread waited for its turn from
// inside a callback: the rule is that such a call waits for nothing of that thread, so the
// tests of the close bounds look for these (the application's callback lock held over the
// call is the one case where it may). Kept process-wide, for the test build's check of every
// thread at once; nothing in the library reads it.
struct CEndingCallThatRanLong {
  std::string caller;  // the ending call's thread
  // How long it went on once a thread was behind its turn.
  std::chrono::milliseconds took{};
  std::chrono::milliseconds total{};
  // The threads behind its turn as it returned (their names, or what they are).
  std::vector<std::string> behind;
  // What the call's own waits said as they ran out, in order; empty when none did (the wait
  // for the library's threads, or one for a single engine thread, took the time).
  std::vector<CEndingWaitRanOut> waitedFor;
  // What of the application's the calling thread itself held (NetSetApplicationsHold): an
  // ending call made under the application's own callback lock waits its whole bound for every
  // callback that waits for that lock, and the engine cannot see it.
  std::string callerHeld;
};
// Takes the records made since the last take.
std::vector<CEndingCallThatRanLong> NetTakeEndingCallsThatRanLong();
// A wait of the ending call on this thread ran out before what it waited for: `what`, and the
// `threads` it still waited for, go into that call's record, should it take one.
void NetNoteEndingWaitRanOut(std::string what, const std::vector<std::thread::id>& threads = {});
// Tests only: what holds a thread of the application's callbacks that an ending call's wait
// ran out on (the application's own lock, say), asked once for each such thread as the wait
// runs out, and of the ending call's own thread as its record is made (what that thread
// holds); empty: nothing of the application's (no function: never asked).
void NetSetApplicationsHold(std::function<std::string(std::thread::id)> says);

// Notes that the ending call on this thread ends `session` (nothing outside one); a session
// released meanwhile is forgotten before it goes.
void NetMarkEnding(const void* session);
void NetForgetEnding(const void* session);
// Whether an ending call runs on this thread.
bool NetInsideEndingCall();
// Whether the ending call on this thread ends `session`: its callback context is still the
// application's until that call returns.
bool NetEndsOnThisThread(const void* session);

// Whose context a call handed to a task carries: a session the ending call ends, which the
// application may free once that call has returned, or its live session.
enum class HandedContext { kEndedSession, kLiveSession };

// Makes `call` into the application on a task of its own instead of on this thread, whose
// caller may hold (even a non-recursive) lock the callback takes. Inside an ending call the
// call waits for the task to begin the call until its deadline, and past it for the grace at
// most, once per ending call however many calls it hands over; a call whose task has not
// begun by then (or that has no task at all: no thread could be started) is not made, and
// `notMade` runs instead, here, so that no call with the ended session's context begins after
// the ending call has returned. Before it returns, the ending call waits for each call with an
// ended session's context that began until it has ended, within its deadline or, past it, for
// the grace after its begin: a callback still running then is one the application holds up
// (or one that waits for the ending calls' turn). Elsewhere nothing waits for the task;
// `notMade` runs when no thread could be started for it. The task may call while the library
// is closed.
//   NetCallOnTask(&session.Tasks(), [=] { const CSessionCall call(*session); ... }, [=] { CarryOver(...); });
void NetCallOnTask(CKTTasksManager* tasks, std::function<void()> call, std::function<void()> notMade,
                   HandedContext context = HandedContext::kEndedSession);
// The same on a task of no session's, whose call reports with a handed context.
//   NetCallOnTask([=](const CHandedCall& on) { context.Report(on, ...); }, [=] { CarryOver(...); });
void NetCallOnTask(std::function<void(const CHandedCall&)> call, std::function<void()> notMade,
                   HandedContext context = HandedContext::kEndedSession);

// How long past the ending call's deadline the calls it handed to tasks may take to begin,
// all of them together.
constexpr std::chrono::milliseconds kReportBeginGrace{500};

// Tests only: work an ending call does as it begins its wait for the calls in progress that
// other threads are in (NetWaitForAppCalls), before it waits (empty: none). A test lets a
// callback it holds go from here, so that the callback ends only inside that wait.
void NetSetAppCallsWaitBegins(std::function<void()> hook);

// Tests only: work that the task of each handed-over call does before the call begins, as a
// task whose start is held up would (empty: none).
void NetSetHandedCallStart(std::function<void()> before);

// How many exported operations the calling thread is inside (COperationScope keeps the
// count); each returns the count after it.
int NetEnterOperation();
int NetLeaveOperation();
int NetOperationDepth();

}  // namespace wirelane
