// The IQs that the engine writes on its own: the keep-alive, the clock query and the
// one-to-one file-transfer requests. Each is addressed from the user's full JID to the
// service "es" and carries the stanza-id prefix and a request id. Texts are escaped.
#pragma once

#include <cstdint>
#include <string>

#include "win32/wintypes.h"

struct NWOS_FT_SendOneFile;

namespace wirelane {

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

}  // namespace wirelane
