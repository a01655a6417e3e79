// One log-in of the network object: the log-in thread (token, servers, connection loop),
// the answers of the log-in that the object handles itself, and the reconnection after a
// lost session.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/http/NameLookup.h"
#include "core/net/KeldaHttpPro.h"
#include "core/http/TempLog.h"
#include "core/maincontrol/MainControlRequest.h"
#include "core/dispatch/AppCall.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/util/LibraryThreads.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestStats.h"
#include "core/net/NetworkProcMgr.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/net/TestSwitches.h"
#include "core/transport/Wirelane.h"
#include "core/tcp/SecurityMode.h"
#include "core/httptrans/WirelaneCurl.h"
#include "core/httptrans/WirelaneHttp.h"
#include "core/tcp/WirelaneTcp.h"
#include "core/ws/WirelaneWS.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/util/ThreadName.h"
#include "records/runtime/LocalRecord.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

// Error codes of the log-in.
constexpr int32_t kNoSession = 2;
constexpr int32_t kLostWhileAuthenticating = 8;
constexpr int32_t kRedirect = 101;
constexpr int32_t kNoTestServer = 50;
constexpr int32_t kNoClient = 54;
constexpr int32_t kNoCompanyAccount = 69;
constexpr int32_t kCompanyNotActivated = 500504;
constexpr int32_t kCompanyInactive = 500505;
constexpr int32_t kPasswordPathRefused = 500518;
constexpr int32_t kPasswordPathCode = 770000;
constexpr int32_t kAccountStopped = 779010;
constexpr int32_t kAccountFrozen = 779011;
constexpr int32_t kNotRun = 0x7FFFFFFF;

// Kinds of the log-in that have no name.
constexpr int32_t kKindCompanyAccount = 1;
constexpr int32_t kKindInternalToken = 3;
constexpr int32_t kKindRefreshToken = 4;
constexpr int32_t kKindSwitched = 5;
constexpr int32_t kKindLoginStarted = 6;

constexpr uint64_t kAuthWaitMs = 30000;

// The test hook at each connect (NWO_HoldConnectedForTest).
std::atomic<ConnectedHold> g_connectedHold{nullptr};
// The test hook at the log-out's end (NWO_HoldLogoutEndForTest).
std::atomic<LogoutEndHold> g_logoutEndHold{nullptr};
// The test hook as a reconnection leaves the lost session (NWO_HoldLostSessionForTest).
std::atomic<LostSessionHold> g_lostSessionHold{nullptr};
constexpr uint32_t kPollMs = 100;
constexpr uint64_t kCountdownStepMs = 1000;

constexpr int32_t kNonRetryable[] = {23,     64,     100,    101,    104,    105,    107,    108,    500500,
                                     500504, 500505, 500517, 500518, 770000, 770009, 779000, 779007, 779008,
                                     779009, 779010, 779011, 779012, 779013, 780003, 780004};

bool IsRetryableLoginError(int32_t code) {
  for (int32_t fixed : kNonRetryable)
    if (code == fixed) return false;
  return true;
}

std::string WideToUtf8(const char16_t* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

bool SameTextNoCase(const char16_t* left, const char16_t* right) {
  if (!left || !right) return false;
  return strcasecmp(WideToUtf8(left).c_str(), WideToUtf8(right).c_str()) == 0;
}

// Waits for a location client to end its exchange (its request thread wakes the wait as it
// ends), or for the object's close (which wakes it too): a query that waits for an
// unreachable service is then left to end on its own thread. The waiting thread waits for the
// request thread meanwhile (core/util/TurnWait.h); the wait follows the process clock, which
// the close's wake ends.
template <class Client> void WaitDone(Client* client, const std::atomic<bool>& closing) {
  const qv::WaitingFor waiting({client->Thread()});
  NetWaitUntil(INFINITE, [client, &closing] { return client->done() || closing.load(); });
}

// Ends an authentication wait from 2 to the given phase; false when the wait had ended.
bool LeaveAuthentication(std::atomic<int32_t>& phase, int32_t next) {
  int32_t expected = LOGIN_AUTHENTICATING;
  if (!phase.compare_exchange_strong(expected, next)) return false;
  NetNotifyWaits();
  return true;
}

}  // namespace

const char* NWO_ConnectTypeName(int32_t connectType) {
  switch (connectType) {
    case CONNECT_NULL: return "CONNECT_NULL";
    case CONNECT_ALL: return "CONNECT_ALL";
    case CONNECT_TCP: return "CONNECT_TCP";
    case CONNECT_HTTPS: return "CONNECT_HTTPS";
    case CONNECT_HTTP: return "CONNECT_HTTP";
    case CONNECT_WS: return "CONNECT_WS";
    default: return "CONNECT_UNKNOWN";
  }
}

void CEIMNetworkProc::EndLogout(bool onTask) {
  if (const LogoutEndHold hold = g_logoutEndHold.load()) hold(*this);
  // The object's stop ends the connections itself. Without a task the next log-in's first
  // step ends them, or the session's end.
  const SessionState now = State();
  if (onTask && (now == SessionState::kLogoutEnding || now == SessionState::kLogoutEndingThenLogIn)) ResetConnection();
  // Ended before its connection reported the end (a log-in asked during the drain): the
  // log-out is over all the same, and a log-in asked meanwhile starts.
  Decide(SessionInput::kLogoutEnded);
}

void CEIMNetworkProc::StartLoginThreadLocked(bool afterLoss) {
  loginThreadRunning = true;
  // The earlier thread has ended its work (it cleared the flag); let it finish.
  qv::JoinOrHandOver(loginThread, NWO_LibraryThreads());
  loginThread = std::thread([this, afterLoss] { RunLoginThread(afterLoss); });
}

void CEIMNetworkProc::RunLoginThread(bool afterLoss) {
  NWO_NameThisThread("qv-login");
  for (;;) {
    if (afterLoss) LeaveLostSession();
    bool established = false;
    if (Decide(SessionInput::kAttemptBegins) == SessionAnswer::kGoOn) {
      established = LoginThreadProc();
    } else {
      // A log-out or a stop came first: what leaving the lost session put back is reported.
      EndOffline();
    }
    SessionAnswer end;
    {
      std::lock_guard<std::mutex> lock(startLock);
      end = DecideLocked(SessionInput::kAttemptEnded, nullptr);
      // The end and the flag change together: a loss or a log-in decided meanwhile either
      // found the thread running, and left its answer to this end, or started a thread.
      if (end != SessionAnswer::kRunAgain && end != SessionAnswer::kRunAgainAfterLoss) loginThreadRunning = false;
    }
    if (end == SessionAnswer::kRunAgain || end == SessionAnswer::kRunAgainAfterLoss) {
      afterLoss = end == SessionAnswer::kRunAgainAfterLoss;
      continue;
    }
    if (end == SessionAnswer::kHandToCountdown) StartCountdown(!established);
    break;
  }
  NetNotifyWaits();
}

void CEIMNetworkProc::StartCountdown(bool failed) {
  if (RunAsyncTask(&tasks, [this] { ReloginProc(); })) return;
  // No countdown can run. After a failed reconnection the application is told the log-in
  // failed; a lost session is logged in again at once.
  if (failed) {
    if (Decide(SessionInput::kAttemptFailed) == SessionAnswer::kAnswerFailure) {
      NotifyApp(NWM_LOGIN_RESULT, lastError != 0 ? lastError.load() : kNoSession, nullptr);
      EndOffline();
    }
    return;
  }
  Decide(SessionInput::kNoCountdownTask);
}

void CEIMNetworkProc::EndEarlierConnections() {
  // The mark goes with them: left set, the next attempt would take the closed connection for
  // its own and fail without connecting.
  connected = false;
  for (CRefPtr<CWirelane>* slot : {&tcpTransport, &nativeTransport, &curlTransport, &wsTransport})
    if (const CRefPtr<CWirelane> transport = Held(*slot)) transport->Close();
}

void CEIMNetworkProc::LeaveLostSession() {
  if (!valid) return;
  if (const LostSessionHold hold = g_lostSessionHold.load()) hold(*this);
  ResetConnection();
  if (reloginMode == 1) NotifyApp(NWM_OFFLINEBRIEF, 0, nullptr);
}

void CEIMNetworkProc::NotifyApp(int32_t kind, int32_t code, void* record) {
  if (!HasAppCallback()) return;
  // A retired object reports nothing more: a close made from inside one of its log-in's
  // reports, followed by an open, lets the log-in go on to its end on this thread while
  // the application already frees what the first callback used. Read after the count, so
  // that a close either waits for this call or this thread sees the object retired.
  const CSessionCall call(*this);
  call.Report(kind, code, nullptr, record, nullptr);
}

// ---- The log-in answers ----

void CEIMNetworkProc::FailAuthentication(int32_t code, const NWOS_LoginRes* result) {
  if (loginPhase != LOGIN_AUTHENTICATING) return;
  lastError = code;
  reportClose = false;
  // The new servers are in place before the waiting thread sees the phase.
  if (code == kRedirect && result && result->pVUVServer) {
    SetServerSet(*result->pVUVServer);
    LeaveAuthentication(loginPhase, LOGIN_REDIRECTED);
    return;
  }
  LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
}

void CEIMNetworkProc::OnSaslResult(void* result, int32_t code) {
  AddLoginLogA("SASL auth failure, error code:%ld", static_cast<long>(code));
  FailAuthentication(code, static_cast<const NWOS_LoginRes*>(result));
}

void CEIMNetworkProc::OnResBindResult(void* result, int32_t code) {
  if (code == 0) {
    FillUserInfoFromJID(static_cast<const char16_t*>(result));
    AddLoginLogA("Resources bind successfully");
    StartSession();
    return;
  }
  AddLoginLogA("Resources bind failure, error code:%ld", static_cast<long>(code));
  if (loginPhase != LOGIN_AUTHENTICATING) return;
  lastError = code;
  LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
}

void CEIMNetworkProc::OnSessionResult(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info,
                                      int32_t code) {
  if (loginPhase != LOGIN_AUTHENTICATING) return;
  lastError = code;
  if (code != 0) {
    LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
    AddLoginLogA("Session failure, error code:%ld", static_cast<long>(code));
    return;
  }
  // The phase moves to established with the state, or the answer is a late one.
  if (Decide(SessionInput::kSessionResult) != SessionAnswer::kEstablish) return;
  // The writer takes the application's messages from now on; what was kept goes out when
  // the log-in thread ends.
  sendQueue->Wake();
  ++establishedCount;
  FillConnectedLocalIp();
  AddLoginLogA("Session is established");
  const bool askLocation = !serversFromMC;
  auto* given = static_cast<const NWOS_LoginRes*>(result);
  NWOS_LoginRes* login = given ? NWOS_LoginRes_Dup(given) : NWOS_LoginRes_New(1);
  if (login && !login->pVUVServer) {
    const NWOS_VUVServer current = ServerSet();
    login->pVUVServer = NWOS_VUVServer_Dup(&current);
  }
  // A log-out made since the session stood ended it before its result: no result follows it.
  if (State() == SessionState::kEstablished) NWO_DispatchCallback(info, input, extra, login, this, NWM_LOGIN_RESULT, 0);
  NWOS_LoginRes_Free(login);
  // Its answer comes after the result anyway: the task's thread is started once the
  // application has the result, not before it.
  if (askLocation && !closing) RunAsyncTask(&tasks, [this] { UpdateMainControl(); });
}

void CEIMNetworkProc::OnAuthResult(int32_t kind, void* result, int32_t code) {
  if (loginPhase != LOGIN_AUTHENTICATING) return;
  const char* path = kind == NONSASL_SESSION ? "Nonsasl" : kind == HTTP_LOGIN ? "HTTP/HTTPS" : "WebSocket";
  const auto* login = static_cast<const NWOS_LoginRes*>(result);
  if (code == 0) {
    FillUserInfoFromJID(login ? login->pszJID : nullptr);
    AddLoginLogA("%s auth successfully", path);
    if (kind != NONSASL_SESSION) NWO_FreeRestoreSessionToken();
    ProcessResBind();
    return;
  }
  FailAuthentication(code, login);
  AddLoginLogA("%s auth failure, error code:%ld", path, static_cast<long>(code));
}

void CEIMNetworkProc::OnHttpConnectResult(int32_t code) {
  if (code == 0) {
    AddLoginLogA("HTTP/HTTPS connect successfully");
    return;
  }
  AddLoginLogA("HTTP/HTTPS connect failure, error code:%ld", static_cast<long>(code));
  // The sign-in request went nowhere: its time-out must not fail a later attempt.
  int32_t signId = 0;
  if (const CRefPtr<CWirelane> native = Held(nativeTransport))
    signId = static_cast<CWirelaneHttp*>(native.get())->AuthRequestId();
  else if (const CRefPtr<CWirelane> curl = Held(curlTransport))
    signId = static_cast<CWirelaneCurl*>(curl.get())->AuthRequestId();
  if (signId != 0) CRequestList::IqInvalid(signId);
  if (loginPhase != LOGIN_AUTHENTICATING) return;
  lastError = code;
  LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
}

void CEIMNetworkProc::OnSessionExist(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info) {
  sessionExists = true;
  NetNotifyWaits();
  AddLoginLogA("Session already exists");
  NWO_DispatchCallback(info, input, extra, result, this, SESSIONEXIST, 0);
}

void CEIMNetworkProc::OnStopService(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info,
                                    int32_t code) {
  const auto* stop = static_cast<const NWOS_StopServiceInfo*>(result);
  if (code == 0 && stop) {
    if (stop->byAction == 5) reportClose = false;
    const NWOS_UserConflict* conflict = stop->pUserConflict;
    if (stop->byAction == 3 && conflict && conflict->szDeviceId[0] != 0 &&
        WideFieldUtf8(conflict->szDeviceId) == NWO_GetClientGuid()) {
      // This very client logged in again elsewhere in its own name: nothing to stop.
      serviceStopped = false;
      return;
    }
  }
  serviceStopped = true;
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  if (manager->RemoveInvalids() > 0) manager->LogInvalids();
  NWO_DispatchCallback(info, input, extra, result, this, STOP_SERVICE, code);
}

void CEIMNetworkProc::OnConnectionClosed(int32_t code) {
  connected = false;
  CRequestList::OutputRequestErrorsOf(this);
  if (transmitter) ProcStopAllTransfers(transmitter, 105, 154);
  switch (Decide(code == CLOSE_NO_NETWORK ? SessionInput::kNoNetwork : SessionInput::kLoss)) {
    case SessionAnswer::kLogoutConnectionEnded: {
      // However the log-out's connection closed (the share run out, or the server's reset
      // meanwhile, which leaves nothing to drain), what the server's system did not
      // acknowledge goes back now and waits for the next log-in or the session's end, and a
      // reset keeps the kernel from sending more of it. This thread is the connection's own,
      // which that end joins: a task makes it. A connection that drained whole holds nothing:
      // the next log-in's first step, or the session's end, closes it.
      const CRefPtr<CWirelane> transport = CRefPtr<CWirelane>::Adopt(GetWirelane());
      const bool inDoubt = transport && transport->SendsInDoubt();
      if (!inDoubt || !RunAsyncTask(&tasks, [this] { EndLogout(true); })) EndLogout(false);
      return;
    }
    case SessionAnswer::kHandToCountdown:
      StartCountdown(false);
      return;
    case SessionAnswer::kEndAuthentication:
      if (loginPhase == LOGIN_AUTHENTICATING) {
        lastError = kLostWhileAuthenticating;
        LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
      }
      return;
    case SessionAnswer::kTellLoss:
      if (reportClose) NWO_DispatchCallback(nullptr, nullptr, nullptr, nullptr, this, SOCKNET_CLOSE, code);
      return;
    default:
      // A reconnection at once: the log-in thread leaves the lost session itself (Decide
      // started it, or the thread still ending does it at its end).
      return;
  }
}

void CEIMNetworkProc::ProUserPresence(const NWOS_UserStatus* status) {
  if (!status) return;
  switch (status->nStatus) {
    case 1: case 100: case 10: case 20: case 21: case 22: case 23: case 30: case 31: case 40: case 50:
      return;
    default:
      WL_LOG("client_debug", "Unkown id status %d", status->nStatus);
  }
}

void CEIMNetworkProc::StartSession() {
  auto* request = new CIqSession(this);
  const int32_t id = request->id;
  CRequestList::Add(request);
  const std::string text = "<iq type='set' id='" + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
                           "'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>";
  WritePackage(text.c_str(), ELEMENT_STANZA);
}

void CEIMNetworkProc::FillUserInfoFromJID(const char16_t* jid) {
  if (!jid || !userInfo) return;
  const std::u16string_view text = qv::WideView(jid);
  const size_t at = text.find(u'@');
  const std::u16string_view userId = text.substr(0, at);
  const std::u16string_view corpId = at == std::u16string_view::npos ? std::u16string_view() : text.substr(at + 1);
  {
    // The application's threads read these while a log-in fills them: each is written only
    // when it changes, which a reconnection with the same JID never does.
    std::lock_guard<std::mutex> lock(accountLock);
    if (text != WideFieldView(userInfo->szJid)) {
      CopyWideFit(userInfo->szJid, text);
      ProcCopyUtf8(userInfo->szJidUtf8, sizeof userInfo->szJidUtf8, qv::Utf16ToUtf8(WideFieldView(userInfo->szJid)));
    }
    if (userId != WideFieldView(userInfo->szUserId)) CopyWideFit(userInfo->szUserId, userId);
    if (corpId != WideFieldView(userInfo->szCorpId)) CopyWideFit(userInfo->szCorpId, corpId);
  }
  NWO_SetStanzaIdPrefixForNode(std::u16string(userId));
}

void CEIMNetworkProc::UpdateMainControl() {
  auto* request = new CMainControlRequest(loginLog);
  const NWOS_LoginAccount account = LoginAccount();
  if (!userInfo || !request->Query(&account)) {
    WL_LOG("client_debug", "Login succeed, get location failed");
    request->Release();
    return;
  }
  WaitDone(request, closing);
  request->setFinished(true);
  if (!closing) {
    if (request->status() == 0) {
      if (!request->result()) request->setResult(NWOS_MainControlResult_New(1));
      NotifyApp(NM_MAINCONTROL_INFO, 0, request->result());
    } else {
      WL_LOG("client_debug", "Login succeed, get location failed");
    }
  }
  request->Release();
}

// ---- The log-in thread ----

int32_t CEIMNetworkProc::StartLogin() {
  if (!valid) return -1;
  switch (Decide(SessionInput::kLogIn)) {
    case SessionAnswer::kRefuse:
      return -1;
    case SessionAnswer::kEndLogoutNow:
      // The log-out's drain is not waited for, nor a send the server holds: its connection
      // ends now, and what it had in doubt goes out on the new one. Without a task it ends on
      // this thread, which is not the connection's: its end is reported before the log-in
      // begins, and cannot end the new attempt's authentication.
      if (!RunAsyncTask(&tasks, [this] { EndLogout(true); })) EndLogout(true);
      return 0;
    default:
      return 0;
  }
}

int32_t CEIMNetworkProc::ReAuthenticate() {
  sessionExists = false;
  NetNotifyWaits();
  switch (connectType) {
    case CONNECT_TCP: {
      const CRefPtr<CWirelane> tcp = Held(tcpTransport);
      if (!tcp) return -1;
      static_cast<CWirelaneTcp*>(tcp.get())->SendNonSASLAuth();
      return 0;
    }
    case CONNECT_HTTP:
    case CONNECT_HTTPS:
      if (const CRefPtr<CWirelane> native = Held(nativeTransport)) return native->StartAuth(), 0;
      if (const CRefPtr<CWirelane> curl = Held(curlTransport)) return curl->StartAuth(), 0;
      return -1;
    case CONNECT_WS: {
      const CRefPtr<CWirelane> ws = Held(wsTransport);
      if (!ws) return -1;
      ws->StartAuth();
      return 0;
    }
    default:
      return -1;
  }
}

void CEIMNetworkProc::LogLoginLog() {
  if (loginLog) WL_LOG("client_debug", "%s", qv::Utf16ToUtf8(loginLog->Text()).c_str());
}

bool CEIMNetworkProc::LoginThreadProc() {
  if (!valid) return false;
  // A session lost again at once (its reconnection already under way) still ends this
  // attempt as established: no retry and no second reconnection from here.
  const uint32_t establishedBefore = establishedCount;
  auto established = [&] { return authenticated || establishedCount != establishedBefore; };
  // What an earlier connection left on the queue, or puts back as it ends, must not open
  // the new stream: it is kept, and sent once the new session stands.
  EndEarlierConnections();
  briefCache.KeepUnsent(*sendQueue);
  connectType = CONNECT_TCP;
  lastError = 0;
  NotifyApp(kKindLoginStarted, 0, nullptr);
  if (loginLog) loginLog->Clear();
  serversFromMC = false;

  const std::u16string refresh = RefreshTokenText();
  lastError = !refresh.empty() ? RefreshToken(refresh.c_str()) : ReadInternalToken();
  if (lastError != 0) {
    ProcFreeVerifyAnswer(verifyAnswer);
    verifyAnswer = nullptr;
    ProcFreeGrantAnswer(grantAnswer);
    grantAnswer = nullptr;
  }
  auto finish = [&] {
    if (established() && authenticated) {
      // The transport of the session keeps it alive from now on.
      if (CWirelane* transport = GetWirelane()) {
        transport->keepAliveOn = true;
        transport->Release();
      }
      reportClose = true;
      briefCache.Replay(*this);
    } else if (closing) {
      // A log-out stopped the attempt: its connection, which the server may still make a
      // session of, ends with it (the object's stop ends its own).
      const SessionState now = State();
      if (now == SessionState::kAttemptEnding || now == SessionState::kAttemptEndingThenLogIn) EndEarlierConnections();
      EndOffline();
    }
    LogLoginLog();
    return established();
  };
  if (closing) return finish();

  if (lastError == 0 && reloginMode != 1 && reloginMode != 2) {
    NWOS_MainControlResult* result = nullptr;
    lastError = LoadServerInfo(&result, false);
    NWOS_MainControlResult_Free(result);
    if (closing) return finish();
  }
  if (lastError == 0) {
    ConnectLoop(nullptr);
    if (closing) return finish();
  }
  if (!established()) {
    // Reloads the servers from the location service and retries the types whose server
    // changed.
    auto reloadAndRetry = [this] {
      const NWOS_VUVServer previous = ServerSet();
      ClearServerSet();
      NWOS_MainControlResult* result = nullptr;
      const int32_t reload = LoadServerInfo(&result, true);
      // A reload that failed keeps the servers the session had: the next attempt can still
      // reach them (the location service may be the one thing down).
      if (reload != 0) SetServerSet(previous);
      if (!closing) {
        if (reload != 0)
          lastError = reload;
        else
          ConnectLoop(&previous);
      }
      NWOS_MainControlResult_Free(result);
    };
    if (lastError == kRedirect) {
      if (loginPhase == LOGIN_REDIRECTED)
        ConnectLoop(nullptr);
      else
        reloadAndRetry();
    } else if (IsRetryableLoginError(lastError) && !serversFromMC) {
      reloadAndRetry();
    }
  }
  if (closing || established()) return finish();
  switch (Decide(IsRetryableLoginError(lastError) ? SessionInput::kAttemptFailedRetryable : SessionInput::kAttemptFailed)) {
    case SessionAnswer::kRetryAfterWait:
      // The countdown follows this thread's end; what was kept meanwhile is reported now.
      briefCache.ReportFailed(*this, KeptFailureCode());
      break;
    case SessionAnswer::kAnswerFailure:
      // No error yet means no connection stood (each failed, or was lost before its log-in
      // began): 0 is the established session's result, so the failure reports 2.
      NotifyApp(NWM_LOGIN_RESULT, lastError != 0 ? lastError.load() : kNoSession, nullptr);
      EndOffline();
      break;
    default:
      // A log-out or a stop came first: no callback.
      EndOffline();
      break;
  }
  LogLoginLog();
  return false;
}

// ---- The token step ----

namespace {

KeldaOwner OwnerOf(CEIMNetworkProc& proc) {
  KeldaOwner owner;
  const NWOS_UserInfo* user = proc.GetLoginInfo();
  if (!user) return owner;
  const UserNames names = proc.GetUserNames();
  owner.uid = WideFieldUtf8(names.userId);
  owner.cid = WideFieldUtf8(names.corpId);
  // The IM id is written and read by the log-in thread alone.
  owner.aid = WideFieldUtf8(user->szImId);
  return owner;
}

// Runs one exchange of a token client made for the user, prepared by `prepare`; its status,
// or kNotRun when it did not run or the object began closing meanwhile. The client stays
// in *client for its answers.
template <class Prepare>
int32_t RunTokenClient(CEIMNetworkProc& proc, const std::atomic<bool>& closing, Prepare prepare,
                       CRefPtr<CKeldaHttpPro>* client) {
  const KeldaOwner owner = OwnerOf(proc);
  *client = CRefPtr<CKeldaHttpPro>::Adopt(new CKeldaHttpPro(&owner));
  // This thread would only wait for the request thread: the requests run here instead.
  if (!prepare(client->get()) || !(*client)->QueryHere()) return kNotRun;
  return closing ? kNotRun : (*client)->status();
}

}  // namespace

const NWOS_CorpAccountModel* CEIMNetworkProc::PickCorpAccount(const NWOS_SubAccountsModel& accounts,
                                                              const char16_t* name, bool strict) {
  const NWOS_CorpAccountModel* chosen = nullptr;
  const bool named = name && *name;
  for (uint32_t i = 0; i < accounts.nSubAccountsNum; ++i) {
    const NWOS_CorpAccountModel& account = accounts.pSubAccounts[i];
    if (named && (SameTextNoCase(account.jid, name) || SameTextNoCase(account.loginName, name))) {
      chosen = &account;
      break;
    }
    if (!chosen || account.lastLogin > chosen->lastLogin) chosen = &account;
  }
  if (strict && chosen && !(named && (SameTextNoCase(chosen->jid, name) || SameTextNoCase(chosen->loginName, name))))
    return nullptr;
  return chosen;
}

int32_t CEIMNetworkProc::ReadInternalToken() {
  ProcFreeVerifyAnswer(verifyAnswer);
  verifyAnswer = nullptr;
  ProcFreeGrantAnswer(grantAnswer);
  grantAnswer = nullptr;
  AddLoginLogA("begin to query InternalToken info...");
  if (!userInfo) return kNotRun;
  CRefPtr<CKeldaHttpPro> client;
  const NWOS_LoginAccount account = LoginAccount();
  int32_t status = RunTokenClient(
      *this, closing, [&account](CKeldaHttpPro* c) { return c->InternalToken(&account); }, &client);
  if (status == kPasswordPathRefused) status = kPasswordPathCode;
  if (status != 0 || !client->verifyAnswer()) return status;
  verifyAnswer = NWOS_VerifyAccountResponse_Dup(client->verifyAnswer());
  if (!verifyAnswer) return kNotRun;
  NotifyApp(kKindInternalToken, 0, verifyAnswer);
  SetRefreshToken(verifyAnswer->refreshToken);
  if (verifyAnswer->result == 1) return verifyAnswer->companyActivated ? kCompanyNotActivated : kCompanyInactive;
  return UseCompanyAccount(verifyAnswer->getSubAccountsResponse, verifyAnswer->accessToken);
}

int32_t CEIMNetworkProc::UseCompanyAccount(const NWOS_SubAccountsModel& accounts, const char16_t* accessToken) {
  if (accounts.nSubAccountsNum == 0) {
    const char16_t* newUid = accounts.stPersonAccount.imId;
    return newUid && *newUid ? kNoCompanyAccount : 0;
  }
  const NWOS_CorpAccountModel* account = PickCorpAccount(accounts, userInfo->stLoginAccount.szAccount,
                                                         userInfo->stLoginAccount.nAccountType != 0);
  if (!account) return userInfo->stLoginAccount.nAccountType == 2 ? kNoCompanyAccount : kCompanyNotActivated;
  if (account->state == 2) return kAccountFrozen;
  if (account->state == 3) return kAccountStopped;
  FillUserInfoFromJID(account->jid);
  SetAccountName(qv::WideView(account->loginName));
  CopyWideFit(userInfo->szImId, qv::WideView(accounts.stPersonAccount.imId));
  NotifyApp(kKindCompanyAccount, 0, const_cast<NWOS_CorpAccountModel*>(account));
  return SwitchAccount(account->jid, accessToken);
}

int32_t CEIMNetworkProc::RefreshToken(const char16_t* refreshToken) {
  ProcFreeVerifyAnswer(verifyAnswer);
  verifyAnswer = nullptr;
  ProcFreeGrantAnswer(grantAnswer);
  grantAnswer = nullptr;
  if (!refreshToken || !userInfo) return kNotRun;
  AddLoginLogA("begin to RefreshToken...");
  const std::string token = WideToUtf8(refreshToken);
  CRefPtr<CKeldaHttpPro> client;
  const int32_t status = RunTokenClient(
      *this, closing, [&token](CKeldaHttpPro* c) { return c->RefreshToken(token.c_str()); }, &client);
  if (status != 0 || !client->grantAnswer()) return status;
  grantAnswer = NWOS_GrantOauthTokenResponse_Dup(client->grantAnswer());
  if (!grantAnswer) return kNotRun;
  NotifyApp(kKindRefreshToken, 0, grantAnswer);
  SetRefreshToken(grantAnswer->refreshToken);
  return UseCompanyAccount(grantAnswer->getSubAccountsResponse, grantAnswer->accessToken);
}

int32_t CEIMNetworkProc::SwitchAccount(const char16_t* jid, const char16_t* accessToken) {
  AddLoginLogA("begin to SwitchAccount...");
  if (!jid) return kNoClient;
  const std::string token = WideToUtf8(accessToken);
  CRefPtr<CKeldaHttpPro> client;
  const int32_t status = RunTokenClient(
      *this, closing, [&](CKeldaHttpPro* c) { return c->SwitchAccount(token.c_str(), jid); }, &client);
  if (status == kNotRun) return kNoClient;
  if (status == 0 && HasAppCallback()) {
    NotifyApp(kKindSwitched, 0, nullptr);
    return 0;
  }
  return status;
}

// ---- The server step ----

int32_t CEIMNetworkProc::LoadServerInfo(NWOS_MainControlResult** out, bool force) {
  switch (NWO_ReadTestInt(u"SERVER", u"connect_mode", 0)) {
    case 1: {
      NWOS_VUVServer read = ServerSet();
      NWO_ReadTestVUVServer(&read);
      SetServerSet(read);
      if (read.stTcp.szHost[0] != 0) return 0;
      AddLoginLogA("%s .find vuv info from db, direct connect VUVServer...", "[connect_vuv]");
      return kNoTestServer;
    }
    case 2: {
      ClearServerSet();
      const int32_t result = ReadMainControl(out);
      serversFromMC = true;
      return result;
    }
    default: {
      if (!force && ServerSet().stTcp.szHost[0] != 0) return 0;
      const int32_t result = ReadMainControl(out);
      serversFromMC = true;
      return result;
    }
  }
}

int32_t CEIMNetworkProc::ReadMainControl(NWOS_MainControlResult** out) {
  AddLoginLogA("%s begin to query maincontrol info...", "[connect_main_control]");
  if (!userInfo) return kNoClient;
  auto* request = new CMainControlRequest(loginLog);
  const NWOS_LoginAccount account = LoginAccount();
  if (!request->Query(&account)) {
    request->Release();
    return kNoClient;
  }
  WaitDone(request, closing);
  request->setFinished(true);
  int32_t result = kNotRun;
  if (!closing) {
    result = request->status();
    if (result == 0) {
      if (!request->result()) request->setResult(NWOS_MainControlResult_New(1));
      NWOS_MainControlResult* record = request->result();
      if (out) *out = NWOS_MainControlResult_Dup(record);
      NotifyApp(NM_MAINCONTROL_INFO, 0, record);
      FillSeverInfosWithMCResult(record, request->subaccount());
    }
  }
  request->Release();
  return result;
}

int32_t CEIMNetworkProc::FillSeverInfosWithMCResult(const NWOS_MainControlResult* result,
                                                    const NWOS_MainControlSubaccountInfo* subaccount) {
  AddLoginLogA("%s save vuv info from maincontrol result.", "[connect_main_control]");
  if (NWO_ReadTestInt(u"TEST", u"MC_RESULT", 0) == 1 || !result) return 1;
  for (uint32_t i = 0; i < result->dnsNum; ++i)
    ADDRA_SetDnsHostIP(result->dns[i].domain, result->dns[i].ip);
  const NWOS_ServiceInfo* services = subaccount ? subaccount->hosts : result->pServices;
  const uint32_t count = subaccount ? subaccount->hostsNum : result->nServicesNum;
  if (!services || count == 0) return 1;
  // Filled in a copy: the address look-ups take their time, and other threads read the set.
  NWOS_VUVServer servers = ServerSet();
  servers.bRedirect = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const NWOS_ServiceInfo& service = services[i];
    NWOS_ServerInfo* entry = nullptr;
    switch (service.nProto) {
      case 1: entry = &servers.stTcp; break;
      case 2: entry = &servers.stHttp; break;
      case 3: entry = &servers.stHttps; break;
      case 4: entry = &servers.stWs; break;
      default:
        WL_LOG("unkown_error", "%s Unkown service type : %d", "[connect_vuv]", service.nProto);
        continue;
    }
    entry->nProto = service.nProto;
    CopyWideFit(entry->szHost, qv::WideView(service.cHost));
    CopyWideFit(entry->szAddress, WideFieldView(service.szAddress));
    entry->wPort = NWO_GetServerInfoPort(&service);
  }
  // Within the engine's look-up bound; a close or a log-out ends the wait.
  NWO_GetIPFromDNS(&servers.stTcp, result->dns, static_cast<int32_t>(result->dnsNum), NWO_LookupWait(),
                   [this] { return closing.load(); });
  const struct {
    NWOS_ServerInfo* entry;
    uint16_t port;
  } others[] = {{&servers.stHttp, 80}, {&servers.stHttps, 443}, {&servers.stWs, 445}};
  for (const auto& other : others) {
    if (other.entry->szHost[0] == 0) {
      CopyWideFit(other.entry->szHost, WideFieldView(servers.stTcp.szHost));
      CopyWideFit(other.entry->szAddress, WideFieldView(servers.stTcp.szAddress));
      other.entry->wPort = other.port;
    } else if (!NWO_FindIPInDNS(other.entry, result->dns, static_cast<int32_t>(result->dnsNum))) {
      // Without a pair the entry takes the TCP entry's address, whatever its own name would
      // resolve to: that name is not looked up.
      CopyWideFit(other.entry->szAddress, WideFieldView(servers.stTcp.szAddress));
    }
  }
  SetServerSet(servers);
  return 0;
}

// ---- The connection step ----

int32_t CEIMNetworkProc::ChooseConnectTypes(int32_t types[3]) const {
  int32_t requested = startInfo ? startInfo->nConnectType : CONNECT_TCP;
  if (requested < CONNECT_TCP || requested > CONNECT_WS) requested = CONNECT_ALL;
  const int32_t httpKind = NWO_GetSecurityMode() == kSecurityEncrypted ? CONNECT_HTTPS : CONNECT_HTTP;
  if (requested != CONNECT_ALL) {
    types[0] = requested;
    return 1;
  }
  switch (connectType) {
    case CONNECT_TCP:
      types[0] = CONNECT_TCP;
      types[1] = httpKind;
      return 2;
    case CONNECT_WS:
      types[0] = CONNECT_WS;
      types[1] = CONNECT_TCP;
      types[2] = httpKind;
      return 3;
    default:
      types[0] = httpKind;
      types[1] = CONNECT_TCP;
      return 2;
  }
}

bool CEIMNetworkProc::IsSameServer(int32_t connectType, const NWOS_VUVServer* a, const NWOS_VUVServer* b) {
  if (!a || !b) return false;
  const NWOS_ServerInfo* left = NWO_ServerEntryOf(const_cast<NWOS_VUVServer&>(*a), connectType);
  const NWOS_ServerInfo* right = NWO_ServerEntryOf(const_cast<NWOS_VUVServer&>(*b), connectType);
  if (!left || !right || left->wPort != right->wPort) return false;
  const auto leftIp = WideFieldView(left->szAddress);
  const auto rightIp = WideFieldView(right->szAddress);
  if (!leftIp.empty() && !rightIp.empty()) return leftIp == rightIp;
  const auto leftHost = WideFieldView(left->szHost);
  return !leftHost.empty() && leftHost == WideFieldView(right->szHost);
}

void CEIMNetworkProc::ConnectLoop(const NWOS_VUVServer* previous) {
  if (!valid || authenticated || serviceStopped || closing) return;
  int32_t types[3] = {};
  const int32_t count = ChooseConnectTypes(types);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t type = types[i];
    if (previous) {
      const NWOS_VUVServer current = ServerSet();
      if (IsSameServer(type, &current, previous)) continue;
    }
    loginPhase = LOGIN_CONNECTING;
    lastError = 0;
    // Made by this call, not found connected already.
    const bool wasConnected = connected;
    const bool made = ConnectVUV(type) && !wasConnected;
    CRefPtr<CWirelane> transport;
    if (!closing && connected) {
      transport = CRefPtr<CWirelane>::Adopt(GetWirelane());
      if (transport) {
        loginPhase = LOGIN_AUTHENTICATING;
        // A loss the receive thread reported before the phase moved found no authentication
        // to end, and the connected mark may have been set after it; the transport's own mark
        // was set first. Read after the phase, so either this or the report ends the attempt:
        // here as a connection lost before the log-in took it.
        if (transport->IsStopping()) {
          WL_LOG("client_debug", "the connection was lost before its authentication began");
          LeaveAuthentication(loginPhase, LOGIN_AUTH_FAILED);
        } else {
          transport->StartAuth();
        }
      } else {
        // The mark outlived its connection (this thread set the type back to TCP at its
        // start): no transport of the type means no connection. Left set, it would make
        // every later log-in skip its connection and fail without trying.
        connected = false;
      }
    }
    // Every connection made is recorded, whatever follows it. The statistics store's write
    // takes longer than a round trip of the log-in: it is made while the server answers the
    // stream's first request instead of before it.
    if (made) NetStatConnectType(type, type);
    if (closing) return;
    if (!transport) continue;
    WaitForAuth(transport.get());
    if (closing || authenticated) return;
    CRequestList::RemoveByOwner(this);
    const bool retry = IsRetryableLoginError(lastError);
    connected = false;
    transport->Stop();
    if (lastError == 0) lastError = kNoSession;
    if (!retry) return;
  }
}

void NWO_HoldConnectedForTest(ConnectedHold hold) { g_connectedHold = hold; }

void NWO_HoldLogoutEndForTest(LogoutEndHold hold) { g_logoutEndHold = hold; }

void NWO_HoldLostSessionForTest(LostSessionHold hold) { g_lostSessionHold = hold; }

bool CEIMNetworkProc::ConnectVUV(int32_t type) {
  if (connected || closing) return connected;
  struct Lines {
    const char* empty;
    const char* success;
    const char* failure;
  };
  Lines lines{};
  switch (type) {
    case CONNECT_TCP:
      lines = {"the connect type is not tcp or all : %d", "Connect succeeded with tcp, need notify ui",
               "failed to connect vuv with tcp: %s"};
      break;
    case CONNECT_HTTPS:
      lines = {"the https server host is empty", "Connect succeeded with https, need notify ui",
               "connect vuv with http failed"};
      break;
    case CONNECT_HTTP:
      lines = {"the http server host is empty", "Connect succeeded with http, need notify ui",
               "connect vuv with http failed"};
      break;
    case CONNECT_WS:
      lines = {"the ws server host is empty", "Connect succeeded with ws, need notify ui", "connect vuv with ws failed"};
      break;
    default:
      return false;
  }
  NWOS_ServerInfo entry{};
  GetServerInfo(type, &entry);
  if (entry.szHost[0] == 0) {
    AddLoginLogA(lines.empty, type);
    return false;
  }
  const bool ok = type == CONNECT_TCP ? ConnectTcp() : type == CONNECT_WS ? ConnectWS() : ConnectHttp(type);
  if (!ok) {
    AddLoginLogA(lines.failure, WideFieldUtf8(entry.szHost).c_str());
    return false;
  }
  connected = true;
  connectType = type;
  AddLoginLogA("%s", lines.success);
  return true;
}

bool CEIMNetworkProc::ConnectOn(CRefPtr<CWirelane>& slot, CWirelane* (*make)(CEIMNetworkProc*), int32_t type,
                                int32_t secure) {
  // This thread alone fills the slots, so it reads them without the lock.
  CRefPtr<CWirelane> transport = slot;
  if (!transport) {
    transport = CRefPtr<CWirelane>::Adopt(make(this));
    Place(slot, transport);
  } else {
    transport->Close();
  }
  // A stop that took the transports before this one was placed did not stop it; it set
  // closing first.
  if (closing) return false;
  transport->ResetCounters();
  GetServerInfo(type, &transport->server);
  transport->secureMode = secure;
  if (!transport->Connect()) return false;
  if (const ConnectedHold hold = g_connectedHold.load()) hold(*transport.get());
  return true;
}

bool CEIMNetworkProc::ConnectTcp() {
  return ConnectOn(tcpTransport, [](CEIMNetworkProc* self) -> CWirelane* { return new CWirelaneTcp(self); },
                   CONNECT_TCP, NWO_GetSecurityMode());
}

bool CEIMNetworkProc::ConnectHttp(int32_t type) {
  CRefPtr<CWirelane>& other = useCurl ? nativeTransport : curlTransport;
  if (other) {
    other->Close();
    Place(other, CRefPtr<CWirelane>());
  }
  CWirelane* (*make)(CEIMNetworkProc*) =
      useCurl ? +[](CEIMNetworkProc* self) -> CWirelane* { return new CWirelaneCurl(self); }
              : +[](CEIMNetworkProc* self) -> CWirelane* { return new CWirelaneHttp(self); };
  return ConnectOn(useCurl ? curlTransport : nativeTransport, make, type,
                   type == CONNECT_HTTPS ? kSecurityEncrypted : kSecurityPlain);
}

bool CEIMNetworkProc::ConnectWS() {
  return ConnectOn(wsTransport, [](CEIMNetworkProc* self) -> CWirelane* { return new CWirelaneWS(self); },
                   CONNECT_WS, NWO_GetSecurityMode());
}

void CEIMNetworkProc::WaitForAuth(CWirelane*) {
  // Every change of the phase and of sessionExists wakes the wait.
  uint64_t start = NetNowMs();
  while (loginPhase == LOGIN_AUTHENTICATING) {
    if (sessionExists) {
      // The user is asked whether to take over the other session: no time limit meanwhile.
      NetWaitUntil(kAuthWaitMs, [this] { return loginPhase != LOGIN_AUTHENTICATING || !sessionExists; });
      start = NetNowMs();
      continue;
    }
    const uint64_t waited = NetNowMs() - start;
    if (waited > kAuthWaitMs) {
      LeaveAuthentication(loginPhase, LOGIN_AUTH_TIMEOUT);
      CRequestList::Sync();
      return;
    }
    NetWaitUntil(static_cast<uint32_t>(kAuthWaitMs - waited + 1),
                 [this] { return loginPhase != LOGIN_AUTHENTICATING || sessionExists; });
  }
}

// ---- The reconnection ----

bool CEIMNetworkProc::IsOffline() const {
  return SessionKeepsOffline(State()) && valid && !closing && !serviceStopped;
}

void CEIMNetworkProc::EndOffline() {
  // A session that stands sends what was kept instead. Otherwise the state left the log-in
  // first, so what is sent from now on is refused instead of waiting for no log-in; a log-out
  // or a close reports too: each send of a kept message had returned 0.
  if (SessionSendsNow(State()) || SessionKeepsOffline(State())) return;
  briefCache.ReportFailed(*this, KeptFailureCode());
}

int32_t CEIMNetworkProc::KeptFailureCode() const {
  return closing || lastError == 0 ? static_cast<int32_t>(REQUEST_CONNECTION_LOST) : lastError.load();
}

uint64_t CEIMNetworkProc::WaitLoginTime() {
  const int32_t seconds = NWO_ReadTestInt(u"SERVER", u"waitlogin_time", 0);
  if (seconds > 0) return static_cast<uint64_t>(seconds) * 1000;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return 20000 + static_cast<uint64_t>(std::rand() % 10) * 1000;
}

void CEIMNetworkProc::ReloginProc() {
  if (!valid) return;
  LeaveLostSession();
  // Nothing else starts an attempt while this task is the reconnection's: a log-in asked
  // meanwhile (kHurry) has it start the attempt at once, a log-out (kStopAttempt) ends it.
  uint32_t round = 0;
  auto notify = [this](int32_t kind, int64_t value) {
    records::LocalRecord<NWOS_Int32> record;
    record->nValue = static_cast<int32_t>(value);
    NotifyApp(kind, 0, record.get());
  };
  for (;;) {
    switch (Decide(SessionInput::kReconnectionDue, &round)) {
      case SessionAnswer::kCountDown: {
        int64_t wait = static_cast<int64_t>(WaitLoginTime());
        notify(NWM_OFFLINE, wait);
        uint64_t lastReport = NetNowMs();
        auto counting = [this, round] { return State() == SessionState::kWaiting && CountdownIs(round) && valid; };
        while (wait > static_cast<int64_t>(kCountdownStepMs) && counting()) {
          // A log-in, a log-out or a close ends the wait at once.
          NetWaitUntil(kPollMs, [&] { return !counting(); });
          if (!counting()) break;
          const uint64_t now = NetNowMs();
          if (now - lastReport >= kCountdownStepMs) {
            wait -= static_cast<int64_t>(now - lastReport);
            lastReport = now;
            notify(NWM_OFFLINE_WAITING, wait);
          }
        }
        continue;
      }
      case SessionAnswer::kAutoConnect:
        notify(NWM_OFFLINE_AUTO_CONNECT, ++reloginCount);
        // A log-in or a log-out meanwhile is answered by the same decision.
        if (Decide(SessionInput::kCountdownOver, &round) == SessionAnswer::kEndStopped) EndOffline();
        return;
      case SessionAnswer::kEndStopped:
        // A log-out or a close that ended the reconnection reported what was kept before its
        // call returned; what leaving the lost session put back goes now.
        EndOffline();
        return;
      default:
        return;
    }
  }
}

}  // namespace wirelane
