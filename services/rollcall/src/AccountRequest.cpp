/*
 * Carries account requests to the web service on a single worker thread. AddRequest lists a
 * request and wakes Worker, which picks the first sendable one, runs StartRequest, and then either
 * posts the output and removes the request or leaves it listed for another try after a new login.
 * The list owns one reference to a request and the worker takes another while sending, so a stop
 * from another thread can drop it from the list mid-exchange. m_lock guards the list, while the
 * atomic m_state settles whether an answer or a stop came first.
 */
#include "AccountRequest.h"

#include <cstring>
#include <mutex>

#include "kelda/kelda.h"
#include "metrix/metrix.h"
#include "urlatlas/urlatlas.h"
#include "win32/module.h"
#include "win32/windows.h"

namespace webhall {
const char kModuleName[] = "Rollcall";
}  // namespace webhall

namespace rollcall {

using webhall::DupTextA;
using webhall::DupTextW;
using webhall::HoldRecord;
using webhall::Narrow;
using webhall::ReadWholeText;
using webhall::ReleaseRecord;
using webhall::TrackedFree;

namespace {

constexpr DWORD kWorkerStopWait = 40000;

// Incremented before use, so the first request gets id 1; StopRequest relies on this when it
// ignores ids of 0 and below.
std::atomic<LONG> g_nextId{0};

// Guards both login texts: the worker writes them while it reads a login answer, and request
// builders may read them on other threads. The getters therefore return copies.
std::mutex g_storeGuard;
std::u16string g_sessionText;
std::u16string g_newUid;

std::mutex g_queueGuard;
CEMHttpRequestProc* g_queue = nullptr;

void LogUrl(const std::string& url) { webhall::WriteHttpLog(url.c_str(), "HttpUrl", 1); }

}  // namespace

std::u16string SessionText() {
  std::lock_guard<std::mutex> lock(g_storeGuard);
  return g_sessionText;
}

std::u16string NewUid() {
  std::lock_guard<std::mutex> lock(g_storeGuard);
  return g_newUid;
}

void StoreLoginAnswer(const WCHAR* session, const WCHAR* newUid) {
  std::lock_guard<std::mutex> lock(g_storeGuard);
  // Kept whole: the server knows a session only by all of its text.
  if (session) g_sessionText = session;
  // A null argument keeps the earlier value, so an answer lacking one of the two fields does not
  // wipe what an earlier login stored.
  if (newUid) g_newUid = newUid;
}

// ---------------------------------------------------------------- request

CEMHttpRequest::CEMHttpRequest(int type, const char* typeName, CKTWebservo* service)
    : m_type(type), m_typeName(DupTextA(typeName)), m_requestId(++g_nextId), m_service(service) {}

// Reached only through Release, since the destructor is protected. The request owns its service
// instance and its text copies, but merely a reference to the user data.
CEMHttpRequest::~CEMHttpRequest() {
  TrackedFree(m_typeName);
  TrackedFree(m_url);
  TrackedFree(m_subUrl);
  TrackedFree(m_serviceId);
  ReleaseRecord(m_userData);
  if (m_service) CKTWebservo::FreeInstance(m_service);
}

LONG CEMHttpRequest::Release() {
  const LONG count = --m_refCount;
  if (count == 0) {
    m_state = kStopped;
    delete this;
  }
  // The count comes from the local copy because the object may already be deleted here.
  return count;
}

int CEMHttpRequest::TokenRequest(void*) {
  if (m_useWebToken) webhall::WriteHttpLog("TokenRequest is use web token", "TokenRequestError", 2);
  return 0;
}

void CEMHttpRequest::Replace(WCHAR** field, const WCHAR* text) {
  if (*field == text) return;
  // Copied before the old text is freed, so a text pointing into the old buffer is still readable.
  WCHAR* copy = DupTextW(text);
  TrackedFree(*field);
  *field = copy;
}

int CEMHttpRequest::SetUserData(void* payload) {
  if (payload == m_userData) return 0;
  ReleaseRecord(m_userData);
  m_userData = nullptr;
  if (!payload) return 0;
  // The payload must begin with a record head that has both hold and release functions; otherwise
  // 1 is returned, and the previous payload has already been let go.
  if (!webhall::AsHead(payload)->hold || !webhall::AsHead(payload)->release) return 1;
  HoldRecord(payload);
  m_userData = payload;
  return 0;
}

int CEMHttpRequest::FillUrl() {
  // A URL set beforehand wins; BuildRequest sets one, and the lookup below serves requests that
  // came without.
  if (HasUrl()) return 1;
  WCHAR base[5120] = {};
  ADDRA_GetWebservoUrl(m_serviceId ? m_serviceId : u"", base, 5120);
  const std::u16string url = webhall::JoinUrl(base, m_subUrl ? m_subUrl : u"");
  Replace(&m_url, url.c_str());
  return 1;
}

// Performs one exchange and returns the resulting state, or -1 without an output or service. A
// request that is not idle is not sent; its current state is returned.
int CEMHttpRequest::StartRequest(HTTPS_Output* output) {
  CFunTimeCollection timer(__FILE__, __LINE__, __func__, "server_request", m_typeName ? m_typeName : "");
  if (!output || !m_service) return -1;
  if (m_state != kIdle) return m_state;
  if (!HasUrl()) FillUrl();
  output->requestType = m_type;
  output->requestId = m_requestId;
  output->status = 0;
  ReleaseRecord(output->userData);
  // The output gets its own reference to the payload, because it can outlive the request.
  HoldRecord(m_userData);
  output->userData = static_cast<HTTPS_RecordHead*>(m_userData);

  const std::string url = Narrow(m_url);
  LogUrl(url);
  m_state = kSending;
  m_service->SetURL(url.c_str());
  m_service->SetTimeout(30000);
  webhall::SetServiceProxy(m_service);
  if (m_service->Execute(2, 2, -1) == 0) {
    char* body = nullptr;
    const int length = m_service->ReadAnswer(&body);
    // A stop during the exchange wins: the answer is taken only while the state is still 1.
    int sending = kSending;
    if (length > 0 && m_state.compare_exchange_strong(sending, kAnswered)) {
      if (m_handler && m_handler(m_type, body, length, output) != 0) {
        // A handler that returns nonzero turns the answer into status 4 and state kRefused.
        output->status = 4;
        m_state = kRefused;
      }
      // Status 1006, taken from the answer's code, makes Worker log in again and repeat the
      // request.
      if (output->status == 1006) m_state = kLoginAgain;
    }
    if (body) m_service->FreeAnswer(body);
  }
  if (m_state != kAnswered || m_service->GetErrorLevel() >= 2) {
    char* error = m_service->GetErrorText();
    LOGA_logA("Rollcall", __FILE__, __LINE__, __func__, "nontrace", "client_debug", 0,
              "Recv response url: %s, err info: %s", url.c_str(), error ? error : "");
    webhall::MetrixRunLogEx(error ? error : "");
    if (error) m_service->FreeErrorText(error);
  }
  return m_state;
}

// ---------------------------------------------------------------- queue

CEMHttpRequestProc* CEMHttpRequestProc::GetInstance() {
  std::lock_guard<std::mutex> guard(g_queueGuard);
  if (!g_queue) g_queue = new CEMHttpRequestProc;
  return g_queue;
}

CEMHttpRequestProc::CEMHttpRequestProc() {
  // Lock and event must exist before the thread starts, since Worker uses both at once.
  m_lock.Init();
  m_event.Create();
  m_thread.Start(ThreadProc, this);
}

// The list takes over the constructor's reference, so the caller must not release it. A login goes
// to the front so that requests waiting for a new session are sent after it.
void CEMHttpRequestProc::AddRequest(CEMHttpRequest* request) {
  COSMutex::Lock lock(m_lock);
  if (request->Type() == HTTP_ACCOUNT_LOGIN)
    m_list.push_front(request);
  else
    m_list.push_back(request);
  m_event.Set();
}

// Returns 0 with a request the caller must release, 10 for an empty list, 1 for a null argument,
// and -1 when requests are listed but none can be sent yet.
int CEMHttpRequestProc::PickRequest(CEMHttpRequest** request) {
  if (!request) return 1;
  COSMutex::Lock lock(m_lock);
  // The wake-up is cleared under the lock that AddRequest sets it under: cleared after the
  // lock was let go, it could swallow the wake-up of a request added in between, which then
  // waited for the next request to be sent.
  if (m_list.empty()) {
    m_event.Reset();
    return 10;
  }
  for (CEMHttpRequest* candidate : m_list) {
    // A request without its own URL has to wait until ADDRA_IsReadly is nonzero, as FillUrl will
    // ask for the address; one with a URL can go earlier.
    if (candidate->State() == kIdle && (ADDRA_IsReadly() != 0 || candidate->HasUrl())) {
      candidate->AddRef();
      *request = candidate;
      return 0;
    }
  }
  return -1;
}

void CEMHttpRequestProc::RemoveRequest(CEMHttpRequest* request) {
  COSMutex::Lock lock(m_lock);
  // Gives back the worker's reference from PickRequest. If the request is still listed, the list's
  // reference keeps it alive for the loop; if a stop already removed it, only the pointer value is
  // compared below.
  request->Release();
  for (auto it = m_list.begin(); it != m_list.end();) {
    CEMHttpRequest* listed = *it;
    const int state = listed->State();
    if (listed == request || state == kAnswered || state == 3 || state == kLoginAgain || state == kRefused) {
      it = m_list.erase(it);
      listed->Release();
    } else {
      ++it;
    }
  }
}

CEMHttpRequest* CEMHttpRequestProc::FindUnfinishedRequest(int type) {
  COSMutex::Lock lock(m_lock);
  for (CEMHttpRequest* request : m_list)
    if (request->Type() == type && request->Unfinished()) return request;
  return nullptr;
}

void CEMHttpRequestProc::StopRequest(LONG id, unsigned status) {
  if (id <= 0) return;
  COSMutex::Lock lock(m_lock);
  for (auto it = m_list.begin(); it != m_list.end();) {
    CEMHttpRequest* request = *it;
    if (request->Id() != id) {
      ++it;
      continue;
    }
    if (request->Unfinished()) {
      // Set before posting: StartRequest can then no longer move the state to kAnswered, and
      // Worker sees kStopped and posts no second result.
      request->SetState(kStopped);
      PostNewResult(request, status);
    }
    it = m_list.erase(it);
    request->Release();
  }
}

void CEMHttpRequestProc::StopAllRequest(unsigned status) {
  COSMutex::Lock lock(m_lock);
  for (CEMHttpRequest* request : m_list) {
    if (request->Unfinished()) {
      request->SetState(kStopped);
      PostNewResult(request, status);
    }
    request->Release();
  }
  m_list.clear();
}

LONG CEMHttpRequestProc::StartAccountLogin(int postFlag) {
  // A login already under way is shared: its id is returned and postFlag has no effect on it.
  if (CEMHttpRequest* listed = FindUnfinishedRequest(HTTP_ACCOUNT_LOGIN)) return listed->Id();
  std::u16string account;
  std::u16string accessToken;
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) {
    account = ReadWholeText(session, &IKeldaSession::GetAccount);
    accessToken = ReadWholeText(session, &IKeldaSession::GetAccessToken);
  }
  CEMHttpRequest* request = CreateRequestAccountLogin(account.c_str(), accessToken.c_str());
  if (!request) return 0;
  request->SetPostFlag(postFlag);
  // Read before AddRequest, after which the worker may finish and free the request.
  const LONG id = request->Id();
  AddRequest(request);
  return id;
}

int CEMHttpRequestProc::ThreadProc(void* self) {
  static_cast<CEMHttpRequestProc*>(self)->Worker();
  return 0;
}

namespace {

// Rewrites the request's x-sid line with the latest session text.
void UpdateSidHeader(CEMHttpRequest* request) {
  CKTWebservo* service = request->Service();
  // The first run keeps the header BuildRequest wrote. The signature does not cover the session,
  // so x-sid can change on a repeat without signing again.
  if (!service || request->RunCount() == 0 || request->Type() == HTTP_ACCOUNT_LOGIN) return;
  const std::string session = Narrow(SessionText().c_str());
  if (session.empty()) return;
  for (std::string& line : service->HeaderList()) {
    if (line.find("x-sid:") == std::string::npos) continue;
    line = "x-sid: " + session;
    break;
  }
}

}  // namespace

void CEMHttpRequestProc::Worker() {
  while (!m_stop) {
    WaitForSingleObject(m_event.Handle(), INFINITE);
    if (m_stop) break;
    CEMHttpRequest* request = nullptr;
    const int picked = PickRequest(&request);
    if (picked == 10) continue;
    if (picked != 0) {
      // Something is listed but not sendable, so the list is polled every 5 ms instead of waiting
      // on the event.
      Sleep(5);
      continue;
    }
    UpdateSidHeader(request);
    HTTPS_Output* output = HTTPS_Output_New();
    const int state = request->StartRequest(output);
    request->CountRun();
    if (m_stop) {
      request->Release();
      ReleaseRecord(output);
      break;
    }
    // CountRun has already counted this run: 1006 on runs 1 and 2 gives counts 1 and 2 and another
    // try, while a third gives 3 and the result is delivered.
    if (state == kLoginAgain && request->RunCount() < 3) {
      request->SetState(kIdle);
      // Only the worker's reference goes; the list's keeps the request queued behind the login
      // added next. That login has post flag 0, so its result is not posted.
      request->Release();
      StartAccountLogin(0);
    } else if (state == kLoginAgain) {
      if (request->State() == kStopped) {
        request->Release();
      } else {
        if (request->PostFlag()) PostHttpResult(output, request->Type());
        RemoveRequest(request);
      }
    } else {
      if (request->State() != kStopped && request->PostFlag()) PostHttpResult(output, request->Type());
      RemoveRequest(request);
    }
    ReleaseRecord(output);
  }
}

void CEMHttpRequestProc::Stop() {
  // The flag comes before the event: a worker woken first could find the list empty, reset the
  // event and wait again without end.
  m_stop = true;
  StopAllRequest(5);
  m_event.Set();
  m_thread.Stop(kWorkerStopWait);
}

}  // namespace rollcall
