#include "core/net/NetworkProcMgr.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dispatch/AppCall.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/RequestList.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

constexpr int kReleasePollMs = 5;

// What the exported operations running on this thread hold: made by the first hold, gone
// when the outermost operation lets go. A plain pointer, not an object with a destructor:
// a thread-local destructor would keep the library from being unloaded (the loader keeps
// it until every thread that ran an operation has ended, the application's too).
thread_local std::vector<CEIMNetworkProc*>* t_operationHolds = nullptr;

// Holds proc for the operation running on this thread, once; for a current object, call
// with the manager's lock held (a current object is never swept).
void HoldForOperation(CEIMNetworkProc* proc) {
  if (!proc || NetOperationDepth() == 0) return;
  if (!t_operationHolds) t_operationHolds = new std::vector<CEIMNetworkProc*>;
  std::vector<CEIMNetworkProc*>& procs = *t_operationHolds;
  if (std::find(procs.begin(), procs.end(), proc) != procs.end()) return;
  ++proc->holds;
  procs.push_back(proc);
}

void LetGoOperationHolds() {
  std::vector<CEIMNetworkProc*>* procs = std::exchange(t_operationHolds, nullptr);
  if (!procs) return;
  for (CEIMNetworkProc* proc : *procs) --proc->holds;
  delete procs;
}

// Look-ups of the current object outside an operation's scope on this thread: a plain
// counter, whose thread-local storage needs no destructor.
thread_local uint64_t t_unscopedLookups = 0;

// The test's hook after a look-up; never destroyed, as a thread may look up while the
// process ends.
struct AfterLookup {
  std::atomic<bool> set{false};
  std::mutex lock;
  std::function<void(CEIMNetworkProc*)> hook;
};
AfterLookup& TheAfterLookup() {
  static AfterLookup* const after = new AfterLookup;
  return *after;
}

}  // namespace

COperationScope::COperationScope() { NetEnterOperation(); }

COperationScope::~COperationScope() {
  if (NetLeaveOperation() == 0) LetGoOperationHolds();
}

void COperationScope::LetGoIfOutermost() {
  if (NetOperationDepth() == 1) LetGoOperationHolds();
}

CNetworkProcMgr* CNetworkProcMgr::Instance() {
  // Never destroyed: threads of retired objects may still ask for it while the process ends.
  static CNetworkProcMgr* manager = new CNetworkProcMgr;
  manager->RemoveInvalids();
  // What ended sessions could not report with their own context goes to the application's
  // session at the start of its next exported call; an ending call hands it over itself.
  if (CBriefMessagesCache::CarriedCount() > 0 && NetOperationDepth() > 0 && !NetInsideEndingCall())
    manager->ReportCarried();
  return manager;
}

void CNetworkProcMgr::ReportCarried() {
  const CProcHold held = HoldCurrent();
  if (!held || !held->valid || !held->HasAppCallback() || apiClosed.load() != 0) return;
  CBriefMessagesCache::ReportCarried(*held.get());
}

int32_t CNetworkProcMgr::RemoveInvalids() {
  // The objects go after the lock is left: their transports' threads may be inside a
  // callback that asks for the manager, and must not wait for a lock held here.
  std::vector<CNetworkProc*> released;
  int32_t left = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (size_t i = 0; i < m_retired.size();) {
      CNetworkProc* proc = m_retired[i];
      // Requests an operation added after the retirement go first: a thread that takes
      // them for delivery meanwhile (a lost connection's error pass) is then counted, and
      // the object stays until that delivery has ended.
      if (proc->CanRelease()) CRequestList::RemoveByOwner(proc);
      if (proc->CanRelease()) {
        m_retired.erase(m_retired.begin() + static_cast<std::ptrdiff_t>(i));
        released.push_back(proc);
      } else {
        ++i;
      }
    }
    left = static_cast<int32_t>(m_retired.size());
  }
  // What a release reports (the messages a writer put back as its connection stopped) goes
  // to a task of the call that ends its session when that call runs here, else to the
  // application's next session: the sweep runs at the start of any exported call, and on
  // the engine's own threads, after the ending call may have returned.
  for (CNetworkProc* proc : released) {
    proc->Release();
    NetForgetEnding(proc);
    delete proc;
  }
  return left;
}

void CNetworkProcMgr::LogInvalids() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string text = "Invalid network object: \r\n";
  text += "Invalid network object(pid=" + std::to_string(getpid()) + "):\r\n";
  for (CNetworkProc* proc : m_retired) {
    text += proc->GetStateText() + "\r\n";
    const std::string waits = proc->ReleaseWaitText();
    if (!waits.empty()) text += "waits for:" + waits + "\r\n";
  }
  WL_LOG("client_debug", "%s", text.c_str());
}

void CNetworkProcMgr::Retire(CEIMNetworkProc* proc) {
  if (!proc) return;
  // Its context is the application's until the ending call on this thread (a close, an open
  // that replaces it) returns.
  NetMarkEnding(proc);
  // Stopping closes transports, which wait for their threads; it runs outside the lock.
  // The object is in neither list meanwhile, so no other call deletes it.
  proc->StopConnections();
  proc->valid = false;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_retired.push_back(proc);
}

CEIMNetworkProc* CNetworkProcMgr::Exchange(CEIMNetworkProc* next) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CEIMNetworkProc* old = m_current;
  m_current = next;
  return old;
}

CEIMNetworkProc* CNetworkProcMgr::CreateNetworkProc(const NWOS_StartLoginInfo* info,
                                                    const std::function<void(CEIMNetworkProc*)>& prepare,
                                                    bool* replaced) {
  CEIMNetworkProc* const before = Exchange(nullptr);
  Retire(before);
  auto* created = new CEIMNetworkProc(info);
  if (prepare) prepare(created);
  // The open goes on with the object after another thread may have replaced and closed it.
  HoldForOperation(created);
  // A log-in that started meanwhile on another thread gives way to this one.
  CEIMNetworkProc* const meanwhile = Exchange(created);
  Retire(meanwhile);
  if (replaced) *replaced = before || meanwhile;
  return created;
}

bool CNetworkProcMgr::ReleaseNetworkProc() {
  CEIMNetworkProc* old = Exchange(nullptr);
  if (!old) return true;
  Retire(old);
  // The last close: nothing may stay pending.
  return CRequestList::Clear();
}

bool CNetworkProcMgr::ReleaseRetired(uint32_t ms) {
  // Polled in real time: the transports and tasks say nothing when they end, and the
  // process clock may stand still (tests drive it).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A thread inside a call for one of them that waits for the ending calls' turn waits for
  // this caller: that object is left to a later sweep. Every other one is waited for, so
  // that its reports still go to the context of the session that ended it.
  bool behind = false;
  const bool released = NetPollUntilDone(
      [&] { return RemoveInvalids() == 0 || (behind = EveryRetiredHeldBehindTheTurn()); },
      std::chrono::milliseconds(kReleasePollMs), limit);
  if (behind) return false;
  if (!released) {
    NetNoteEndingWaitRanOut("the release of the sessions it retired:" + RetiredWaitText());
    return false;
  }
  return true;
}

std::string CNetworkProcMgr::RetiredWaitText() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string text;
  for (CNetworkProc* proc : m_retired) {
    const std::string waits = proc->ReleaseWaitText();
    text += waits.empty() ? std::string(" (one waits for nothing it says)") : " waits for:" + waits;
  }
  return text;
}

void CNetworkProcMgr::CarryWhatRetiredHold() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (CNetworkProc* proc : m_retired) proc->CarryWhatIsLeft();
}

bool CNetworkProcMgr::EveryRetiredHeldBehindTheTurn() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // None left (another thread's sweep took them): the next sweep says so.
  return !m_retired.empty() && std::all_of(m_retired.begin(), m_retired.end(), [](const CNetworkProc* proc) {
    return proc->threadsBehindTheTurn.load() > 0;
  });
}

CEIMNetworkProc* CNetworkProcMgr::Current() {
  CEIMNetworkProc* current = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Counted under the lock, as HoldCurrent does: a current object is never swept.
    HoldForOperation(m_current);
    current = m_current;
  }
  if (NetOperationDepth() == 0) ++t_unscopedLookups;
  AfterLookup& after = TheAfterLookup();
  if (after.set.load()) {
    std::function<void(CEIMNetworkProc*)> hook;
    {
      std::lock_guard<std::mutex> lock(after.lock);
      hook = after.hook;
    }
    if (hook) hook(current);
  }
  return current;
}

uint64_t CNetworkProcMgr::UnscopedLookupsOnThisThread() { return t_unscopedLookups; }

void CNetworkProcMgr::SetAfterLookupForTest(std::function<void(CEIMNetworkProc*)> hook) {
  AfterLookup& after = TheAfterLookup();
  std::lock_guard<std::mutex> lock(after.lock);
  after.set = static_cast<bool>(hook);
  after.hook = std::move(hook);
}

CProcHold CNetworkProcMgr::HoldCurrent() {
  // Counted under the lock: a current object is never among those the sweep deletes, and
  // once retired it is no longer handed out.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_current) return CProcHold();
  ++m_current->holds;
  return CProcHold(m_current);
}

CProcHold& CProcHold::operator=(CProcHold&& other) noexcept {
  if (this != &other) {
    Reset();
    m_proc = other.m_proc;
    other.m_proc = nullptr;
  }
  return *this;
}

void CProcHold::Reset() {
  if (!m_proc) return;
  --m_proc->holds;
  m_proc = nullptr;
}

int32_t CNetworkProcMgr::RetiredCount() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return static_cast<int32_t>(m_retired.size());
}

int32_t NWO_IsAuthReady() {
  CEIMNetworkProc* current = CNetworkProcMgr::Instance()->Current();
  return current && current->authenticated ? 1 : 0;
}

}  // namespace wirelane
