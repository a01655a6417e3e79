/*
 * Implements one messaging session: its account, its server addresses, its four possible
 * transports and the way they are started afresh, logged out and taken down. Results and pushes
 * come in through NWO_CallbackProc, which keeps the log-in and connection events for the object
 * and passes the rest to the application, while stanzas go out through WritePackage. Account data,
 * server entries and transport slots have a lock each, and their readers get copies or counted
 * references. Whenever connections stop, messages left on the send queue move into briefCache, to
 * be sent after the next log-in or reported as failed. Release stops the work, and CanRelease
 * tells when nothing uses the object any more.
 */
#include "core/net/EIMNetworkProc.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/dispatch/AppCall.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/http/EngineSettings.h"
#include "core/http/TempLog.h"
#include "core/httptrans/HttpBinding.h"
#include "core/net/FileTransferSteps.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/util/NetClock.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetLog.h"
#include "core/net/NetServices.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/Request.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/net/TestSwitches.h"
#include "core/switch/SwitchHttpPro.h"
#include "core/transport/Wirelane.h"
#include "core/util/TextFit.h"
#include "core/util/XmlEncode.h"
#include "win32/textconv.h"
#include "win32/wideformat.h"
#include "win32/joiner.h"
#include "core/util/TurnWait.h"

namespace wirelane {

// The result points into the set that was passed in, so for a session's own set it may be used
// only while serverLock is held. An unknown connection type gives null, which the callers check.
NWOS_ServerInfo* NWO_ServerEntryOf(NWOS_VUVServer& servers, int32_t connectType) {
  switch (connectType) {
    case CONNECT_TCP:
      return &servers.stTcp;
    case CONNECT_HTTPS:
      return &servers.stHttps;
    case CONNECT_HTTP:
      return &servers.stHttp;
    case CONNECT_WS:
      return &servers.stWs;
    default:
      return nullptr;
  }
}

// The whole record is assigned and then the target's own header is put back, so an entry keeps the
// header it was set up with whatever the source carries.
void NWO_CopyServerEntry(NWOS_ServerInfo& to, const NWOS_ServerInfo& from) {
  const NWOS_Header header = to.header;
  to = from;
  to.header = header;
}

// The local address lives in the library's stored client information, which the
// operations read and reset.
std::u16string NetLocalIp() { return std::u16string(qv::WideView(NWO_GetClientInfo().szPriIp)); }

// An empty address is also what lets FillConnectedLocalIp take a new one from the next connection.
void NetClearLocalIp() { NWO_SetClientLocalIp(u""); }

// Without start information no user record is made here, which is why the account readers below
// allow for a null userInfo.
CEIMNetworkProc::CEIMNetworkProc(const NWOS_StartLoginInfo* startLoginInfo) {
  startInfo = NWOS_StartLoginInfo_Dup(startLoginInfo);
  NWOS_ServerInfo* entries[] = {&servers.stTcp, &servers.stHttp, &servers.stHttps, &servers.stWs};
  servers.header = {NWOS_VUVServer_GetVT(), 2};
  for (NWOS_ServerInfo* entry : entries) entry->header = {NWOS_ServerInfo_GetVT(), 2};
  if (startLoginInfo) {
    userInfo = ProcNewUserInfo(startLoginInfo->stAccount);
    serversFromMC = startLoginInfo->stAccount.bStartFlag != 0;
  }
  loginLog = new CTempLog;
  m_sessionWatch = NetWatchSession(this);
  transmitter = ProcNewTransmitter();
}

// Work ends before data goes: the transmitter, the log-in thread and the transports are dealt with
// first, and the start information, user record and answers they may still read are freed last.
CEIMNetworkProc::~CEIMNetworkProc() {
  // The tasks' last reports are not delivered while the object goes.
  closing = true;
  ProcDeleteTransmitter(transmitter);
  transmitter = nullptr;
  NetUnwatchSession(m_sessionWatch);
  NetJoinEngineThread(loginThread);
  tcpTransport.reset();
  nativeTransport.reset();
  curlTransport.reset();
  wsTransport.reset();
  NWOS_StartLoginInfo_Free(startInfo);
  ProcFreeUserInfo(userInfo);
  if (loginLog) loginLog->Release();
  ProcFreeVerifyAnswer(verifyAnswer);
  ProcFreeGrantAnswer(grantAnswer);
}

void CEIMNetworkProc::OnSessionChanged(const char16_t* refreshToken, int32_t /*code*/) {
  // Every change counts: code 2 is the one the session raises after its own token grant
  // rotated the refresh token, and the next automatic re-log-in must present that token.
  SetRefreshToken(refreshToken);
}

// Runs `read` under accountLock and returns its result by value. Without a user record the result
// is a default one, such as an empty string. `read` must copy what it needs, since a pointer into
// the record would be used after the lock is left, and it must not call another account method,
// because the mutex is not recursive.
template <class Read> auto CEIMNetworkProc::ReadUser(Read read) -> decltype(read(*userInfo)) {
  std::lock_guard<std::mutex> lock(accountLock);
  return userInfo ? read(*userInfo) : decltype(read(*userInfo))();
}

void CEIMNetworkProc::SetRefreshToken(const char16_t* refreshToken) {
  std::lock_guard<std::mutex> lock(accountLock);
  ProcSetUserRefreshToken(userInfo, refreshToken);
}

std::u16string CEIMNetworkProc::RefreshTokenText() {
  return ReadUser([](const NWOS_UserInfo& user) { return std::u16string(WideFieldView(user.stLoginAccount.szToken)); });
}

// Without a user record the name is dropped.
void CEIMNetworkProc::SetAccountName(std::u16string_view name) {
  std::lock_guard<std::mutex> lock(accountLock);
  if (userInfo) CopyWideFit(userInfo->stLoginAccount.szAccount, name);
}

// A copy, so the caller reads it without the lock. Without a user record it is zeroed but still
// carries a proper header, so it can be handled like any other account record.
NWOS_LoginAccount CEIMNetworkProc::LoginAccount() {
  std::lock_guard<std::mutex> lock(accountLock);
  if (userInfo) return userInfo->stLoginAccount;
  NWOS_LoginAccount none{};
  none.header = {NWOS_LoginAccount_GetVT(), 2};
  return none;
}

// The four names are read under one lock and so belong together. Separate calls of UserJid and
// UserId could see the record before and after a change.
UserNames CEIMNetworkProc::GetUserNames() {
  return ReadUser([](const NWOS_UserInfo& user) {
    return UserNames{std::u16string(WideFieldView(user.szJid)), std::string(user.szJidUtf8),
                     std::u16string(WideFieldView(user.szUserId)), std::u16string(WideFieldView(user.szCorpId))};
  });
}

std::u16string CEIMNetworkProc::UserJid() {
  return ReadUser([](const NWOS_UserInfo& user) { return std::u16string(WideFieldView(user.szJid)); });
}

std::string CEIMNetworkProc::UserJidUtf8() {
  return ReadUser([](const NWOS_UserInfo& user) { return std::string(user.szJidUtf8); });
}

std::u16string CEIMNetworkProc::UserId() {
  return ReadUser([](const NWOS_UserInfo& user) { return std::u16string(WideFieldView(user.szUserId)); });
}

// Sets and reads in one step: LoginStamp(5000) stores 5000 and returns it, while LoginStamp(0)
// returns the stored stamp unchanged. Without a user record nothing is stored and the result is 0.
int64_t CEIMNetworkProc::LoginStamp(int64_t now) {
  std::lock_guard<std::mutex> lock(accountLock);
  if (!userInfo) return 0;
  if (now) userInfo->llLoginStamp = now;
  return userInfo->llLoginStamp;
}

std::u16string CEIMNetworkProc::UserName() {
  return ReadUser([](const NWOS_UserInfo& user) { return std::u16string(WideFieldView(user.szUserName)); });
}

// Puts the object back to the state before a log-in, after the base class has taken the callback.
// Clearing `closing` is essential: while it is set, NWO_CallbackProc drops what it is given.
int32_t CEIMNetworkProc::Init(NWO_AppCallback callback, void* data) {
  CNetworkProc::Init(callback, data);
  int32_t interval = NWO_ReadTestInt(u"PING", u"interval", 0);
  // A set interval is at least 20, and 0 stands for no setting: 5 becomes 20, 30 stays 30, and -3
  // becomes 0 in the next line.
  if (interval > 0 && interval < 20) interval = 20;
  NetSetConfiguredPingInterval(interval < 0 ? 0 : interval);
  serversFromMC = false;
  reloginMode = 0;
  closing = false;
  logoutSent = false;
  sessionExists = false;
  loginPhase = LOGIN_IDLE;
  // What may wait for an unreachable server (0 or no setting: the defaults).
  sendQueue->SetLimit(static_cast<size_t>(std::max(0, NWO_ReadTestInt(u"SERVER", u"send_queue_limit", 0))));
  // Negative settings are raised to 0 before the cast, as -1 would otherwise become a huge size_t
  // and in effect remove the limit.
  briefCache.SetLimit(static_cast<size_t>(std::max(0, NWO_ReadTestInt(u"SERVER", u"offline_cache_limit", 0))));
  return 1;
}

// Stops and closes the connections but does not free the object. Threads and tasks may still be
// inside it afterwards, which is what CanRelease looks at.
void CEIMNetworkProc::Release() {
  // The cache reads `valid` to decide whether the session's context is still the application's, so
  // it is cleared before the reports further down are made.
  valid = false;
  Decide(SessionInput::kRelease);
  StopConnections();
  // Comes before the slots are emptied, because the log-in thread is what places transports in
  // them.
  qv::JoinOrHandOver(loginThread, NWO_LibraryThreads());
  for (CRefPtr<CWirelane>* slot : {&tcpTransport, &nativeTransport, &curlTransport, &wsTransport}) {
    // The counted reference keeps the transport alive through Close even if its slot changes
    // meanwhile.
    if (const CRefPtr<CWirelane> transport = Held(*slot)) transport->Close();
    Place(*slot, CRefPtr<CWirelane>());
  }
  // A message that a writer held as its connection stopped is back on the queue now.
  ReportUnsent();
}

bool CEIMNetworkProc::TransportCanClose(const CRefPtr<CWirelane>& slot) const {
  // A receive thread inside the transport may be in the application's callback for a push,
  // which may close the library: the object stays until it has come back.
  const CRefPtr<CWirelane> transport = Held(slot);
  // An empty slot holds nothing up.
  return !transport || (!transport->Dispatching() && transport->CanClose());
}

// Both parts are needed: operations elsewhere count themselves in `holds`, while OwnWorkEnded
// covers the object's own tasks and threads.
bool CEIMNetworkProc::CanRelease() { return holds == 0 && OwnWorkEnded(); }

void CEIMNetworkProc::CarryWhatIsLeft() {
  // Its release comes after the close has returned, when no session is left to be told: a
  // writer that put a message back after the close's own report, and what was kept while
  // offline, are carried now. A message a writer still holds comes back for the release.
  briefCache.KeepUnsent(*sendQueue);
  // Must follow KeepUnsent, so that the messages just taken off the queue are in the same carried
  // report.
  briefCache.CarryAll(KeptFailureCode());
}

// Goes through the object's users one after another and stops at the first that is still busy.
// ReleaseWaitText puts the same conditions into words, so a new one belongs in both.
bool CEIMNetworkProc::OwnWorkEnded() {
  if (!tasks.AllFinished() || loginThreadRunning) return false;
  // A request of this object being delivered on another thread still uses it, and so does a
  // push being dispatched by a transport's receive thread.
  if (CRequestList::IsDelivering(this)) return false;
  // So does the transmitter's thread while it is inside the application's callback.
  if (ProcTransmitterDelivering(transmitter)) return false;
  return TransportCanClose(tcpTransport) && TransportCanClose(nativeTransport) &&
         TransportCanClose(curlTransport) && TransportCanClose(wsTransport);
}

// Names what CanRelease still waits for, one part for each cause, for example " held by 2
// operations; its tasks;". The conditions are read one after another without a common lock, so the
// text serves for logging and not for a decision.
std::string CEIMNetworkProc::ReleaseWaitText() {
  std::string text;
  if (holds != 0) text += " held by " + std::to_string(holds.load()) + " operations;";
  if (!tasks.AllFinished()) text += " its tasks;";
  if (loginThreadRunning) text += " the log-in thread;";
  if (CRequestList::IsDelivering(this)) text += " a request being delivered;";
  if (ProcTransmitterDelivering(transmitter)) text += " the transmitter inside a callback;";
  const std::pair<const char*, const CRefPtr<CWirelane>*> slots[] = {
      {"TCP", &tcpTransport}, {"HTTP", &nativeTransport}, {"curl", &curlTransport}, {"WebSocket", &wsTransport}};
  for (const auto& [name, slot] : slots) {
    const CRefPtr<CWirelane> transport = Held(*slot);
    if (!transport) continue;
    if (transport->Dispatching()) text += std::string(" ") + name + ": a receive thread inside it;";
    const std::string waits = transport->CloseWaitText();
    // Puts one space after the colon whether or not the transport's own text begins with one.
    if (!waits.empty()) text += std::string(" ") + name + ":" + (waits[0] == ' ' ? "" : " ") + waits;
  }
  return text;
}

// Unlike ReleaseWaitText it writes every state out, including those that hold nothing up.
std::string CEIMNetworkProc::GetStateText() {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string text;
  text += std::string("closeing: ") + flag(closing) + "; ";
  text += std::string("connected: ") + flag(connected) + "; ";
  text += std::string("NetworkTcp can close: ") + flag(TransportCanClose(tcpTransport)) + "; ";
  text += std::string("NetworkHttp can close: ") + flag(TransportCanClose(nativeTransport)) + "; ";
  text += std::string("NetworkCurl can close: ") + flag(TransportCanClose(curlTransport)) + "; ";
  text += std::string("NetworkWS can close: ") + flag(TransportCanClose(wsTransport)) + "; ";
  text += std::string("tasksManager running: ") + flag(!tasks.AllFinished());
  return text;
}

// The way in for events from transports, requests and tasks. An event passes the closing check,
// then the transmitter's offer, then the switch; only what none of them keeps reaches the
// application at the end.
void CEIMNetworkProc::NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void* extra,
                                       NWOS_CallbackFucInfo* info) {
  if (closing || !HasAppCallback()) return;
  // Also what the file transfers deliver from here.
  const CCallingOut callingOut(this);
  if (NWO_TestTraceMessage())
    WL_LOG("client_debug", "NW CB INFO: CONNECT TYPE=%s, MSG ID = %d, MSG NAME = %s",
           NWO_ConnectTypeName(connectType), kind, NWO_GetMessageName(kind));
  // A true answer means the transmitter has taken the event over, so handling it here as well
  // would deliver it twice.
  if (transmitter && ProcOfferToTransmitter(transmitter, kind, code, input, result, extra, this, info)) return;
  // The log-in answers and connection events are the object's own; the rest is the
  // application's.
  switch (kind) {
    case SASL_RES:
      OnSaslResult(result, code);
      return;
    case RESBIND_RES:
      OnResBindResult(result, code);
      return;
    case SASL_SESSION:
      OnSessionResult(input, result, extra, info, code);
      return;
    case NONSASL_SESSION:
    case HTTP_LOGIN:
    case WS_LOGIN:
      OnAuthResult(kind, result, code);
      return;
    case HTTP_CONNECT_RES:
      OnHttpConnectResult(code);
      return;
    case SESSIONEXIST:
      OnSessionExist(input, result, extra, info);
      return;
    // These two kinds end here, and the application is not told of them.
    case NWM_LFS_REQUEST:
    case EICMS_PING:
      return;
    case STOP_SERVICE:
      OnStopService(input, result, extra, info, code);
      return;
    // Leaves by break and not by return: the object notes the presence first, and the application
    // then gets the event too.
    case SC_STATUS:
      ProUserPresence(static_cast<const NWOS_UserStatus*>(result));
      break;
    case SOCKNET_CLOSE:
      OnConnectionClosed(code);
      return;
    default:
      break;
  }
  NWO_DispatchCallback(info, input, extra, result, this, kind, code);
}

// The text is formatted once and goes both to the log-in log and to the client log. Without a log
// or a format nothing is written to either.
void CEIMNetworkProc::AddLoginLog(const char16_t* format, ...) {
  if (!loginLog || !format) return;
  va_list args;
  va_start(args, format);
  const std::u16string text = qv::FormatWideV(format, args);
  va_end(args);
  loginLog->AppendLoginLog(text.c_str());
  WL_LOG("client_debug", "LOGIN INFO LOG: %s", qv::Utf16ToUtf8(text).c_str());
}

// The narrow counterpart of AddLoginLog, which writes to the log-in log only.
void CEIMNetworkProc::AddLoginLogA(const char* format, ...) {
  if (!loginLog || !format) return;
  va_list args;
  va_start(args, format);
  // A va_list can be walked only once, so the length is measured with a copy and `args` is left
  // for the real formatting.
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // vsnprintf does not count the terminator: "abc" gives 3 and a buffer of 4. After a formatting
  // error n is negative and the text stays empty.
  std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  loginLog->AppendLoginLogA(text.data());
}

// The entry is looked up under the lock because the pointer leads into `servers`. An unknown type
// or a null entry changes nothing.
void CEIMNetworkProc::SetServerInfo(int32_t connectType, const NWOS_ServerInfo* entry) {
  std::lock_guard<std::mutex> lock(serverLock);
  NWOS_ServerInfo* target = NWO_ServerEntryOf(servers, connectType);
  if (!target || !entry) return;
  NWO_CopyServerEntry(*target, *entry);
}

// On false, `out` is untouched. On true it keeps its own header, so the caller must have set that
// before the call.
bool CEIMNetworkProc::GetServerInfo(int32_t connectType, NWOS_ServerInfo* out) const {
  std::lock_guard<std::mutex> lock(serverLock);
  // The cast only lets the shared lookup be used from a const method; nothing is written through
  // the result.
  const NWOS_ServerInfo* source = NWO_ServerEntryOf(const_cast<NWOS_VUVServer&>(servers), connectType);
  if (!source || !out) return false;
  NWO_CopyServerEntry(*out, *source);
  return true;
}

// One copy under one lock, so the four entries come from the same state of the set, which separate
// GetServerInfo calls cannot promise.
NWOS_VUVServer CEIMNetworkProc::ServerSet() const {
  std::lock_guard<std::mutex> lock(serverLock);
  return servers;
}

void CEIMNetworkProc::SetServerSet(const NWOS_VUVServer& next) {
  std::lock_guard<std::mutex> lock(serverLock);
  NWOS_VUVServer_Copy(&servers, &next);
}

void CEIMNetworkProc::ClearServerSet() {
  std::lock_guard<std::mutex> lock(serverLock);
  NWO_ClearVUVServer(&servers);
}

// The reference is counted while the lock is held, so the transport stays alive for the caller
// even if another thread empties the slot a moment later. Reading a slot directly would race with
// Place.
CRefPtr<CWirelane> CEIMNetworkProc::Held(const CRefPtr<CWirelane>& slot) const {
  std::lock_guard<std::mutex> lock(transportLock);
  return slot;
}

// Passing an empty reference clears the slot, as Release does.
void CEIMNetworkProc::Place(CRefPtr<CWirelane>& slot, CRefPtr<CWirelane> next) {
  // The transport let go may be the last reference: its end joins threads, so it goes
  // after the lock is left.
  CRefPtr<CWirelane> old;
  {
    std::lock_guard<std::mutex> lock(transportLock);
    old = std::move(slot);
    slot = std::move(next);
  }
}

// The granted token goes before the verified one, and an empty text counts as no token. Null means
// that neither answer has one.
const char16_t* CEIMNetworkProc::GetAuthToken() {
  const char16_t* granted = ProcGrantAccessToken(grantAnswer);
  if (granted && *granted) return granted;
  const char16_t* verified = ProcVerifyAccessToken(verifyAnswer);
  if (verified && *verified) return verified;
  return nullptr;
}

// The transport for the current connection type, or null. The result carries a reference of its
// own that the caller must give back, for example by adopting it into a CRefPtr as
// FillConnectedLocalIp does.
CWirelane* CEIMNetworkProc::GetWirelane() {
  CRefPtr<CWirelane> transport;
  switch (connectType) {
    case CONNECT_TCP:
      transport = Held(tcpTransport);
      if (!transport) WL_LOG("client_debug", "Current connection type is TCP but the TCP connection is null");
      break;
    case CONNECT_HTTPS:
      // HTTPS and HTTP share the same two slots: useCurl picks between them, not the connection
      // type.
      transport = Held(useCurl ? curlTransport : nativeTransport);
      if (!transport)
        WL_LOG("client_debug", useCurl ? "Current connection type is HTTPS but the curl connection is null"
                                       : "Current connection type is HTTPS but the HTTPS connection is null");
      break;
    case CONNECT_HTTP:
      transport = Held(useCurl ? curlTransport : nativeTransport);
      if (!transport)
        WL_LOG("client_debug", useCurl ? "Current connection type is HTTP but the curl connection is null"
                                       : "Current connection type is HTTP but the HTTP connection is null");
      break;
    case CONNECT_WS:
      transport = Held(wsTransport);
      if (!transport)
        WL_LOG("client_debug", "Current connection type is Websocket but the Websocket connection is null");
      break;
    default:
      WL_LOG("client_debug", "Unknown connection type: %d", connectType.load());
      break;
  }
  CWirelane* taken = transport.get();
  // Added while the local reference still holds the transport. That one goes on return and could
  // be the last if the slot was emptied meanwhile.
  if (taken) taken->AddRef();
  return taken;
}

// Ends the connections for good, where ResetConnection prepares for another log-in. The transports
// stay in their slots until Release clears them.
void CEIMNetworkProc::StopConnections() {
  ClearServerSet();
  // Sets closing before the transports are taken: a log-in thread that places one after that
  // sees it and does not connect it.
  Decide(SessionInput::kStop);
  // Only this object's pending requests: a newer object may already have its own.
  CRequestList::RemoveByOwner(this);
  for (CRefPtr<CWirelane>* slot : {&tcpTransport, &nativeTransport, &curlTransport, &wsTransport})
    if (const CRefPtr<CWirelane> transport = Held(*slot)) transport->StopAfterSending();
  // A message that a writer holds at this moment is not on the queue and is missed here, so
  // Release calls this again once the transports are closed.
  ReportUnsent();
}

void CEIMNetworkProc::ReportUnsent() {
  // The rest of the queue goes with the connection; the application's messages on it were
  // accepted, so they are reported as failed with what was kept while offline.
  briefCache.KeepUnsent(*sendQueue);
  // Must come second: it reports what the cache holds and would miss messages still on the queue.
  EndOffline();
}

// An element that UnsentMessageId does not recognise as an application message is passed over,
// since the application has no id for it.
void CEIMNetworkProc::ReportMessageFailed(const CElement& element, int32_t code) {
  std::string id;
  if (UnsentMessageId(element, &id)) CBriefMessagesCache::ReportGivenUp(*this, qv::Utf8ToUtf16(id), code);
}

// Takes the connection down but keeps the object and its transports for the next log-in. Unsent
// messages are therefore only moved into the cache here and not yet reported.
void CEIMNetworkProc::ResetConnection() {
  connected = false;
  authenticated = false;
  CRequestList::OutputRequestErrorsOf(this);
  loginPhase = LOGIN_STOPPED;
  // Follows the change of phase, so that a woken waiter finds LOGIN_STOPPED. The other way round
  // it could see the old phase and go back to waiting.
  NetNotifyWaits();
  for (CRefPtr<CWirelane>* slot : {&tcpTransport, &nativeTransport, &curlTransport, &wsTransport}) {
    const CRefPtr<CWirelane> transport = Held(*slot);
    if (!transport) continue;
    transport->Close();
    transport->ResetCounters();
  }
  // Once no writer can take from the queue any more: the messages still on it go out after
  // the next log-in, or are reported as failed.
  briefCache.KeepUnsent(*sendQueue);
}

void CEIMNetworkProc::UpdateUserName(const char16_t* name) {
  // An application thread sets it while the file workers and other senders read it.
  std::lock_guard<std::mutex> lock(accountLock);
  ProcSetUserName(userInfo, name);
}

// Fills the stored local address only when there is none, so an address already known is never
// replaced here.
void CEIMNetworkProc::FillConnectedLocalIp() {
  if (!NetLocalIp().empty()) return;
  // GetWirelane has already added a reference. Adopt takes that one over, where an ordinary
  // assignment would add another and leak the transport.
  CRefPtr<CWirelane> transport = CRefPtr<CWirelane>::Adopt(GetWirelane());
  char address[512] = {};
  if (transport) transport->GetLocalIp(address, sizeof address);
  // The buffer starts zeroed, so a missing transport looks the same as an empty address. Loopback
  // is refused because it does not name this machine on the network.
  if (address[0] == 0 || std::strcmp(address, "127.0.0.1") == 0) {
    WL_LOG("client_debug", "fill connected local ip failed");
    return;
  }
  NWO_SetClientLocalIp(qv::Utf8ToUtf16(address).c_str());
}

void CEIMNetworkProc::ReportOffline() {
  NWOS_Int32 value{};
  value.header = {NWOS_Int32_GetVT(), 2};
  value.nValue = -1;
  // Its task may run after a close and an open: a retired object reports nothing more.
  NotifyApp(kKindOffline, 0, &value);
}

// The decision picks the course: an established session says goodbye to the server, an attempt or
// a waiting session is only ended locally, and any other state needs nothing.
void CEIMNetworkProc::Logout(bool report) {
  // The HTTP binding's local-address check is part of the log-in and ends with the log-out.
  // It cannot watch `closing`: an established session's log-out leaves that alone.
  auto giveUpLocalIp = [this] {
    // Only HTTP binding transports have this check, so the cast gives null for another kind and
    // skips it.
    for (CRefPtr<CWirelane>* slot : {&nativeTransport, &curlTransport})
      if (const CRefPtr<CWirelane> held = Held(*slot))
        if (auto* binding = dynamic_cast<CHttpBindingTransport*>(held.get())) binding->GiveUpLocalIp();
  };
  // Decide also changes the session's state, so it is asked once for each log-out and not repeated
  // to look the answer up.
  switch (Decide(SessionInput::kLogOut)) {
    case SessionAnswer::kLogOutSession:
      giveUpLocalIp();
      // Forced, because no later run will come for this session, and ahead of the closing element,
      // after which the server expects no more stanzas.
      SendReadReports(true);
      WritePackage(connectType == CONNECT_TCP ? "</stream:stream>" : "<body type='terminate'/>", ELEMENT_LOGOUT);
      NWO_FreeRestoreSessionToken();
      // Listed in the object's tasks, so the object outlives the report.
      RunAsyncTask(&tasks, [this, report] {
        if (report) ReportOffline();
        ProcStopAllTransfers(transmitter, 106, 155);
      });
      return;
    case SessionAnswer::kStopAttempt:
    case SessionAnswer::kReportKept:
      // The decision set closing and the phase: no reconnection and no session follow.
      giveUpLocalIp();
      // What was kept meanwhile is reported as failed now, before the call returns.
      EndOffline();
      if (report) RunAsyncTask(&tasks, [this] { ReportOffline(); });
      return;
    default:
      return;
  }
}

// Remembers the newest read message for each key until SendReadReports collects it. An older
// message is ignored but still returns 0; -1 means an empty key or message id.
int32_t CEIMNetworkProc::SetLastMsgID(LastReadTable& table, const char* key, const char* messageId, int64_t stamp,
                                      const char* emptyKeyText) {
  if (!key || !*key) {
    NET_LOG_AS(__func__, "client_debug", "%s", emptyKeyText);
    return -1;
  }
  if (!messageId || !*messageId) {
    NET_LOG_AS(__func__, "client_debug", "msgID is emtpy");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> lock(table.mutex);
  auto it = table.entries.find(key);
  if (it == table.entries.end()) {
    table.entries.emplace(key, LastRead{messageId, stamp});
  } else if (stamp > it->second.stamp) {
    // Only a later stamp replaces the entry: after 100, a 90 or another 100 changes nothing and
    // 120 takes over. Messages marked out of order thus never move the read position back.
    it->second = LastRead{messageId, stamp};
  }
  return 0;
}

// Peers, rooms and groups have a table each, so equal keys cannot mix, and each table is reported
// with its own action.
int32_t CEIMNetworkProc::SetLastSUCMsgID(const char* peerJid, const char* messageId, int64_t stamp) {
  return SetLastMsgID(lastSucMsgIds, peerJid, messageId, stamp, "from_jid is empty");
}

int32_t CEIMNetworkProc::SetLastMUCMsgID(const char* roomId, const char* messageId, int64_t stamp) {
  return SetLastMsgID(lastMucMsgIds, roomId, messageId, stamp, "room_id is empty");
}

int32_t CEIMNetworkProc::SetLastGSMsgID(const char* groupId, const char* messageId, int64_t stamp) {
  return SetLastMsgID(lastGsMsgIds, groupId, messageId, stamp, "group_id is empty");
}

// Sends one stanza for each remembered entry. Before the log-in is complete it returns at once and
// the entries stay in their tables. `force` skips the waiting time between runs but not the log-in
// check.
void CEIMNetworkProc::SendReadReports(bool force) {
  if (!authenticated) return;
  if (!force && NetNowMs() < nextReadReportTick) return;
  struct Kind {
    LastReadTable* table;
    const char* action;
    const char* attribute;
  };
  const Kind kinds[] = {
      {&lastSucMsgIds, "chat_read", "from_jid"},
      {&lastMucMsgIds, "muc_read", "room_id"},
      {&lastGsMsgIds, "group_read", "group_id"},
  };
  for (const Kind& kind : kinds) {
    std::map<std::string, LastRead> entries;
    {
      std::lock_guard<std::recursive_mutex> lock(kind.table->mutex);
      // The swap empties the table, so the stanzas are built without its lock. An id set meanwhile
      // lands in the emptied table and goes out with the next run.
      entries.swap(kind.table->entries);
    }
    for (const auto& [key, last] : entries) processReadMessage(kind.action, kind.attribute, key, last.messageId);
  }
  // Counted from the end of this run, also when it was forced or found nothing to report.
  nextReadReportTick = NetNowMs() + kReadReportSpacingMs;
}

// Tells the server how far a conversation was read. The stanza goes from the user's full address
// to that same address, so the two pairs of jid and resource must stay equal.
void CEIMNetworkProc::processReadMessage(const char* action, const char* attribute, const std::string& key,
                                         const std::string& messageId) {
  if (key.empty()) {
    WL_LOG("client_debug", "sid is empty");
    return;
  }
  if (messageId.empty()) {
    WL_LOG("client_debug", "msg is empty");
    return;
  }
  auto* request = new CIqResult(this, kKindMessageRead);
  // Copied before Add, since once the request is in the list an answer or a stop on another thread
  // may remove it.
  const int32_t id = request->id;
  // Listed before the stanza is written; a quick answer would otherwise find no request with its
  // id.
  CRequestList::Add(request);
  const std::string jidText = UserJidUtf8();
  const char* jid = jidText.c_str();
  const char* resource = ProcUserResourceUtf8(userInfo);
  const std::string prefix = NWO_GetStanzaIdPrefixA();
  // The application's ids go into attributes escaped, so no quote can break the stanza.
  const CXMLEncodeStringA escapedId(messageId.c_str());
  const CXMLEncodeStringA escapedKey(key.c_str());
  // A first pass with no buffer gives the length. The format and arguments must match those of the
  // second pass exactly, or the stanza is cut short.
  const int n = std::snprintf(nullptr, 0,
                              "<iq type='set' from='%s/%s' to='%s/%s' id='%s%d'><query xmlns='eicms:msg_status'>"
                              "<action type='%s'/><msg id='%s' %s='%s'/></query></iq>",
                              jid, resource, jid, resource, prefix.c_str(), id, action, escapedId.c_str(), attribute,
                              escapedKey.c_str());
  // One more for the terminator: a stanza of 300 characters needs 301.
  std::vector<char> text(static_cast<size_t>(n > 0 ? n : 0) + 1);
  std::snprintf(text.data(), text.size(),
                "<iq type='set' from='%s/%s' to='%s/%s' id='%s%d'><query xmlns='eicms:msg_status'>"
                "<action type='%s'/><msg id='%s' %s='%s'/></query></iq>",
                jid, resource, jid, resource, prefix.c_str(), id, action, escapedId.c_str(), attribute,
                escapedKey.c_str());
  WritePackage(text.data(), ELEMENT_STANZA);
}

// Asks the server to bind the account's resource to the stream and passes the client's device id
// along. The request is listed before the stanza is written, as in processReadMessage, and without
// a user record nothing is sent.
void CEIMNetworkProc::ProcessResBind() {
  if (!userInfo) return;
  auto* request = new CIqResBind(this);
  const int32_t id = request->id;
  CRequestList::Add(request);
  WritePackage((std::string("<iq type='set' id='") + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
                "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" +
                XmlEscaped(userInfo->stLoginAccount.szResource) + "</resource><device_id>" +
                CXMLEncodeStringA(NWO_GetClientGuid().c_str()).c_str() + "</device_id></bind></iq>")
                   .c_str(),
               ELEMENT_STANZA);
  AddLoginLogA("Send resources bind request");
}

int32_t CEIMNetworkProc::GetSwitch(const char* appVersion, const char* adVersion, const char* httpDnsVersion) {
  const UserNames names = GetUserNames();
  const SwitchUser user{names.userId, names.corpId};
  // Listed with this object's tasks, so the object outlives the query that reports to it.
  return NWO_StartSwitchQuery(this, &tasks, user, appVersion, adVersion, httpDnsVersion);
}

// This and the file methods below only pass the call on, with this session as the first argument.
// Without registered steps the task is not touched and a fixed value comes back, here 1.
int32_t CEIMNetworkProc::SendFile(const NWOS_FT_SendOneFile* record, CFTTask* task) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->SendFile(*this, record, task) : 1;
}

int32_t CEIMNetworkProc::RestartSendFile(const NWOS_FT_SendOneFile* record, CFTTask* task) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->RestartSendFile(*this, record, task) : 1;
}

int32_t CEIMNetworkProc::GSSendFile(const NWOS_GS_UploadFile* record, CFTTask* task) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->GSSendFile(*this, record, task) : 1;
}

// Here the value without steps is -1, not the 1 of the send methods, so callers cannot test them
// all alike.
int32_t CEIMNetworkProc::ResetSendFile(CFTTask* task, int32_t connectType) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->ResetSendFile(*this, task, connectType) : -1;
}

// Without steps `outRequestId` is not written, so the caller must give it a value beforehand.
int32_t CEIMNetworkProc::ResetRecvFile(bool group, const char16_t* taskId, const char16_t* sid,
                                       const char16_t* sender, int32_t formType, const char16_t* peer,
                                       int32_t connectType, int32_t* outRequestId) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->ResetRecvFile(*this, group, taskId, sid, sender, formType, peer, connectType, outRequestId)
               : 1;
}

// Returns 0 without steps, as do the two methods below, so 0 alone does not show that anything was
// done.
int32_t CEIMNetworkProc::FileSendComplated(CFTTask* task) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->FileSendComplated(*this, task) : 0;
}

int32_t CEIMNetworkProc::SendFileActive(CFTTask* task, const char16_t* relayId) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->SendFileActive(*this, task, relayId) : 0;
}

int32_t CEIMNetworkProc::RecvFileActive(bool group, const char16_t* taskId, const char16_t* sid,
                                        const char16_t* groupId, const char16_t* relayId, int64_t offset) {
  CFileTransferSteps* steps = FileTransferSteps();
  return steps ? steps->RecvFileActive(*this, group, taskId, sid, groupId, relayId, offset) : 0;
}

}  // namespace wirelane
