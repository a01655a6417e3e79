#include "core/net/NetServices.h"

#include <atomic>
#include <mutex>

#include "core/net/EIMNetworkProc.h"
#include "kelda/kelda.h"
#include "win32/module.h"

namespace wirelane {

// The session's delegate for one object. The session counts references on it, so it can
// outlive the object: the object is detached first and then no longer called.
class CSessionWatch final : public IKeldaSessionDelegate {
 public:
  explicit CSessionWatch(CEIMNetworkProc* proc) : m_proc(proc) {}
  LONG AddRef() override { return ++m_refCount; }
  LONG Release() override {
    const LONG left = --m_refCount;
    if (left == 0) delete this;
    return left;
  }
  void OnSessionNotify(IKeldaSession* session, int code) override {
    if (!session) return;
    char16_t token[512] = {};
    session->GetRefreshToken(token, 512);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_proc) m_proc->OnSessionChanged(token, code);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_proc = nullptr;
  }

 private:
  std::atomic<LONG> m_refCount{1};
  std::mutex m_mutex;
  CEIMNetworkProc* m_proc;
};

CSessionWatch* NetWatchSession(CEIMNetworkProc* proc) {
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) != 0 || !session) return nullptr;
  auto* watch = new CSessionWatch(proc);
  session->AddDelegate(watch);
  return watch;
}

void NetUnwatchSession(CSessionWatch* watch) {
  if (!watch) return;
  watch->Detach();
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) session->RemoveDelegate(watch);
  watch->Release();
}

}  // namespace wirelane
