// The network object of the messaging engine: one per opened interface, holding what
// belongs to one log-in session (log-in information, current user, servers, transports,
// log-in state, tasks, file-transfer transmitter, token answers, last-read tables).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/AsyncTask.h"
#include "core/net/BriefMessagesCache.h"
#include "core/net/SessionState.h"
#include "core/dispatch/NetworkProc.h"
#include "core/transport/SessionProc.h"
#include "core/util/RefenceWrap.h"
#include "records/NWOS.h"

namespace wirelane {

class CFTTask;
class CFTTransmitter;
class CSessionWatch;
class CTempLog;
class CWirelane;

// Log-in phases.
enum LoginPhase : int32_t {
  LOGIN_IDLE = 0,
  LOGIN_CONNECTING = 1,
  LOGIN_AUTHENTICATING = 2,
  LOGIN_AUTH_TIMEOUT = 3,
  LOGIN_STOPPED = 4,
  LOGIN_REDIRECTED = 5,
  LOGIN_AUTH_FAILED = 6,
  LOGIN_ESTABLISHED = 7,
};

// Message kinds the object raises itself.
constexpr int32_t kKindOffline = 18;            // NWM_OFFLINE
constexpr int32_t kKindMessageRead = 283;       // MSG_MESSAGE_READ
constexpr uint64_t kReadReportSpacingMs = 1000;  // read reports go out at most once a second

// The user's JID and its parts as values: a log-in with another account rewrites them on the
// receive or the log-in thread while other threads build stanzas from them.
struct UserNames {
  std::u16string jid;    // bare
  std::string jidUtf8;   // as it goes into stanzas
  std::u16string userId;
  std::u16string corpId;
};

class CEIMNetworkProc : public CSessionProc {
 public:
  explicit CEIMNetworkProc(const NWOS_StartLoginInfo* startLoginInfo);
  ~CEIMNetworkProc() override;

  int32_t Init(NWO_AppCallback callback, void* userData) override;
  void Release() override;
  bool CanRelease() override;
  // Whether the object's own log-in thread, tasks, deliveries and transports have ended;
  // it is released once that holds and nothing outside holds it (CProcHold).
  bool OwnWorkEnded();
  std::string GetStateText() override;
  std::string ReleaseWaitText() override;
  void CarryWhatIsLeft() override;
  void NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void* extra,
                        NWOS_CallbackFucInfo* info) override;

  // Appends a printf-style line to the login log (wide format: %s takes a wide text).
  virtual void AddLoginLog(const char16_t* format, ...);
  void AddLoginLogA(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  // Copies an entry into the server set: 2 TCP, 3 HTTPS, 4 HTTP, 5 WebSocket.
  virtual void SetServerInfo(int32_t connectType, const NWOS_ServerInfo* entry);
  // Copies the server set's entry of a connect type out; false for a null record or
  // another type.
  bool GetServerInfo(int32_t connectType, NWOS_ServerInfo* out) const;
  // The server set is written by the log-in thread, by a redirect answer on a receive thread
  // and by the stop, and read by all of them: it is read and written whole under serverLock.
  NWOS_VUVServer ServerSet() const;
  void SetServerSet(const NWOS_VUVServer& next);
  void ClearServerSet();
  NWOS_UserInfo* GetLoginInfo() override { return userInfo; }
  // The access token of the refresh answer, else of the internal-token answer; null.
  const char16_t* GetAuthToken() override;
  // Registers a resource bind request and queues it with the account's resource and the
  // client's device id.
  void ProcessResBind() override;
  // Registers a session request and queues it.
  virtual void StartSession();

  // The application's log-in, as the session's state answers it (core/net/SessionStates.def):
  // -1 when the object is not valid or has been stopped, else 0.
  int32_t StartLogin();
  // What the present state answers to a call or an event, the next state entered with the
  // members it answers for, under startLock. `countdown`: the round of the countdown that asks
  // (kReconnectionDue), and the new round when the answer is kCountDown.
  SessionAnswer Decide(SessionInput input, uint32_t* countdown = nullptr);
  SessionState State() const { return sessionState.load(); }
  // The answer a query (a send, an open of the same account) gets now; no state changes.
  SessionAnswer Query(SessionInput input) const { return SessionAnswerOf(sessionState.load(), input).answer; }
  // Tests only: a state as the code would have entered it; a session that stands, with its
  // flag.
  void SetSessionStateForTest(SessionState state);
  void EstablishForTest() {
    SetSessionStateForTest(SessionState::kEstablished);
    authenticated = true;
  }
  // Sends the authentication again on the transport in use; -1 without one.
  int32_t ReAuthenticate();
  // The user's JID, its parts and the stanza-id prefix, from a JID (bare or full).
  void FillUserInfoFromJID(const char16_t* jid);

  // The steps of one log-in attempt, run on the log-in thread; whether it established a session.
  bool LoginThreadProc();
  int32_t ReadInternalToken();
  int32_t RefreshToken(const char16_t* refreshToken);
  int32_t SwitchAccount(const char16_t* jid, const char16_t* accessToken);
  // The company account of a token answer: chosen, checked, made the user's and switched to.
  int32_t UseCompanyAccount(const NWOS_SubAccountsModel& accounts, const char16_t* accessToken);
  // The company account to log in with: the one named like the account (JID or login
  // name, without case), else the one used last; in strict mode only a named one.
  static const NWOS_CorpAccountModel* PickCorpAccount(const NWOS_SubAccountsModel& accounts, const char16_t* name,
                                                      bool strict);
  int32_t LoadServerInfo(NWOS_MainControlResult** out, bool force);
  int32_t ReadMainControl(NWOS_MainControlResult** out);
  int32_t FillSeverInfosWithMCResult(const NWOS_MainControlResult* result,
                                     const NWOS_MainControlSubaccountInfo* subaccount);
  // The connect types to try, in order; their number.
  int32_t ChooseConnectTypes(int32_t types[3]) const;
  void ConnectLoop(const NWOS_VUVServer* previous);
  static bool IsSameServer(int32_t connectType, const NWOS_VUVServer* a, const NWOS_VUVServer* b);
  bool ConnectVUV(int32_t connectType);
  // Makes the transport of a slot (placed under the lock) or closes its last connection,
  // and connects it to the server set's entry of the type.
  bool ConnectOn(CRefPtr<CWirelane>& slot, CWirelane* (*make)(CEIMNetworkProc*), int32_t type, int32_t secure);
  bool ConnectTcp();
  bool ConnectHttp(int32_t connectType);
  bool ConnectWS();
  void WaitForAuth(CWirelane* transport);
  // The reconnection after a lost session, run as a task of the object.
  void ReloginProc();
  // The wait before a reconnection after a lost network: [SERVER] waitlogin_time seconds,
  // else 20 to 29 s.
  static uint64_t WaitLoginTime();

  // The transport of the connect type in use with one reference added, or null (logged).
  CWirelane* GetWirelane();
  void StopConnections();
  void ResetConnection();
  // The lost session's connection reset and, for a reconnection at once, the application
  // told that messages are kept meanwhile.
  void LeaveLostSession();
  // The log-out's end, once its connection closed: the connection ended (on a task, or by
  // the next log-in's own start when none could start), and a log-in asked meanwhile made.
  void EndLogout(bool onTask);
  // Every transport's connection closed, which puts back what its peer did not acknowledge:
  // a log-in's first step, before anything of it is queued.
  void EndEarlierConnections();
  void UpdateUserName(const char16_t* name);
  // A change of the process-wide session's tokens (code 2: the session's own grant).
  void OnSessionChanged(const char16_t* refreshToken, int32_t code);
  // The user's log-in account: the session's thread changes its refresh token and the
  // log-in its account name while other threads read it, so it is read and written here.
  void SetRefreshToken(const char16_t* refreshToken);
  std::u16string RefreshTokenText();
  void SetAccountName(std::u16string_view name);
  // A copy of the whole account (empty without a user).
  NWOS_LoginAccount LoginAccount();
  // The user's JID and its parts as the log-in filled them, copied under accountLock ("" before,
  // or without a user). The record's own members are not read directly on another thread.
  UserNames GetUserNames();
  std::u16string UserJid() override;
  std::string UserJidUtf8();
  std::u16string UserId() override;
  // The display name the application set (NWOA_SetCurrentUserAccountInfo), copied the same way.
  std::u16string UserName();
  // The stamp of the session's announced log-in (ms), first set to `now` when `now` is not 0;
  // 0 before any. Application threads send presences at once.
  int64_t LoginStamp(int64_t now);
  void FillConnectedLocalIp();
  // The session is down while a log-in runs or a reconnection is due: messages sent now
  // are kept in briefCache (core/net/LoginProc.cpp).
  bool IsOffline() const;
  // The session's release has begun: what it still reports goes to the next session.
  bool Releasing() const { return State() == SessionState::kReleased; }
  void Logout(bool report);

  // Last read message per peer, room or group, reported by SendReadReports; -1 (logged)
  // for an empty key or message id.
  int32_t SetLastSUCMsgID(const char* peerJid, const char* messageId, int64_t stamp);
  int32_t SetLastMUCMsgID(const char* roomId, const char* messageId, int64_t stamp);
  int32_t SetLastGSMsgID(const char* groupId, const char* messageId, int64_t stamp);
  void SendReadReports(bool force) override;
  // The keep-alive and clock requests of a transport (core/net/KeepAliveRequests.cpp).
  void SendPing(CWirelane* transport) override;
  void SendTimeSync(CWirelane* transport) override;

  // Starts the feature-switch query for the signed-in user (UTF-8 texts) on a task of
  // this object; 0. The answer arrives as SWITCH_INFO (core/switch/SwitchHttpPro.cpp).
  int32_t GetSwitch(const char* appVersion, const char* adVersion, const char* httpDnsVersion);

  // File-transfer requests of the transmitter's tasks, made by the steps the file-transfer
  // layer registers (core/net/FileTransferSteps.h); refused (nonzero, or 0 where 0 means
  // nothing was sent) without them.
  // The create-task request of a one-to-one upload; 0 when queued.
  int32_t SendFile(const NWOS_FT_SendOneFile* record, CFTTask* task);
  // The get-token request of an upload with a server sid; 0 when queued.
  int32_t RestartSendFile(const NWOS_FT_SendOneFile* record, CFTTask* task);
  // The group upload request; nonzero while the group requests are not built here.
  int32_t GSSendFile(const NWOS_GS_UploadFile* record, CFTTask* task);
  // A restart of an upload over another connect type (2 TCP relay, 4 HTTP); 0 sent.
  int32_t ResetSendFile(CFTTask* task, int32_t connectType);
  // A restart of a download; 0 sent, the new request id in *outRequestId.
  int32_t ResetRecvFile(bool group, const char16_t* taskId, const char16_t* sid, const char16_t* sender,
                        int32_t formType, const char16_t* peer, int32_t connectType, int32_t* outRequestId);
  // The commit of an uploaded file; the request id (0 when nothing was sent).
  int32_t FileSendComplated(CFTTask* task);
  // The send-active notice of a relay upload: the request id, -1 not authenticated, 0
  // for a missing argument.
  int32_t SendFileActive(CFTTask* task, const char16_t* relayId);
  // The receive-active notice of a relay download, from an offset (none when negative).
  int32_t RecvFileActive(bool group, const char16_t* taskId, const char16_t* sid, const char16_t* groupId,
                         const char16_t* relayId, int64_t offset);

  // Tasks this object runs (the logout report, the reconnection, the location refresh).
  CKTTasksManager& Tasks() { return tasks; }
  // Transports by connect type, held by the object; the log-in code creates and replaces
  // them while the stop, the application's calls and the receive threads use them: other
  // threads take a reference under transportLock (Held) and call the transport outside it.
  CRefPtr<CWirelane> Held(const CRefPtr<CWirelane>& slot) const;
  // Puts a transport in a slot; the one it held is let go outside the lock.
  void Place(CRefPtr<CWirelane>& slot, CRefPtr<CWirelane> next);
  CRefPtr<CWirelane> tcpTransport;
  CRefPtr<CWirelane> nativeTransport;
  CRefPtr<CWirelane> curlTransport;
  CRefPtr<CWirelane> wsTransport;

  NWOS_StartLoginInfo* startInfo = nullptr;
  NWOS_UserInfo* userInfo = nullptr;
  // Made and deleted by the file-transfer code; offered every callback first.
  CFTTransmitter* transmitter = nullptr;
  NWOS_VerifyAccountResponse* verifyAnswer = nullptr;
  NWOS_GrantOauthTokenResponse* grantAnswer = nullptr;
  std::atomic<int32_t> loginPhase{LOGIN_IDLE};
  // Guarded by serverLock (ServerSet, SetServerSet).
  NWOS_VUVServer servers{};
  const bool useCurl = true;
  std::atomic<bool> logoutSent{false};
  CTempLog* loginLog = nullptr;
  std::thread loginThread;
  std::atomic<bool> serversFromMC{false};
  std::atomic<bool> sessionExists{false};
  std::atomic<bool> loginThreadRunning{false};
  std::atomic<int32_t> reloginMode{0};
  // Guards the start of the log-in thread and every change of the session's state.
  std::mutex startLock;
  std::atomic<int32_t> lastError{0};
  std::atomic<int32_t> reloginCount{0};
  // Sessions established so far; a log-in attempt that saw this grow succeeded, even when
  // the session was lost again before the attempt ended.
  std::atomic<uint32_t> establishedCount{0};
  CBriefMessagesCache briefCache;
  // Holds of work outside the object's own threads (CProcHold); the object is not
  // released while any remains.
  std::atomic<int32_t> holds{0};
  // Creation time of the latest keep-alive the server answered.
  std::atomic<uint64_t> lastAnsweredPingTick{0};

 protected:
  CKTTasksManager tasks;

 private:
  // The session's state: changed under startLock (Decide), read anywhere.
  std::atomic<SessionState> sessionState{SessionState::kIdle};
  // Counts the countdowns begun (under startLock): a countdown that a log-in cut short
  // decides nothing at its end.
  uint32_t countdownRound = 0;
  bool CountdownIs(uint32_t round) {
    std::lock_guard<std::mutex> lock(startLock);
    return countdownRound == round;
  }
  SessionAnswer DecideLocked(SessionInput input, uint32_t* countdown);
  void Enter(SessionState next, SessionAnswer answer);
  // Starts the log-in thread (none runs: the state's answer says so); under startLock. After a
  // loss the thread first leaves the lost session.
  void StartLoginThreadLocked(bool afterLoss);
  // The log-in thread: its attempts, and the answer to each one's end.
  void RunLoginThread(bool afterLoss);
  // The countdown's task, or what follows when no thread can run it; `failed`: the attempt
  // before it failed (no session was lost).
  void StartCountdown(bool failed);

  struct LastRead {
    std::string messageId;
    int64_t stamp = 0;
  };
  struct LastReadTable {
    std::recursive_mutex mutex;
    std::map<std::string, LastRead> entries;
  };
  // The log-in answers and connection events that the object handles itself.
  void OnSaslResult(void* result, int32_t code);
  void OnResBindResult(void* result, int32_t code);
  void OnSessionResult(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info, int32_t code);
  void OnAuthResult(int32_t kind, void* result, int32_t code);
  void OnHttpConnectResult(int32_t code);
  void OnSessionExist(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info);
  void OnStopService(void* input, void* result, void* extra, NWOS_CallbackFucInfo* info, int32_t code);
  void OnConnectionClosed(int32_t code);
  void ProUserPresence(const NWOS_UserStatus* status);
  void UpdateMainControl();
  // No log-in follows: the kept messages are reported as failed and no more are kept.
  void EndOffline();
  // The code the kept messages are reported with: the failed attempt's error, or 3
  // (connection lost) when the session ends without one.
  int32_t KeptFailureCode() const;
  // The connection is stopped: the application's messages on the send queue and those kept
  // while offline are reported as failed.
  void ReportUnsent();
  void ReportMessageFailed(const CElement& element, int32_t code) override;
  // An authentication failure of the attempt in progress: its error, and the redirect
  // servers when the answer carries them.
  void FailAuthentication(int32_t code, const NWOS_LoginRes* result);
  // The application's callback with a record and no input.
  void NotifyApp(int32_t kind, int32_t code, void* record);
  void LogLoginLog();

  int32_t SetLastMsgID(LastReadTable& table, const char* key, const char* messageId, int64_t stamp,
                       const char* emptyKeyText);
  void processReadMessage(const char* action, const char* attribute, const std::string& key,
                          const std::string& messageId);
  // Runs the application callback with kind 18 and an NWOS_Int32 of -1.
  void ReportOffline();
  bool TransportCanClose(const CRefPtr<CWirelane>& slot) const;
  // What read makes of the user record, under accountLock; a default value without one.
  template <class Read> auto ReadUser(Read read) -> decltype(read(*userInfo));

  LastReadTable lastSucMsgIds;
  LastReadTable lastMucMsgIds;
  LastReadTable lastGsMsgIds;
  std::atomic<uint64_t> nextReadReportTick{0};
  CSessionWatch* m_sessionWatch = nullptr;
  // Guards the log-in account of userInfo; nothing is called while it is held.
  std::mutex accountLock;
  // Guard the server set and the transport slots; nothing is called while they are held.
  mutable std::mutex serverLock;
  mutable std::mutex transportLock;
};

// The entry of a server set for a connect type (2 TCP, 3 HTTPS, 4 HTTP, 5 WebSocket), or
// null for another type.
NWOS_ServerInfo* NWO_ServerEntryOf(NWOS_VUVServer& servers, int32_t connectType);
// Copies a server entry's values; the destination keeps its own header.
void NWO_CopyServerEntry(NWOS_ServerInfo& to, const NWOS_ServerInfo& from);
// "CONNECT_TCP" and the like, for log lines; "CONNECT_UNKNOWN" for another value.
const char* NWO_ConnectTypeName(int32_t connectType);

// The local address of the connection, filled once a session is established.
std::u16string NetLocalIp();
void NetClearLocalIp();

// Tests only: called on the log-in thread once a transport's connection is made and its
// receive thread runs, before the log-in marks it connected (null: nothing), so that a test
// can have the server end the connection there.
using ConnectedHold = void (*)(CWirelane& transport);
void NWO_HoldConnectedForTest(ConnectedHold hold);
// Test hook: called as a reconnection begins to leave the lost session (on the log-in thread
// or the reconnection's task), before it resets the lost connection; null: none.
using LostSessionHold = void (*)(CEIMNetworkProc& proc);
void NWO_HoldLostSessionForTest(LostSessionHold hold);
// Test hook: called as the log-out's end begins (on its task, or on the connection's thread
// when no task could start), before it ends the connection; null: none.
using LogoutEndHold = void (*)(CEIMNetworkProc& proc);
void NWO_HoldLogoutEndForTest(LogoutEndHold hold);

}  // namespace wirelane
