// The session operations and the library-wide settings of the operation interface.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "api/NWOA.h"
#include "api/OperationFrame.h"
#include "basewell/basewell.h"
#include "core/dispatch/AppCall.h"
#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/tcp/TestConnection.h"
#include "core/net/EIMNetworkProc.h"
#include "core/transport/LibraryState.h"
#include "core/util/LibraryThreads.h"
#include "core/net/NetworkProcMgr.h"
#include "core/transport/RestoreToken.h"
#include "core/net/TestSwitches.h"
#include "core/transport/Wirelane.h"
#include "core/tcp/SecurityMode.h"
#include "core/util/TextFit.h"
#include "records/runtime/LocalRecord.h"
#include "core/util/NetworkUtil.h"
#include "win32/joiner.h"
#include "win32/textconv.h"

using namespace wirelane;

namespace {

std::once_flag g_sslOnce;

// A thread of the library still running when the process ends (inside a callback of an
// application that exits without waiting for it) must not meet OpenSSL's clean-up, which
// frees what its connection uses: OpenSSL leaves its state to the process's end. Asked at
// load, before anything starts OpenSSL with its defaults.
__attribute__((constructor)) void LeaveOpenSslToTheProcessEnd() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// All the waits of a close together: for the transports' threads, the request time-out
// thread, the application pool, the application's callbacks that other threads are in when
// the close begins, the sessions it ended to let their threads go, and the library's threads
// that were handed to the joiner. Each wait takes what the ones before it left.
constexpr std::chrono::milliseconds kCloseTotal{5000};

bool SameText(const WCHAR* left, const WCHAR* right) { return qv::WideView(left) == qv::WideView(right); }

// Whether the current object already logs in, or is logged in, with this account, so that
// a repeated open keeps it. A changed account (or one that never got a JID) gives up the
// restore-session token of the earlier one.
bool KeepsCurrentSession(CEIMNetworkProc* current, const NWOS_LoginAccount& account) {
  if (!current) return false;
  const NWOS_UserInfo* user = current->GetLoginInfo();
  if (!user) return false;
  // The log-in thread may be changing the account name meanwhile.
  const NWOS_LoginAccount own = current->LoginAccount();
  if (!SameText(own.szAccount, account.szAccount) || !SameText(own.szPassword, account.szPassword) ||
      current->UserJid().empty()) {
    NWO_FreeRestoreSessionToken();
    return false;
  }
  return current->Query(SessionInput::kOpenSame) == SessionAnswer::kKeep;
}

// The local address of the connection into a narrow buffer: the stored one, else the
// transport's, else the first of the machine's adapters; kept once known.
NWOA_RESULT CopyConnectedIp(CEIMNetworkProc* proc, char* buffer, int32_t size) {
  if (NWO_GetClientInfo().szPriIp[0] == 0) proc->FillConnectedLocalIp();
  if (NWO_GetClientInfo().szPriIp[0] == 0) {
    WCHAR address[20] = {};
    if (PALA_GetLocalIpW(address, static_cast<INT>(std::size(address))) == 0) NWO_SetClientLocalIp(address);
  }
  const NWOS_ClientInfo info = NWO_GetClientInfo();
  return PALA_WC2MB(info.szPriIp, buffer, size) == 0 ? NWOA_RESULT_OK : NWOA_RESULT_FAILED;
}

}  // namespace

extern "C" {

WIRELANE_API NWOA_RESULT NWOA_OpenAPI(const NWOS_StartLoginInfo* info, NWOA_CALLBACK callback, void* userData) {
  if (!info) {
    WL_LOG("client_debug", "Login info is null");
    return NWOA_RESULT_BAD_ARGUMENT;
  }
  return NWO_RunOperation("NWOA_OpenAPI", [&] {
    // An open that replaces a session ends it as a close does, within the same bound: the
    // application may free the replaced session's context once the open has returned. Taken
    // first: whether the open keeps the session is decided once no other thread ends it.
    const CEndingCall ending(NWO_CloseWait(kCloseTotal));
    NWOA_SSL_Init();
    NWO_InitClientGuid();
    CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
    if (manager->RemoveInvalids() > 0) manager->LogInvalids();
    if (info->stAccount.szAccount[0] == 0)
      WL_LOG("client_debug", "the account is empty");
    else if (info->stAccount.szPassword[0] == 0)
      WL_LOG("client_debug", "the password of accoutn is empty");
    if (KeepsCurrentSession(manager->Current(), info->stAccount)) {
      // The session goes on with its first callback and context; what ended sessions could
      // not report goes with them.
      manager->ReportCarried();
      return NWOA_RESULT_OK;
    }

    NWO_LoadTestSwitches();
    NWO_SetApiClosed(false);
    // Each open says again whether its sessions are encrypted.
    NWO_SetSecurityMode(info->bTls ? kSecurityEncrypted : kSecurityPlain);
    NWO_SetKeepAlive(1, 60);
    NWO_SetStanzaIdPrefix(u"WIN_");
    NWO_EnsureAppThreadPool();
    // Made ready before it becomes current: other threads may use or close it from then on.
    bool ready = false;
    bool replaces = false;
    CEIMNetworkProc* proc = manager->CreateNetworkProc(
        info,
        [&](CEIMNetworkProc* made) {
          NWO_ClearVUVServer(&made->servers);
          NWOS_VUVServer_Copy(&made->servers, &info->stServers);
          ready = made->Init(callback, userData) != 0;
        },
        &replaces);
    // The replaced session's callbacks in progress (those the application does not hold up
    // past the bound) end before it may free their context.
    if (replaces) NetWaitForAppCalls(NWO_CloseWait(kCloseTotal));
    if (!proc) return NWOA_RESULT_FAILED;
    // What ended sessions could not report with their own context goes with this one's.
    if (ready) CBriefMessagesCache::ReportCarried(*proc);
    return ready ? NWOA_RESULT_OK : NWOA_RESULT_FAILED;
  });
}

WIRELANE_API NWOA_RESULT NWOA_LogOut(int32_t) {
  return NWO_RunOperation("NWOA_LogOut", [] {
    if (CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current()) proc->Logout(false);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_StartLogin(int32_t graceful) {
  return NWO_RunOperation("NWOA_StartLogin", [&] {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (NWO_IsApiClosed() || !proc) return NWOA_RESULT_FAILED;
    NWO_SetGracefulLogin((graceful & 0xFF) == 1);
    // A new attempt starts from idle; one under way is joined, never restarted.
    return proc->StartLogin();
  });
}

WIRELANE_API NWOA_RESULT NWOA_AgainUngracefulLogin() {
  return NWO_RunOperation("NWOA_AgainUngracefulLogin", [] {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc) return NWOA_RESULT_NOT_CONNECTED;
    CWirelane* transport = proc->GetWirelane();
    if (!transport) return NWOA_RESULT_NOT_CONNECTED;
    transport->Release();
    NWO_SetGracefulLogin(false);
    return proc->ReAuthenticate();
  });
}

WIRELANE_API NWOA_RESULT NWOA_CloseAPI() {
  return NWO_RunOperation("NWOA_CloseAPI", [] {
    // One deadline for every wait below: a thread still in the application's callback when
    // one wait runs out is not waited for again by the next.
    const CEndingCall ending(NWO_CloseWait(kCloseTotal));
    NWO_SetApiClosed(true);
    // The application's own location and token queries end with the library's close as well.
    NetCutAppQueries();
    CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
    // What ended sessions could not report with their own context goes with the context of
    // the session the close ends, the last there is.
    std::optional<CHandedContext> last;
    if (CEIMNetworkProc* closing = manager->Current(); closing && closing->valid && closing->HasAppCallback()) {
      last = CHandedContext::Of(*closing);
      CBriefMessagesCache::ReportCarried(*closing, true);
    }
    NWOA_LogOut(0);
    // Retiring stops the object; only the thread that takes it out of the manager does, so
    // an open on another thread that replaces it meanwhile never stops it a second time.
    // Each wait of the close has its bound; what did not end within it is handed over.
    bool joined = manager->ReleaseNetworkProc();
    NWO_ResetClientInfo();
    joined = NWO_ReleaseAppThreadPool() && joined;
    // The close waits for the objects it has just retired, so it holds none of them itself.
    COperationScope::LetGoIfOutermost();
    // No callback starts on another thread from here on; those already running end first.
    joined = NetWaitForAppCalls(NWO_CloseWait(kCloseTotal)) && joined;
    // The retired objects' threads are joined before the application goes on (it may end
    // the process, or unload the library, next). A close from inside a callback runs on one
    // of those threads: the sweep of a later call releases them instead.
    if (NetInsideCallback()) {
      joined = false;
    } else {
      if (!manager->ReleaseRetired(static_cast<uint32_t>(NWO_CloseWait(kCloseTotal).count()))) {
        manager->LogInvalids();
        // Their release comes after this close has returned, and no later session may take
        // what it would carry: what they hold now is reported below.
        manager->CarryWhatRetiredHold();
        joined = false;
      }
      if (!qv::WaitForThreads(NWO_LibraryThreads(), NWO_CloseWait(kCloseTotal))) {
        // Which thread the close waited for, and what that thread waited on.
        WL_LOG("client_debug", "the close's wait for the library's threads ran out: %s",
               qv::CountedThreadsText(NWO_LibraryThreads()).c_str());
        joined = false;
      }
      // What the releases put back and could not report with their own sessions' context (a
      // writer an earlier open handed over, which ended only now) goes with the last context
      // there is, before the close returns: no later session would ever take it.
      if (last) CBriefMessagesCache::ReportCarriedWith(*last);
    }
    // A thread that still runs the library's code must find it there after an unload.
    if (!joined) NWO_PinLibrary();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_SetCurrentUserAccountInfo(const NWOS_AccountInfo* account) {
  if (!account) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunUntimed("NWOA_SetCurrentUserAccountInfo", [&] {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc) return NWOA_RESULT_FAILED;
    proc->UpdateUserName(account->szUserName);
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_IsAuthReady() {
  return NWO_RunUntimed("NWOA_IsAuthReady", [] { return NWO_IsAuthReady(); });
}

WIRELANE_API NWOA_RESULT NWOA_GetConnectedIP(char* buffer, int32_t size) {
  return NWO_RunOperation("NWOA_GetConnectedIP", [&] {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc || !proc->valid) return NWOA_RESULT_FAILED;
    if (!buffer) return NWOA_RESULT_BAD_ARGUMENT;
    return CopyConnectedIp(proc, buffer, size);
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetValidConnectedIP(char* buffer, int32_t size) {
  return NWO_RunOperation("NWOA_GetValidConnectedIP", [&] {
    // Always a fresh address: the stored one may belong to an earlier connection.
    NWO_ResetClientInfo();
    if (!buffer) {
      WL_LOG("client_debug", "Some parameter is null!");
      return NWOA_RESULT_FAILED;
    }
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc || !proc->valid) {
      WL_LOG("client_debug", "The network is not connected!");
      return NWOA_RESULT_FAILED;
    }
    return CopyConnectedIp(proc, buffer, size);
  });
}

WIRELANE_API NWOA_RESULT NWOA_SetCurUserClientInfo(NWOS_ClientInfo info) {
  NWO_SetClientInfo(info);
  return NWOA_RESULT_OK;
}

WIRELANE_API NWOA_RESULT NWOA_IsInternetAvailable() {
  return NWO_RunUntimed("NWOA_IsInternetAvailable",
                          [] { return NWO_GetInternetReachability() == 0 ? 0 : IsIPAvailable(); });
}

WIRELANE_API NWOA_RESULT NWOA_SetInternetReachability(int32_t reachable) {
  NWO_SetInternetReachabilityValue(reachable);
  return reachable;
}

WIRELANE_API NWOA_RESULT NWOA_SSL_Init() {
  return NWO_RunUntimed("NWOA_SSL_Init", [] {
    // The library locks its own state, so only its strings need loading, once.
    std::call_once(g_sslOnce, [] {
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_ReleaseItem() {
  return NWO_RunOperation("NWOA_ReleaseItem", [] {
    NWO_ResetClientInfo();
    NWO_ReleaseAppThreadPool();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_GetConnectedInfo(NWOS_ConnectInfo* info) {
  if (!info) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_GetConnectedInfo", [&] {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    if (!proc) return NWOA_RESULT_FAILED;
    records::LocalRecord<NWOS_ServerInfo> server;
    const int32_t type = proc->connectType;
    proc->GetServerInfo(type, server.get());
    info->nConnected = proc->valid ? 1 : 0;
    if (!info->nConnected) return NWOA_RESULT_OK;
    const int32_t mode = NWO_GetSecurityMode();
    info->nMode = mode;
    CopyWideFit(info->szLocalIp, qv::WideView(NWO_GetClientInfo().szPriIp));
    if (type == CONNECT_TCP) {
      info->wHttpKind = 0;
      info->cProxyKind = static_cast<uint8_t>(NWO_GetProxySettings().nProxyType);
    } else {
      info->wHttpKind = mode == kSecurityEncrypted ? 2 : 1;
      bool hasUser = false;
      NWO_GetProxyAuthA(nullptr, &hasUser, nullptr);
      info->cProxyKind = hasUser ? 0 : 3;
    }
    CopyWideFit(info->szServer, qv::WideView(server->szHost));
    info->wPort = server->wPort;
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_SetProxyInfo(const NWOS_ProxyInfo* proxy, const NWOS_AuthInfo* auth) {
  NWO_SetProxySettings(proxy, auth);
  return NWOA_RESULT_OK;
}

WIRELANE_API NWOA_RESULT NWOA_TestConVuvServer(const NWOS_ServerInfo* server, const NWOS_ProxyInfo* proxy, void*) {
  if (!server || server->szHost[0] == 0) return NWOA_RESULT_BAD_ARGUMENT;
  return NWO_RunOperation("NWOA_TestConVuvServer", [&] {
    const int32_t connected = CTestConnection::Run(server, proxy);
    CTestConnection::Close();
    return connected ? NWOA_RESULT_OK : NWOA_RESULT_NOT_CONNECTED;
  });
}

WIRELANE_API NWOA_RESULT NWOA_CloseTestConVuvServer() {
  return NWO_RunOperation("NWOA_CloseTestConVuvServer", [] {
    CTestConnection::Close();
    return NWOA_RESULT_OK;
  });
}

WIRELANE_API NWOA_RESULT NWOA_FS_DelTaskFromServer(int32_t) { return NWOA_RESULT_OK; }

WIRELANE_API NWOA_RESULT NWOA_GS_GetVersion(int32_t) { return NWOA_RESULT_OK; }

}  // extern "C"
