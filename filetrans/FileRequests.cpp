// The file-transfer requests of the process object: the create-task, get-token, restart,
// activation and commit IQs (addressee "es") that the transmitter's tasks ask for. Group
// tasks go to the group builders, which address the group at "gs".
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/dispatch/OutgoingIq.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "core/net/RequestClasses.h"
#include "core/dispatch/RequestList.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "filetrans/GroupFileRequests.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

std::string Utf8(const char16_t* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

IqFrom FromOf(CEIMNetworkProc* proc) { return {proc->UserJidUtf8(), ProcUserResourceUtf8(proc->GetLoginInfo())}; }

// The user's JID (UTF-8) escaped, as a sender element carries it.
std::string EscapedJid(const std::string& jid) { return XmlEscaped(qv::Utf8ToUtf16(jid).c_str()); }

std::string IqOpen(CEIMNetworkProc* proc, const std::string& jid, int32_t id) {
  return std::string("<iq type='set' from='") + EscapedJid(jid) + "/" +
         XmlEscaped(qv::Utf8ToUtf16(ProcUserResourceUtf8(proc->GetLoginInfo())).c_str()) + "' to='es' id='" +
         NWO_GetStanzaIdPrefixA() + std::to_string(id) + "'><query xmlns='eicms:ft'>";
}

int64_t FileSizeOf(const WCHAR* path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8(path), error);
  return error ? 0 : static_cast<int64_t>(size);
}

// Registers a request carrying a copy of the upload record; its id.
int32_t RegisterSend(CEIMNetworkProc* proc, int32_t kind, const NWOS_FT_SendOneFile* record) {
  auto* request = new CIqSendFile(proc, kind);
  request->input = new CParam_SendFile(NWOS_FT_SendOneFile_Dup(record));
  const int32_t id = request->id;
  CRequestList::Add(request);
  return id;
}

}  // namespace

int32_t CEIMNetworkProc::SendFile(const NWOS_FT_SendOneFile* record, CFTTask* task) {
  if (!record) return 1;
  std::string form;
  if (record->bFormType == 1 || record->bFormType == 2) {
    const std::string attributes = std::string(FT_GetSendTypeName(record->bSendType)) + " imgid='" +
                                   XmlEscaped(record->szImgId) + "'";
    form = record->bFormType == 1 ? "<form " + attributes + ">chat</form>"
                                  : "<form roomid='" + XmlEscaped(record->szRoomId) + "' " + attributes + ">muc</form>";
  } else {
    form = "<form>man</form>";
  }
  BDFT_SendFileStartRequest(record, "ES: request start to send file", 4);
  const int32_t id = RegisterSend(this, 118, record);
  if (task) task->SetRequestID(id);
  const int64_t size = FileSizeOf(record->szFilePath);
  char date[128] = {};
  NWO_FormatUTCStamp(FT_FileModifiedSeconds(record->szFilePath), date);
  const std::string name = XmlEscaped(record->szFileName);
  // Without a name nothing is sent; the request ends by its time-out.
  if (name.empty()) return 0;
  std::string thumbnail;
  const NWOS_FT_ImageAbbr& abbr = record->stImageAbbr;
  if (abbr.szType[0] && abbr.nImgAbbrLength > 0 && abbr.cImg_abbr_Buffer)
    thumbnail = "<img-abbr><type>" + XmlEscaped(abbr.szType) + "</type><binval>" +
                Base64Text(abbr.cImg_abbr_Buffer, abbr.nImgAbbrLength) + "</binval></img-abbr>";
  const std::string jid = UserJidUtf8();
  const std::string sender = std::string("<sender name='") + XmlEscaped(UserName().c_str()) + "'>" +
                             EscapedJid(jid) + "</sender>";
  const std::string text = IqOpen(this, jid, id) + "<action type='create-task'/>" + sender + form +
                           "<file name='" + name + "' size='" + std::to_string(size) + "' hash='" +
                           XmlEscaped(record->szHash) + "' date='" + date + "'><desc>" + XmlEscaped(record->cDesc) +
                           "</desc>" + thumbnail + "</file><receiver>" + NWO_TosInfoXml(record->stTos) +
                           "</receiver></query></iq>";
  WritePackage(text.c_str(), 0);
  return 0;
}

int32_t CEIMNetworkProc::RestartSendFile(const NWOS_FT_SendOneFile* record, CFTTask* task) {
  if (!record) return 1;
  const int32_t id = RegisterSend(this, 118, record);
  if (task) task->SetRequestID(id);
  std::string room;
  if (record->bFormType == 2 && record->szRoomId[0])
    room = "<form type='muc'>" + XmlEscaped(record->szRoomId) + "</form>";
  BDFT_SendFileStartRequest(record, "ES: request re-start to send file", 4);
  const std::string jid = UserJidUtf8();
  const std::string text = IqOpen(this, jid, id) + "<action type='get-token'/><sid>" + XmlEscaped(record->szSid) +
                           "</sid><sender>" + EscapedJid(jid) +
                           "</sender>" + room + "<file type='" + FT_GetFileTypeName(record->bSendType) +
                           "'/></query></iq>";
  WritePackage(text.c_str(), 0);
  return 0;
}

int32_t CEIMNetworkProc::GSSendFile(const NWOS_GS_UploadFile* record, CFTTask* task) {
  return GS_SendFile(this, record, task);
}

int32_t CEIMNetworkProc::ResetSendFile(CFTTask* task, int32_t connectType) {
  if (!authenticated) {
    WL_LOG("client2es", "Not authready");
    return -1;
  }
  if (!task) {
    WL_LOG("client2es", "Task is null");
    return -1;
  }
  if (task->TextEmpty(CFTTask::TaskId)) {
    WL_LOG("client2es", "Task id is null");
    return -1;
  }
  if (task->TextEmpty(CFTTask::Sid)) {
    WL_LOG("client2es", "sid id is null");
    return -1;
  }
  task->transferMethod = connectType;
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  if (connectType == 4) {
    if (task->kind == FT_TASK_GS_SEND) return GS_ResetSendFile(this, task, send ? send->groupRecord() : nullptr);
    return SendFile(send ? send->oneRecord() : nullptr, task);
  }
  if (task->kind == FT_TASK_GS_SEND) {
    if (!send || !send->groupRecord()) return 1;
    const std::u16string taskId = task->Text(CFTTask::TaskId);
    auto* request = new CIqGroupSendFile(this, 142);
    request->input = new CParam_WString(taskId.c_str());
    task->SetTransferredSize(0);
    const int32_t id = request->id;
    task->SetRequestID(id);
    CRequestList::Add(request);
    return GS_ResetUploadFSFile(this, task, id);
  }
  if (!send || !send->oneRecord()) return 1;
  auto* request = new CIqSendFile(this, 124);
  const std::u16string taskId = task->Text(CFTTask::TaskId);
  request->input = new CParam_WString(taskId.c_str());
  task->SetTransferredSize(0);
  const int32_t id = request->id;
  task->SetRequestID(id);
  CRequestList::Add(request);
  const std::u16string hash = task->Text(CFTTask::FileHash);
  return NPF_SendFileUploadRequest(this, FromOf(this), id, *send->oneRecord(), hash.c_str(),
                                   task->fileSize, task->transferMethod);
}

int32_t CEIMNetworkProc::ResetRecvFile(bool group, const char16_t* taskId, const char16_t* sid,
                                       const char16_t* sender, int32_t, const char16_t* peer, int32_t connectType,
                                       int32_t* outRequestId) {
  if (group) return peer && *peer ? GS_RecvFile(this, outRequestId, sid, taskId, sender, peer, connectType) : 1;
  return NPF_SendRecvFileReset(this, FromOf(this), new CIqRecvFile(this, 137), outRequestId, sid, taskId,
                               sender, connectType);
}

int32_t CEIMNetworkProc::FileSendComplated(CFTTask* task) {
  if (!task) {
    WL_LOG("client_debug", "The task is null");
    return 0;
  }
  if (task->kind == FT_TASK_GS_SEND) return GS_FileSendComplated(this, task);
  std::u16string sid = task->Text(CFTTask::Sid);
  if (sid.empty()) sid = task->Text(CFTTask::FSid);
  if (sid.empty()) {
    WL_LOG("client_debug", "The sid of task is null");
    return 0;
  }
  auto* request = new CIqResult(this, 128);
  const std::u16string taskId = task->Text(CFTTask::TaskId);
  request->input = new CParam_WString(taskId.c_str());
  const int32_t id = request->id;
  CRequestList::Add(request);
  const std::string text = IqOpen(this, UserJidUtf8(), id) + "<action type='commit-formal'/><sid>" +
                           XmlEscaped(sid.c_str()) + "</sid></query></iq>";
  WritePackage(text.c_str(), 0);
  return id;
}

int32_t CEIMNetworkProc::SendFileActive(CFTTask* task, const char16_t* relayId) {
  if (!task || !relayId) return 0;
  const std::u16string taskId = task->Text(CFTTask::TaskId), sid = task->Text(CFTTask::Sid);
  if (task->kind == FT_TASK_GS_SEND) {
    if (!authenticated) return -1;
    const std::u16string group = task->Text(CFTTask::Peer);
    return GS_ActivateUpload(this, group.c_str(), taskId.c_str(), sid.c_str(), relayId);
  }
  return NPF_SendFileActive(relayId, taskId.c_str(), sid.c_str(), this, FromOf(this),
                            new CIqSendFileActive(this));
}

int32_t CEIMNetworkProc::RecvFileActive(bool group, const char16_t* taskId, const char16_t* sid,
                                        const char16_t* groupId, const char16_t* relayId, int64_t offset) {
  if (group) {
    if (!groupId || !*groupId) return 0;
    if (!authenticated) return -1;
    return GS_ActivateDownload(this, sid, groupId, relayId, offset);
  }
  return NPF_RecvFileActive(relayId, sid, taskId, offset, this, FromOf(this));
}

}  // namespace wirelane
