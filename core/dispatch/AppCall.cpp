#include "core/dispatch/AppCall.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/util/NetworkUtil.h"

namespace wirelane {
namespace {

// Calls into the application in progress: on every thread, and on this one.
std::atomic<int> g_appCalls{0};
thread_local int t_appCalls = 0;
thread_local int t_operationDepth = 0;
std::mutex g_appCallsLock;
std::condition_variable g_appCallsEnded;

}  // namespace

CAppCall::CAppCall() {
  ++t_appCalls;
  // Counted before the closed flag is read, and the close marks itself closed before it
  // counts: either this call sees the close, or the close sees this call and waits for it.
  // The flag is the one NWO_SetApiClosed sets with the library's own.
  g_appCalls.fetch_add(1);
  m_allowed = apiClosed.load() == 0 || t_operationDepth > 0;
}

CAppCall::~CAppCall() {
  --t_appCalls;
  g_appCalls.fetch_sub(1);
  { std::lock_guard<std::mutex> lock(g_appCallsLock); }
  g_appCallsEnded.notify_all();
}

int NetEnterOperation() { return ++t_operationDepth; }
int NetLeaveOperation() { return --t_operationDepth; }
int NetOperationDepth() { return t_operationDepth; }

bool NetWaitForAppCalls(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(g_appCallsLock);
  // This thread's own calls (a close from inside a callback) end only after the wait.
  const int own = t_appCalls;
  return g_appCallsEnded.wait_for(lock, bound, [own] { return g_appCalls.load() <= own; });
}

}  // namespace wirelane
