#include "filetrans/FTTaskRecv.h"

#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "core/net/RequestClasses.h"
#include "core/net/RequestList.h"
#include "core/util/WirelaneLog.h"
#include "core/util/XmlEncode.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/FTFileCurlRecver.h"
#include "filetrans/FTFileHttpRecver.h"
#include "filetrans/FTFileTcpRecver.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTStatistics.h"
#include "togglebox/togglebox.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

const char* FileElement(int32_t type) {
  switch (type) {
    case 1: return "<file type='simg'/>";
    case 2: return "<file type='uface'/>";
    case 3: return "<file type='audio'/>";
    case 4: return "<file type='video'/>";
    default: return "<file type='normal'/>";
  }
}

// Registers the request and answers its id.
template <class Request, class Carrier, class Record>
int32_t RegisterDownload(CEIMNetworkProc* proc, int32_t kind, const Record* record, Request** out) {
  Request* request;
  if constexpr (Request::kKind == kKindGiven)
    request = new Request(proc, kind);
  else
    request = new Request(proc);
  request->input = new Carrier(records::RecordOps<Record>::Dup(record));
  const int32_t id = request->id;
  CRequestList::Add(request);
  if (out) *out = request;
  return id;
}

bool FeatureWantsCurl() { return TOGGLEBOXA_FTUsingCURL() != 0; }

}  // namespace

CFTTaskRecv::CFTTaskRecv(int32_t taskKind, CEIMNetworkProc* owner) : CFTTask(taskKind, owner) {}

CFTTaskRecv::~CFTTaskRecv() { DropReceiver(); }

void CFTTaskRecv::DropReceiver() {
  if (!m_receiver) return;
  m_receiver->StopAndRelease();
  delete m_receiver;
  m_receiver = nullptr;
}

std::string CFTTaskRecv::IqOpen(const std::string& to, int32_t id) const {
  const NWOS_UserInfo* user = GetCurrentUser();
  return std::string("<iq type='set' from='") + ProcUserJidUtf8(user) + "/" + ProcUserResourceUtf8(user) +
         "' to='" + to + "' id='" + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
         "'><query xmlns='eicms:ft'>";
}

void CFTTaskRecv::Stop(int32_t value, bool) {
  active = false;
  if (m_receiver) m_receiver->Stop();
  if (value == FT_STATUS_RECV_DONE || status.load() == FT_STATUS_RECV_DONE) return;
  status = value;
  if (proc) FT_ReportResult(this, KIND_FT_RECVFILE_RES, FT_ERROR_STOPED, FT_STATUS_RECV_STOPPED);
}

int32_t CFTTaskRecv::IsBusy() { return m_receiver ? m_receiver->IsRunning() : 0; }

void CFTTaskRecv::ReleaseTransfer() {
  active = false;
  if (m_receiver) m_receiver->StopAndRelease();
}

void CFTTaskRecv::FillFromTaskInfo(const NWOS_FT_NewRecvTask& record) {
  SetText(FileName, record.szFileName);
  SetText(LocalPath, record.szFilePath);
  secondLocalPath = qv::WideView(record.szText);
  SetText(TaskId, record.szTaskId);
  SetText(Sid, record.szSid);
  fileSize = record.llFileSize;
  transferred = record.llLastSize;
  SetText(FileHash, record.szHash);
  SetText(SenderAddress, record.szSender);
  SetText(SenderName, record.szSenderName);
}

void CFTTaskRecv::TaskActiveResult() { WL_LOG("unkown_error", "unsupport"); }

void CFTTaskRecv::FailUnbuiltRequest() {
  // Status 151 would hold one of the transfer slots for good: nothing answers a request
  // that was never sent.
  active = false;
  SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_UNKNOWN);
}

void CFTTaskRecv::StartTrasmitResult(const NWOS_FR_StartInfo* info, int32_t error) {
  if (error != 0 || !info) {
    active = false;
    SetStatus(FT_STATUS_RECV_FAILED, error);
    if (error != 0)
      WL_LOG("client_debug", "Failed start the task, errorcode = %u", static_cast<unsigned>(error));
    else
      WL_LOG("client_debug", "Failed start the task, the start info is null");
    QueryFailedLog(error, info ? info->nMode : 0);
    return;
  }
  if (!active) {
    WL_LOG("client_debug", "The task is not started: sid = %s", FT_Utf8(info->szSid).c_str());
    return;
  }
  DropReceiver();
  if (info->szFSid[0]) SetText(FSid, info->szFSid);
  ranged = info->bRanged != 0;
  if (info->nMode == kFTMethodHttp) {
    if (NWO_ReadTestInt(u"FT", u"http_recv_use_native", 0) != 0 && !FeatureWantsCurl()) {
      m_receiver = new CFTFileHttpRecver();
      transferName.clear();
    } else {
      m_receiver = new CFTFileCurlRecver();
      transferName = "CURL";
    }
    transferMethod = kFTMethodHttp;
    if (m_receiver->Start(this, info)) return;
    DropReceiver();
    active = false;
    FT_ReportResult(this, KIND_FT_RECVFILE_RES, FT_ERROR_CONNECTFAILED, FT_STATUS_RECV_FAILED);
    return;
  }
  if (info->nMode == kFTMethodTcp) {
    auto* tcp = new CFTFileTcpRecver();
    m_receiver = tcp;
    transferMethod = kFTMethodTcp;
    if (tcp->Start(&info->stStreamHost, this)) return;
    DropReceiver();
    active = false;
    SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_CONNECTFAILED);
    return;
  }
  WL_LOG("client_debug", "Unsupported file trans connect type : %ud", static_cast<unsigned>(info->nMode));
}

// ---- kind 3 ----

CTaskRecverWithTaskInfo::CTaskRecverWithTaskInfo(const NWOS_FT_NewRecvTask* record, CEIMNetworkProc* owner)
    : CFTTaskRecv(FT_TASK_RECV_INFO, owner) {
  retryLimit = 0;
  if (!record) {
    WL_LOG("client_debug", "The taskInfo is null");
    return;
  }
  m_record = NWOS_FT_NewRecvTask_Dup(record);
  SetText(SenderAddress, record->szSender);
  narrowId = FT_Utf8(record->szSid);
}

CTaskRecverWithTaskInfo::~CTaskRecverWithTaskInfo() {
  // The receiver's thread reads this task: it ends before any part of the task goes.
  DropReceiver();
  if (m_record) NWOS_FT_NewRecvTask_Free(m_record);
}

int32_t CTaskRecverWithTaskInfo::SetRecord(const NWOS_FT_NewRecvTask* record) {
  if (!record) return -1;
  if (m_record) NWOS_FT_NewRecvTask_Free(m_record);
  m_record = NWOS_FT_NewRecvTask_Dup(record);
  SetText(SenderAddress, record->szSender);
  narrowId = FT_Utf8(record->szSid);
  return 0;
}

bool CTaskRecverWithTaskInfo::RecordFileType(int32_t* type) const {
  if (!m_record) return false;
  *type = m_record->nSendType;
  return true;
}

int32_t CTaskRecverWithTaskInfo::StartDown() {
  if (!m_record) {
    WL_LOG("client_debug", "The task info is null");
    return -1;
  }
  FillFromTaskInfo(*m_record);
  formType = m_record->nFormType;
  SetText(Peer, m_record->szRoomId);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  return startTaskFromFS();
}

int32_t CTaskRecverWithTaskInfo::startTaskFromFS() {
  if (!m_record) {
    WL_LOG("client_debug", "The taskinfo is null");
    return -1;
  }
  if (!proc) {
    WL_LOG("client_debug", "Proc is null");
    return -1;
  }
  const int32_t id = RegisterDownload<CIqRecvFile, CParam_NWOS_FT_NewRecvTask>(proc, KIND_FT_RECVFILE, m_record, nullptr);
  SetRequestID(id);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  active = true;
  std::string room;
  if (m_record->nFormType == 2 && m_record->szRoomId[0])
    room = std::string("<form type='muc'>") + XmlEscaped(m_record->szRoomId) + "</form>";
  if (!GetCurrentUser()) {
    WL_LOG("client_debug", "currentUser is null");
    return 0;
  }
  const std::string text = IqOpen("es", id) + "<action type='get-token'/><sid>" + XmlEscaped(m_record->szSid) +
                           "</sid><sender>" + XmlEscaped(m_record->szSender) + "</sender>" + room +
                           FileElement(m_record->nSendType) + "</query></iq>";
  BDFT_RequestStartRecvFile(m_record, "ES: Request recv file");
  proc->WritePackage(text.c_str(), 0);
  return 0;
}

void CTaskRecverWithTaskInfo::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_QueryRecvFileResultFailed("ES: Fail to query recv file", m_record, error, connectType);
}

// ---- kind 4 ----

CTaskRecverWithImageID::CTaskRecverWithImageID(const NWOS_RecvFileByImageId* record, CEIMNetworkProc* owner)
    : CFTTaskRecv(FT_TASK_RECV_IMAGE, owner) {
  retryLimit = 1;
  if (!record) {
    WL_LOG("client_debug", "The imgid info is null");
    return;
  }
  m_record = NWOS_RecvFileByImageId_Dup(record);
  SetText(ComingKey, record->szImgId);
}

CTaskRecverWithImageID::~CTaskRecverWithImageID() {
  // The receiver's thread reads this task: it ends before any part of the task goes.
  DropReceiver();
  if (m_record) NWOS_RecvFileByImageId_Free(m_record);
}

std::u16string CTaskRecverWithImageID::RecordImageId() const {
  return m_record ? std::u16string(qv::WideView(m_record->szImgId)) : std::u16string();
}

int32_t CTaskRecverWithImageID::StartDown() {
  if (!m_record) {
    WL_LOG("client_debug", "image recv info is null");
    return 0;
  }
  narrowId = FT_Utf8(m_record->szImgId);
  SetText(SenderAddress, m_record->szSender);
  SetText(SenderName, m_record->szSenderName);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  WL_LOG("client_debug", "Start download from FS: jid/uid: %s imgid/sid: %s", FT_Utf8(m_record->cUIdOrRoomID).c_str(),
         narrowId.c_str());
  if (startTaskFromFS() != 0) FailUnbuiltRequest();
  return 0;
}

int32_t CTaskRecverWithImageID::startTaskFromFS() {
  if (!proc || !proc->authenticated) {
    WL_LOG("client_debug", "Porc is null or not authready");
    return -1;
  }
  if (!m_record->cUIdOrRoomID[0]) {
    WL_LOG("client_debug", "cUIdOrRoomID is empty");
    return -1;
  }
  BDFT_RequestRecvByImageID(m_record);
  const int32_t id = RegisterDownload<CIqRecvFileByImageId, CParam_NWOS_RecvFileByImageId>(proc, 0, m_record, nullptr);
  SetRequestID(id);
  if (!GetCurrentUser()) {
    WL_LOG("client_debug", "The currentUser is null");
    return 0;
  }
  const std::string name =
      m_record->szSenderName[0] ? std::string(" name='") + XmlEscaped(m_record->szSenderName) + "'" : std::string();
  const std::string text = IqOpen("es", id) + "<action type='download_img_file'/><form type='" +
                           (m_record->bFormType == 2 ? "muc" : "chat") + "'>" + XmlEscaped(m_record->cUIdOrRoomID) +
                           "</form><imgid>" + XmlEscaped(m_record->szImgId) + "</imgid><sender" + name + ">" +
                           XmlEscaped(m_record->szSender) + "</sender></query></iq>";
  proc->WritePackage(text.c_str(), 0);
  return 0;
}

void CTaskRecverWithImageID::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_QueryRecvByImageIDFailed(m_record, error, connectType);
}

// ---- kind 5 ----

CTaskRecverWithGSTaskInfo::CTaskRecverWithGSTaskInfo(const NWOS_GS_DownloadFileBySid* record, CEIMNetworkProc* owner)
    : CFTTaskRecv(FT_TASK_GS_RECV_SID, owner) {
  groupFlag = true;
  if (!record) {
    WL_LOG("client_debug", "The thask info is NULL");
    return;
  }
  m_record = NWOS_GS_DownloadFileBySid_Dup(record);
  retryLimit = record->nFileType >= 1 && record->nFileType <= 3 ? 1 : 0;
  narrowId = FT_Utf8(record->stRecvTask.szSid);
}

CTaskRecverWithGSTaskInfo::~CTaskRecverWithGSTaskInfo() {
  // The receiver's thread reads this task: it ends before any part of the task goes.
  DropReceiver();
  if (m_record) NWOS_GS_DownloadFileBySid_Free(m_record);
}

int32_t CTaskRecverWithGSTaskInfo::SetRecord(const NWOS_GS_DownloadFileBySid* record) {
  if (!record) return -1;
  if (m_record) NWOS_GS_DownloadFileBySid_Free(m_record);
  m_record = NWOS_GS_DownloadFileBySid_Dup(record);
  narrowId = FT_Utf8(record->stRecvTask.szSid);
  return 0;
}

bool CTaskRecverWithGSTaskInfo::RecordFileType(int32_t* type) const {
  if (!m_record) return false;
  *type = m_record->nFileType;
  return true;
}

int32_t CTaskRecverWithGSTaskInfo::StartDown() {
  if (!m_record) {
    WL_LOG("client_debug", "The task info is null");
    return -1;
  }
  FillFromTaskInfo(m_record->stRecvTask);
  formType = 3;
  SetText(Peer, m_record->szGroupId);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  WL_LOG("client_debug", "Start download form FS: jid=%s imgid/sid=%s", FT_Utf8(m_record->szGroupId).c_str(),
         narrowId.c_str());
  if (startTaskFromFS() != 0) FailUnbuiltRequest();
  return -1;
}

int32_t CTaskRecverWithGSTaskInfo::startTaskFromFS() {
  if (!m_record) {
    WL_LOG("client_debug", "The taskinfo is null");
    return -1;
  }
  if (!proc) {
    WL_LOG("client_debug", "Proc is null");
    return -1;
  }
  if (!m_record->szGroupId[0]) {
    WL_LOG("client_debug", "GroupID is empty");
    return -1;
  }
  const std::string sender = XmlEscaped(m_record->stRecvTask.szSender);
  if (sender.empty()) {
    WL_LOG("client_debug", "SenderJID is empty");
    return -1;
  }
  const int32_t id = RegisterDownload<CIqGroupRecvFile, CParam_NWOS_GS_DownloadFileBySid>(
      proc, KIND_GS_FS_DOWNLOADFILEBYSID, m_record, nullptr);
  SetRequestID(id);
  if (!GetCurrentUser()) {
    WL_LOG("client_debug", "currentUser is null");
    return 0;
  }
  const std::string group = XmlEscaped(m_record->szGroupId);
  const std::string text = IqOpen(group + "@gs", id) + "<action type='get-token'/><sid>" +
                           XmlEscaped(m_record->stRecvTask.szSid) +
                           "</sid><sender>" + sender + "</sender><form type='group'>" + group + "</form><file type='" +
                           FT_GetFileTypeName(m_record->nFileType) + "'/></query></iq>";
  BDFT_RequestStartRecvFile(&m_record->stRecvTask, "GS: Request recv file");
  proc->WriteTaggedPackage(text.c_str(), m_record->szGroupId, 0);
  return 0;
}

void CTaskRecverWithGSTaskInfo::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_QueryRecvFileResultFailed("GS: Fail to query recv file", m_record ? &m_record->stRecvTask : nullptr, error,
                                 connectType);
}

// ---- kind 6 ----

CTaskRecverWithGSImageID::CTaskRecverWithGSImageID(const NWOS_GS_DownloadFileByImageId* record,
                                                   CEIMNetworkProc* owner)
    : CFTTaskRecv(FT_TASK_GS_RECV_IMAGE, owner) {
  groupFlag = true;
  retryLimit = 1;
  if (!record) {
    WL_LOG("client_debug", "imgid is null");
    return;
  }
  m_record = NWOS_GS_DownloadFileByImageId_Dup(record);
  SetText(ComingKey, record->szImgId);
  narrowId = FT_Utf8(record->szImgId);
}

CTaskRecverWithGSImageID::~CTaskRecverWithGSImageID() {
  // The receiver's thread reads this task: it ends before any part of the task goes.
  DropReceiver();
  if (m_record) NWOS_GS_DownloadFileByImageId_Free(m_record);
}

std::u16string CTaskRecverWithGSImageID::RecordImageId() const {
  return m_record ? std::u16string(qv::WideView(m_record->szImgId)) : std::u16string();
}

int32_t CTaskRecverWithGSImageID::StartDown() {
  if (!m_record) return -1;
  SetText(FileName, m_record->szFileName);
  SetText(LocalPath, m_record->szFilePath);
  SetText(TaskId, m_record->szTaskId);
  SetText(Peer, m_record->szGroupId);
  formType = 3;
  active = true;
  SetText(SenderAddress, m_record->szSender);
  SetText(SenderName, m_record->szSenderName);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  WL_LOG("client_debug", "Start download from FS: jid/uid: %s imgid/sid: %s", FT_Utf8(m_record->szGroupId).c_str(),
         narrowId.c_str());
  if (startTaskFromFS() != 0) FailUnbuiltRequest();
  return 0;
}

int32_t CTaskRecverWithGSImageID::startTaskFromFS() {
  if (!proc) {
    WL_LOG("client_debug", "The gs proc is null;");
    return -1;
  }
  if (!m_record->szGroupId[0]) {
    WL_LOG("client_debug", "The group id is empty");
    return -1;
  }
  std::string sender = XmlEscaped(m_record->szSender);
  const size_t slash = sender.find('/');
  if (slash != std::string::npos) sender.resize(slash);
  const int32_t id = RegisterDownload<CIqGroupFSDownloadFileByImageId, CParam_NWOS_GS_DownloadFileByImageId>(
      proc, 0, m_record, nullptr);
  SetRequestID(id);
  if (!GetCurrentUser()) {
    WL_LOG("client_debug", "currentUser is null");
    return 0;
  }
  const std::string group = XmlEscaped(m_record->szGroupId);
  const std::string text = IqOpen(group + "@gs", id) + "<action type='download_img_file'/><form type='group'>" +
                           group + "</form><imgid>" + XmlEscaped(m_record->szImgId) + "</imgid><sender>" + sender +
                           "</sender></query></iq>";
  BDFT_GS_RequestRecvByImageID(m_record);
  proc->WriteTaggedPackage(text.c_str(), m_record->szGroupId, 0);
  return 0;
}

void CTaskRecverWithGSImageID::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_GS_QueryRecvByImageIDFailed(m_record, error, connectType);
}

}  // namespace wirelane
