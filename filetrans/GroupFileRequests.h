// The group branches of file transfer: the requests that start, restart, activate and
// commit a group upload and restart or activate a group download, addressed to the group
// at "gs". The process object's file-transfer slots call them for group tasks; caller
// texts (sids, image ids, group ids, names) go into the stanzas XML-escaped.
//
//   if (task->kind == FT_TASK_GS_SEND) return GS_SendFile(proc, record, task);
//   const int32_t id = GS_ActivateUpload(proc, groupId, taskId, sid, relayId);
//   GS_RecvFile(proc, &requestId, sid, taskId, sender, groupId, connectType);
#pragma once

#include <cstdint>

#include "records/NWOS.h"
#include "win32/wintypes.h"

namespace wirelane {

class CEIMNetworkProc;
class CFTTask;

// The first request of a group upload: get-token for a file the server knows (the record
// has a sid), else create-task. 0 queued, 1 no record, group id or file name.
int32_t GS_SendFile(CEIMNetworkProc* proc, const NWOS_GS_UploadFile* record, CFTTask* task);
// The same request for a restart in mode 4, dated by the record's file time; no statistics.
int32_t GS_ResetSendFile(CEIMNetworkProc* proc, CFTTask* task, const NWOS_GS_UploadFile* record);
// The ranged restart of a group upload in any other mode, under a request the caller
// registered; 0.
int32_t GS_ResetUploadFSFile(CEIMNetworkProc* proc, CFTTask* task, int32_t requestId);
// The restart of a group download: get-token in mode 4, else the group download request.
// 0 queued (the request id in *outRequestId), 1 an empty sid, task id or group id.
int32_t GS_RecvFile(CEIMNetworkProc* proc, int32_t* outRequestId, const WCHAR* sid, const WCHAR* taskId,
                    const WCHAR* sender, const WCHAR* groupId, int32_t mode);
// The commit of a finished group upload; the request id, 0 when nothing was sent.
int32_t GS_FileSendComplated(CEIMNetworkProc* proc, CFTTask* task);
// The relay upload's activation; the request id, 0 for a null task id, sid or relay id.
int32_t GS_ActivateUpload(CEIMNetworkProc* proc, const WCHAR* groupId, const WCHAR* taskId, const WCHAR* sid,
                          const WCHAR* hostId);
// The relay download's notice, from an offset (no range at 0 or below); no request is
// registered. The stanza's number, 0 for a null sid or relay id.
int32_t GS_ActivateDownload(CEIMNetworkProc* proc, const WCHAR* sid, const WCHAR* groupId, const WCHAR* hostId,
                            int64_t offset);
// Hands a group download by sid to the transmitter; 2 without authentication or transmitter.
int32_t GS_DownloadFSFileBySid(CEIMNetworkProc* proc, const NWOS_GS_DownloadFileBySid* record);

// The local file store that a committed group upload is offered to: whether it takes files
// of a type, and the offer (its result ignored). It belongs to the exported operations, a
// layer above this one, which register it when the library loads; until then nothing is
// offered.
using LocalFileStoreTypeCheck = int32_t (*)(uint32_t fileType);
using LocalFileStoreOffer = int32_t (*)(const WCHAR* sid, const WCHAR* path);
void GS_SetLocalFileStore(LocalFileStoreTypeCheck supportsType, LocalFileStoreOffer offer);

}  // namespace wirelane
