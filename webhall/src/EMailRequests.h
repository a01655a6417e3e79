// The four e-mail requests and their own runner: one thread that sends them one at a time,
// with a mail token that the main client stores in advance or hands out on request.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include "common/HttpRequest.h"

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
  // Ends the runner for good: its thread is joined. A second call waits for the first.
  void Release();
  bool Stopped() const { return m_stop; }
  static int HTTP_ProcGetToken(void* tokenResult, void* context);

  CEMHttpRequestProcEMail(const CEMHttpRequestProcEMail&) = delete;
  CEMHttpRequestProcEMail& operator=(const CEMHttpRequestProcEMail&) = delete;

 private:
  CEMHttpRequestProcEMail();
  ~CEMHttpRequestProcEMail();
  static int ThreadProc(void* self);
  void RequestProc();
  void AskToken(CEMHttpRequestEMail* request);
  // Fails a request that cannot get its token (status 2): it leaves the list, so that it
  // gives no second result when the tasks are cancelled.
  void FailForToken(CEMHttpRequestEMail* request);

  std::atomic<bool> m_stop{false};
  std::mutex m_releaseGuard;
  COSThread m_thread;
  COSEvent m_event;
  COSMutex m_lock;
  std::list<CEMHttpRequestEMail*> m_list;
};

// Releases the runner when it exists (HTTPA_Release_Mgt).
void ReleaseEMailRunner();
// Drops a released runner, so that the library can be initialised again.
void RestartEMailRunner();

}  // namespace webhall
