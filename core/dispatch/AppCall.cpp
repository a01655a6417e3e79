#include "core/dispatch/AppCall.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <mutex>

#include "core/http/EngineSettings.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetworkUtil.h"
#include "core/util/ThreadName.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "records/NWOS.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

// Calls into the application in progress: on every thread, and on this one.
std::atomic<int> g_appCalls{0};
thread_local int t_appCalls = 0;
thread_local int t_operationDepth = 0;
// Set on a task that makes a call the close handed to it.
thread_local bool t_forTheClose = false;
// Allowed calls in progress on this thread: a call made inside one (a report that counted
// itself before it looked at its session, and then dispatches) is part of it, and is not
// refused by a close that began in between, which waits for the outer call anyway.
thread_local int t_allowedCalls = 0;

// Of those, the calls whose threads wait for the ending calls' lock (below). They wait for
// the lock's holder, which therefore does not wait for them: the application entered those
// callbacks and knows it.
std::atomic<int> g_callsBehindTheTurn{0};

// The close's wait for the calls in progress. Never destroyed: a thread the close let run on
// (one still in the application's callback) may end its call while the process exits.
struct AppCallsEnd {
  std::mutex lock;
  std::condition_variable ended;
  // The threads inside calls into the application, once each however deep, for the record
  // of a wait for them that ran out.
  std::vector<std::thread::id> threads;
};
AppCallsEnd& TheAppCallsEnd() {
  static AppCallsEnd* const end = new AppCallsEnd;
  return *end;
}

// The sessions that the ending call on this thread ends, while one runs (a plain pointer: a
// thread-local with a destructor would keep the library from being unloaded).
thread_local std::vector<const void*>* t_ending = nullptr;
thread_local int t_endingDepth = 0;

// One call handed to a task by NetCallOnTask, as far as it has gone; `begun` is when it began.
enum class HandedState { kWaiting, kBegun, kWithdrawn, kEnded };
struct Handover {
  std::mutex lock;
  std::condition_variable changed;
  HandedState state = HandedState::kWaiting;
  std::chrono::steady_clock::time_point begun;
  // Whether the ending call that handed it over waits for its end once it has begun: not for
  // a call with the context of the application's live session, which nothing frees then.
  bool waitForEnd = true;
  // The task's thread, once the call began.
  std::thread::id thread;
};
// The calls that the ending call on this thread handed over and that began (a plain pointer,
// for the reason above).
thread_local std::vector<std::shared_ptr<Handover>>* t_begunHandovers = nullptr;

// Held by the outermost ending call on a thread from its start to its return: ending calls
// on different threads run one after the other, so that none returns while another may still
// report with the context of a session they both end (a close and an open, two opens). Never
// destroyed: an ending call may run while the process exits.
std::mutex& TheTurnLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

// The threads behind the ending calls' lock, by name, for the record of ending calls that ran
// long; and those records. Never destroyed, as the lock is not.
struct BehindAndRecords {
  std::mutex lock;
  struct Behind {
    std::thread::id thread;
    std::string role;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Behind> behind;
  std::vector<CEndingCallThatRanLong> records;
};
BehindAndRecords& TheBehindAndRecords() {
  static BehindAndRecords* const kept = new BehindAndRecords;
  return *kept;
}

// What this thread is, for a record: the role the library named it after, or the thread of an
// exported operation (the application's).
std::string ThisThreadRole() {
  if (const char* name = NWO_ThisThreadName()) return name;
  return t_operationDepth > 0 ? "an exported operation's thread" : "a thread the library did not name";
}

// What the outermost ending call on this thread waited for and did not see end (a plain
// pointer, for the reason above).
thread_local std::vector<CEndingWaitRanOut>* t_endingWaitsRanOut = nullptr;

// What the application says holds one of its callbacks' threads (tests only).
struct ApplicationsHold {
  std::mutex lock;
  std::function<std::string(std::thread::id)> says;
};
ApplicationsHold& TheApplicationsHold() {
  static ApplicationsHold* const hold = new ApplicationsHold;
  return *hold;
}

// What the tests' hook says holds `thread`; asked without the hook's lock held.
std::string ApplicationsHoldOf(std::thread::id thread) {
  std::function<std::string(std::thread::id)> says;
  {
    ApplicationsHold& hold = TheApplicationsHold();
    std::lock_guard<std::mutex> lock(hold.lock);
    says = hold.says;
  }
  return says ? says(thread) : std::string();
}

// For as long as a thread inside calls into the application waits for the ending calls'
// lock: none of the holder's waits (for the calls in progress, for the library's threads, and
// every wait for one engine thread, core/util/TurnWait.h, a call it handed over among them)
// waits for this thread, and each says that it did not end. The mark is the thread's own, so
// no thread that calls the application can be missed, whoever started it.
class BehindTheTurn {
 public:
  BehindTheTurn() : m_calls(t_appCalls) {
    {
      BehindAndRecords& kept = TheBehindAndRecords();
      std::lock_guard<std::mutex> lock(kept.lock);
      kept.behind.push_back({std::this_thread::get_id(), ThisThreadRole(), std::chrono::steady_clock::now()});
    }
    NetCountBehindTheTurn(1);
    Mark(m_calls);
  }
  ~BehindTheTurn() {
    Mark(-m_calls);
    NetCountBehindTheTurn(-1);
    BehindAndRecords& kept = TheBehindAndRecords();
    std::lock_guard<std::mutex> lock(kept.lock);
    const auto self = std::find_if(kept.behind.begin(), kept.behind.end(),
                                   [](const auto& entry) { return entry.thread == std::this_thread::get_id(); });
    if (self != kept.behind.end()) kept.behind.erase(self);
  }
  BehindTheTurn(const BehindTheTurn&) = delete;
  BehindTheTurn& operator=(const BehindTheTurn&) = delete;

 private:
  static void Mark(int calls) {
    AppCallsEnd& end = TheAppCallsEnd();
    {
      std::lock_guard<std::mutex> lock(end.lock);
      g_callsBehindTheTurn.fetch_add(calls);
    }
    end.ended.notify_all();
  }

  const int m_calls;
  const qv::WaitingOnTheWaiter m_thread;
};

void TakeTheTurn() {
  std::mutex& lock = TheTurnLock();
  if (lock.try_lock()) return;
  if (t_appCalls == 0) return lock.lock();
  // An ending call made in a callback while another thread's runs: the holder may be
  // waiting for this very callback to end.
  const BehindTheTurn behind;
  lock.lock();
}

// Work a test makes the engine do at one point (tests only): a hook and its lock, asked for
// the hook and run without the lock.
struct TestHook {
  std::mutex lock;
  std::function<void()> hook;
  std::function<void()> Get() {
    std::lock_guard<std::mutex> held(lock);
    return hook;
  }
  void Set(std::function<void()> given) {
    std::lock_guard<std::mutex> held(lock);
    hook = std::move(given);
  }
};
// What the task of a handed-over call does before the call begins.
TestHook& TheHandedCallStart() {
  static TestHook* const start = new TestHook;
  return *start;
}
// What an ending call does as it begins to wait for other threads' calls in progress.
TestHook& TheAppCallsWaitBegins() {
  static TestHook* const begins = new TestHook;
  return *begins;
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

CAppCall::CAppCall(CNetworkProc* session) : m_callingOut(session) {
  if (t_appCalls++ == 0) {
    AppCallsEnd& end = TheAppCallsEnd();
    std::lock_guard<std::mutex> lock(end.lock);
    end.threads.push_back(std::this_thread::get_id());
  }
  // Counted before the closed flag is read, and the close marks itself closed before it
  // counts: either this call sees the close, or the close sees this call and waits for it.
  // The flag is the one NWO_SetApiClosed sets with the library's own.
  g_appCalls.fetch_add(1);
  m_allowed = apiClosed.load() == 0 || t_operationDepth > 0 || t_forTheClose || t_allowedCalls > 0;
  if (m_allowed) ++t_allowedCalls;
}

CAppCall::~CAppCall() {
  if (m_allowed) --t_allowedCalls;
  const bool outermost = --t_appCalls == 0;
  g_appCalls.fetch_sub(1);
  AppCallsEnd& end = TheAppCallsEnd();
  {
    std::lock_guard<std::mutex> lock(end.lock);
    if (outermost) {
      const auto self = std::find(end.threads.begin(), end.threads.end(), std::this_thread::get_id());
      if (self != end.threads.end()) end.threads.erase(self);
    }
  }
  end.ended.notify_all();
}

CSessionCall::CSessionCall(CNetworkProc& session) : m_call(&session), m_session(session) {}

bool CSessionCall::Allowed() const {
  // Read after the count: a thread held up since its object's own checks either is waited for
  // by the close that retires the object, or sees it retired here, and never calls the first
  // session's callback after a close and an open.
  return m_call.Allowed() && m_session.valid;
}

void CSessionCall::Dispatch(const NWOS_CallbackFucInfo* request, int32_t kind, int32_t code, void* input,
                            void* result, void* extra) const {
  if (!Allowed()) return;
  if (request && request->pfnCallback) request->pfnCallback(kind, code, input, result, extra, request->pUserData);
  if (!m_session.valid) return;
  if (m_session.appCallback_) m_session.appCallback_(kind, code, input, result, extra, m_session.userData);
}

CHandedContext CHandedContext::Of(const CNetworkProc& session) {
  return CHandedContext(session.appCallback_, session.userData);
}

void CHandedContext::Report(const CHandedCall&, int32_t kind, int32_t code, void* input, void* result,
                            void* extra) const {
  if (m_callback) m_callback(kind, code, input, result, extra, m_userData);
}

CEndingCall::CEndingCall(std::chrono::milliseconds total) : m_outermost(t_endingDepth++ == 0) {
  // Not bounded: the ending call that holds it returns within its own deadline and the
  // grace, and waits for nothing this thread holds (an ending call takes it before it looks
  // at any session, and does not wait for a callback that waits here).
  if (m_outermost) {
    TakeTheTurn();
    m_turn.emplace();
  }
  // The call's own bound starts once it is this call's turn: one that waited for another's
  // still waits for what it ends.
  m_deadline.emplace(total);
  m_total = total;
  m_turnTaken = std::chrono::steady_clock::now();
}

namespace {

// Kept when the ending call on this thread, about to return, went on for more than half its
// total while a thread waited for its turn from inside a callback (the time before the first
// of them began to wait is not counted).
void RecordIfRanLong(std::chrono::milliseconds total, std::chrono::steady_clock::time_point turnTaken) {
  std::unique_ptr<std::vector<CEndingWaitRanOut>> ranOut(std::exchange(t_endingWaitsRanOut, nullptr));
  const auto now = std::chrono::steady_clock::now();
  if ((now - turnTaken) * 2 <= total) return;
  // Asked before the lock is taken: the hook is the tests' code.
  std::string callerHeld = ApplicationsHoldOf(std::this_thread::get_id());
  BehindAndRecords& kept = TheBehindAndRecords();
  std::lock_guard<std::mutex> lock(kept.lock);
  if (kept.behind.empty()) return;
  auto since = now;
  for (const auto& entry : kept.behind) since = std::min(since, entry.since);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(since, turnTaken));
  if (took * 2 <= total) return;
  CEndingCallThatRanLong record;
  record.caller = ThisThreadRole();
  record.took = took;
  record.total = total;
  for (const auto& entry : kept.behind) record.behind.push_back(entry.role);
  if (ranOut) record.waitedFor = std::move(*ranOut);
  record.callerHeld = std::move(callerHeld);
  kept.records.push_back(std::move(record));
}

}  // namespace

std::vector<CEndingCallThatRanLong> NetTakeEndingCallsThatRanLong() {
  BehindAndRecords& kept = TheBehindAndRecords();
  std::lock_guard<std::mutex> lock(kept.lock);
  return std::exchange(kept.records, {});
}

void NetNoteEndingWaitRanOut(std::string what, const std::vector<std::thread::id>& threads) {
  if (t_endingDepth == 0) return;
  CEndingWaitRanOut ranOut{std::move(what), {}};
  for (const std::thread::id thread : threads)
    ranOut.threads.push_back({qv::WaitChainOf(thread), ApplicationsHoldOf(thread)});
  if (!t_endingWaitsRanOut) t_endingWaitsRanOut = new std::vector<CEndingWaitRanOut>;
  t_endingWaitsRanOut->push_back(std::move(ranOut));
}

namespace {

// Every wait of the turn's holder goes through the wait helper: one that runs out there names
// its threads in the ending call's record, as the engine's own waits here do.
[[maybe_unused]] const bool kWaitsNoted = [] {
  NetSetWaitRanOutNote([](const std::vector<std::thread::id>& threads) {
    NetNoteEndingWaitRanOut("a wait for an engine thread", threads);
  });
  return true;
}();

}  // namespace

void NetSetApplicationsHold(std::function<std::string(std::thread::id)> says) {
  ApplicationsHold& hold = TheApplicationsHold();
  std::lock_guard<std::mutex> lock(hold.lock);
  hold.says = std::move(says);
}

CEndingCall::~CEndingCall() {
  --t_endingDepth;
  if (!m_outermost) return;
  // A handed call that began close to the deadline is a few instructions from the
  // application's callback: the application, which frees a context once this call has
  // returned and no callback has entered with it, must be able to see it entered. So each
  // call this one handed over that began is waited for until it ends, or until the grace
  // past its begin (past the deadline: a callback the application holds up does not end).
  if (std::vector<std::shared_ptr<Handover>>* begun = std::exchange(t_begunHandovers, nullptr)) {
    const auto deadline = CCloseDeadline::Current().value_or(std::chrono::steady_clock::now());
    for (const std::shared_ptr<Handover>& handover : *begun) {
      std::unique_lock<std::mutex> lock(handover->lock);
      if (!NetWaitForEngineThread(
              lock, handover->changed, std::max(deadline, handover->begun + kReportBeginGrace),
              [&handover] { return handover->state == HandedState::kEnded; }, handover->thread))
        NetNoteEndingWaitRanOut("a report it handed to a task", {handover->thread});
    }
    delete begun;
  }
  RecordIfRanLong(m_total, m_turnTaken);
  delete std::exchange(t_ending, nullptr);
  m_turn.reset();
  TheTurnLock().unlock();
}

void NetMarkEnding(const void* session) {
  if (t_endingDepth == 0 || !session) return;
  if (!t_ending) t_ending = new std::vector<const void*>;
  if (std::find(t_ending->begin(), t_ending->end(), session) == t_ending->end()) t_ending->push_back(session);
}

void NetForgetEnding(const void* session) {
  if (t_ending) t_ending->erase(std::remove(t_ending->begin(), t_ending->end(), session), t_ending->end());
}

bool NetInsideEndingCall() { return t_endingDepth > 0; }

bool NetEndsOnThisThread(const void* session) {
  return t_ending && std::find(t_ending->begin(), t_ending->end(), session) != t_ending->end();
}

void NetSetHandedCallStart(std::function<void()> before) { TheHandedCallStart().Set(std::move(before)); }

void NetSetAppCallsWaitBegins(std::function<void()> hook) { TheAppCallsWaitBegins().Set(std::move(hook)); }

void NetCallOnTask(CKTTasksManager* tasks, std::function<void()> call, std::function<void()> notMade,
                   HandedContext context) {
  const std::optional<CCloseDeadline::Clock::time_point> deadline =
      t_endingDepth > 0 ? CCloseDeadline::Current() : std::nullopt;
  auto handover = std::make_shared<Handover>();
  handover->waitForEnd = context == HandedContext::kEndedSession;
  std::function<void()> before = TheHandedCallStart().Get();
  const bool started = RunAsyncTask(tasks, [handover, before = std::move(before), call = std::move(call)] {
    if (before) before();
    // The task calls for the ending call, as its thread would have; it is no operation of
    // its own, so what the application's operations inside the call hold they let go.
    t_forTheClose = true;
    {
      // Counted before it says it has begun: the ending call's wait for the calls in
      // progress then waits for this one.
      const CAppCall counted;
      bool begun = false;
      {
        std::lock_guard<std::mutex> lock(handover->lock);
        if (handover->state == HandedState::kWaiting) {
          handover->state = HandedState::kBegun;
          handover->begun = std::chrono::steady_clock::now();
          handover->thread = std::this_thread::get_id();
        }
        begun = handover->state == HandedState::kBegun;
      }
      handover->changed.notify_all();
      // The ending call that handed it over waits for its end, unless it waits for the turn.
      if (begun) call();
    }
    t_forTheClose = false;
    {
      std::lock_guard<std::mutex> lock(handover->lock);
      if (handover->state != HandedState::kWithdrawn) handover->state = HandedState::kEnded;
    }
    handover->changed.notify_all();
  });
  if (!started) {
    if (notMade) notMade();
    return;
  }
  if (!deadline) return;
  // A task's start takes far less than this. One grace from the deadline, not one per call:
  // an ending call that hands over several calls past its deadline waits for them together.
  std::unique_lock<std::mutex> lock(handover->lock);
  handover->changed.wait_until(lock, *deadline + kReportBeginGrace,
                               [&handover] { return handover->state != HandedState::kWaiting; });
  if (handover->state != HandedState::kWaiting) {
    if (handover->state == HandedState::kBegun && handover->waitForEnd) {
      if (!t_begunHandovers) t_begunHandovers = new std::vector<std::shared_ptr<Handover>>;
      t_begunHandovers->push_back(handover);
    }
    return;
  }
  // Too late to begin: once the ending call has returned the context may be gone.
  handover->state = HandedState::kWithdrawn;
  lock.unlock();
  WL_LOG("client_debug", "a report of an ending call did not begin within its deadline: it is not made there");
  if (notMade) notMade();
}

// Makes the one token of a handed call, inside its task.
struct HandedCallRun {
  static void Run(const std::function<void(const CHandedCall&)>& call) { call(CHandedCall()); }
};

void NetCallOnTask(std::function<void(const CHandedCall&)> call, std::function<void()> notMade,
                   HandedContext context) {
  NetCallOnTask(
      nullptr, [call = std::move(call)] { HandedCallRun::Run(call); }, std::move(notMade), context);
}

int NetEnterOperation() { return ++t_operationDepth; }
int NetLeaveOperation() { return --t_operationDepth; }
int NetOperationDepth() { return t_operationDepth; }

bool NetWaitForAppCalls(std::chrono::milliseconds bound) {
  // This thread's own calls (a close from inside a callback) end only after the wait, and
  // those behind the ending calls' lock only after the holder's return.
  const int own = t_appCalls;
  if (const std::function<void()> begins = TheAppCallsWaitBegins().Get()) begins();
  AppCallsEnd& end = TheAppCallsEnd();
  std::unique_lock<std::mutex> lock(end.lock);
  const bool ended = end.ended.wait_for(
      lock, bound, [own] { return g_appCalls.load() - g_callsBehindTheTurn.load() <= own; });
  const bool none = g_appCalls.load() <= own;
  if (!ended) {
    // The threads it waited for: those in a call, but this one and those behind the lock.
    std::vector<std::thread::id> threads = end.threads;
    lock.unlock();
    {
      BehindAndRecords& kept = TheBehindAndRecords();
      std::lock_guard<std::mutex> behindLock(kept.lock);
      threads.erase(std::remove_if(threads.begin(), threads.end(),
                                   [&kept](std::thread::id thread) {
                                     return thread == std::this_thread::get_id() ||
                                            std::any_of(kept.behind.begin(), kept.behind.end(),
                                                        [thread](const auto& entry) { return entry.thread == thread; });
                                   }),
                    threads.end());
    }
    NetNoteEndingWaitRanOut("the calls into the application in progress", threads);
  }
  return ended && none;
}

}  // namespace wirelane
