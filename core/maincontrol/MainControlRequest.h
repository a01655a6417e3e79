// The location (main-control) query: where an account's messaging servers are. The query
// walks the location-service URLs of eimtest.ini ([SERVER] main_control) or of the address
// library ("control") on a thread of its own, asking each in turn over libcurl and WinInet
// (the first method chosen at random, the other as fallback), first by host name, then by
// the addresses the address library remembers, until one answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/kit/KTString.h"
#include "core/util/RefenceWrap.h"
#include "win32/deadlinewatch.h"
#include "win32/wintypes.h"

struct NWOS_LoginAccount;
struct NWOS_MaincontrolQuery;
struct NWOS_MainControlResult;
struct NWOS_MainControlSubaccountInfo;

namespace wirelane {

class CTempLog;

// One location-service URL to ask.
struct MCLocation {
  CKTStringA host;
  CKTStringA path;  // the URL's path followed by the log-in path
  uint16_t port = 0;
  int32_t scheme = 0;  // CKTURL scheme code
};

// Makes the location of one URL text; personal accounts use the second log-in path.
MCLocation MC_MakeLocation(const char* url, bool personal);
// The locations of an eimtest.ini main_control text: comma-separated URLs, "https://" put
// in front of an item without a scheme, an empty item ending the list.
std::vector<MCLocation> MC_LocationsFromSetting(const char16_t* setting, bool personal);

// The callback of NWOA_RetrieveMaincontrol: (code, the query, the result or null, user data).
typedef void(WINAPI* NWO_MaincontrolCallback)(int32_t code, NWOS_MaincontrolQuery* query,
                                               NWOS_MainControlResult* result, void* userData);

// The number whose parity picks the first method of a query (odd: libcurl first). Tests
// set their own; null restores the runtime's generator seeded with the tick count.
using MCRandomSource = int32_t (*)();
void MC_SetRandomSource(MCRandomSource source);

class CMainControlRequest : public CRefenceWrap<IRefenceInterface> {
 public:
  explicit CMainControlRequest(CTempLog* loginLog);
  ~CMainControlRequest() override;

  // Starts the request thread for the account; false when it cannot start. The thread
  // holds the request until it ends, and counts among the library's threads until joined.
  bool Query(const NWOS_LoginAccount* account);

  bool RequestUsingCURL(const MCLocation& location, bool useIP);
  bool RequestUsingNative(const MCLocation& location, bool useIP);
  void LoadControlFromSettings();
  void getDefaultControl();

  // Appends one line to the login log unless the query is finished or has no log.
  void AddLoginLogA(const char* format, ...) __attribute__((format(printf, 2, 3)));

  int32_t status() const { return m_status.load(); }
  bool done() const { return m_done.load(); }
  // The request thread while it runs.
  std::thread::id Thread() const { return m_thread.load(); }
  bool finished() const { return m_finished.load(); }
  // Finished, the query starts no further attempt and cuts the one in progress short: its
  // owner no longer waits for the answer (a close), and the thread ends soon after.
  void setFinished(bool finished);
  bool requesting() const { return m_requesting.load(); }
  NWOS_MainControlResult* result() const { return m_result; }
  // Gives the request a result (the export's answer for a status 0 without record).
  void setResult(NWOS_MainControlResult* result);
  NWOS_MainControlSubaccountInfo* subaccount() const { return m_subaccount; }
  const std::vector<MCLocation>& locations() const { return m_locations; }

 private:
  friend class CMCAttemptWatch;

  void RequestThread();
  bool Attempt(bool useCurl, const MCLocation& location, bool useIP);
  // Keeps the attempt's answer according to its status; true when it ends the query.
  bool TakeAnswer(int32_t status, const NWOS_MainControlResult* parsed);

  std::atomic<int32_t> m_status;
  std::atomic<bool> m_done{false};
  std::atomic<std::thread::id> m_thread{};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_requesting{false};
  std::atomic<bool> m_started{false};
  // The watch beside the attempt in progress, which the query's finish cuts short.
  std::mutex m_finishLock;
  qv::DeadlineWatch* m_attemptWatch = nullptr;  // under m_finishLock
  NWOS_LoginAccount* m_account = nullptr;
  std::vector<MCLocation> m_locations;
  NWOS_MainControlResult* m_result = nullptr;
  NWOS_MainControlSubaccountInfo* m_subaccount = nullptr;
  CTempLog* m_loginLog = nullptr;
};

// Beside one attempt of a query: runs `cut` once the query is finished or `bound` (none: no
// bound) passes while the attempt still runs. `cut` makes the attempt's blocked call return
// (its handles closed, its transfer abandoned).
//   CMCAttemptWatch watch(request, 30s, [&] { client.CloseHandles(); });
//   status = Exchange();  // then watch.Expired() tells whether the bound cut it
class CMCAttemptWatch {
 public:
  CMCAttemptWatch(CMainControlRequest& request, std::optional<std::chrono::milliseconds> bound,
                  std::function<void()> cut);
  // Once it returns, `cut` has run or never will.
  ~CMCAttemptWatch();
  CMCAttemptWatch(const CMCAttemptWatch&) = delete;
  CMCAttemptWatch& operator=(const CMCAttemptWatch&) = delete;
  // Whether the bound passed before the attempt ended.
  bool Expired() { return m_watch.Expired(); }

 private:
  CMainControlRequest& m_request;
  qv::DeadlineWatch m_watch;
};

}  // namespace wirelane

// Starts the location query for the query's account and password on a task of its own;
// 0, or -1 without starting (null callback or query, empty account or password). The
// callback is called exactly once, on the task's thread.
extern "C" WIRELANE_API int32_t WINAPI NWOA_RetrieveMaincontrol(NWOS_MaincontrolQuery* query,
                                                               wirelane::NWO_MaincontrolCallback callback,
                                                               void* userData);
