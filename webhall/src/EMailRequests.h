// The four e-mail requests and their own runner: one thread that sends them one at a time,
// with a mail token that the main client stores in advance or hands out on request.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

#include "common/HttpRequest.h"
#include "common/WorkerThread.h"

namespace webhall {

class CEMHttpRequestEMail : public CEMHttpRequest {
 public:
  CEMHttpRequestEMail(int type, const char* typeName, bool allowStoredToken);
  bool AllowStoredToken() const { return m_allowStoredToken; }
  int StartRequest(HTTPS_Output* output) override;

 private:
  bool m_allowStoredToken;
};

class CEMHttpRequestProcEMail {
 public:
  // The runner, made on first use (and again after a Release by HTTPA_Init_Mgt). A caller's
  // reference keeps the runner it got alive while another thread replaces it.
  static std::shared_ptr<CEMHttpRequestProcEMail> GetInstance();
  // Takes the request over; 0 when a released runner refuses it.
  LONG Add(CEMHttpRequestEMail* request);
  void CancelAll(int status);
  // How long a release waits for the runner's thread before it hands it over.
  static constexpr std::chrono::milliseconds kReleaseWait{5000};
  // Ends the runner for good: its waiting requests are cancelled, nothing more is posted, and
  // its thread is waited for until `deadline`. A thread still in an exchange then is handed to
  // the joiner; it keeps the runner alive until its exchange ends and reports nothing. True
  // when the thread was joined. A second call waits for the first.
  bool Release(std::chrono::steady_clock::time_point deadline);
  bool Stopped() const { return m_stop; }
  static int HTTP_ProcGetToken(void* tokenResult, void* context);

  CEMHttpRequestProcEMail(const CEMHttpRequestProcEMail&) = delete;
  CEMHttpRequestProcEMail& operator=(const CEMHttpRequestProcEMail&) = delete;

 private:
  CEMHttpRequestProcEMail();
  ~CEMHttpRequestProcEMail();
  void RequestProc();
  // Posts the output of a request that ends without an exchange, unless the runner was released.
  void PostNewOutput(CEMHttpRequest* request, int status);
  void AskToken(CEMHttpRequestEMail* request);
  // Fails a request that cannot get its token (status 2): it leaves the list, so that it
  // gives no second result when the tasks are cancelled.
  void FailForToken(CEMHttpRequestEMail* request);

  std::atomic<bool> m_stop{false};
  std::mutex m_releaseGuard;
  bool m_released = false;  // under m_releaseGuard
  bool m_joined = true;     // under m_releaseGuard: what the release gave
  CPostGate m_gate;
  CWorkerThread m_thread;
  COSEvent m_event;
  COSMutex m_lock;
  std::list<CEMHttpRequestEMail*> m_list;
};

// A bound of the close (HTTPA_Release_Mgt), unless [TEST] release_wait_ms of eimtest.ini
// shortens it for tests whose close waits it out.
std::chrono::milliseconds ReleaseWait(std::chrono::milliseconds bound);
// Releases the runner when it exists (HTTPA_Release_Mgt), waiting for its thread up to its
// bound; false when the thread was handed over.
bool ReleaseEMailRunner();
// Drops a released runner, so that the library can be initialised again.
void RestartEMailRunner();

}  // namespace webhall
