/*
 * Carries out one web exchange and reports how it ended. RunOnce makes an output, lets
 * StartRequest fill it and passes the resulting state to the finish callback. StartRequest
 * completes the URL, places the token, sends through the service object and gives the body to the
 * answer handler, all under m_lock. The state tells the callback whether the answer was accepted,
 * refused, absent or rejected for its token. Type, handler, payload and token have to be set
 * before the run.
 */
#include "HttpRequest.h"

#include <algorithm>
#include <cstring>

#include "metrix/metrix.h"
#include "urlatlas/urlatlas.h"
#include "win32/ini.h"
#include "win32/module.h"

namespace webhall {

LONG NewRequestId() {
  HMODULE panecraft = LoadLibraryW(u"Panecraft.dll");
  if (!panecraft) return 0;
  LONG id = 0;
  using GetNewId = LONG (*)();
  if (auto next = reinterpret_cast<GetNewId>(GetProcAddress(panecraft, "UIUTILA_GetNewID"))) id = next();
  // Gives back the reference LoadLibraryW took; id stays 0 when the export is not found.
  FreeLibrary(panecraft);
  return id;
}

std::chrono::milliseconds ShortenedForTests(const char* key, std::chrono::milliseconds bound,
                                            std::chrono::milliseconds unit) {
  const std::string ini = qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini");
  const auto shortened = static_cast<int>(GetPrivateProfileIntA("TEST", key, 0, ini.c_str()));
  // With a bound of 30000 ms and a unit of 1000 ms, a setting of 5 gives 5000 ms and 60 still
  // gives 30000 ms. Zero, negative or absent settings leave the bound.
  return shortened > 0 ? std::min(bound, shortened * unit) : bound;
}

CEMHttpRequest::CEMHttpRequest(int type, const char* typeName, CKTWebservo* service)
    : m_requestId(NewRequestId()), m_type(type), m_typeName(DupTextA(typeName)), m_service(service) {
  m_lock.Init();
}

CEMHttpRequest::~CEMHttpRequest() {
  TrackedFree(m_typeName);
  TrackedFree(m_url);
  TrackedFree(m_subUrl);
  TrackedFree(m_serviceId);
  TrackedFree(m_token);
  ReleaseRecord(m_userData);
  COSMutex::Lock lock(m_lock);
  if (m_service) CKTWebservo::FreeInstance(m_service);
  m_service = nullptr;
}

LONG CEMHttpRequest::AddRef() { return ++m_refCount; }

// The count is kept in a local because the object may be gone by the return. New requests start
// with one reference, which belongs to their creator.
LONG CEMHttpRequest::Release() {
  const LONG count = --m_refCount;
  if (count == 0) {
    m_state = kStateReleased;
    delete this;
  }
  return count;
}

bool CEMHttpRequest::CanRun() { return m_enabled != 0 && (!m_needToken || TextLengthW(m_token) > 0); }

// Copies before freeing, so the new text may lie inside the old one; the same pointer is left
// alone.
void CEMHttpRequest::Replace(WCHAR** field, const WCHAR* text) {
  if (*field == text) return;
  WCHAR* copy = DupTextW(text);
  TrackedFree(*field);
  *field = copy;
}

void CEMHttpRequest::SetToken(const WCHAR* token) { Replace(&m_token, token); }

int CEMHttpRequest::SetUserData(void* payload) {
  if (payload == m_userData) return 0;
  // The old payload goes first, so a new one refused for lacking hold or release functions (result
  // 1) leaves the request with none.
  ReleaseRecord(m_userData);
  m_userData = nullptr;
  if (!payload) return 0;
  if (!AsHead(payload)->hold || !AsHead(payload)->release) return 1;
  HoldRecord(payload);
  m_userData = payload;
  return 0;
}

int CEMHttpRequest::SetFinishCallback(HttpFinishCallback callback, void* context) {
  m_finish = callback;
  m_finishContext = context;
  return 0;
}

int CEMHttpRequest::FillUrl() {
  // A URL once set or built is kept; later changes to the service name or sub URL have no effect
  // on it.
  if (TextLengthW(m_url) > 0) return 1;
  WCHAR base[5120] = {};
  ADDRA_GetWebservoUrl(m_serviceId ? m_serviceId : u"", base, 5120);
  const std::u16string url = JoinUrl(base, m_subUrl ? m_subUrl : u"");
  Replace(&m_url, url.c_str());
  return 1;
}

void CEMHttpRequest::ReportFailure(const std::string& url) {
  char* error = m_service->GetErrorText();
  WH_LOG("client_debug", "Recv response error: type=%s, url=%s, err=%s", GetTypeName(), url.c_str(),
         error ? error : "");
  MetrixRunLogEx(error ? error : "");
  // For these two types a "401" anywhere in the error text replaces the state StartRequest had
  // set, and StartRequest then returns the changed one.
  if ((m_type == HTTP_BUSINESS_TO_IM || m_type == HTTP_GROUP_QR) && error && std::strstr(error, "401"))
    m_state = kStateTokenRejected;
  if (error) m_service->FreeErrorText(error);
}

int CEMHttpRequest::StartRequest(HTTPS_Output* output) {
  CFunTimeCollection timer(__FILE__, __LINE__, __func__, "server_request", GetTypeName());
  COSMutex::Lock lock(m_lock);
  if (!output || !m_service) return -1;
  ++m_tryCount;
  if (TextLengthW(m_url) == 0) FillUrl();
  output->requestType = m_type;
  output->requestId = m_requestId;
  output->status = 0;
  // The output takes its own hold on the payload, so request and output can each drop it
  // independently.
  if (output->userData != m_userData) {
    ReleaseRecord(output->userData);
    HoldRecord(m_userData);
    output->userData = static_cast<HTTPS_RecordHead*>(m_userData);
  }

  // The token is added to this local copy, so m_url stays without it and a repeat does not carry
  // two. The "&token=" form relies on the URL already having a query.
  std::string url = Narrow(m_url);
  std::string headers;
  if (m_needToken) {
    const std::string token = Narrow(m_token);
    if (m_tokenAsHeader)
      headers = "x-sid: " + token;
    else
      url += "&token=" + token;
  }

  // Stands unless a body arrives, so a failed Execute and an empty answer both end as
  // kStateNoAnswer.
  m_state = kStateNoAnswer;
  m_service->SetURL(url.c_str());
  // A request sent again after its token was rejected carries the new token only.
  std::vector<std::string>& lines = m_service->HeaderList();
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("x-sid:", 0) == 0; }),
              lines.end());
  m_service->AddHeader(headers.c_str());
  m_service->SetTimeout(30000);
  SetServiceProxy(m_service);

  if (m_type == HTTP_GET_H5_KELDA_AUTH_INFO) {
    // Nothing goes to the network: the answer is the web token itself, unless the caller
    // asked for a fresh one first.
    auto* force = static_cast<PayloadInt*>(m_userData);
    // Dropping the payload removes the force flag, so a repeated run answers with the token
    // instead of rejecting again.
    if (force && force->value == 1) {
      ReleaseRecord(m_userData);
      m_userData = nullptr;
      m_state = kStateTokenRejected;
    } else {
      m_state = kStateAnswered;
      Json::Value answer(Json::objectValue);
      answer["authInfo"] = m_token ? Json::Value(Narrow(m_token)) : Json::Value();
      const std::string text = WriteJsonCompact(answer);
      if (m_handler && m_handler(text.c_str(), static_cast<int>(text.size()), output) != 0) {
        output->status = 4;
        m_state = kStateRefused;
      }
    }
    return m_state;
  }

  if (m_service->Execute(2, 2, -1) == 0) {
    char* body = nullptr;
    const int length = m_service->ReadAnswer(&body);
    if (length > 0) {
      m_state = kStateAnswered;
      // The body is freed after this call, so the handler must copy what it keeps.
      if (m_handler && m_handler(body, length, output) != 0) {
        output->status = 4;
        m_state = kStateRefused;
      }
      // Looks for 1001 as the handler left it; a refused answer has status 4 by now and stays
      // kStateRefused.
      if (output->status == 1001) m_state = kStateTokenRejected;
    }
    if (body) m_service->FreeAnswer(body);
  }
  if (m_state != kStateAnswered || m_service->GetErrorLevel() >= 2) ReportFailure(url);
  return m_state;
}

void CEMHttpRequest::RunOnce(const char* processorName) {
  HTTPS_Output* output = HTTPS_Output_New();
  WH_LOG("client_debug", "Start http request(%s): id=%d, type=[%d:%s], Retry=[%d/%d]", processorName,
         static_cast<int>(m_requestId), m_type, GetTypeName(), m_tryCount, m_maxTryCount);
  const int state = StartRequest(output);
  // Without a context the callback is skipped. It sees -1 when the request has no service, and the
  // output is released right after it returns.
  if (m_finish && m_finishContext) m_finish(this, state, output, m_finishContext);
  ReleaseRecord(output);
}

void CEMHttpRequest::Run() { RunOnce("Multi"); }

}  // namespace webhall
