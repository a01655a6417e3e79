// The IQs that the engine writes on its own: the keep-alive, the clock query and the
// one-to-one file-transfer requests. Each is addressed from the user's full JID to the
// service "es" and carries the stanza-id prefix and a request id. Texts are escaped.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

struct NWOS_FT_SendOneFile;

namespace wirelane {

class CNetworkProc;
class CRequest;

// The sender of the engine's IQs: the user's JID and resource, UTF-8.
struct IqFrom {
  std::string jid;
  std::string resource;
};

// The service address of every IQ here.
constexpr char kServiceAddress[] = "es";

std::string NPF_PingText(const IqFrom& from, int32_t id);
std::string NPF_TimeSyncText(const IqFrom& from, int32_t id);
// The ranged upload request that restarts a send; the date is the file's modification time.
std::string NPF_FileUploadRequestText(const IqFrom& from, int32_t id, const NWOS_FT_SendOneFile& send,
                                      const WCHAR* hash, int64_t size);
// Action type 4 asks for a download token, any other restarts a download.
std::string NPF_RecvFileResetText(const IqFrom& from, int32_t id, const WCHAR* sid, const WCHAR* sender,
                                  int32_t action_type);
std::string NPF_SendFileActiveText(const IqFrom& from, int32_t id, const WCHAR* host_id, const WCHAR* sid);
// A negative offset writes no range element.
std::string NPF_RecvFileActiveText(const IqFrom& from, int32_t id, const WCHAR* host_id, const WCHAR* sid,
                                   int64_t offset);

// Senders: each checks its arguments and the object's authentication, registers the
// request that the caller made for the answer (its class reads the answer; the sender
// deletes it when it returns early) and queues the text as an ordinary stanza.

// How an upload's start is recorded in the usage statistics. The statistics belong to file
// transfer, a layer above this one, which registers its recorder when the library loads.
using UploadStartRecorder = void (*)(const NWOS_FT_SendOneFile* send, const char* hint, int32_t transferMethod);
void NPF_SetUploadStartRecorder(UploadStartRecorder recorder);

// Restarts the upload of a file whose request id the caller already registered and
// records the start in the usage statistics with the task's transfer method; 0.
int32_t NPF_SendFileUploadRequest(CNetworkProc* proc, const IqFrom& from, int32_t id,
                                  const NWOS_FT_SendOneFile& send, const WCHAR* hash, int64_t size,
                                  int32_t transferMethod);
// 0 sent (the request id in *out_id); 1 a missing or empty sid or task id; -1 not
// authenticated. The request carries the task id as its input.
int32_t NPF_SendRecvFileReset(CNetworkProc* proc, const IqFrom& from, CRequest* request, int32_t* out_id,
                              const WCHAR* sid, const WCHAR* task_id, const WCHAR* sender, int32_t action_type);
// The request id; 0 when an argument is missing; -1 when not authenticated.
int32_t NPF_SendFileActive(const WCHAR* host_id, const WCHAR* task_id, const WCHAR* sid, CNetworkProc* proc,
                           const IqFrom& from, CRequest* request);
// The stanza's id number (no request waits for the answer); 0 when an argument is missing;
// -1 when not authenticated.
int32_t NPF_RecvFileActive(const WCHAR* host_id, const WCHAR* sid, const WCHAR* required, int64_t offset,
                           CNetworkProc* proc, const IqFrom& from);

}  // namespace wirelane
