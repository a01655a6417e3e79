#include "core/dispatch/AppCall.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <mutex>

#include "core/http/EngineSettings.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"

namespace wirelane {
namespace {

// Calls into the application in progress: on every thread, and on this one.
std::atomic<int> g_appCalls{0};
thread_local int t_appCalls = 0;
thread_local int t_operationDepth = 0;
// Set on a task that makes a call the close handed to it.
thread_local bool t_forTheClose = false;

// The close's wait for the calls in progress. Never destroyed: a thread the close let run on
// (one still in the application's callback) may end its call while the process exits.
struct AppCallsEnd {
  std::mutex lock;
  std::condition_variable ended;
};
AppCallsEnd& TheAppCallsEnd() {
  static AppCallsEnd* const end = new AppCallsEnd;
  return *end;
}

// Set while an open replaces a session on this thread (CCallsBesideTheCaller).
thread_local int t_besideTheCaller = 0;

// What a test makes the task of a handed-over call do before the call begins.
struct HandedCallStart {
  std::mutex lock;
  std::function<void()> before;
};
HandedCallStart& TheHandedCallStart() {
  static HandedCallStart* const start = new HandedCallStart;
  return *start;
}

// The application's queries under way, each with how a close cuts it; true once cut. Never
// destroyed: a task may end while the process does.
struct AppQueries {
  std::mutex lock;
  std::map<const void*, std::pair<bool, std::function<void()>>> active;
};
AppQueries& TheAppQueries() {
  static AppQueries* const queries = new AppQueries;
  return *queries;
}

}  // namespace

void NetAddAppQuery(const void* query, std::function<void()> cut) {
  AppQueries& queries = TheAppQueries();
  std::lock_guard<std::mutex> lock(queries.lock);
  queries.active[query] = {false, std::move(cut)};
}

bool NetTakeAppQuery(const void* query) {
  AppQueries& queries = TheAppQueries();
  std::lock_guard<std::mutex> lock(queries.lock);
  const auto entry = queries.active.find(query);
  if (entry == queries.active.end()) return true;
  const bool cut = entry->second.first;
  queries.active.erase(entry);
  return !cut;
}

void NetCutAppQueries() {
  AppQueries& queries = TheAppQueries();
  // Under the lock: a query's task takes it out before it lets the query go.
  std::lock_guard<std::mutex> lock(queries.lock);
  for (auto& [query, state] : queries.active) {
    if (state.first) continue;
    state.first = true;
    if (state.second) state.second();
  }
}

CAppCall::CAppCall() {
  ++t_appCalls;
  // Counted before the closed flag is read, and the close marks itself closed before it
  // counts: either this call sees the close, or the close sees this call and waits for it.
  // The flag is the one NWO_SetApiClosed sets with the library's own.
  g_appCalls.fetch_add(1);
  m_allowed = apiClosed.load() == 0 || t_operationDepth > 0 || t_forTheClose;
}

CAppCall::~CAppCall() {
  --t_appCalls;
  g_appCalls.fetch_sub(1);
  AppCallsEnd& end = TheAppCallsEnd();
  { std::lock_guard<std::mutex> lock(end.lock); }
  end.ended.notify_all();
}

CCallsBesideTheCaller::CCallsBesideTheCaller() { ++t_besideTheCaller; }

CCallsBesideTheCaller::~CCallsBesideTheCaller() { --t_besideTheCaller; }

void NetSetHandedCallStart(std::function<void()> before) {
  HandedCallStart& start = TheHandedCallStart();
  std::lock_guard<std::mutex> lock(start.lock);
  start.before = std::move(before);
}

void NetCallBesideTheClose(CKTTasksManager* tasks, std::function<void()> call) {
  const std::optional<CCloseDeadline::Clock::time_point> deadline = CCloseDeadline::Current();
  if (!deadline && t_besideTheCaller == 0) {
    call();
    return;
  }
  struct Handover {
    std::mutex lock;
    std::condition_variable changed;
    bool begun = false;
  };
  auto handover = std::make_shared<Handover>();
  std::function<void()> before;
  {
    HandedCallStart& start = TheHandedCallStart();
    std::lock_guard<std::mutex> lock(start.lock);
    before = start.before;
  }
  RunAsyncTask(tasks, [handover, before = std::move(before), call = std::move(call)] {
    if (before) before();
    // The task calls for the close, as the closing thread would have; it is no operation
    // of its own, so what the application's operations inside the call hold they let go.
    // However late it begins, the call is made: the messages it reports were accepted.
    t_forTheClose = true;
    {
      // Counted before it says it has begun: the close's wait for the calls in progress
      // then waits for this one.
      const CAppCall counted;
      {
        std::lock_guard<std::mutex> lock(handover->lock);
        handover->begun = true;
      }
      handover->changed.notify_all();
      call();
    }
    t_forTheClose = false;
  });
  // An open waits for nothing of the session it replaced.
  if (!deadline) return;
  // A task's start takes far less than this. One grace from the deadline, not one per call:
  // a close that hands over several calls past its deadline waits for them together.
  std::unique_lock<std::mutex> lock(handover->lock);
  if (!handover->changed.wait_until(lock, *deadline + kReportBeginGrace, [&handover] { return handover->begun; })) {
    lock.unlock();
    WL_LOG("client_debug", "a report of the close did not begin within its deadline: it follows once it can");
    // Its task runs the library's code after the close has returned.
    NWO_PinLibrary();
  }
}

int NetEnterOperation() { return ++t_operationDepth; }
int NetLeaveOperation() { return --t_operationDepth; }
int NetOperationDepth() { return t_operationDepth; }

bool NetWaitForAppCalls(std::chrono::milliseconds bound) {
  AppCallsEnd& end = TheAppCallsEnd();
  std::unique_lock<std::mutex> lock(end.lock);
  // This thread's own calls (a close from inside a callback) end only after the wait.
  const int own = t_appCalls;
  return end.ended.wait_for(lock, bound, [own] { return g_appCalls.load() <= own; });
}

}  // namespace wirelane
