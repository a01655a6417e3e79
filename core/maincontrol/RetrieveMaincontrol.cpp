// NWOA_RetrieveMaincontrol: the location query for the application, without a log-in.
#include <chrono>
#include <cstring>
#include <thread>

#include "core/dispatch/AppCall.h"
#include "core/maincontrol/ControlContentParser.h"
#include "core/maincontrol/MainControlRequest.h"
#include "core/util/AsyncTask.h"
#include "core/util/NetLog.h"
#include "core/util/TurnWait.h"
#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

namespace {

// Owns the request reference, the account and the query copy: all three are let go after the
// callback has returned, so the application may use the query pointer only during the callback.
void RetrieveMaincontrolTask(CMainControlRequest* request, NWOS_LoginAccount* account,
                             NWO_MaincontrolCallback callback, NWOS_MaincontrolQuery* query, void* userData) {
  int32_t status = MC_FAILED;
  // When Query returns false the status stays MC_FAILED, and the application is still called, with
  // a null result.
  if (request->Query(account)) {
    NetWaitUntilDone([request] { return request->done(); }, [request] { return request->Thread(); });
    status = request->status();
    if (status == MC_OK && !request->result()) request->setResult(NWOS_MainControlResult_New(1));
  }
  {
    // Counted before the mark is read, and a close marks before it waits for the calls in
    // progress: either this callback sees the close, or the close waits for it.
    const CAppCall call;
    // Undoes NetAddAppQuery. The clean-up below runs whether or not the callback is made.
    if (!NetTakeAppQuery(request)) {
      NET_LOG_AS("NWOA_RetrieveMaincontrol", "client_debug", "The library was closed meanwhile: no callback");
    } else {
      callback(status, query, status == MC_OK ? request->result() : nullptr, userData);
    }
  }
  request->Release();
  NWO_free(account);
  NWO_free(query);
}

}  // namespace

}  // namespace wirelane

using namespace wirelane;

// Checks and copies the input, then leaves the query to a task. 0 means only that the task was
// started; the outcome comes through the callback.
extern "C" WIRELANE_API int32_t WINAPI NWOA_RetrieveMaincontrol(NWOS_MaincontrolQuery* query,
                                                               NWO_MaincontrolCallback callback, void* userData) {
  try {
    if (!callback) {
      NET_LOG_AS("NWOA_RetrieveMaincontrol", "client_debug", "The callback is null");
      return -1;
    }
    if (!query) return -1;
    if (!query->szAccount[0]) {
      NET_LOG_AS("NWOA_RetrieveMaincontrol", "client_debug", "The account is null");
      return -1;
    }
    if (!query->szPassword[0]) {
      NET_LOG_AS("NWOA_RetrieveMaincontrol", "client_debug", "The password is null");
      return -1;
    }
    NWOS_LoginAccount* account = NWOS_LoginAccount_New(1);
    // The task outlives this call, so it gets a copy and not the caller's record.
    NWOS_MaincontrolQuery* copy = NWOS_MaincontrolQuery_Dup(query);
    if (!account || !copy) {
      NWO_free(account);
      NWO_free(copy);
      return -1;
    }
    // The copies below use the target's size, so a difference would read past the source or cut
    // the text.
    static_assert(sizeof(account->szAccount) == sizeof(query->szAccount));
    static_assert(sizeof(account->szPassword) == sizeof(query->szPassword));
    std::memcpy(account->szAccount, query->szAccount, sizeof(account->szAccount));
    std::memcpy(account->szPassword, query->szPassword, sizeof(account->szPassword));
    // Text that fills the field without a terminator is ended at index 127, so at most 127
    // characters count.
    account->szAccount[127] = 0;
    account->szPassword[127] = 0;
    auto* request = new CMainControlRequest(nullptr);
    // A close cuts its attempt and leaves out its callback.
    NetAddAppQuery(request, [request] { request->setFinished(true); });
    RunAsyncTask(nullptr, [=] { RetrieveMaincontrolTask(request, account, callback, copy, userData); });
    return 0;
  } catch (...) {
    // No C++ exception may cross the C interface.
    return -1;
  }
}
