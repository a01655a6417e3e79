// The file-transfer requests of the process object: the create-task, get-token, restart,
// activation and commit IQs (addressee "es") that the transmitter's tasks ask for, and the
// transmitter itself, registered as the process object's file-transfer steps at load. Group
// tasks go to the group builders, which address the group at "gs".
#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/dispatch/OutgoingIq.h"
#include "core/dispatch/StanzaId.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/FileTransferSteps.h"
#include "core/net/ProcRecords.h"
#include "core/dispatch/RequestList.h"
#include "core/util/NetworkUtil.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTaskRecv.h"
#include "filetrans/FTTransmitter.h"
#include "filetrans/FileRequestClasses.h"
#include "filetrans/GroupFileRequests.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Reads a null text as empty through WideView, so a path or name that is not set becomes "" here.
std::string Utf8(const char16_t* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

// The sender's JID and resource for the NPF_ builders, handed over unescaped. The IQs written in
// this file go through IqOpen instead, which escapes both itself.
IqFrom FromOf(CEIMNetworkProc* proc) { return {proc->UserJidUtf8(), ProcUserResourceUtf8(proc->GetLoginInfo())}; }

// The user's JID (UTF-8) escaped, as a sender element carries it.
std::string EscapedJid(const std::string& jid) { return XmlEscaped(qv::Utf8ToUtf16(jid).c_str()); }

// Opens the iq and its query and leaves both open, so each caller has to finish its text with
// "</query></iq>". The stanza id is the common prefix followed by the request's number, which is
// why a request must exist before its text can be built.
std::string IqOpen(CEIMNetworkProc* proc, const std::string& jid, int32_t id) {
  return std::string("<iq type='set' from='") + EscapedJid(jid) + "/" +
         XmlEscaped(qv::Utf8ToUtf16(ProcUserResourceUtf8(proc->GetLoginInfo())).c_str()) + "' to='es' id='" +
         NWO_GetStanzaIdPrefixA() + std::to_string(id) + "'><query xmlns='eicms:ft'>";
}

// Uses the error-code form of file_size, so a missing or unreadable file gives 0 instead of an
// exception. SendFile then still sends its request, with size='0'.
int64_t FileSizeOf(const WCHAR* path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(Utf8(path), error);
  return error ? 0 : static_cast<int64_t>(size);
}

// Registers a request carrying a copy of the upload record; its id.
int32_t RegisterSend(CEIMNetworkProc* proc, int32_t kind, const NWOS_FT_SendOneFile* record) {
  // The request gets its own duplicate of the record, so the caller may free or change the
  // original afterwards. The id is read before Add, and the request is not touched here once the
  // list holds it.
  auto* request = new CIqSendFile(proc, kind);
  request->input = new CParam_SendFile(NWOS_FT_SendOneFile_Dup(record));
  const int32_t id = request->id;
  CRequestList::Add(request);
  return id;
}

// The file-transfer layer's side of the network object (core/net/FileTransferSteps.h):
// its transmitter and the requests its tasks send.
class CFileRequestSteps final : public CFileTransferSteps {
 public:
  CFTTransmitter* NewTransmitter() override { return new CFTTransmitter(); }
  void DeleteTransmitter(CFTTransmitter* transmitter) override { delete transmitter; }
  bool Delivering(CFTTransmitter* transmitter) override { return transmitter->Delivering(); }
  void StopAllTransfers(CFTTransmitter* transmitter, int32_t sendStatus, int32_t receiveStatus) override {
    transmitter->StopAllTask(sendStatus, receiveStatus);
  }
  // Only the answer 1 counts as taken over; with false the output stays with the caller. The
  // argument order differs from RequestResult, which wants extra first. The void pointer is cast
  // straight back, so it must have been made from a CEIMNetworkProc pointer and not from one to a
  // base class.
  bool OfferToTransmitter(CFTTransmitter* transmitter, int32_t kind, int32_t code, void* input, void* result,
                          void* extra, void* proc, NWOS_CallbackFucInfo* info) override {
    return transmitter->RequestResult(extra, kind, code, input, result, static_cast<CEIMNetworkProc*>(proc), info) ==
           1;
  }

  int32_t SendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) override;
  int32_t RestartSendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) override;
  int32_t GSSendFile(CEIMNetworkProc& proc, const NWOS_GS_UploadFile* record, CFTTask* task) override;
  int32_t ResetSendFile(CEIMNetworkProc& proc, CFTTask* task, int32_t connectType) override;
  int32_t ResetRecvFile(CEIMNetworkProc& proc, bool group, const char16_t* taskId, const char16_t* sid,
                        const char16_t* sender, int32_t formType, const char16_t* peer, int32_t connectType,
                        int32_t* outRequestId) override;
  int32_t FileSendComplated(CEIMNetworkProc& proc, CFTTask* task) override;
  int32_t SendFileActive(CEIMNetworkProc& proc, CFTTask* task, const char16_t* relayId) override;
  int32_t RecvFileActive(CEIMNetworkProc& proc, bool group, const char16_t* taskId, const char16_t* sid,
                         const char16_t* groupId, const char16_t* relayId, int64_t offset) override;
};

// Every network object made after the library loads finds them; never freed, so an object
// closed during the process's exit still reaches them.
const bool g_stepsRegistered = (RegisterFileTransferSteps(new CFileRequestSteps), true);

}  // namespace

// Asks the server to create a transfer task for one file. The return value tells only whether
// there was a record (1 for null, else 0); the request's id reaches the caller through the task.
int32_t CFileRequestSteps::SendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) {
  if (!record) return 1;
  std::string form;
  // Form type 1 is a chat and 2 a room, which also names its room id; both carry the send type and
  // image id. Type 2 gives <form roomid='...' ... imgid='...'>muc</form>, while any other value
  // gives the bare "man" form without attributes.
  if (record->bFormType == 1 || record->bFormType == 2) {
    const std::string attributes = std::string(FT_GetSendTypeName(record->bSendType)) + " imgid='" +
                                   XmlEscaped(record->szImgId) + "'";
    form = record->bFormType == 1 ? "<form " + attributes + ">chat</form>"
                                  : "<form roomid='" + XmlEscaped(record->szRoomId) + "' " + attributes + ">muc</form>";
  } else {
    form = "<form>man</form>";
  }
  BDFT_SendFileStartRequest(record, "ES: request start to send file", 4);
  // Registered before the text is written, so an answer that comes at once already finds its
  // request. The task learns the id for the same reason.
  const int32_t id = RegisterSend(&proc, 118, record);
  if (task) task->SetRequestID(id);
  // Size and date are read from the disk now, while the hash and the name come from the record, so
  // the record has to describe the file as it currently is.
  const int64_t size = FileSizeOf(record->szFilePath);
  char date[128] = {};
  NWO_FormatUTCStamp(FT_FileModifiedSeconds(record->szFilePath), date);
  const std::string name = XmlEscaped(record->szFileName);
  // Without a name nothing is sent; the request ends by its time-out.
  if (name.empty()) return 0;
  std::string thumbnail;
  // The thumbnail needs a type, a length and a buffer together; if one is missing the whole
  // img-abbr element is left out.
  const NWOS_FT_ImageAbbr& abbr = record->stImageAbbr;
  if (abbr.szType[0] && abbr.nImgAbbrLength > 0 && abbr.cImg_abbr_Buffer)
    thumbnail = "<img-abbr><type>" + XmlEscaped(abbr.szType) + "</type><binval>" +
                Base64Text(abbr.cImg_abbr_Buffer, abbr.nImgAbbrLength) + "</binval></img-abbr>";
  const std::string jid = proc.UserJidUtf8();
  const std::string sender = std::string("<sender name='") + XmlEscaped(proc.UserName().c_str()) + "'>" +
                             EscapedJid(jid) + "</sender>";
  const std::string text = IqOpen(&proc, jid, id) + "<action type='create-task'/>" + sender + form +
                           "<file name='" + name + "' size='" + std::to_string(size) + "' hash='" +
                           XmlEscaped(record->szHash) + "' date='" + date + "'><desc>" + XmlEscaped(record->cDesc) +
                           "</desc>" + thumbnail + "</file><receiver>" + NWO_TosInfoXml(record->stTos) +
                           "</receiver></query></iq>";
  proc.WritePackage(text.c_str(), 0);
  return 0;
}

// Asks for a fresh token for a transfer that already has a sid, instead of creating a new task. It
// uses the same request class and kind 118 as SendFile, so the answer goes through the same
// reader, which treats "get-token" and "create-task" alike.
int32_t CFileRequestSteps::RestartSendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) {
  if (!record) return 1;
  const int32_t id = RegisterSend(&proc, 118, record);
  if (task) task->SetRequestID(id);
  std::string room;
  // Only a room transfer with a room id names its room; otherwise the text stays empty and the
  // request has no form element.
  if (record->bFormType == 2 && record->szRoomId[0])
    room = "<form type='muc'>" + XmlEscaped(record->szRoomId) + "</form>";
  BDFT_SendFileStartRequest(record, "ES: request re-start to send file", 4);
  const std::string jid = proc.UserJidUtf8();
  const std::string text = IqOpen(&proc, jid, id) + "<action type='get-token'/><sid>" + XmlEscaped(record->szSid) +
                           "</sid><sender>" + EscapedJid(jid) +
                           "</sender>" + room + "<file type='" + FT_GetFileTypeName(record->bSendType) +
                           "'/></query></iq>";
  proc.WritePackage(text.c_str(), 0);
  return 0;
}

int32_t CFileRequestSteps::GSSendFile(CEIMNetworkProc& proc, const NWOS_GS_UploadFile* record, CFTTask* task) {
  return GS_SendFile(&proc, record, task);
}

// Starts a send task again over the transport given by connectType. The refusals with -1 come
// before anything on the task is changed. Type 4 goes back to a create-task request, while other
// types ask for an upload start, with kind 142 for a group task and 124 for the rest.
int32_t CFileRequestSteps::ResetSendFile(CEIMNetworkProc& proc, CFTTask* task, int32_t connectType) {
  if (!proc.authenticated) {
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
  // Stored before the branches because the last one passes task->transferMethod on to the builder.
  // It stays set even when a missing record makes the call return 1.
  task->transferMethod = connectType;
  // The cast gives null for a task that is not a CFTTaskSend. Outside the group case of type 4,
  // its missing record then ends in the return value 1.
  auto* send = dynamic_cast<CFTTaskSend*>(task);
  if (connectType == 4) {
    if (task->kind == FT_TASK_GS_SEND) return GS_ResetSendFile(&proc, task, send ? send->groupRecord() : nullptr);
    return SendFile(proc, send ? send->oneRecord() : nullptr, task);
  }
  if (task->kind == FT_TASK_GS_SEND) {
    if (!send || !send->groupRecord()) return 1;
    const std::u16string taskId = task->Text(CFTTask::TaskId);
    auto* request = new CIqGroupSendFile(&proc, 142);
    // Unlike RegisterSend, this request carries just the task id as its input, not a copy of the
    // upload record.
    request->input = new CParam_WString(taskId.c_str());
    // The new attempt counts from 0, so bytes counted over the earlier transport are not taken as
    // sent over this one. This is done before the request is listed and can be answered.
    task->SetTransferredSize(0);
    const int32_t id = request->id;
    task->SetRequestID(id);
    CRequestList::Add(request);
    return GS_ResetUploadFSFile(&proc, task, id);
  }
  if (!send || !send->oneRecord()) return 1;
  auto* request = new CIqSendFile(&proc, 124);
  const std::u16string taskId = task->Text(CFTTask::TaskId);
  request->input = new CParam_WString(taskId.c_str());
  task->SetTransferredSize(0);
  // As in RegisterSend, the id is taken and given to the task before the list gets the request.
  const int32_t id = request->id;
  task->SetRequestID(id);
  CRequestList::Add(request);
  const std::u16string hash = task->Text(CFTTask::FileHash);
  // The hash and size come from the task rather than the record, and the local string keeps the
  // hash text alive for the whole call.
  return NPF_SendFileUploadRequest(&proc, FromOf(&proc), id, *send->oneRecord(), hash.c_str(),
                                   task->fileSize, task->transferMethod);
}

// Asks for a download start again. The group flag alone chooses the path; the form type is not
// looked at.
int32_t CFileRequestSteps::ResetRecvFile(CEIMNetworkProc& proc, bool group, const char16_t* taskId,
                                         const char16_t* sid, const char16_t* sender, int32_t, const char16_t* peer,
                                         int32_t connectType, int32_t* outRequestId) {
  // A group download needs the group in peer. With a null or empty one the call returns 1 and
  // leaves *outRequestId as it was.
  if (group) return peer && *peer ? GS_RecvFile(&proc, outRequestId, sid, taskId, sender, peer, connectType) : 1;
  return NPF_SendRecvFileReset(&proc, FromOf(&proc), new CIqRecvFile(&proc, 137), outRequestId, sid, taskId,
                               sender, connectType);
}

// Commits an upload once its bytes are over. For a task outside a group it returns the id of the
// commit request, or 0 when nothing was sent, so unlike in SendFile a 0 here does not mean
// success.
int32_t CFileRequestSteps::FileSendComplated(CEIMNetworkProc& proc, CFTTask* task) {
  if (!task) {
    WL_LOG("client_debug", "The task is null");
    return 0;
  }
  if (task->kind == FT_TASK_GS_SEND) return GS_FileSendComplated(&proc, task);
  // A task without a sid is committed by its fsid; only when both are empty is the commit given
  // up.
  std::u16string sid = task->Text(CFTTask::Sid);
  if (sid.empty()) sid = task->Text(CFTTask::FSid);
  if (sid.empty()) {
    WL_LOG("client_debug", "The sid of task is null");
    return 0;
  }
  auto* request = new CIqResult(&proc, 128);
  const std::u16string taskId = task->Text(CFTTask::TaskId);
  // The commit's result is tied to its task by this id, since the task itself is not kept in the
  // request.
  request->input = new CParam_WString(taskId.c_str());
  const int32_t id = request->id;
  CRequestList::Add(request);
  const std::string text = IqOpen(&proc, proc.UserJidUtf8(), id) + "<action type='commit-formal'/><sid>" +
                           XmlEscaped(sid.c_str()) + "</sid></query></iq>";
  proc.WritePackage(text.c_str(), 0);
  return id;
}

// Tells the server which relay an upload uses. A missing task or relay id gives 0. The login is
// checked here only for group tasks, with -1 when it is not done.
int32_t CFileRequestSteps::SendFileActive(CEIMNetworkProc& proc, CFTTask* task, const char16_t* relayId) {
  if (!task || !relayId) return 0;
  // Copies of the task's texts, so the pointers handed to the builders stay valid until the call
  // returns even if the task's own text changes.
  const std::u16string taskId = task->Text(CFTTask::TaskId), sid = task->Text(CFTTask::Sid);
  if (task->kind == FT_TASK_GS_SEND) {
    if (!proc.authenticated) return -1;
    const std::u16string group = task->Text(CFTTask::Peer);
    return GS_ActivateUpload(&proc, group.c_str(), taskId.c_str(), sid.c_str(), relayId);
  }
  return NPF_SendFileActive(relayId, taskId.c_str(), sid.c_str(), &proc, FromOf(&proc),
                            new CIqSendFileActive(&proc));
}

// The receiving side of SendFileActive, working from plain ids instead of a task. The group path
// needs a group id and does not pass the task id on; the other path has no use for the group id.
int32_t CFileRequestSteps::RecvFileActive(CEIMNetworkProc& proc, bool group, const char16_t* taskId,
                                          const char16_t* sid, const char16_t* groupId, const char16_t* relayId,
                                          int64_t offset) {
  if (group) {
    if (!groupId || !*groupId) return 0;
    if (!proc.authenticated) return -1;
    return GS_ActivateDownload(&proc, sid, groupId, relayId, offset);
  }
  return NPF_RecvFileActive(relayId, sid, taskId, offset, &proc, FromOf(&proc));
}

}  // namespace wirelane
