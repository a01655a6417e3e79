// The process-wide manager of network objects: the current object and the retired ones,
// which are deleted on a later call once they report that they may be released.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "records/NWOS.h"

namespace wirelane {

class CNetworkProc;
class CEIMNetworkProc;

// Keeps an object from being deleted while work outside its own threads (a task of the
// application's pool, say) still uses it: the manager deletes a retired object only once
// nothing holds it. Empty when there was no current object.
class CProcHold {
 public:
  CProcHold() = default;
  CProcHold(CProcHold&& other) noexcept : m_proc(other.m_proc) { other.m_proc = nullptr; }
  CProcHold& operator=(CProcHold&& other) noexcept;
  CProcHold(const CProcHold&) = delete;
  CProcHold& operator=(const CProcHold&) = delete;
  ~CProcHold() { Reset(); }

  CEIMNetworkProc* get() const { return m_proc; }
  CEIMNetworkProc* operator->() const { return m_proc; }
  explicit operator bool() const { return m_proc != nullptr; }
  // Lets the object go; the holder must not use it afterwards.
  void Reset();

 private:
  friend class CNetworkProcMgr;
  // Takes over a hold already counted on proc.
  explicit CProcHold(CEIMNetworkProc* proc) : m_proc(proc) {}

  CEIMNetworkProc* m_proc = nullptr;
};

// Marks an exported operation running on this thread: every object that Current() hands
// it stays alive until the outermost operation ends, even when another thread closes the
// library meanwhile (the sweep deletes a retired object only once nothing holds it).
class COperationScope {
 public:
  COperationScope();
  ~COperationScope();
  COperationScope(const COperationScope&) = delete;
  COperationScope& operator=(const COperationScope&) = delete;
  // Lets go what this thread's operation holds when it is the outermost one (a close that
  // then waits for the retired objects must not wait for its own hold); it must not use
  // those objects afterwards.
  static void LetGoIfOutermost();
};

class CNetworkProcMgr {
 public:
  // The manager; every call first deletes the retired objects that may be released.
  static CNetworkProcMgr* Instance();

  // Deletes the retired objects that may be released; the number that remain.
  int32_t RemoveInvalids();
  // Makes the failed-message reports that ended sessions carried over with the context of the
  // current session, if it is live (CBriefMessagesCache::ReportCarried).
  void ReportCarried();
  // Logs the retired objects with their state texts.
  void LogInvalids();
  // Retires the current object (if any) and makes a new one current, once `prepare` (when
  // given) has made it ready; *replaced (when given) says whether it retired one.
  CEIMNetworkProc* CreateNetworkProc(const NWOS_StartLoginInfo* info,
                                     const std::function<void(CEIMNetworkProc*)>& prepare = {},
                                     bool* replaced = nullptr);
  // Retires the current object and leaves none, and stops the request time-out thread; false
  // when that thread was handed to the joiner instead of joined (CRequestList::Clear).
  bool ReleaseNetworkProc();
  // Releases the retired objects as their work ends, waiting up to `ms` of real time; true
  // when none remains. Their threads are joined by then. Not for a thread of the library's
  // own (inside a callback): an object never ends while its thread waits for it. Gives up
  // once every object left is kept by a thread that waits for the ending calls' turn
  // (CNetworkProc::threadsBehindTheTurn), which waits for the caller; the others are waited
  // for.
  bool ReleaseRetired(uint32_t ms);
  // Whether every retired object left has a thread inside a call for it that waits for the
  // ending calls' turn.
  bool EveryRetiredHeldBehindTheTurn();
  // What each retired object still waits for before it can go, in one line.
  std::string RetiredWaitText();
  // Each retired object left carries over what it holds of the application's messages
  // (CNetworkProc::CarryWhatIsLeft).
  void CarryWhatRetiredHold();

  // The current object or null; not to be kept beyond the operation in hand (inside an
  // operation's COperationScope it is held until the operation ends). An export looks it up
  // only inside its operation's scope: a look-up outside one, which nothing holds, is counted
  // on its thread (UnscopedLookupsOnThisThread) for the test that calls every export.
  CEIMNetworkProc* Current();
  // How many look-ups of the current object this thread made outside an operation's scope.
  static uint64_t UnscopedLookupsOnThisThread();
  // For tests: runs on the thread of every look-up, right after Current() has handed the
  // object out and before the caller uses it (with no lock held); an empty function ends it.
  static void SetAfterLookupForTest(std::function<void(CEIMNetworkProc*)> hook);
  // The current object, held until the hold goes, for work that outlasts an operation.
  CProcHold HoldCurrent();
  int32_t RetiredCount();
  std::recursive_mutex& Lock() { return m_mutex; }

 private:
  CNetworkProcMgr() = default;
  // Makes `next` current; the object that was.
  CEIMNetworkProc* Exchange(CEIMNetworkProc* next);
  // Stops an object that is no longer current and lists it as retired.
  void Retire(CEIMNetworkProc* proc);

  CEIMNetworkProc* m_current = nullptr;
  std::vector<CNetworkProc*> m_retired;
  std::recursive_mutex m_mutex;
};

// 1 when there is a current object and it is authenticated.
int32_t NWO_IsAuthReady();

}  // namespace wirelane
