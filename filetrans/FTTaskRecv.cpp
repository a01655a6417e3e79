/*
 * Runs the download side of file transfer for four kinds of request. StartDown copies the task's
 * record into its text fields, and startTaskFromFS lists a request and writes the XML stanza that
 * asks for the file. The start answer goes to StartTrasmitResult, which creates an HTTP or TCP
 * receiver to move the bytes. The active flag ties these steps together: it has to be set before
 * the answer is handled, and a stop clears it so that a late answer starts nothing. Each kind is
 * one instance of a template over its record type, with the differences held in RecvRow and in the
 * member specializations.
 */
#include "filetrans/FTTaskRecv.h"

#include "core/net/IqText.h"
#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/ProcRecords.h"
#include "filetrans/FileRequestClasses.h"
#include "core/dispatch/RequestList.h"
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

// Uses the same five names as FT_GetFileTypeName, already wrapped as an element: 3 gives audio,
// while 0, 5 or a negative type gives normal.
const char* FileElement(int32_t type) {
  switch (type) {
    case 1: return "<file type='simg'/>";
    case 2: return "<file type='uface'/>";
    case 3: return "<file type='audio'/>";
    case 4: return "<file type='video'/>";
    default: return "<file type='normal'/>";
  }
}

bool FeatureWantsCurl() { return TOGGLEBOXA_FTUsingCURL() != 0; }

}  // namespace

CFTTaskRecv::CFTTaskRecv(int32_t taskKind, CEIMNetworkProc* owner) : CFTTask(taskKind, owner) {}

CFTTaskRecv::~CFTTaskRecv() { DropReceiver(); }

// The receiver is stopped before it is deleted, because its thread works on this task. Clearing
// the pointer lets the destructors and a restart call this again without harm.
void CFTTaskRecv::DropReceiver() {
  if (!m_receiver) return;
  m_receiver->StopAndRelease();
  delete m_receiver;
  m_receiver = nullptr;
}

// Leaves both iq and query open, so each caller has to append its body and the two closing tags.
// The id is the stanza prefix followed by the number from RegisterRequest. The address is inserted
// unescaped: callers pass "es" or a group id that is already escaped.
std::string CFTTaskRecv::IqOpen(const std::string& to, int32_t id) const {
  return std::string("<iq type='set' from='") + NWO_MeFrom(proc) + "' to='" + to + "' id='" +
         NWO_GetStanzaIdPrefixA() + std::to_string(id) + "'><query xmlns='eicms:ft'>";
}

void CFTTaskRecv::Stop(int32_t value, bool) {
  // Cleared first, so that a start answer arriving after the stop is dropped by
  // StartTrasmitResult.
  active = false;
  if (m_receiver) m_receiver->Stop();
  // A finished download stays finished: stopping it neither changes its status nor reports a stop.
  if (value == FT_STATUS_RECV_DONE || status.load() == FT_STATUS_RECV_DONE) return;
  status = value;
  if (proc) FT_ReportResult(this, KIND_FT_RECVFILE_RES, FT_ERROR_STOPED, FT_STATUS_RECV_STOPPED);
}

int32_t CFTTaskRecv::IsBusy() { return m_receiver ? m_receiver->IsRunning() : 0; }

void CFTTaskRecv::ReleaseTransfer() {
  active = false;
  // The receiver object is kept here, only stopped; DropReceiver is what deletes it.
  if (m_receiver) m_receiver->StopAndRelease();
}

// Shared by the one-to-one and group downloads, whose records both carry this structure. The
// transferred count starts from the record's last size, so 4096 of 10000 bytes already received is
// counted from 4096.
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

// Used when startTaskFromFS returns nonzero. Those returns all come before RegisterRequest, so no
// listed request has to be taken back.
void CFTTaskRecv::FailUnbuiltRequest() {
  // Status 151 would hold one of the transfer slots for good: nothing answers a request
  // that was never sent.
  active = false;
  SetStatus(FT_STATUS_RECV_FAILED, FT_ERROR_UNKNOWN);
}

bool CFTTaskRecv::UserKnown(const char* missing) const {
  if (GetCurrentUser()) return true;
  WL_LOG("client_debug", "%s", missing);
  return false;
}

// Common end of both image downloads. The narrow id must be set beforehand, as it is logged here.
// The requested status is set before the attempt so that a failed build can move it on to failed.
void CFTTaskRecv::RequestImage(const char16_t* sender, const char16_t* senderName, const char16_t* peer) {
  SetText(SenderAddress, sender);
  SetText(SenderName, senderName);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  WL_LOG("client_debug", "Start download from FS: jid/uid: %s imgid/sid: %s", FT_Utf8(peer).c_str(), narrowId.c_str());
  if (startTaskFromFS() != 0) FailUnbuiltRequest();
}

// Failure is either a nonzero error or a missing start info; in the second case the task fails
// with error 0. Otherwise the connect type selects the receiver, and a receiver that won't start
// fails the task.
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
  // A repeated start may still have the previous receiver. It has to end before the pointer is
  // overwritten, or it would leak and go on working for the same task.
  DropReceiver();
  // An empty id in the answer leaves the one the task already has.
  if (info->szFSid[0]) SetText(FSid, info->szFSid);
  ranged = info->bRanged != 0;
  if (info->nMode == kFTMethodHttp) {
    // Curl is the default. The native receiver needs the setting to be nonzero and the feature
    // toggle to be off: setting 1 with toggle 0 gives native, setting 1 with toggle 1 gives curl,
    // and setting 0 gives curl without asking the toggle.
    if (NWO_ReadTestInt(u"FT", u"http_recv_use_native", 0) != 0 && !FeatureWantsCurl()) {
      m_receiver = new CFTFileHttpRecver();
      transferName.clear();
    } else {
      m_receiver = new CFTFileCurlRecver();
      transferName = "CURL";
    }
    // Set before Start, so that whatever the receiver runs from there on already sees the method
    // in use.
    transferMethod = kFTMethodHttp;
    if (m_receiver->Start(this, info)) return;
    DropReceiver();
    active = false;
    FT_ReportResult(this, KIND_FT_RECVFILE_RES, FT_ERROR_CONNECTFAILED, FT_STATUS_RECV_FAILED);
    return;
  }
  if (info->nMode == kFTMethodTcp) {
    // Kept under its concrete type because this Start takes the stream host, not the whole start
    // info that the HTTP receivers get.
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

namespace {

// One row per download kind: its request and the record's carrier (with the message kind
// where the request takes one), its task kind, whether a group's and its retries; the log
// line for a missing record, what the record gives the task when it is made or replaced,
// and the statistics' file type where the record has one.
template <class Req, class Car, int32_t requestKind, int32_t task, bool group, int32_t retries>
struct RecvRowOf {
  using Request = Req;
  using Carrier = Car;
  static constexpr int32_t kRequestKind = requestKind;
  static constexpr int32_t kTask = task;
  static constexpr bool kGroup = group;
  static constexpr int32_t kRetries = retries;
};

// Declared without a body, so a record type that has no row below fails to compile.
template <class Record> struct RecvRow;

template <> struct RecvRow<NWOS_FT_NewRecvTask>
    : RecvRowOf<CIqRecvFile, CParam_NWOS_FT_NewRecvTask, KIND_FT_RECVFILE, FT_TASK_RECV_INFO, false, 0> {
  static constexpr const char* kMissing = "The taskInfo is null";
  // RecordFileType tests whether this member exists, so a row without it reports no file type.
  static constexpr auto kFileType = &NWOS_FT_NewRecvTask::nSendType;
  static void Adopt(CFTTaskRecv& task, const NWOS_FT_NewRecvTask& record, bool) {
    task.SetText(CFTTask::SenderAddress, record.szSender);
    task.narrowId = FT_Utf8(record.szSid);
  }
};

// The image id becomes the narrow id once the download starts.
template <> struct RecvRow<NWOS_RecvFileByImageId>
    : RecvRowOf<CIqRecvFileByImageId, CParam_NWOS_RecvFileByImageId, 0, FT_TASK_RECV_IMAGE, false, 1> {
  static constexpr const char* kMissing = "The imgid info is null";
  static void Adopt(CFTTaskRecv& task, const NWOS_RecvFileByImageId& record, bool) {
    task.SetText(CFTTask::ComingKey, record.szImgId);
  }
};

// The retries follow the file type the task was made with; a replaced record keeps them.
template <> struct RecvRow<NWOS_GS_DownloadFileBySid>
    : RecvRowOf<CIqGroupRecvFile, CParam_NWOS_GS_DownloadFileBySid, KIND_GS_FS_DOWNLOADFILEBYSID,
                FT_TASK_GS_RECV_SID, true, 0> {
  static constexpr const char* kMissing = "The thask info is NULL";
  static constexpr auto kFileType = &NWOS_GS_DownloadFileBySid::nFileType;
  static void Adopt(CFTTaskRecv& task, const NWOS_GS_DownloadFileBySid& record, bool made) {
    // Replaces the row's 0 retries set just before by the constructor: file types 1 to 3 get one
    // retry, while 0, 4 and others get none.
    if (made) task.retryLimit = record.nFileType >= 1 && record.nFileType <= 3 ? 1 : 0;
    task.narrowId = FT_Utf8(record.stRecvTask.szSid);
  }
};

template <> struct RecvRow<NWOS_GS_DownloadFileByImageId>
    : RecvRowOf<CIqGroupFSDownloadFileByImageId, CParam_NWOS_GS_DownloadFileByImageId, 0, FT_TASK_GS_RECV_IMAGE,
                true, 1> {
  static constexpr const char* kMissing = "imgid is null";
  static void Adopt(CFTTaskRecv& task, const NWOS_GS_DownloadFileByImageId& record, bool) {
    task.SetText(CFTTask::ComingKey, record.szImgId);
    task.narrowId = FT_Utf8(record.szImgId);
  }
};

}  // namespace

// With a null record the task exists but holds nothing, and StartDown then ends without a request.
// Adopt comes after the row's defaults so that it can override them.
template <class Record>
CTaskRecverWith<Record>::CTaskRecverWith(const Record* record, CEIMNetworkProc* owner)
    : CFTTaskRecv(RecvRow<Record>::kTask, owner) {
  groupFlag = RecvRow<Record>::kGroup;
  retryLimit = RecvRow<Record>::kRetries;
  if (!record) {
    WL_LOG("client_debug", "%s", RecvRow<Record>::kMissing);
    return;
  }
  m_record = records::RecordOps<Record>::Dup(record);
  RecvRow<Record>::Adopt(*this, *record, true);
}

template <class Record>
CTaskRecverWith<Record>::~CTaskRecverWith() {
  // The receiver's thread reads this task: it ends before any part of the task goes.
  DropReceiver();
  if (m_record) records::RecordOps<Record>::Free(m_record);
}

// A null record is refused and the old one stays. The old record is freed before the new one is
// duplicated, so the argument must not be the record this task holds.
template <class Record>
int32_t CTaskRecverWith<Record>::SetRecord(const Record* record) {
  if (!record) return -1;
  if (m_record) records::RecordOps<Record>::Free(m_record);
  m_record = records::RecordOps<Record>::Dup(record);
  RecvRow<Record>::Adopt(*this, *record, false);
  return 0;
}

template <class Record>
bool CTaskRecverWith<Record>::CanRequest() const {
  if (!m_record) {
    WL_LOG("client_debug", "The taskinfo is null");
    return false;
  }
  if (!proc) {
    WL_LOG("client_debug", "Proc is null");
    return false;
  }
  return true;
}

template <class Record>
int32_t CTaskRecverWith<Record>::RegisterRequest() {
  using Row = RecvRow<Record>;
  typename Row::Request* request;
  // Decided at compile time, since a request class needs to offer only the constructor chosen for
  // it.
  if constexpr (Row::Request::kKind == kKindGiven)
    request = new typename Row::Request(proc, Row::kRequestKind);
  else
    request = new typename Row::Request(proc);
  // The request gets its own duplicate, so it doesn't depend on the task's record, which SetRecord
  // or the destructor may free while the answer is pending.
  request->input = new typename Row::Carrier(records::RecordOps<Record>::Dup(m_record));
  // Read before the request is handed to the list; the pointer isn't used after that. Callers
  // write the stanza only after this method returns, so the request is listed before an answer can
  // come.
  const int32_t id = request->id;
  CRequestList::Add(request);
  SetRequestID(id);
  return id;
}

template <class Record>
bool CTaskRecverWith<Record>::RecordFileType(int32_t* type) const {
  // False, with *type left untouched, when the row names no file type or the task has no record.
  if constexpr (requires { RecvRow<Record>::kFileType; }) {
    if (!m_record) return false;
    *type = m_record->*RecvRow<Record>::kFileType;
    return true;
  } else {
    return false;
  }
}

template <class Record>
std::u16string CTaskRecverWith<Record>::RecordImageId() const {
  // Looks for the field in the record type itself; kinds without an image id, and a null record,
  // give an empty text.
  if constexpr (requires(const Record& r) { r.szImgId; })
    return m_record ? std::u16string(qv::WideView(m_record->szImgId)) : std::u16string();
  else
    return {};
}

// ---- kind 3 ----

template <>
int32_t CTaskRecverWithTaskInfo::startTaskFromFS() {
  if (!CanRequest()) return -1;
  const int32_t id = RegisterRequest();
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  // Has to precede the write, because StartTrasmitResult ignores an answer for a task that isn't
  // active.
  active = true;
  std::string room;
  // The room is named only for form type 2 with a room id; in other cases the stanza carries just
  // the sender.
  if (m_record->nFormType == 2 && m_record->szRoomId[0])
    room = std::string("<form type='muc'>") + XmlEscaped(m_record->szRoomId) + "</form>";
  if (!UserKnown("currentUser is null")) return 0;
  const std::string text = IqOpen("es", id) + "<action type='get-token'/><sid>" + XmlEscaped(m_record->szSid) +
                           "</sid><sender>" + XmlEscaped(m_record->szSender) + "</sender>" + room +
                           FileElement(m_record->nSendType) + "</query></iq>";
  BDFT_RequestStartRecvFile(m_record, "ES: Request recv file");
  proc->WritePackage(text.c_str(), 0);
  return 0;
}

template <>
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

template <>
void CTaskRecverWithTaskInfo::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_QueryRecvFileResultFailed("ES: Fail to query recv file", m_record, error, connectType);
}

// ---- kind 4 ----

template <>
int32_t CTaskRecverWithImageID::startTaskFromFS() {
  // Stricter than the other kinds: the connection must be authenticated too. The record isn't
  // checked here, since StartDown has done so.
  if (!proc || !proc->authenticated) {
    WL_LOG("client_debug", "Porc is null or not authready");
    return -1;
  }
  if (!m_record->cUIdOrRoomID[0]) {
    WL_LOG("client_debug", "cUIdOrRoomID is empty");
    return -1;
  }
  BDFT_RequestRecvByImageID(m_record);
  const int32_t id = RegisterRequest();
  if (!UserKnown("The currentUser is null")) return 0;
  const std::string name =
      m_record->szSenderName[0] ? std::string(" name='") + XmlEscaped(m_record->szSenderName) + "'" : std::string();
  // Form type 2 means a multi-user room; any other value is sent as a one-to-one chat.
  const std::string text = IqOpen("es", id) + "<action type='download_img_file'/><form type='" +
                           (m_record->bFormType == 2 ? "muc" : "chat") + "'>" + XmlEscaped(m_record->cUIdOrRoomID) +
                           "</form><imgid>" + XmlEscaped(m_record->szImgId) + "</imgid><sender" + name + ">" +
                           XmlEscaped(m_record->szSender) + "</sender></query></iq>";
  proc->WritePackage(text.c_str(), 0);
  return 0;
}

template <>
int32_t CTaskRecverWithImageID::StartDown() {
  if (!m_record) {
    WL_LOG("client_debug", "image recv info is null");
    return 0;
  }
  // Adopt stored the image id only as the coming key, so the narrow id is filled here, before
  // RequestImage logs it.
  narrowId = FT_Utf8(m_record->szImgId);
  RequestImage(m_record->szSender, m_record->szSenderName, m_record->cUIdOrRoomID);
  return 0;
}

template <>
void CTaskRecverWithImageID::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_QueryRecvByImageIDFailed(m_record, error, connectType);
}

// ---- kind 5 ----

template <>
int32_t CTaskRecverWithGSTaskInfo::startTaskFromFS() {
  if (!CanRequest()) return -1;
  if (!m_record->szGroupId[0]) {
    WL_LOG("client_debug", "GroupID is empty");
    return -1;
  }
  // Escaped early because the same text serves both the emptiness check and the stanza; the checks
  // come before RegisterRequest so that a refusal leaves no request listed.
  const std::string sender = XmlEscaped(m_record->stRecvTask.szSender);
  if (sender.empty()) {
    WL_LOG("client_debug", "SenderJID is empty");
    return -1;
  }
  const int32_t id = RegisterRequest();
  if (!UserKnown("currentUser is null")) return 0;
  const std::string group = XmlEscaped(m_record->szGroupId);
  // Group requests go to the group's own address: group 1001 is asked at "1001@gs". The stanza
  // uses the escaped id, while the tag given to WriteTaggedPackage is the raw one.
  const std::string text = IqOpen(group + "@gs", id) + "<action type='get-token'/><sid>" +
                           XmlEscaped(m_record->stRecvTask.szSid) +
                           "</sid><sender>" + sender + "</sender><form type='group'>" + group + "</form><file type='" +
                           FT_GetFileTypeName(m_record->nFileType) + "'/></query></iq>";
  BDFT_RequestStartRecvFile(&m_record->stRecvTask, "GS: Request recv file");
  proc->WriteTaggedPackage(text.c_str(), m_record->szGroupId, 0);
  return 0;
}

template <>
int32_t CTaskRecverWithGSTaskInfo::StartDown() {
  if (!m_record) {
    WL_LOG("client_debug", "The task info is null");
    return -1;
  }
  FillFromTaskInfo(m_record->stRecvTask);
  // Both group kinds use form type 3, whereas the one-to-one download takes its value from the
  // record.
  formType = 3;
  SetText(Peer, m_record->szGroupId);
  SetStatus(FT_STATUS_RECV_REQUESTED, 0);
  WL_LOG("client_debug", "Start download form FS: jid=%s imgid/sid=%s", FT_Utf8(m_record->szGroupId).c_str(),
         narrowId.c_str());
  if (startTaskFromFS() != 0) FailUnbuiltRequest();
  return -1;
}

template <>
void CTaskRecverWithGSTaskInfo::QueryFailedLog(int32_t error, int32_t connectType) {
  // The null check is needed because the address of a nested member can't be taken through a null
  // record.
  BDFT_QueryRecvFileResultFailed("GS: Fail to query recv file", m_record ? &m_record->stRecvTask : nullptr, error,
                                 connectType);
}

// ---- kind 6 ----

template <>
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
  // Drops the resource part of the sender: "amy@host/pc" becomes "amy@host". A sender without a
  // slash is used whole, and an empty one is accepted, unlike in the download by sid.
  const size_t slash = sender.find('/');
  if (slash != std::string::npos) sender.resize(slash);
  const int32_t id = RegisterRequest();
  if (!UserKnown("currentUser is null")) return 0;
  const std::string group = XmlEscaped(m_record->szGroupId);
  const std::string text = IqOpen(group + "@gs", id) + "<action type='download_img_file'/><form type='group'>" +
                           group + "</form><imgid>" + XmlEscaped(m_record->szImgId) + "</imgid><sender>" + sender +
                           "</sender></query></iq>";
  BDFT_GS_RequestRecvByImageID(m_record);
  proc->WriteTaggedPackage(text.c_str(), m_record->szGroupId, 0);
  return 0;
}

template <>
int32_t CTaskRecverWithGSImageID::StartDown() {
  if (!m_record) return -1;
  SetText(FileName, m_record->szFileName);
  SetText(LocalPath, m_record->szFilePath);
  SetText(TaskId, m_record->szTaskId);
  SetText(Peer, m_record->szGroupId);
  formType = 3;
  // Set before RequestImage, which writes the stanza, so that the answer finds the task active.
  active = true;
  RequestImage(m_record->szSender, m_record->szSenderName, m_record->szGroupId);
  return 0;
}

template <>
void CTaskRecverWithGSImageID::QueryFailedLog(int32_t error, int32_t connectType) {
  BDFT_GS_QueryRecvByImageIDFailed(m_record, error, connectType);
}

// The template's members are defined in this source file, so the four record types are
// instantiated here for other sources to link against. These lines must follow the specializations
// above, which have to be declared before instantiation.
template class CTaskRecverWith<NWOS_FT_NewRecvTask>;
template class CTaskRecverWith<NWOS_RecvFileByImageId>;
template class CTaskRecverWith<NWOS_GS_DownloadFileBySid>;
template class CTaskRecverWith<NWOS_GS_DownloadFileByImageId>;

}  // namespace wirelane
