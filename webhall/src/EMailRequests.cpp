#include "EMailRequests.h"

#include <atomic>
#include <mutex>

#include "AnswerParsers.h"
#include "RequestQueue.h"
#include "mgmt/MgtRequest.h"
#include "metrix/metrix.h"
#include "bellhop/bellhop.h"
#include "urlatlas/urlatlas.h"
#include "win32/windows.h"

namespace webhall {
namespace {

constexpr DWORD kRunnerStopWait = 40000;

struct EMailTokenContext {
  CEMHttpRequestProcEMail* runner;
  CEMHttpRequestEMail* request;
};

std::mutex g_runnerGuard;
std::atomic<CEMHttpRequestProcEMail*> g_runner{nullptr};

// The stored mail token: one token serves one request.
std::mutex g_tokenGuard;
std::u16string g_storedToken;

struct EMailKind {
  int type;
  const char* name;
  const WCHAR* path;
};
constexpr EMailKind kKinds[] = {
    {HTTP_EMAIL_PERMISIONS, "HTTP_EMAIL_PERMISIONS", u"/startquerymail.cjson"},
    {HTTP_EMAIL_NEW, "HTTP_EMAIL_NEW", u"/newmail.cjson"},
    {HTTP_EMAIL_SYNCSTATUS, "HTTP_EMAIL_SYNCSTATUS", u"/status.cjson"},
    {HTTP_EMAIL_FREEPERMISSIONS, "HTTP_EMAIL_FREEPERMISSIONS", u"/stopquerymail.cjson"},
};

const EMailKind* KindOf(int type) {
  for (const EMailKind& kind : kKinds)
    if (kind.type == type) return &kind;
  return nullptr;
}

void PostNewOutput(CEMHttpRequest* request, int status) {
  HTTPS_Output* output = HTTPS_Output_New();
  if (!output) return;
  output->requestType = request->GetType();
  output->status = status;
  output->requestId = request->GetRequestId();
  output->userData = static_cast<HTTPS_RecordHead*>(request->GetUserData());
  HoldRecord(output->userData);
  PostHttpResult(output, request->GetType());
  ReleaseRecord(output);
}

CEMHttpRequestEMail* Build(int type, bool allowStoredToken, void* payload) {
  const EMailKind* kind = KindOf(type);
  auto* request = new CEMHttpRequestEMail(type, kind->name, allowStoredToken);
  WCHAR base[1024] = {};
  ADDRA_GetMailUrl(base, 1024);
  WCHAR query[512];
  std::u16string url = std::u16string(base) + kind->path + FillCommonQuery(query);
  if (url.size() > 1023) url.resize(1023);
  request->SetUrl(url.c_str());
  request->SetNeedToken(true);
  request->SetUseWebToken(false);
  request->SetResponseHandler(OnHttpReceive);
  request->SetUserData(payload);
  ReleaseRecord(payload);
  return request;
}

LONG QueueJidRequest(int type, const WCHAR* jid, bool allowStoredToken) {
  if (!jid || !jid[0]) return 0;
  PayloadStringW* payload = Alloc_StringW(jid);
  if (!payload) return 0;
  return CEMHttpRequestProcEMail::GetInstance()->Add(Build(type, allowStoredToken, payload));
}

}  // namespace

CEMHttpRequestEMail::CEMHttpRequestEMail(int type, const char* typeName, bool allowStoredToken)
    : CEMHttpRequest(type, typeName, nullptr), m_allowStoredToken(allowStoredToken) {}

int CEMHttpRequestEMail::StartRequest(HTTPS_Output* output) {
  CFunTimeCollection timer(__FILE__, __LINE__, __func__, "server_request", GetTypeName());
  COSMutex::Lock lock(m_lock);
  if (!KindOf(m_type) || !m_userData || m_service) return -1;
  Json::Value body(Json::objectValue);
  body["token"] = Narrow(m_token);
  if (m_type == HTTP_EMAIL_NEW) {
    const auto* record = static_cast<const HTTPS_EMail_New*>(m_userData);
    body["jid"] = Narrow(record->jid);
    Json::Value accounts(Json::arrayValue);
    for (int32_t i = 0; record->accounts && i < record->accountCount; ++i) {
      const HTTPS_EMail_NewAccount* account = record->accounts[i];
      if (!account) continue;
      Json::Value entry(Json::objectValue);
      entry["accountid"] = Narrow(account->accountid);
      entry["account"] = Narrow(account->account);
      accounts.append(entry);
    }
    if (!accounts.empty()) body["accounts"] = accounts;
  } else {
    const auto* jid = static_cast<const PayloadStringW*>(m_userData);
    if (!jid->text) return -1;
    body["jid"] = Narrow(jid->text);
  }
  m_service = CKTWebservo::NewInstance(REQUEST_POST);
  if (!m_service) return -1;
  const std::string text = WriteJsonCompact(body);
  m_service->SetBody(text.c_str(), static_cast<int>(text.size()), 1);
  if (m_state != kStateIdle) return m_state;

  output->requestType = m_type;
  output->requestId = m_requestId;
  output->status = 0;
  ReleaseRecord(output->userData);
  HoldRecord(m_userData);
  output->userData = static_cast<HTTPS_RecordHead*>(m_userData);
  m_state = kStateSending;
  const std::string url = Narrow(m_url);
  m_service->SetURL(url.c_str());
  m_service->SetTimeout(30000);
  SetServiceProxy(m_service);
  if (m_service->Execute(2, 2, -1) == 0) {
    char* answer = nullptr;
    const int length = m_service->ReadAnswer(&answer);
    if (length > 0) {
      m_state = kStateAnswered;
      if (m_handler && m_handler(answer, length, output) != 0) {
        output->status = 4;
        m_state = kStateRefused;
      }
      if (output->status == 1001) m_state = kStateTokenRejected;
    }
    if (answer) m_service->FreeAnswer(answer);
  }
  if (m_state != kStateAnswered || m_service->GetErrorLevel() >= 2) {
    char* error = m_service->GetErrorText();
    WH_LOG("client_debug", "Recv response url: %s, err info: %s", url.c_str(), error ? error : "");
    MetrixRunLogEx(error ? error : "");
    if (error) m_service->FreeErrorText(error);
    m_state = kStateNoAnswer;
  }
  return m_state;
}

CEMHttpRequestProcEMail* CEMHttpRequestProcEMail::GetInstance() {
  std::lock_guard<std::mutex> guard(g_runnerGuard);
  if (!g_runner) g_runner = new CEMHttpRequestProcEMail;
  return g_runner;
}

CEMHttpRequestProcEMail::CEMHttpRequestProcEMail() {
  m_event.Create();
  m_lock.Init();
  m_thread.Start(ThreadProc, this);
}

void CEMHttpRequestProcEMail::AskToken(CEMHttpRequestEMail* request) {
  KT_StartFunctionBlock block{};
  auto* context = static_cast<EMailTokenContext*>(WH_ALLOC(sizeof(EMailTokenContext)));
  if (!context || !bellhop::DescribeFunction(reinterpret_cast<const void*>(&HTTP_ProcGetToken), &block)) {
    TrackedFree(context);
    PostNewOutput(request, 2);
    return;
  }
  *context = {this, request};
  block.argument = context;
  if (KT_StartFunctionNotify(KT_NOTIFY_TOKEN, CurrentUserId().c_str(), &block) != 0) {
    // Nobody will call back with a token.
    TrackedFree(context);
    PostNewOutput(request, 2);
  }
}

LONG CEMHttpRequestProcEMail::Add(CEMHttpRequestEMail* request) {
  const LONG id = request->GetRequestId();
  {
    COSMutex::Lock lock(m_lock);
    m_list.push_back(request);
    if (!request->NeedToken()) {
      m_event.Set();
      return id;
    }
    std::u16string stored;
    if (request->AllowStoredToken()) {
      std::lock_guard<std::mutex> guard(g_tokenGuard);
      stored.swap(g_storedToken);
    }
    if (!stored.empty()) {
      request->SetToken(stored.c_str());
      m_event.Set();
      return id;
    }
    // Held while the main client is asked: a cancel-all may drop the list's reference.
    request->AddRef();
  }
  // Asked without the runner's lock: the data manager and the main client are outside code,
  // and the answer takes that lock.
  AskToken(request);
  request->Release();
  return id;
}

int CEMHttpRequestProcEMail::HTTP_ProcGetToken(void* tokenResult, void* context) {
  auto* token = static_cast<EMailTokenContext*>(context);
  if (!token) return 0;
  CEMHttpRequestProcEMail* runner = token->runner;
  if (runner && runner == g_runner.load()) {
    COSMutex::Lock lock(runner->m_lock);
    for (CEMHttpRequestEMail* request : runner->m_list) {
      if (request != token->request || request->State() != kStateIdle) continue;
      const auto* result = static_cast<const HTTP_TokenResult*>(tokenResult);
      if (result && result->errorCode == 0 && result->token[0]) {
        request->SetToken(result->token);
        runner->m_event.Set();
      } else {
        PostNewOutput(request, 2);
      }
      break;
    }
  }
  TrackedFree(token);
  return 0;
}

int CEMHttpRequestProcEMail::ThreadProc(void* self) {
  static_cast<CEMHttpRequestProcEMail*>(self)->RequestProc();
  return 0;
}

void CEMHttpRequestProcEMail::RequestProc() {
  while (!m_stop) {
    WaitForSingleObject(m_event.Handle(), INFINITE);
    if (m_stop) break;
    CEMHttpRequestEMail* picked = nullptr;
    {
      COSMutex::Lock lock(m_lock);
      for (CEMHttpRequestEMail* request : m_list) {
        const WCHAR* token = request->GetToken();
        if (request->State() == kStateIdle && (!request->NeedToken() || (token && token[0]))) {
          picked = request;
          picked->AddRef();
          break;
        }
      }
      if (!picked) m_event.Reset();
    }
    if (!picked) continue;
    HTTPS_Output* output = HTTPS_Output_New();
    const int state = picked->StartRequest(output);
    if (!m_stop && state != kStateReleased) PostHttpResult(output, picked->GetType());
    {
      COSMutex::Lock lock(m_lock);
      picked->Release();
      for (auto it = m_list.begin(); it != m_list.end();) {
        CEMHttpRequestEMail* request = *it;
        const int s = request->State();
        if (request == picked || s == kStateAnswered || s == kStateNoAnswer || s == kStateTokenRejected ||
            s == kStateRefused) {
          it = m_list.erase(it);
          request->Release();
        } else {
          ++it;
        }
      }
    }
    ReleaseRecord(output);
  }
}

void CEMHttpRequestProcEMail::CancelAll(int status) {
  COSMutex::Lock lock(m_lock);
  for (CEMHttpRequestEMail* request : m_list) {
    const WCHAR* token = request->GetToken();
    const int state = request->State();
    // An unused token goes back to the store for the next request. The running request's
    // token is read under its own lock, so it is left alone.
    if (state == kStateIdle && token && token[0]) {
      std::lock_guard<std::mutex> guard(g_tokenGuard);
      if (g_storedToken.empty()) {
        g_storedToken = token;
        request->SetToken(nullptr);
      }
    }
    if (state != kStateAnswered && state != kStateNoAnswer && state != kStateTokenRejected && state != kStateRefused &&
        state != kStateSending) {
      request->SetRequestState(kStateReleased);
      PostNewOutput(request, status);
    }
    request->Release();
  }
  m_list.clear();
}

void CEMHttpRequestProcEMail::Release() {
  m_stop = 1;
  CancelAll(5);
  m_event.Set();
  m_thread.Stop(kRunnerStopWait);
}

void ReleaseEMailRunner() {
  if (CEMHttpRequestProcEMail* runner = g_runner.load()) runner->Release();
}

void RestartEMailRunner() {
  std::lock_guard<std::mutex> guard(g_runnerGuard);
  CEMHttpRequestProcEMail* runner = g_runner.load();
  if (runner && runner->Stopped()) {
    g_runner = nullptr;
    delete runner;
  }
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API LONG WINAPI HTTPS_EMail_GetPermissions(const WCHAR* jid, int allowStoredToken) {
  try {
    return QueueJidRequest(HTTP_EMAIL_PERMISIONS, jid, allowStoredToken != 0);
  } catch (...) {
    return 0;
  }
}

WEBHALL_API LONG WINAPI HTTPS_EMail_NotifyNewEmail(const HTTPS_EMail_New* record) {
  try {
    if (!record || !record->jid || !record->jid[0]) return 0;
    HTTPS_EMail_New* copy = HTTPS_EMail_New_Dup(record);
    if (!copy) return 0;
    return CEMHttpRequestProcEMail::GetInstance()->Add(Build(HTTP_EMAIL_NEW, true, copy));
  } catch (...) {
    return 0;
  }
}

WEBHALL_API LONG WINAPI HTTPS_EMail_SyncStatus(const WCHAR* jid) {
  try {
    return QueueJidRequest(HTTP_EMAIL_SYNCSTATUS, jid, true);
  } catch (...) {
    return 0;
  }
}

WEBHALL_API LONG WINAPI HTTPS_EMail_FreePermissions(const WCHAR* jid) {
  try {
    return QueueJidRequest(HTTP_EMAIL_FREEPERMISSIONS, jid, true);
  } catch (...) {
    return 0;
  }
}

WEBHALL_API void WINAPI HTTPS_EMail_SetToken(const WCHAR* token) {
  if (!token) return;
  std::lock_guard<std::mutex> guard(g_tokenGuard);
  g_storedToken = token;
}

WEBHALL_API int WINAPI HTTPS_EMail_TokenExist() {
  std::lock_guard<std::mutex> guard(g_tokenGuard);
  return g_storedToken.empty() ? 0 : 1;
}

WEBHALL_API void WINAPI HTTPS_EMail_RemoveAllTask() {
  try {
    CEMHttpRequestProcEMail::GetInstance()->CancelAll(0);
  } catch (...) {
  }
}

}  // extern "C"
