/*
 * Keeps the web login token and runs the login that obtains it. A login request posts the
 * session's account and access token; when the answer has status 1030 or 1001, it asks the shared
 * CWebToken for a new grant, waits for the outcome and tries once more. The grant reports through
 * a completion that may run on another thread, so the grant state is the meeting point between
 * that thread and the waiting login. The token, the pending grant and the time of the last grant
 * are changed under one lock, while grants are started, queried and released outside it.
 */
#include "WebToken.h"

#include <thread>

#include "common/AnswerParsers.h"
#include "common/RequestQueue.h"
#include "kelda/kelda.h"
#include "urlatlas/urlatlas.h"
#include "win32/windows.h"

namespace webhall {
namespace {

// A grant of KeldaService, kept by its request handle.
class KeldaGrant : public CWebToken::Grant {
 public:
  // Takes over the caller's reference to the request; the destructor gives it back.
  explicit KeldaGrant(IKeldaRequest* request) : m_request(request) {}
  ~KeldaGrant() override {
    if (m_request) m_request->Release();
  }
  bool CanRun() override { return m_request && m_request->CanRun() != 0; }

 private:
  IKeldaRequest* m_request;
};

// Returns null when no request was started. A completion without a result reports -1, which
// OnGrantFinished counts as a failure like other nonzero codes. The lambda captures just the
// function pointer, so it depends on no object that could be gone when it runs.
CWebToken::Grant* StartKeldaGrant(const std::u16string& refreshToken, void (*completion)(int errorCode)) {
  IAuthToken* parameter = nullptr;
  if (KELDA_NewAuthToken(&parameter) != 0 || !parameter) return nullptr;
  parameter->SetRefreshToken(refreshToken.c_str());
  parameter->SetGetSubAccounts(0);
  IKeldaRequest* request = nullptr;
  KELDA_GrantOauthToken(
      parameter,
      [completion](IAuthTokenResult* result, IAuthToken*) { completion(result ? result->GetErrorCode() : -1); },
      &request);
  parameter->Release();
  return request ? new KeldaGrant(request) : nullptr;
}

CWebToken::GrantStarter g_grantStarter = StartKeldaGrant;

}  // namespace

// The lock is initialised before the object can be seen by others, and static initialisation runs
// once even with several threads. The object is not deleted, so a late completion still finds it.
CWebToken* CWebToken::GetInstance() {
  static CWebToken* instance = [] {
    auto* token = new CWebToken;
    token->m_lock.Init();
    return token;
  }();
  return instance;
}

std::u16string CWebToken::GetToken() {
  COSMutex::Lock lock(m_lock);
  return m_token;
}

void CWebToken::SetToken(const std::u16string& token) {
  COSMutex::Lock lock(m_lock);
  m_token = token;
}

// Setting the state to idle ends the wait of a login in Run, and a last grant time of 0 lets the
// next login ask for a grant without the waiting period. The dropped grant is declared before the
// lock because locals are destroyed in reverse order.
void CWebToken::Clear() {
  std::shared_ptr<Grant> dropped;  // let go once the lock is left
  COSMutex::Lock lock(m_lock);
  m_token.clear();
  dropped = std::move(m_pending);
  m_grantState = kIdle;
  m_lastGrant = 0;
}

void CWebToken::SetGrantStarter(GrantStarter starter) { g_grantStarter = starter ? starter : StartKeldaGrant; }

void CWebToken::OnGrantFinished(int errorCode) {
  CWebToken* self = GetInstance();
  std::shared_ptr<Grant> finished;  // let go once the lock is left
  COSMutex::Lock lock(self->m_lock);
  finished = std::move(self->m_pending);
  self->m_grantState = errorCode != 0 ? kFailed : kSucceeded;
}

// Starts a grant unless one is still running or the last start is too recent. It reports nothing
// itself: the caller reads GrantState, which after an early return still holds the outcome of the
// earlier grant.
void CWebToken::GrantOauthToken() {
  std::shared_ptr<Grant> pending;
  {
    COSMutex::Lock lock(m_lock);
    pending = m_pending;
  }
  // Asked without the lock: the grant's request takes locks of its own.
  if (m_grantState != kIdle && pending && pending->CanRun()) return;
  const int64_t now = KT_GetCurrentTime();
  {
    COSMutex::Lock lock(m_lock);
    // With a last start at 1000, a call at 1300 returns and one at 1301 goes on. A clock set back
    // gives a negative difference and returns too.
    if (now - m_lastGrant < 0 || now - m_lastGrant <= 300) return;
    m_lastGrant = now;
    // Set before the starter is called, so an outcome reported before the starter returns is not
    // overwritten. The lock is also free by then, because the completion needs it.
    m_grantState = kRunning;
  }
  IKeldaSession* session = nullptr;
  std::u16string refresh;
  if (KELDA_GetSession(&session) == 0 && session) refresh = ReadWholeText(session, &IKeldaSession::GetRefreshToken);
  std::shared_ptr<Grant> grant(g_grantStarter ? g_grantStarter(refresh, OnGrantFinished) : nullptr);
  COSMutex::Lock lock(m_lock);
  if (!grant) {
    // Nobody can grant: the login ends with its first answer.
    if (m_grantState == kRunning) m_grantState = kFailed;
    return;
  }
  // The completion may already have run on another thread; a grant no longer awaited goes
  // once the lock is left.
  if (m_grantState == kRunning) m_pending = std::move(grant);
}

CEMHttpRequestLogin::CEMHttpRequestLogin(CKTWebservo* service) : CEMHttpRequest(WEB_LOGIN, "WEB_LOGIN", service) {}

// Runs before queuing and again after a successful grant, so it reads the session anew each time
// to pick up the fresh access token. Without an access token, authn_token and pswd are left out of
// the body.
void CEMHttpRequestLogin::FillRequest() {
  std::u16string account, accessToken;
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) == 0 && session) {
    account = ReadWholeText(session, &IKeldaSession::GetAccount);
    accessToken = ReadWholeText(session, &IKeldaSession::GetAccessToken);
  }
  WCHAR base[1024] = {};
  ADDRA_GetWebLoginUrl(base, 1024);
  std::u16string url = base;
  url += !url.empty() && url.back() == u'/' ? u"common/Login.cjson?client=win&puse=win"
                                            : u"/common/Login.cjson?client=win&puse=win";
  SetUrl(url.c_str());
  // This request is the one that fetches the token, so it must not require one.
  SetNeedToken(false);
  SetResponseHandler(OnHttpReceive);
  Json::Value body(Json::objectValue);
  body["login_name"] = Narrow(account.c_str());
  if (!accessToken.empty()) {
    body["authn_token"] = Narrow(accessToken.c_str());
    body["pswd"] = "";
  }
  body["old_token"] = "";
  const std::string text = WriteJsonCompact(body);
  if (m_service) m_service->SetBody(text.c_str(), static_cast<int>(text.size()), 1);
}

// Reports one answer to m_finish: the second if a grant succeeded, otherwise the first. The retry
// is not repeated, even if its answer again has status 1030 or 1001.
void CEMHttpRequestLogin::Run() {
  HTTPS_Output* output = HTTPS_Output_New();
  WH_LOG("client_debug", "Start http request(Multi): id=%d, type=[%d:%s], Retry=[%d/%d]", static_cast<int>(m_requestId),
         m_type, GetTypeName(), m_tryCount, m_maxTryCount);
  int state = StartRequest(output);
  if (output && (output->status == 1030 || output->status == 1001)) {
    CWebToken* token = CWebToken::GetInstance();
    token->GrantOauthToken();
    // Polls every 10 ms, holding the running thread, until the grant ends or the request is
    // released or may no longer run.
    while (m_state != kStateReleased) {
      if (!CanRun()) break;
      const int grant = token->GrantState();
      if (grant == CWebToken::kSucceeded) {
        FillRequest();
        // The first answer is let go before its pointer is replaced; the release at the end covers
        // just the last one.
        ReleaseRecord(output);
        output = HTTPS_Output_New();
        state = StartRequest(output);
        break;
      }
      if (grant != CWebToken::kRunning) break;
      Sleep(10);
    }
  }
  if (m_finish && m_finishContext) m_finish(this, state, output, m_finishContext);
  ReleaseRecord(output);
}

// Expects the output of a web login, since the result is cast without a check of its type. The
// token is replaced only on status 0 with a non-empty token; otherwise the held one stays and
// false is returned.
bool KeepWebLoginToken(const HTTPS_Output* output) {
  const auto* info = output ? reinterpret_cast<const HTTPS_WebLoginInfo*>(output->result) : nullptr;
  if (!output || output->status != 0 || !info || !info->token || !info->token[0]) return false;
  CWebToken::GetInstance()->SetToken(info->token);
  return true;
}

}  // namespace webhall

using namespace webhall;

extern "C" {

// Returns the id of a login already under way instead of starting a second, and -1 on an
// exception. A request the queue refuses is released here.
WEBHALL_API LONG WINAPI HTTPA_WebLogin() {
  try {
    const auto queue = CHttpRequestMQ::GetInstance();
    LONG id = 0;
    if (queue->IsRequesting(WEB_LOGIN, &id)) return id;
    auto* request = new CEMHttpRequestLogin(CKTWebservo::NewInstance(REQUEST_POST));
    request->FillRequest();
    const LONG added = queue->AddRequest(request, true);
    if (added < 0) request->Release();
    return added;
  } catch (...) {
    return -1;
  }
}

WEBHALL_API void WINAPI HTTPA_WebLogoff() {
  try {
    // Stops requests of other types as well as the login, before the token is cleared.
    CHttpRequestMQ::GetInstance()->StopAllRequest();
    CWebToken::GetInstance()->Clear();
  } catch (...) {
  }
}

}  // extern "C"
