// What the exported operations share for the life of the loaded library: the closed flag,
// the keep-alive part of the stored global configuration, the stored client information,
// the client GUID, the graceful-log-in, reachability and file switches, the application
// thread pool and the server set of eimtest.ini. Every value is read and written under its own
// guard: the operations run on the application's threads, the transports and readers on
// the engine's.
#pragma once

#include <cstdint>
#include <string>

#include "records/NWOS.h"

struct IThreadPool;
struct ITask;

namespace wirelane {

// Closed until the first open; the open clears it and the close sets it again (and with it
// the flag that the folder-share scan and the engine's calls into the application look at).
bool NWO_IsApiClosed();
void NWO_SetApiClosed(bool closed);

// The configured keep-alive interval in seconds (0: the transports' default): [PING] interval
// of eimtest.ini, read by the process object's Init.
int32_t NetConfiguredPingInterval();
void NetSetConfiguredPingInterval(int32_t seconds);

// Whether the next log-in asks for a graceful one.
bool NWO_IsGracefulLogin();
void NWO_SetGracefulLogin(bool graceful);

// The last global configuration answer (zero at load). The open switches keep-alive on
// at 60 s; each configuration answer replaces the whole record (an answer without the
// keep-alive element keeps the stored switch and interval).
NWOS_CfgInfo NWO_GetGlobalCfgInfo();
void NWO_SetGlobalCfgInfo(const NWOS_CfgInfo& info);
// Also forgets the interval a server gave: the open starts from the transports' defaults.
void NWO_SetKeepAlive(int32_t enabled, int32_t intervalSeconds);
// The keep-alive interval in seconds that the server's configuration gave (0: none since
// the open); the transports use it unless the [PING] test setting overrides it.
int32_t NWO_GetServerPingInterval();
void NWO_SetServerPingInterval(int32_t seconds);

// The stored client information: the client text, the WAN IP (from the version answer)
// and the local IP of the connection.
NWOS_ClientInfo NWO_GetClientInfo();
void NWO_SetClientInfo(const NWOS_ClientInfo& info);
// Empties it: zeroed and stamped as a record of its own.
void NWO_ResetClientInfo();
void NWO_SetClientWanIp(const WCHAR* ip);
void NWO_SetClientLocalIp(const WCHAR* ip);

// The client GUID, made once for the life of the library (a GUID text, or the decimal
// microseconds since 1970 when none can be made).
void NWO_InitClientGuid();
std::string NWO_GetClientGuid();

// The reachability the application last reported (1 at load).
int32_t NWO_GetInternetReachability();
void NWO_SetInternetReachabilityValue(int32_t value);

// Set by the organisation and configuration answers: whether the company allows receiving
// files (its resource 100) and whether the server wants files encrypted (the global
// configuration's fil element). Both start on.
bool NWO_IsFileRecvAllowed();
void NWO_SetFileRecvAllowed(bool allowed);
bool NWO_IsServerFileEncrypt();
void NWO_SetServerFileEncrypt(bool encrypt);

// The application thread pool of two threads that folder sharing runs on.
void NWO_EnsureAppThreadPool();
IThreadPool* NWO_GetAppThreadPool();  // null when there is none; not to be kept
// Queues a task at the end of that pool; false when there is none or it is stopping. The pool
// is held for the call, so a close on another thread never frees it under the call.
bool NWO_AddAppPoolTask(ITask* task);
// Stops and releases the pool, waiting 5 s at most for its running tasks; true when all of
// its threads were joined (false: some were handed to the joiner).
bool NWO_ReleaseAppThreadPool();

// Takes the next request id (the counter is shared with every request constructor); 0,
// or 1 for a null pointer.
int32_t NWO_GetNextRequestId(int32_t* id);

// The stored proxy user name and password as narrow texts (each buffer, when given, of 256
// bytes); *hasUser, when given, tells whether the user name is non-empty.
void NWO_GetProxyAuthA(char* user, bool* hasUser, char* password);

// Empties a server set in place and returns it (null gives null).
NWOS_VUVServer* NWO_ClearVUVServer(NWOS_VUVServer* servers);
// Fills a server set from a "host[:tcp[:http[:https[:ws]]]]" text: every entry gets the
// host and an empty address, a port of 0 becomes its default (5222, 80, 443, 445), and
// the port texts, up to the first missing or empty one, replace the ports in order. A
// null or empty text, or a host that does not fit, leaves the set as it is (the latter
// logged); false then.
bool NWO_ApplyVUVServerText(const WCHAR* text, NWOS_VUVServer* servers);

}  // namespace wirelane
