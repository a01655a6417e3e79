/*
 * Queues four kinds of JSON POST requests for the mail service and sends them one at a time on a
 * single thread. Build makes a request and Add lists it, with the stored token or after asking the
 * main client for one, whose answer comes back through HTTP_ProcGetToken. RequestProc picks the
 * first idle request that has its token, runs StartRequest and posts the result. Where the
 * runner's m_lock and g_tokenGuard are both held, m_lock is taken first.
 */
#include "EMailRequests.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/AnswerParsers.h"
#include "common/RequestQueue.h"
#include "mgmt/MgtRequest.h"
#include "metrix/metrix.h"
#include "bellhop/bellhop.h"
#include "urlatlas/urlatlas.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/windows.h"

namespace webhall {
namespace {

// Allocated by AskToken and freed by HTTP_ProcGetToken, or by AskToken itself when no callback
// will come. The callback compares the two pointers with the current runner and its list and never
// follows them, so either object may be gone by then.
struct EMailTokenContext {
  CEMHttpRequestProcEMail* runner;
  CEMHttpRequestEMail* request;
};

std::mutex g_runnerGuard;
// Never destroyed: the process's last runner lives on to its exit, as its thread does.
std::shared_ptr<CEMHttpRequestProcEMail>& Runner() {
  static auto* runner = new std::shared_ptr<CEMHttpRequestProcEMail>;
  return *runner;
}

// The stored mail token: one token serves one request.
std::mutex g_tokenGuard;
std::u16string g_storedToken;

struct EMailKind {
  int type;
  const char* name;
  const WCHAR* path;
};
// Build relies on finding a row here, so a new request type needs its row before it is queued;
// StartRequest refuses a type without one.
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
  // Gives up the reference that the payload's maker handed over; from here on it is reached
  // through the request, and callers must not release it again.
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

// Runs the whole exchange on the runner's thread and returns the state that RequestProc decides
// by. The lock held throughout is the request's own, not the runner's, so the list stays usable
// meanwhile. A request that already has a service was started before and gives -1.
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
    // A null array or a null entry is passed over; if nothing is left, the accounts member is
    // omitted instead of sent empty.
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
  // CancelAll may have released the request after the thread picked it; that state is then
  // returned as it is and no exchange starts.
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
      // ReadMailCode adds 200 to the service's code, so a code of 801 arrives here as 1001.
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

std::shared_ptr<CEMHttpRequestProcEMail> CEMHttpRequestProcEMail::GetInstance() {
  std::lock_guard<std::mutex> guard(g_runnerGuard);
  std::shared_ptr<CEMHttpRequestProcEMail>& runner = Runner();
  if (runner) return runner;
  // The destructor is private, so the default deleter could not call it; a lambda written inside
  // this member function can.
  runner.reset(new CEMHttpRequestProcEMail, [](CEMHttpRequestProcEMail* gone) { delete gone; });
  // The thread holds the runner: once a release lets go of it, it still finds it.
  runner->m_thread.Start([kept = runner] { kept->RequestProc(); });
  return runner;
}

CEMHttpRequestProcEMail::CEMHttpRequestProcEMail() {
  m_event.Create();
  m_lock.Init();
}

CEMHttpRequestProcEMail::~CEMHttpRequestProcEMail() {
  // The thread has let go of the runner, after its release.
  for (CEMHttpRequestEMail* request : m_list) request->Release();
  WH_LOG("client_debug", "[%s] Gone once its last thread let go of it", "EMailRunner");
}

void CEMHttpRequestProcEMail::PostNewOutput(CEMHttpRequest* request, int status) {
  m_gate.Post([request, status] {
    HTTPS_Output* output = HTTPS_Output_New();
    if (!output) return;
    output->requestType = request->GetType();
    output->status = status;
    output->requestId = request->GetRequestId();
    output->userData = static_cast<HTTPS_RecordHead*>(request->GetUserData());
    HoldRecord(output->userData);
    PostHttpResult(output, request->GetType());
    ReleaseRecord(output);
  });
}

void CEMHttpRequestProcEMail::AskToken(CEMHttpRequestEMail* request) {
  KT_StartFunctionBlock block{};
  auto* context = static_cast<EMailTokenContext*>(WH_ALLOC(sizeof(EMailTokenContext)));
  if (!context || !bellhop::DescribeFunction(reinterpret_cast<const void*>(&HTTP_ProcGetToken), &block)) {
    TrackedFree(context);
    FailForToken(request);
    return;
  }
  *context = {this, request};
  block.argument = context;
  // The callback may run before this call returns, and it frees the context. Only a nonzero return
  // leaves the context to be freed here.
  if (KT_StartFunctionNotify(KT_NOTIFY_TOKEN, CurrentUserId().c_str(), &block) != 0) {
    // Nobody will call back with a token.
    TrackedFree(context);
    FailForToken(request);
  }
}

// Removal under the lock decides who reports: if CancelAll has already swapped the list away, the
// request is not found and nothing is posted. The caller needs a reference of its own, because the
// list's reference is given up at the end.
void CEMHttpRequestProcEMail::FailForToken(CEMHttpRequestEMail* request) {
  bool listed = false;
  {
    COSMutex::Lock lock(m_lock);
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
      if (*it != request || request->State() != kStateIdle) continue;
      m_list.erase(it);
      request->SetRequestState(kStateReleased);
      listed = true;
      break;
    }
  }
  if (!listed) return;
  PostNewOutput(request, 2);
  request->Release();
}

LONG CEMHttpRequestProcEMail::Add(CEMHttpRequestEMail* request) {
  const LONG id = request->GetRequestId();
  bool ask = false;
  {
    COSMutex::Lock lock(m_lock);
    // Release sets m_stop before its CancelAll takes this lock, so a request is either listed in
    // time to be cancelled or refused here.
    if (!m_stop) {
      m_list.push_back(request);
      std::u16string stored;
      if (request->NeedToken() && request->AllowStoredToken()) {
        std::lock_guard<std::mutex> guard(g_tokenGuard);
        stored.swap(g_storedToken);
      }
      if (!request->NeedToken() || !stored.empty()) {
        if (!stored.empty()) request->SetToken(stored.c_str());
        m_event.Set();
        return id;
      }
      // Asked for once the lock is left: the main client may answer at once, on this thread.
      ask = true;
      // The list's reference may be dropped while the token is being asked for; this one lasts
      // until AskToken is back.
      request->AddRef();
    }
  }
  if (!ask) {
    // A released runner never runs it.
    request->Release();
    return 0;
  }
  AskToken(request);
  request->Release();
  return id;
}

// Called back by the main client with a token or an error. The pointer copied under the guard
// keeps the runner alive through the call. A request that has left the list meanwhile, or is no
// longer idle, gets nothing and just the context is freed.
int CEMHttpRequestProcEMail::HTTP_ProcGetToken(void* tokenResult, void* context) {
  auto* token = static_cast<EMailTokenContext*>(context);
  if (!token) return 0;
  std::shared_ptr<CEMHttpRequestProcEMail> runner;
  {
    std::lock_guard<std::mutex> guard(g_runnerGuard);
    runner = Runner();
  }
  if (runner && runner.get() == token->runner) {
    const auto* result = static_cast<const HTTP_TokenResult*>(tokenResult);
    CEMHttpRequestEMail* failed = nullptr;
    {
      COSMutex::Lock lock(runner->m_lock);
      for (CEMHttpRequestEMail* request : runner->m_list) {
        if (request != token->request || request->State() != kStateIdle) continue;
        if (result && result->errorCode == 0 && result->token[0]) {
          request->SetToken(result->token);
          runner->m_event.Set();
        } else {
          // FailForToken takes the same lock and then posts, so it is called after this block; the
          // extra reference carries the request across.
          failed = request;
          failed->AddRef();
        }
        break;
      }
    }
    if (failed) {
      runner->FailForToken(failed);
      failed->Release();
    }
  }
  TrackedFree(token);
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
      // Add and HTTP_ProcGetToken set the event under this lock too, so a wake-up cannot fall
      // between the search and the reset. Release sets it without the lock, but after m_stop,
      // which the loop tests again.
      if (!picked) m_event.Reset();
    }
    if (!picked) continue;
    HTTPS_Output* output = HTTPS_Output_New();
    const int state = picked->StartRequest(output);
    if (m_stop)
      WH_LOG("client_debug", "[%s] Result of request[%d : %s] after the close: dropped", "EMailRunner",
             static_cast<int>(picked->GetRequestId()), picked->GetTypeName());
    else if (state != kStateReleased)
      m_gate.Post([output, picked] { PostHttpResult(output, picked->GetType()); });
    std::vector<CEMHttpRequestEMail*> finished;
    {
      COSMutex::Lock lock(m_lock);
      // This entry stands for the thread's own reference. If the request is still in the list, it
      // is pushed a second time below for the list's reference and so gets two releases; after a
      // CancelAll it gets one.
      finished.push_back(picked);
      for (auto it = m_list.begin(); it != m_list.end();) {
        CEMHttpRequestEMail* request = *it;
        const int s = request->State();
        if (request == picked || s == kStateAnswered || s == kStateNoAnswer || s == kStateTokenRejected ||
            s == kStateRefused) {
          it = m_list.erase(it);
          finished.push_back(request);
        } else {
          ++it;
        }
      }
    }
    for (CEMHttpRequestEMail* request : finished) request->Release();
    ReleaseRecord(output);
  }
}

// The swap empties the list in one step, so the thread can pick none of these requests afterwards.
// One that is already sending is not reported here: its result comes from RequestProc, which drops
// it once the runner is stopped.
void CEMHttpRequestProcEMail::CancelAll(int status) {
  std::list<CEMHttpRequestEMail*> cancelled;
  {
    COSMutex::Lock lock(m_lock);
    cancelled.swap(m_list);
    for (CEMHttpRequestEMail* request : cancelled) {
      const WCHAR* token = request->GetToken();
      // An unused token goes back to the store for the next request. The running request's
      // token is read under its own lock, so it is left alone.
      if (request->State() == kStateIdle && token && token[0]) {
        std::lock_guard<std::mutex> guard(g_tokenGuard);
        // The store has room for one token: if it is empty and two requests are ready, the first
        // fills it and the second keeps its own.
        if (g_storedToken.empty()) {
          g_storedToken = token;
          request->SetToken(nullptr);
        }
      }
    }
  }
  for (CEMHttpRequestEMail* request : cancelled) {
    const int state = request->State();
    if (state != kStateAnswered && state != kStateNoAnswer && state != kStateTokenRejected && state != kStateRefused &&
        state != kStateSending) {
      // Set before the post: a StartRequest that finds this state returns it without an exchange,
      // and RequestProc then posts no second result.
      request->SetRequestState(kStateReleased);
      PostNewOutput(request, status);
    }
    request->Release();
  }
}

bool CEMHttpRequestProcEMail::Release(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> once(m_releaseGuard);
  if (m_released) return m_joined;
  m_released = true;
  // The order matters. With m_stop set, Add refuses newcomers; the cancellations go out with
  // status 5 while the gate is still open; the event then wakes an idle thread so that it sees the
  // stop.
  m_stop = true;
  CancelAll(5);
  m_gate.Close();
  m_event.Set();
  m_joined = m_thread.Stop(deadline);
  if (!m_joined)
    WH_LOG("client_debug", "[%s] A request is still in its exchange: its thread is let go", "EMailRunner");
  return m_joined;
}

std::chrono::milliseconds ReleaseWait(std::chrono::milliseconds bound) {
  return ShortenedForTests("release_wait_ms", bound, std::chrono::milliseconds(1));
}

bool ReleaseEMailRunner() {
  std::shared_ptr<CEMHttpRequestProcEMail> runner;
  {
    // Held for the copy alone: the release can wait up to five seconds, and GetInstance and
    // HTTP_ProcGetToken need this guard meanwhile.
    std::lock_guard<std::mutex> guard(g_runnerGuard);
    runner = Runner();
  }
  return !runner || runner->Release(std::chrono::steady_clock::now() + ReleaseWait(CEMHttpRequestProcEMail::kReleaseWait));
}

void RestartEMailRunner() {
  // A released runner is let go outside the guard: its last reference may be this one.
  std::shared_ptr<CEMHttpRequestProcEMail> released;
  // Declared after the pointer above, so it is destroyed first and the lock is open before the
  // runner's reference goes.
  std::lock_guard<std::mutex> guard(g_runnerGuard);
  if (Runner() && Runner()->Stopped()) released = std::move(Runner());
}

}  // namespace webhall

using namespace webhall;

extern "C" {

// Here the caller can decline the stored token: with 0, Add asks the main client for a fresh one.
// The result is the request id, or 0 on bad input or an exception, which must not cross the C
// boundary.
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

// Replaces an unused token, and an empty text clears it. Requests already waiting are not served
// from here; their token comes through HTTP_ProcGetToken.
WEBHALL_API void WINAPI HTTPS_EMail_SetToken(const WCHAR* token) {
  if (!token) return;
  std::lock_guard<std::mutex> guard(g_tokenGuard);
  g_storedToken = token;
}

WEBHALL_API int WINAPI HTTPS_EMail_TokenExist() {
  std::lock_guard<std::mutex> guard(g_tokenGuard);
  return g_storedToken.empty() ? 0 : 1;
}

// Cancels with status 0 but does not stop the runner, so later requests can still be added.
WEBHALL_API void WINAPI HTTPS_EMail_RemoveAllTask() {
  try {
    CEMHttpRequestProcEMail::GetInstance()->CancelAll(0);
  } catch (...) {
  }
}

}  // extern "C"
