/*
 * Builds the XML stanzas of group file transfers as text and hands them to the process object for
 * sending. Most operations first register a request, which yields the id the stanza carries and
 * keeps the task id or a duplicate of the upload record for the answer. GS_SendFile and
 * GS_ResetSendFile share one builder that picks the action by the record's sid, while the restart,
 * commit and activation functions each write their own query. The two store pointers are the
 * shared state: GS_SetLocalFileStore sets them and GS_FileSendComplated reads them before it
 * commits.
 */
#include "filetrans/GroupFileRequests.h"

#include <memory>
#include <string>

#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/dispatch/Carriers.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/Request.h"
#include "filetrans/FileRequestClasses.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTransmitter.h"
#include "records/runtime/Record.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Both pointers must be set for an offer to happen; while either is null the commit skips the
// offer and still sends its stanza.
LocalFileStoreTypeCheck g_storeSupportsType = nullptr;
LocalFileStoreOffer g_storeOffer = nullptr;

bool Has(const WCHAR* text) { return text && *text; }
std::string Esc(const WCHAR* text) { return XmlEscaped(text); }
std::string Esc(const std::u16string& text) { return XmlEscaped(text.c_str()); }

// "<iq type='set' from='me' to='G@gs' id='ID'>" with the escaped group id G.
std::string GroupIqOpen(CEIMNetworkProc* proc, const std::string& group, int32_t id) {
  // The group goes between the quotes as it stands, so callers pass it through Esc first; a raw
  // quote in it would end the attribute early. Group "g1" gives to='g1@gs'.
  return "<iq type='set' from='" + NWO_MeFrom(proc) + "' to='" + group + "@gs' id='" + NWO_StanzaIdOf(id) + "'>";
}

std::string UtcStamp(int64_t seconds) {
  // The buffer starts zeroed, so a formatter that writes nothing leaves an empty date, not stray
  // bytes.
  char date[128] = {};
  NWO_FormatUTCStamp(seconds, date);
  return date;
}

// The user's JID as the stanzas carry it (already escaped UTF-8).
std::string MyJid(CEIMNetworkProc* proc) { return proc->UserJidUtf8(); }

// Before login info exists the name is empty and the create-task stanza carries name=''.
std::string MyName(CEIMNetworkProc* proc) {
  return proc->GetLoginInfo() ? Esc(proc->UserName()) : std::string();
}

// The create-task or get-token request of GS_SendFile and GS_ResetSendFile.
int32_t SendUploadStart(CEIMNetworkProc* proc, const NWOS_GS_UploadFile* record, CFTTask* task, int64_t date) {
  // The request is registered before the text is built because its id goes into the stanza. It
  // gets its own duplicate of the record, so the caller's record need not outlive this call.
  const int32_t id = NWO_AddRequestOfKind<CIqGroupSendFile, GS_FS_UPLOADFILE>(
      proc, std::make_unique<CParam_GS_UploadFile>(NWOS_GS_UploadFile_Dup(record)));
  if (task) task->SetRequestID(id);
  const std::string group = Esc(record->pszGroupId);
  const char* type = FT_GetFileTypeName(record->nFileType);
  std::string text = GroupIqOpen(proc, group, id) + "<query xmlns='eicms:ft'>";
  // The record's sid alone picks the action, even when a task is given. The date argument is used
  // only in the create-task branch.
  if (Has(record->pszSId)) {
    // The server already knows the file: only a token is asked for.
    if (task) task->MarkActive();
    // The task's sid is preferred for the text; the record's own is sent only when the caller
    // passes no task.
    const std::u16string sid = task ? task->Text(CFTTask::Sid) : std::u16string(qv::WideView(record->pszSId));
    text += "<action type='get-token'/><sid>" + Esc(sid) + "</sid><sender>" + MyJid(proc) +
            "</sender><form type='group'>" + group + "</form><file type='" + type + "'/></query></iq>";
  } else {
    // Types 1 and 2 add orig_photo='1' to the form. For type 2 the tag ends in orig_photo='1'>,
    // for type 0 just a space stands before the closing bracket.
    const bool photo = record->nFileType == 1 || record->nFileType == 2;
    text += "<action type='create-task'/><sender name='" + MyName(proc) + "'>" + MyJid(proc) +
            "</sender><form roomid='" + group + "' type='" + type + "' imgid='" + Esc(record->pszIMGID) + "' " +
            (photo ? "orig_photo='1'" : "") + ">group</form><file name='" + Esc(record->pszFileName) + "' size='" +
            std::to_string(record->llFileSize) + "' hash='" + Esc(record->pszHash) + "' date='" + UtcStamp(date) +
            "'></file></query></iq>";
  }
  // The tag passed beside the stanza is the raw group id, whereas the stanza itself holds the
  // escaped one.
  proc->WriteTaggedPackage(text.c_str(), record->pszGroupId, ELEMENT_STANZA);
  return 0;
}

// The sid is not demanded here, since its absence is a valid case that leads to create-task.
bool UploadRecordUsable(const NWOS_GS_UploadFile* record) {
  return record && Has(record->pszGroupId) && Has(record->pszFileName);
}

// The cast yields null for a null task as well as for a task of another class, so callers test
// just the returned pointer.
const NWOS_GS_UploadFile* GroupRecordOf(CFTTask* task) {
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  return send ? send->groupRecord() : nullptr;
}

}  // namespace

int32_t GS_SendFile(CEIMNetworkProc* proc, const NWOS_GS_UploadFile* record, CFTTask* task) {
  // The refusal comes before the statistics call and the registration, so a rejected upload leaves
  // no request behind.
  if (!proc || !UploadRecordUsable(record)) return 1;
  BDFT_GS_SendFileStartRequest(record);
  return SendUploadStart(proc, record, task, FT_FileModifiedSeconds(record->pszPathName));
}

int32_t GS_ResetSendFile(CEIMNetworkProc* proc, CFTTask* task, const NWOS_GS_UploadFile* record) {
  if (!proc || !UploadRecordUsable(record)) return 1;
  // With a sid in the record this again asks just for a token, and the file time is then not sent.
  return SendUploadStart(proc, record, task, record->llFileTime);
}

int32_t GS_ResetUploadFSFile(CEIMNetworkProc* proc, CFTTask* task, int32_t requestId) {
  const NWOS_GS_UploadFile* record = GroupRecordOf(task);
  // The result is 0 here too, so it does not tell the caller whether a stanza went out.
  if (!proc || !record) return 0;
  const std::string group = Esc(record->pszGroupId);
  // An empty image id drops the whole attribute here, unlike create-task, which writes imgid='' in
  // that case.
  const std::string image = Has(record->pszIMGID) ? "imgid='" + Esc(record->pszIMGID) + "'" : std::string();
  // The range test comes before the narrowing to a byte: 256 would otherwise wrap to 0 and pass
  // for type 0, while now it becomes 255.
  const BYTE type = record->nFileType >= 0 && record->nFileType <= 4 ? static_cast<BYTE>(record->nFileType) : 255;
  // The size and hash come from the task, the name from the record, and the date from the file on
  // disk at the time of the restart.
  const std::string text = GroupIqOpen(proc, group, requestId) +
                           "<query xmlns='eicms:gs:ft'><action type='upload' ranged='1'/><range job='new'/>"
                           "<group id='" + group + "'/><file name='" + Esc(record->pszFileName) + "' size='" +
                           std::to_string(task->fileSize.load()) + "' hash='" + Esc(task->Text(CFTTask::FileHash)) +
                           "' date='" + UtcStamp(FT_FileModifiedSeconds(record->pszPathName)) + "' " + image + " " +
                           FT_GetSendTypeName(type) + "/></query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return 0;
}

int32_t GS_RecvFile(CEIMNetworkProc* proc, int32_t* outRequestId, const WCHAR* sid, const WCHAR* taskId,
                    const WCHAR* sender, const WCHAR* groupId, int32_t mode) {
  // On this refusal *outRequestId is left untouched and nothing is registered.
  if (!proc || !Has(sid) || !Has(taskId) || !Has(groupId)) return 1;
  const std::string group = Esc(groupId), file = Esc(sid);
  const int32_t id = NWO_AddRequestOfKind<CIqGroupRecvFile, FT_RECVFILE_RESET>(
      proc, std::make_unique<CParam_WString>(taskId));
  if (outRequestId) *outRequestId = id;
  std::string text = GroupIqOpen(proc, group, id);
  // Both modes share the request registered above. Mode 4 names the file in an fsid attribute
  // together with its sender, the others in a sid element without one.
  if (mode == 4)
    text += "<query xmlns='eicms:ft'><action type='get-token' fsid='" + file + "' sender='" + Esc(sender) +
            "'/><form type='group'>" + group + "</form></query></iq>";
  else
    text += "<query xmlns='eicms:gs:ft'><action type='download'/><group id='" + group + "'/><sid>" + file +
            "</sid></query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return 0;
}

int32_t GS_FileSendComplated(CEIMNetworkProc* proc, CFTTask* task) {
  if (!task) {
    WL_LOG("client2gs", "The task is null");
    return 0;
  }
  const NWOS_GS_UploadFile* record = GroupRecordOf(task);
  if (!record) {
    WL_LOG("client2gs", "The upload info of task is null");
    return 0;
  }
  if (!proc) return 0;
  const std::u16string sid = task->Text(CFTTask::Sid), path = task->Text(CFTTask::LocalPath);
  // The sign is tested before the cast, as -1 would turn into 4294967295. The offer is made before
  // the commit stanza is written, so it does not wait for the server's answer.
  if (g_storeSupportsType && g_storeOffer && record->nFileType >= 0 &&
      g_storeSupportsType(static_cast<uint32_t>(record->nFileType)))
    g_storeOffer(sid.c_str(), path.c_str());
  const std::u16string taskId = task->Text(CFTTask::TaskId);
  const int32_t id = NWO_AddRequestOfKind<CIqResult, FT_COMPLETE_COMMIT>(
      proc, std::make_unique<CParam_WString>(taskId.c_str()));
  // The group is taken from the task's Peer text here, not from the record's group id.
  const std::string group = Esc(task->Text(CFTTask::Peer));
  const std::string text = GroupIqOpen(proc, group, id) +
                           "<query xmlns='eicms:ft'><action type='commit-formal'/><sid>" + Esc(sid) +
                           "</sid><form type='group'>" + group + "</form><file type='" +
                           FT_GetFileTypeName(record->nFileType) + "'/></query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return id;
}

int32_t GS_ActivateUpload(CEIMNetworkProc* proc, const WCHAR* groupId, const WCHAR* taskId, const WCHAR* sid,
                          const WCHAR* hostId) {
  if (!proc || !taskId || !sid || !hostId) return 0;
  const int32_t id = NWO_AddRequest<CIqSendFileActive>(proc, std::make_unique<CParam_WString>(taskId));
  const std::string group = Esc(groupId);
  // The action is 'upload' as in the ranged restart; the hostid and the activate element take the
  // place of the range and file elements.
  const std::string text = GroupIqOpen(proc, group, id) +
                           "<query xmlns='eicms:gs:ft'><action type='upload'/><group id='" + group + "'/><hostid>" +
                           Esc(hostId) + "</hostid><sid>" + Esc(sid) + "</sid><activate/></query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return id;
}

int32_t GS_ActivateDownload(CEIMNetworkProc* proc, const WCHAR* sid, const WCHAR* groupId, const WCHAR* hostId,
                            int64_t offset) {
  if (!proc || !sid || !hostId) return 0;
  // The number only labels the stanza and is handed back; no parameter object is stored under it.
  const int32_t id = NextRequestId();
  const std::string group = Esc(groupId);
  // An offset of 4096 gives offset='4096' length='0'; at 0 the element is absent.
  const std::string range =
      offset > 0 ? "<range offset='" + std::to_string(offset) + "' length='0'/>" : std::string();
  const std::string text = GroupIqOpen(proc, group, id) +
                           "<query xmlns='eicms:gs:ft'><action type='download'/><group id='" + group + "'/><hostid>" +
                           Esc(hostId) + "</hostid><sid>" + Esc(sid) + "</sid><activate/>" + range + "</query></iq>";
  proc->WritePackage(text.c_str(), ELEMENT_STANZA);
  return id;
}

// Passing null for either function turns the offer off again.
void GS_SetLocalFileStore(LocalFileStoreTypeCheck supportsType, LocalFileStoreOffer offer) {
  g_storeSupportsType = supportsType;
  g_storeOffer = offer;
}

int32_t GS_DownloadFSFileBySid(CEIMNetworkProc* proc, const NWOS_GS_DownloadFileBySid* record) {
  // A null process object and a missing login share result 2. The record is passed on unchecked,
  // and beyond these tests the result is the transmitter's own.
  if (!proc || !proc->authenticated) {
    WL_LOG("client_debug", "GS FT RECV: not authready");
    return 2;
  }
  if (!proc->transmitter) {
    WL_LOG("client_debug", "GS FT RECV: g_pFTTransmitter is null");
    return 2;
  }
  return proc->transmitter->NewGSDownloadFileBySidTask(record, proc);
}

}  // namespace wirelane
