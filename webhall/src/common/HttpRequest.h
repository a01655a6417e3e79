// The web-service request object: one reference-counted exchange with its type, id, URL
// parts, token, the caller's payload, the Webservo service object and the answer handler.
// The queue takes objects only through IHttpRequestIntf, which the management-site requests
// implement as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "basewell/basewell.h"
#include "shared/ThreadWrappers.h"
#include "shared/WebCommon.h"
#include "webhall/webhall.h"

namespace webhall {

struct IHttpRequestIntf;
// Called when a run ended: (request, state, output, context).
using HttpFinishCallback = int (*)(IHttpRequestIntf* request, int state, HTTPS_Output* output, void* context);

struct IHttpRequestIntf : ITask {
  virtual LONG GetRequestId() = 0;
  virtual int GetType() = 0;
  virtual const char* GetTypeName() = 0;
  virtual bool NeedToken() = 0;
  virtual bool UseWebToken() = 0;
  virtual void SetToken(const WCHAR* token) = 0;
  virtual const WCHAR* GetToken() = 0;
  virtual void SetExtraInfo(void* info) = 0;
  virtual void* GetExtraInfo() = 0;
  virtual int SetUserData(void* payload) = 0;
  virtual void* GetUserData() = 0;
  virtual int SetFinishCallback(HttpFinishCallback callback, void* context) = 0;
  virtual int StartRequest(HTTPS_Output* output) = 0;
  virtual int GetTryCount() = 0;
  virtual int GetMaxTryCount() = 0;
  // ITask asks whether the request may run (CanRun) and enables it (SetEnable); the pool's
  // GetState/SetState carry the enabled flag.
  virtual bool CanRun() = 0;
  virtual void SetEnable(int enable) = 0;
};

enum RequestState : int {
  kStateIdle = 0,
  kStateSending = 1,
  kStateAnswered = 2,
  kStateNoAnswer = 3,
  kStateReleased = 4,
  kStateTokenRejected = 5,
  kStateRefused = 10,
};

// (answer body, length, output) -> 0 when accepted.
using HttpResponseHandler = int (*)(const char* body, int length, HTTPS_Output* output);

class CEMHttpRequest : public IHttpRequestIntf {
 public:
  // Takes over `service` (may be null until the body is written).
  CEMHttpRequest(int type, const char* typeName, CKTWebservo* service);
  CEMHttpRequest(const CEMHttpRequest&) = delete;
  CEMHttpRequest& operator=(const CEMHttpRequest&) = delete;

  LONG AddRef() override;
  LONG Release() override;
  INT GetState() override { return m_enabled; }
  void SetState(INT state) override { m_enabled = state; }
  void Run() override;

  bool CanRun() override;
  void SetEnable(int enable) override { m_enabled = enable; }
  LONG GetRequestId() override { return m_requestId; }
  int GetType() override { return m_type; }
  const char* GetTypeName() override { return m_typeName ? m_typeName : ""; }
  bool NeedToken() override { return m_needToken; }
  bool UseWebToken() override { return m_useWebToken; }
  void SetToken(const WCHAR* token) override;
  const WCHAR* GetToken() override { return m_token; }
  void SetExtraInfo(void*) override {}
  void* GetExtraInfo() override { return nullptr; }
  int SetUserData(void* payload) override;
  void* GetUserData() override { return m_userData; }
  int SetFinishCallback(HttpFinishCallback callback, void* context) override;
  int StartRequest(HTTPS_Output* output) override;
  int GetTryCount() override { return m_tryCount; }
  int GetMaxTryCount() override { return m_maxTryCount; }

  void SetUrl(const WCHAR* url) { Replace(&m_url, url); }
  void SetSubUrl(const WCHAR* subUrl) { Replace(&m_subUrl, subUrl); }
  void SetWebservoName(const WCHAR* name) { Replace(&m_serviceId, name); }
  int FillUrl();
  const WCHAR* GetUrl() const { return m_url; }

  void SetNeedToken(bool need) { m_needToken = need; }
  void SetUseWebToken(bool use) { m_useWebToken = use; }
  void SetTokenAsHeader(bool asHeader) { m_tokenAsHeader = asHeader; }
  void SetResponseHandler(HttpResponseHandler handler) { m_handler = handler; }
  CKTWebservo* Service() { return m_service; }
  void SetService(CKTWebservo* service) { m_service = service; }
  int State() const { return m_state; }
  void SetRequestState(int state) { m_state = state; }

 protected:
  ~CEMHttpRequest() override;
  static void Replace(WCHAR** field, const WCHAR* text);
  // Logs a failed exchange and gives its text to the statistics library.
  void ReportFailure(const std::string& url);
  // Runs Run's sequence: a new output, StartRequest, the finish callback, the output's release.
  void RunOnce(const char* processorName);

  std::atomic<LONG> m_refCount{1};
  std::atomic<int> m_enabled{0};
  LONG m_requestId = 0;
  int m_type = 0;
  char* m_typeName = nullptr;
  bool m_needToken = false;
  bool m_useWebToken = true;
  WCHAR* m_token = nullptr;
  void* m_userData = nullptr;
  HttpFinishCallback m_finish = nullptr;
  void* m_finishContext = nullptr;
  int m_tryCount = 1;
  int m_maxTryCount = 2;
  WCHAR* m_url = nullptr;
  WCHAR* m_subUrl = nullptr;
  WCHAR* m_serviceId = nullptr;
  bool m_tokenAsHeader = false;
  std::atomic<int> m_state{kStateIdle};
  COSMutex m_lock;
  CKTWebservo* m_service = nullptr;
  HttpResponseHandler m_handler = nullptr;
};

// The request id source of the user-interface library (0 when it is missing).
LONG NewRequestId();
// A fixed bound, unless eimtest.ini's [TEST] `key` (a count of `unit`) shortens it for tests; a
// test setting never lengthens a bound.
std::chrono::milliseconds ShortenedForTests(const char* key, std::chrono::milliseconds bound,
                                            std::chrono::milliseconds unit);

}  // namespace webhall
