// The web requests of the library: the request base (URL, signed headers, one HTTPS exchange,
// failures mapped to result codes), the queue with its one worker thread, the hidden window
// that hands finished requests to the loading thread, and the JSON readings of the answers.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "KeldaObjects.h"
#include "shared/WebCommon.h"
#include "webservo/webservo.h"

namespace kelda {

#define KELDA_LOG(category, level, ...) \
  LOGA_logA(kModule, __FILE__, __LINE__, __func__, "", category, level, __VA_ARGS__)

enum KeldaRequestState {
  kStateQueued = 0,
  kStateRunning = 1,
  kStateAnswered = 2,
  kStateNoAnswer = 3,
  kStateStopped = 4,
  kStateUnreadable = 10,
};

enum KeldaRequestType {
  kTypeCreateLoginQR = 1,
  kTypePollingLoginQR = 2,
  kTypeVerifyAccount = 3,
};

class CKeldaRequest : public CBaseImplT<IKeldaRequest> {
 public:
  CKeldaRequest(int type, const char* name);

  int CanRun() override { return m_enabled.load(); }
  void SetEnable(int value) override { m_enabled = value; }
  int Run() override;
  int Stop() override;

  // Read a successful answer / the answer of a failed exchange (NUL-terminated).
  virtual void OnParse(const char* answer, int length) = 0;
  virtual void OnErrorReply(const char* answer, int length);
  // Replaces the result by a new one that carries this failure.
  virtual const WCHAR* SetError(int code, const WCHAR* text) = 0;
  virtual int InvokeCallback() = 0;

  int State() const { return m_state.load(); }
  void SetState(int state) { m_state = state; }
  // Posts the finished request to the hidden window (one reference travels with it).
  void PostResult();
  const std::string& Url() const { return m_url; }
  // A POST of the JSON body to the path (which is its sub-URL as well).
  void PostJson(const char* path, const Json::Value& body) {
    SetPath(path);
    SetSubUrl(path);
    MakeHttp(REQUEST_POST, webhall::WriteJsonCompact(body));
  }
  // A GET of the sub-URL, signed for the path.
  void GetFrom(const char* path, const char* subUrl) {
    SetSubUrl(subUrl);
    SetPath(path);
    MakeHttp(REQUEST_GET, "");
  }

 protected:
  ~CKeldaRequest() override;
  void SetPath(const char* path) { m_path = path ? path : ""; }
  void SetSubUrl(const char* subUrl) { m_subUrl = subUrl ? subUrl : ""; }
  // Makes the HTTP object with its body and keeps the body's digest (none for an empty body).
  void MakeHttp(REQUEST_TYPE type, const std::string& body);

 private:
  void FillUrl();
  void FillHeaders();
  std::string MakeSign(int64_t stamp);
  void FreeHttp();

  int m_type;
  std::string m_name;
  // Guards the HTTP object: a stop from another thread frees it only when no exchange runs.
  std::mutex m_httpLock;
  CKTWebservo* m_http = nullptr;
  bool m_exchanging = false;
  std::atomic<int> m_enabled{1};
  std::string m_path;
  std::string m_url;
  std::string m_subUrl;
  std::string m_bodyDigest;
  int m_tries = 0;
  int m_maxTries = 2;
  std::atomic<int> m_state{kStateQueued};
};

// A request with its callback, parameter and current result.
template <class Param, class Result, class ResultImpl>
class CKeldaRequestT : public CKeldaRequest {
 public:
  using Callback = std::function<void(Result*, Param*)>;
  // How the request is sent (made from its parameter), and how a readable answer is read.
  using Send = void (*)(CKeldaRequest& request, Param* parameter);
  using Reader = void (*)(const Json::Value& root, ResultImpl* result, Param* parameter);
  CKeldaRequestT(int type, const char* name, Param* parameter, Callback callback, Send send, Reader read)
      : CKeldaRequest(type, name), m_callback(std::move(callback)), m_parameter(parameter), m_read(read) {
    if (m_parameter) m_parameter->AddRef();
    send(*this, parameter);
  }

  void OnParse(const char* answer, int) override {
    Json::Value root;
    if (BeginRead(answer, &root)) m_read(root, m_result, m_parameter);
  }

  const WCHAR* SetError(int code, const WCHAR* text) override {
    ResultImpl* result = NewResult();
    result->SetErrorCode(code);
    return result->SetErrorString(text);
  }

  int InvokeCallback() override {
    if (!CanRun()) return 0;
    if (State() == kStateStopped || !m_callback) return State();
    // A callback is never handed a missing result.
    if (!m_result) SetError(2, u"Service json protocol error!");
    m_callback(m_result, m_parameter);
    return 0;
  }

 protected:
  ~CKeldaRequestT() override {
    if (m_parameter) m_parameter->Release();
    if (m_result) m_result->Release();
  }
  ResultImpl* NewResult() {
    if (m_result) m_result->Release();
    m_result = new ResultImpl;
    return m_result;
  }
  // Starts reading an answer: a new result; false (and the failure recorded) when unreadable.
  bool BeginRead(const char* answer, Json::Value* root);
  Param* Parameter() const { return m_parameter; }

  Callback m_callback;
  Param* m_parameter;
  Reader m_read;
  ResultImpl* m_result = nullptr;
};

// Parses an answer: false when it is not JSON or its top level is neither object nor null.
bool ParseAnswer(const char* answer, Json::Value* root);

// Readers of the parsed answers into their results (the token grant's update of the session
// stays with its request).
void ReadAuthTokenAnswer(const Json::Value& root, CAuthTokenResult* result);
void ReadVerifyAccountAnswer(const Json::Value& root, CVerifyAccountResult* result);
void ReadCreateQRAnswer(const Json::Value& root, CCreateQRResult* result);
void ReadPollingQRAnswer(const Json::Value& root, CPollingLoginQRResult* result);

template <class Param, class Result, class ResultImpl>
bool CKeldaRequestT<Param, Result, ResultImpl>::BeginRead(const char* answer, Json::Value* root) {
  NewResult();
  if (!ParseAnswer(answer, root)) {
    SetError(2, u"Parse json error!");
    SetState(kStateUnreadable);
    return false;
  }
  SetState(kStateAnswered);
  m_result->SetErrorCode(0);
  return true;
}

// Queues a new request: the export's steps after building. Hands the creation reference to
// `out` or drops it.
void QueueRequest(CKeldaRequest* request, IKeldaRequest** out);
void StopAllRequests();

// ---- JSON readings ----
// A member of an object; null for a missing member or a value that is not an object.
const Json::Value& Member(const Json::Value& value, const char* name);
// An object or absent / with at least one member; a list or absent / with at least one element.
bool IsObjectOrNull(const Json::Value& value);
bool IsFilledObject(const Json::Value& value);
bool IsFilledList(const Json::Value& value);
int JsonValueInt(const Json::Value& value);
int64_t JsonValueInt64(const Json::Value& value);
std::string JsonValueString(const Json::Value& value);
std::u16string JsonValueOSString(const Json::Value& value);
// The machine's system id.
std::string SystemId();

// The signing salt: [WEBSERVICE] kelda_salt_string when [WEBSERVICE] enabled, else built in;
// fetched once per process.
const std::string& SigningSalt();

}  // namespace kelda
