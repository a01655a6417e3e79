/*
 * Keeps the state of a transfer task and drives an upload from its input record to its end.
 * FillSendTask copies the record, the caller reads the file named by LocalFileToRead outside its
 * lock, and Start checks that reading and sends the request. The answer arrives in
 * StartTrasmitResult, which creates the sender for HTTP or TCP; Stop or the destructor ends it.
 * `active` gates these steps, status says how far the task has come, and the texts have a lock of
 * their own. Callbacks handed to CallOutside capture copies instead of the task.
 */
#include "filetrans/FTTask.h"

#include <filesystem>
#include <system_error>

#include "basewell/basewell.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/TestSwitches.h"
#include "core/util/JsonValue.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileCurlSender.h"
#include "filetrans/FTFileHttpSender.h"
#include "filetrans/FTFileTcpSender.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTransmitter.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"
#include "win32/windows.h"

namespace wirelane {
namespace {

// Cuts the text to N - 1 units, or to a smaller limit, and ends it with 0, so a long input can't
// overrun the field.
template <size_t N> void CopyFit(WCHAR (&to)[N], std::u16string_view text, size_t limit = N - 1) {
  const size_t n = std::min(text.size(), std::min(limit, N - 1));
  text.copy(to, n);
  to[n] = 0;
}

int32_t StatusKindOf(int32_t kind) {
  switch (kind) {
    case FT_TASK_SEND: return KIND_FT_SENDFILE_STATUS;
    case FT_TASK_GS_SEND: return KIND_GS_FT_SENDFILE_STATUS;
    case FT_TASK_RECV_INFO:
    case FT_TASK_RECV_IMAGE: return KIND_FT_RECVFILE_STATUS;
    case FT_TASK_GS_RECV_SID:
    case FT_TASK_GS_RECV_IMAGE: return KIND_GS_FT_RECVFILE_STATUS;
    default:
      WL_LOG("client_debug", "OutputTaskStatus: Unsupport task type: %d", kind);
      return -1;
  }
}

int32_t getProgressMsg(int32_t kind) {
  switch (kind) {
    case FT_TASK_SEND: return KIND_FT_SENDFILE_PROGRESS;
    case FT_TASK_GS_SEND: return KIND_GS_FT_SENDFILE_PROGRESS;
    case FT_TASK_RECV_INFO:
    case FT_TASK_RECV_IMAGE: return KIND_FT_RECVFILE_PROGRESS;
    case FT_TASK_GS_RECV_SID:
    case FT_TASK_GS_RECV_IMAGE: return KIND_GS_FT_RECVFILE_PROGRESS;
    default:
      WL_LOG("client_debug", "invalid task type : %d", kind);
      return -1;
  }
}

std::u16string View(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

// Only A to Z are folded, whatever the locale; that suffices for hexadecimal hashes, where "AB"
// has to equal "ab".
bool FT_EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const char* FT_GetFileTypeName(int32_t type) {
  static const char* const kNames[] = {"normal", "simg", "uface", "audio", "video"};
  return type >= 0 && type <= 4 ? kNames[type] : "normal";
}

// Covers a request under way as well as the transfer itself, so Start can't send a second request
// before the first is answered.
bool FT_IsRunningStatus(int32_t status) {
  return status == FT_STATUS_SEND_REQUESTED || status == FT_STATUS_SENDING || status == FT_STATUS_RECV_REQUESTED ||
         status == FT_STATUS_RECEIVING;
}

CFTTask::CFTTask(int32_t taskKind, CEIMNetworkProc* owner) : kind(taskKind), proc(owner) {}

CFTTask::~CFTTask() = default;

std::u16string CFTTask::Text(TextField field) const {
  std::lock_guard<std::mutex> hold(m_textLock);
  return m_texts[field];
}

void CFTTask::SetText(TextField field, std::u16string_view value) {
  std::lock_guard<std::mutex> hold(m_textLock);
  m_texts[field].assign(value);
}

void CFTTask::SetText(TextField field, const char16_t* value) { SetText(field, qv::WideView(value)); }

bool CFTTask::TextEmpty(TextField field) const {
  std::lock_guard<std::mutex> hold(m_textLock);
  return m_texts[field].empty();
}

std::string CFTTask::TextUtf8(TextField field) const { return qv::Utf16ToUtf8(Text(field)); }

// Reports first and stores afterwards, so during the report the task still shows its old status. A
// repeated value is neither reported nor stored.
bool CFTTask::SetStatus(int32_t value, int32_t error) {
  if (status.load() == value) return false;
  OutputTaskStatus(value, error);
  status = value;
  return true;
}

void CFTTask::OutputTaskStatus(int32_t value, int32_t error) {
  if (!proc) return;
  FT_ReportStatus(proc, StatusKindOf(kind), error, Text(TaskId), value, Text(Sid));
}

void CFTTask::OutputTaskProgress(int64_t done) {
  if (!proc) return;
  // Kind, id and size are taken now and captured by value, so the callback needs nothing from the
  // task when it runs. The record lives only until the callback returns.
  CFTTransmitter::CallOutside(proc, [proc = proc, kind = getProgressMsg(kind), taskId = Text(TaskId), size = fileSize.load(),
                               done] {
    records::LocalRecord<NWOS_FT_TransProgress> record;
    CopyFit(record->szTaskId, taskId);
    record->llTaskSize = size;
    record->llTaskDone = done;
    record->llTaskDone2 = done;
    record->llSize = size;
    record->llDone = done;
    record->llDone2 = done;
    record->nTaskReport = 1;
    proc->NWO_CallbackProc(kind, 0, nullptr, record.get(), nullptr, nullptr);
  });
}

void CFTTask::ClearIds() {
  std::lock_guard<std::mutex> hold(m_textLock);
  for (TextField field : {ComingKey, TaskId, FileHash, FSid, Sid, SenderId}) m_texts[field].clear();
}

NWOS_UserInfo* CFTTask::GetCurrentUser() const { return proc ? proc->GetLoginInfo() : nullptr; }

std::u16string CFTTask::GetSenderName() const {
  std::u16string id = Text(SenderId);
  if (!id.empty()) return id;
  const std::u16string address = Text(SenderAddress);
  JidPartsW parts;
  JidSplitW(address.c_str(), parts);
  return parts.domain ? std::u16string(parts.domain) : std::u16string();
}

// Compare and store are one atomic step, so of several threads just one gets true; the others find
// requestSent set.
bool CFTTask::MarkActive() {
  bool expected = false;
  return requestSent.compare_exchange_strong(expected, true);
}

bool CFTTask::SetRequestID(int32_t id) { return requestId.exchange(id) != id; }

bool CFTTask::SetTransferredSize(int64_t size) { return transferred.exchange(size) != size; }

// Answers 1 to start now, 2 to leave the task alone for now, and 0 when it is over. Inactive and
// busy tasks are 2 whatever their status. Queued ones start at once; a status not listed, such as
// a failed one, falls to the retry rule below.
int32_t CFTTask::IsReadyToStart() {
  if (!active || IsBusy()) return 2;
  const int32_t now = status.load();
  switch (now) {
    case FT_STATUS_SEND_DONE:
    case FT_STATUS_RECV_DONE: return 0;
    case FT_STATUS_SEND_REQUESTED:
    case FT_STATUS_SENDING:
    case FT_STATUS_RECV_REQUESTED:
    case FT_STATUS_RECEIVING: return 2;
    case FT_STATUS_SEND_QUEUED:
    case FT_STATUS_RECV_QUEUED: return 1;
    default: break;
  }
  // Start counts the attempts. With maxAttempts 3, a task after 1 or 2 attempts is retried once
  // retryInterval has passed since retryBaseTime; at 3, or with maxAttempts 0, it is switched off
  // and answers 0.
  if (maxAttempts > 0 && maxAttempts != attempts) {
    const int64_t tick = static_cast<int64_t>(static_cast<uint32_t>(GetTickCount()));
    return tick - retryBaseTime >= retryInterval ? 1 : 2;
  }
  active = false;
  return 0;
}

// ---- CFTTaskSend ----

CFTTaskSend::CFTTaskSend(int32_t taskKind, CEIMNetworkProc* owner) : CFTTask(taskKind, owner) {
  // Queued lets IsReadyToStart answer 1 for the first start without waiting for an interval.
  status = FT_STATUS_SEND_QUEUED;
}

CFTTaskSend::~CFTTaskSend() {
  // The sender's thread reads this task: it ends before any part of the task goes.
  DropSender();
  if (m_one) NWOS_FT_SendOneFile_Free(m_one);
  if (m_group) NWOS_GS_UploadFile_Free(m_group);
}

// StopAndRelease comes before delete, because the sender's thread must have ended by then. With
// the pointer null, a second call does nothing and IsBusy answers 0.
void CFTTaskSend::DropSender() {
  if (!m_sender) return;
  m_sender->StopAndRelease();
  delete m_sender;
  m_sender = nullptr;
}

bool CFTTaskSend::SetRetryInterval(int64_t interval) {
  if (retryInterval == interval) return false;
  retryInterval = interval;
  return true;
}

bool CFTTaskSend::SetFileSize(int64_t size) { return fileSize.exchange(size) != size; }

// Answers 1 without touching the task when name, path or task id is missing, and 1 again if the
// record can't be copied at the end; 0 means that the task is filled.
int32_t CFTTaskSend::FillSendTask(const NWOS_FT_SendOneFile* record) {
  if (!record || !record->szFileName[0] || !record->szFilePath[0] || !record->szTaskId[0]) return 1;
  SetText(FileName, record->szFileName);
  SetText(LocalPath, record->szFilePath);
  SetFileSize(record->llFileSize);
  SetText(FileHash, record->szHash);
  SetText(Peer, record->szRoomId[0] ? record->szRoomId : u"");
  SetText(Sid, record->szSid);
  SetText(FSid, record->fsid);
  SetText(TaskId, record->szTaskId);
  SetRetryInterval(std::max<int64_t>(record->nRetryInterval, 10));
  maxAttempts = record->nRetryTimes;
  if (m_one) NWOS_FT_SendOneFile_Free(m_one);
  m_one = NWOS_FT_SendOneFile_Dup(record);
  retryLimit = record->bSendType >= 1 && record->bSendType <= 3 ? 1 : 0;
  return m_one ? 0 : 1;
}

int32_t CFTTaskSend::FillSendTask(const NWOS_GS_UploadFile* record) {
  // Texts are pointers in this record, so each required one is checked for null as well as for
  // empty, and the group id is required too.
  if (!record || !record->pszFileName || !*record->pszFileName || !record->pszPathName || !*record->pszPathName ||
      !record->pszGroupId || !*record->pszGroupId || !record->pszTaskId || !*record->pszTaskId)
    return 1;
  SetText(FileName, record->pszFileName);
  SetText(LocalPath, record->pszPathName);
  SetFileSize(record->llFileSize);
  SetText(FileHash, record->pszHash);
  SetText(Peer, record->pszGroupId);
  SetText(Sid, record->pszSId);
  SetText(FSid, record->fsid);
  SetText(TaskId, record->pszTaskId);
  SetRetryInterval(std::max<int64_t>(record->nRetryInterval, 10));
  maxAttempts = record->nRetryCount;
  if (m_group) NWOS_GS_UploadFile_Free(m_group);
  m_group = NWOS_GS_UploadFile_Dup(record);
  retryLimit = record->nFileType >= 1 && record->nFileType <= 3 ? 1 : 0;
  return m_group ? 0 : 1;
}

// Takes a path instead of a task, so it can run outside the lock. Missing files, directories and
// failed lookups leave found false; a found file is readable only if both its size and a non-empty
// MD5 were obtained.
FTLocalFile FT_ReadLocalFile(const std::u16string& path, const std::atomic<bool>* stop) {
  FTLocalFile file;
  file.path = path;
  std::error_code failed;
  const std::filesystem::path native(qv::Utf16ToUtf8(path));
  const auto state = std::filesystem::status(native, failed);
  if (failed || !std::filesystem::exists(state) || std::filesystem::is_directory(state)) return file;
  file.found = true;
  file.size = static_cast<int64_t>(std::filesystem::file_size(native, failed));
  file.md5 = FT_FileMd5(path, stop);
  file.readable = !failed && !file.md5.empty();
  return file;
}

std::shared_ptr<const std::atomic<bool>> CFTTaskSend::LocalReadStop() const {
  std::lock_guard<std::mutex> hold(m_readLock);
  return m_readStop;
}

std::u16string CFTTaskSend::LocalFileToRead() const {
  return active && !FT_IsRunningStatus(status) ? Text(LocalPath) : std::u16string();
}

// Compares the reading with what the record promised. A changed hash is accepted, and the stored
// hash and size are renewed; false means that the task was switched off and given the failed
// status.
bool CFTTaskSend::CheckLocalFile(const FTLocalFile& file) {
  const std::u16string path = Text(LocalPath);
  if (!file.found) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_FILENOTEXISTS);
    return false;
  }
  const int64_t sizeOnDisk = file.size;
  const std::u16string& md5 = file.md5;
  if (!file.readable) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_UNKNOWN);
    return false;
  }
  if (!FT_EqualNoCase(md5, Text(FileHash))) {
    SetText(FileHash, md5);
    // The old sids belong to the old contents. With them cleared, a single send goes to SendFile
    // instead of RestartSendFile.
    SetText(Sid, u"");
    SetText(FSid, u"");
    if (m_group) {
      NWO_free(m_group->pszHash);
      m_group->pszHash = NWO_str_dup_w(md5.c_str());
      NWO_free(m_group->pszSId);
      m_group->pszSId = nullptr;
    } else if (m_one) {
      m_one->szSid[0] = 0;
      CopyFit(m_one->szHash, md5, 99);
    }
    SetFileSize(sizeOnDisk);
    if (proc)
      CFTTransmitter::CallOutside(proc, [proc = proc, kind = kind, taskId = Text(TaskId), hash = Text(FileHash)] {
        records::LocalRecord<NWOS_FT_UpdateFileHash> update;
        CopyFit(update->szTaskId, taskId);
        update->fileHash = NWO_str_dup_w(hash.c_str());
        proc->NWO_CallbackProc(kind == FT_TASK_SEND ? KIND_FT_SENDFILE_UPDATEHASH : KIND_GS_FT_SENDFILE_UPDATEHASH, 0,
                               nullptr, update.get(), nullptr, nullptr);
      });
  }
  // After a changed hash both sizes agree, so this catches a size that differs although the hash
  // matches.
  if (sizeOnDisk != fileSize.load()) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_FILEMODIFY);
    return false;
  }
  return true;
}

// Answers 0 when nothing was started, 1 when the file check failed, and 2 when the check passed,
// whatever came of the request. The outcome of an accepted request comes to StartTrasmitResult.
int32_t CFTTaskSend::Start() {
  if (!active || FT_IsRunningStatus(status)) return 0;
  // The file is read for each start, by the caller, outside its lock.
  std::optional<FTLocalFile> file = std::move(m_local);
  m_local.reset();
  // LocalPath may have changed since the reading was made, so a reading of another file is
  // dropped. Each reading serves one start at most.
  if (!file || file->path != Text(LocalPath)) return 0;
  if (!CheckLocalFile(*file)) return 1;
  FT_MetrixRunLog("file_start_times", "1");
  ++attempts;
  int32_t answer = 1;
  if (!proc) {
    answer = 1;
  } else if (kind == FT_TASK_GS_SEND) {
    answer = proc->GSSendFile(m_group, this);
  } else if (kind == FT_TASK_SEND) {
    answer = m_one && m_one->szSid[0] ? proc->RestartSendFile(m_one, this) : proc->SendFile(m_one, this);
  } else {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_UNKNOWN);
    return 2;
  }
  if (answer != 0) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_UNKNOWN);
  } else {
    SetStatus(FT_STATUS_SEND_REQUESTED, 0);
  }
  return 2;
}

// A late answer for a stopped task is ignored, an error fails the task, and nComplete ends it as
// sent without a transfer.
void CFTTaskSend::StartTrasmitResult(const NWOS_FS_StartInfo* info, int32_t error) {
  if (!active) return;
  if (error != 0 || !info) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, error);
    return;
  }
  if (info->nComplete) {
    active = false;
    SetStatus(FT_STATUS_SEND_DONE, 0);
    return;
  }
  const bool http = info->nMode == kFTMethodHttp;
  const bool complete = http ? (info->cSid && *info->cSid && info->szHost[0] && info->szToken[0])
                             : (info->cSid && *info->cSid && info->stStreamHost.szHost[0] &&
                                info->stStreamHost.szId[0] && info->stStreamHost.nPort > 0);
  if (!complete) {
    active = false;
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_CONNECTFAILED);
    return;
  }
  const std::u16string sid = View(info->cSid);
  // The sid is announced only when it is new, so a restart under the same sid causes no message.
  // The lambda is mutable because data() has to give writable text.
  if (TextEmpty(Sid) || Text(Sid) != sid) {
    SetText(Sid, sid);
    CFTTransmitter::CallOutside(proc, [proc = proc, kind = kind, taskId = Text(TaskId), sid = sid]() mutable {
      APF_CallbackHandler(proc, kind == FT_TASK_SEND ? KIND_FT_SENDFILE_SIDUPDATED : KIND_GS_FT_SENDFILE_SIDUPDATED, 0,
                          taskId.data(), sid.data(), nullptr);
    });
  }
  SetText(FSid, info->cFSid);
  ranged = info->bRanged != 0;
  int32_t started = 0;
  if (http) {
    transferMethod = kFTMethodHttp;
    // A sender from an earlier attempt has to end first, or its thread would go on and its pointer
    // would be lost.
    DropSender();
    if (NWO_UseNativeHttpForFileSend()) {
      m_sender = new CFTFileHttpSender();
      transferName.clear();
    } else {
      m_sender = new CFTFileCurlSender();
      transferName = "CURL";
    }
    started = m_sender->Start(this, info->szHost, info->szToken);
  } else if (info->nMode == kFTMethodTcp) {
    transferMethod = kFTMethodTcp;
    DropSender();
    auto* tcp = new CFTFileTcpSender();
    m_sender = tcp;
    started = tcp->Start(&info->stStreamHost, this);
  } else {
    WL_LOG("client_debug", "Unsupport trasmit type %d", info->nMode);
    return;
  }
  if (started) return;
  DropSender();
  FileSendLogBy(nullptr, nullptr, FT_ERROR_CONNECTFAILED, http ? "Fail to send file by HTTP" : "Fail to send file by TCP",
                this, 0, http ? 1 : 2, nullptr, nullptr);
  active = false;
  FT_ReportResult(this, KIND_FT_SENDFILE_RES, FT_ERROR_CONNECTFAILED, FT_STATUS_SEND_FAILED);
}

void CFTTaskSend::TaskActiveResult(const NWOS_FS_ActiveInfo* info, int32_t error) {
  if (!active) {
    WL_LOG("client_debug", "The task is not started");
    return;
  }
  if (error != 0 || !info) {
    active = false;
    // The error passed in isn't handed on; a failure here is reported as a failed connection.
    SetStatus(FT_STATUS_SEND_FAILED, FT_ERROR_CONNECTFAILED);
    return;
  }
  if (m_sender) m_sender->SetActiveInfo(info);
}

void CFTTaskSend::Stop(int32_t value, bool) {
  active = false;
  {
    // A reading under way is abandoned; a later start reads afresh.
    std::lock_guard<std::mutex> hold(m_readLock);
    *m_readStop = true;
    // The old flag stays true for the reading that holds it, while the next one gets a fresh flag;
    // resetting the same flag could let the abandoned reading go on.
    m_readStop = std::make_shared<std::atomic<bool>>(false);
  }
  if (m_sender) m_sender->Stop();
  // A finished upload stays finished, and no stop is reported for it.
  if (value == FT_STATUS_SEND_DONE || status.load() == FT_STATUS_SEND_DONE) return;
  // Stored directly, without SetStatus, so no status message goes out from here; the result report
  // tells of the stop.
  status = value;
  if (proc) FT_ReportResult(this, KIND_FT_SENDFILE_RES, FT_ERROR_STOPED, FT_STATUS_SEND_STOPPED);
}

int32_t CFTTaskSend::IsBusy() { return m_sender ? m_sender->IsRunning() : 0; }

// Ends the transfer but keeps the sender object, which DropSender deletes later, and reports
// nothing itself.
void CFTTaskSend::ReleaseTransfer() {
  active = false;
  if (m_sender) m_sender->StopAndRelease();
}

}  // namespace wirelane
