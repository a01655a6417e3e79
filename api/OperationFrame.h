// The frame that every exported operation shares: no exception leaves the library, the
// checks give the common results, and a request is registered with the input the catalogue
// lists for it (NWO_AddRequest, beside the catalogue) before its stanza is queued with the
// current prefix and its id (NWO_StanzaIdOf, beside the prefix).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "api/NWOA.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/BriefMessagesCache.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/IqText.h"
#include "core/dispatch/NetworkProc.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/Request.h"
#include "stanza/RequestClasses.h"
#include "core/dispatch/RequestList.h"
#include "core/util/WirelaneLog.h"
#include "metrix/metrix.h"

namespace wirelane {

// What a call has queued, watched over its body: a stanza that the full send queue
// refused makes the call fail, and the requests it registered are dropped without a
// callback, since the caller is told by the result instead.
class NWO_SendWatch {
 public:
  NWO_SendWatch() : m_refused(CQueue::RefusedOnThisThread()), m_ids(RequestIdsTakenOnThisThread()) {}
  bool Refused() const { return CQueue::RefusedOnThisThread() != m_refused; }
  // Logs, drops the requests of the call and gives -1.
  NWOA_RESULT Fail(const char* operation) const;

 private:
  uint64_t m_refused;
  uint64_t m_ids;
};

// Runs an operation's body; any exception is logged under the operation's name and the
// operation gives -1, as it does when the send queue refused what it queued.
template <class Body> NWOA_RESULT NWO_RunUntimed(const char* operation, Body&& body) noexcept {
  // The objects the operation reads stay alive until it returns, whatever other threads do.
  const COperationScope scope;
  try {
    const NWO_SendWatch watch;
    const NWOA_RESULT result = body();
    return watch.Refused() ? watch.Fail(operation) : result;
  } catch (const std::exception& error) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, operation, "nontrace", "client_debug", 0, "exception: %s",
              error.what());
  } catch (...) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, operation, "nontrace", "client_debug", 0, "unknown exception");
  }
  return NWOA_RESULT_FAILED;
}

// The same inside the statistics library's timing scope of the operation (category
// "network"), which reports the operation when it was slow.
// The caller's position comes from the compiler builtins (every compiler the project
// builds with has them; std::source_location is missing from some standard libraries).
template <class Body>
NWOA_RESULT NWO_RunOperation(const char* operation, Body&& body, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE()) noexcept {
  return NWO_RunUntimed(operation, [&]() -> NWOA_RESULT {
    CFunTimeCollection timing(file, line, operation, "network", nullptr);
    return body();
  });
}

// Runs the body of an operation for a session named by the caller rather than looked up:
// the offline cache's replay sends a kept message again in the session that kept it. Once
// that session has ended (another account's open, a close) the body does not run and the
// message is refused, so that it is reported failed by its id, never sent from whichever
// session is the application's now, which may be another account's.
template <class Body>
NWOA_RESULT NWO_RunInSession(const char* operation, CEIMNetworkProc& owner, Body&& body,
                             const char* file = __builtin_FILE(), int line = __builtin_LINE()) noexcept {
  return NWO_RunOperation(
      operation,
      [&]() -> NWOA_RESULT {
        if (owner.closing.load() || !owner.valid.load()) return NWOA_RESULT_NOT_CONNECTED;
        return body();
      },
      file, line);
}

// True for a present text with at least one character.
inline bool NWO_HasText(const WCHAR* text) { return text && *text; }

// The current process object, or null. Only inside an operation's scope (NWO_RunOperation),
// which holds it until the operation ends: looked up before, nothing keeps a close on another
// thread from deleting it while the operation uses it (SessionLookupTest).
inline CEIMNetworkProc* NWO_CurrentProc() { return CNetworkProcMgr::Instance()->Current(); }

// "<iq type='T' from='me' to='es' id='ID'>" for a registered request.
inline std::string NWO_IqHeader(CEIMNetworkProc* proc, const char* type, int32_t id) {
  return std::string("<iq type='") + type + "' from='" + NWO_MeFrom(proc) + "' to='es' id='" + NWO_StanzaIdOf(id) +
         "'>";
}

// True when proc is there and authenticated, so a request can be sent.
inline bool NWO_CanSend(const CNetworkProc* proc) { return proc && proc->authenticated.load(); }

// The result of a message send that the offline cache was asked to keep: 0 kept, -1 the
// cache is full, `notOffline` when no log-in is under way.
inline NWOA_RESULT NWO_KeptResult(CBriefMessagesCache::KeepResult kept, NWOA_RESULT notOffline) {
  switch (kept) {
    case CBriefMessagesCache::KeepResult::kKept:
      return NWOA_RESULT_OK;
    case CBriefMessagesCache::KeepResult::kFull:
      return NWOA_RESULT_FAILED;
    default:
      return notOffline;
  }
}

}  // namespace wirelane
