// The four e-mail requests and their own runner: one thread that sends them one at a time,
// with a mail token that the main client stores in advance or hands out on request.
#pragma once

#include <list>

#include "HttpRequest.h"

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
  static CEMHttpRequestProcEMail* GetInstance();
  LONG Add(CEMHttpRequestEMail* request);
  void CancelAll(int status);
  void Release();
  bool Stopped() const { return m_stop != 0; }
  static int HTTP_ProcGetToken(void* tokenResult, void* context);

 private:
  CEMHttpRequestProcEMail();
  static int ThreadProc(void* self);
  void RequestProc();
  void AskToken(CEMHttpRequestEMail* request);

  volatile int m_stop = 0;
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
