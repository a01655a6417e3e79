#include "filetrans/FTFileTransfer.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "basewell/basewell.h"
#include "core/net/EIMNetworkProc.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileHasher.h"
#include "filetrans/FTStatistics.h"
#include "filetrans/FTTask.h"
#include "filetrans/FTTransmitter.h"
#include "records/runtime/LocalRecord.h"
#include "win32/textconv.h"
#include "win32/windows.h"

namespace wirelane {

CFTFileTransfer::~CFTFileTransfer() { CloseFile(); }

void CFTFileTransfer::CloseFile() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
}

int32_t CFTFileTransfer::SeekTo(int64_t offset, int origin) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_stop || !m_file) return -1;
  return fseeko(m_file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t CFTFileTransfer::ReadSome(void* buffer, int64_t count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_stop || !m_file || count <= 0) return 0;
  return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), m_file));
}

int64_t CFTFileTransfer::Tell() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_stop || !m_file) return -1;
  return static_cast<int64_t>(ftello(m_file));
}

FileServerRequest FT_UploadRequest(const CFTTask& task, const UserNames& user, const char16_t* token,
                                   std::string base) {
  FileServerRequest request;
  request.base = std::move(base);
  request.serviceId = task.TextUtf8(CFTTask::FSid);
  request.token = FT_Utf8(token);
  request.companyId = FT_Utf8(user.corpId.c_str());
  request.userId = FT_Utf8(user.userId.c_str());
  request.hash = task.TextUtf8(CFTTask::FileHash);
  request.size = task.fileSize;
  return request;
}

void CFTFileSender::FailHttpUpload(int32_t error, int32_t systemError) {
  CFTTask* task = m_pFTTask;
  WL_LOG("client_debug", "http send file fail optime = %d taskid = %s sid = %s", static_cast<int>(GetTickCount()),
         task->TextUtf8(CFTTask::TaskId).c_str(), task->TextUtf8(CFTTask::Sid).c_str());
  task->SetStatus(FT_STATUS_SEND_FAILED, error);
  task->active = false;
  FileSendLogBy(nullptr, nullptr, error, "Fail to send file by HTTP", task, systemError, 1, nullptr, nullptr);
  FT_ReportResult(task, KIND_FT_SENDFILE_RES, error, FT_STATUS_SEND_FAILED);
}

int32_t CFTFileSender::SetActiveInfo(const NWOS_FS_ActiveInfo* info) {
  CFTTask* task = m_pFTTask;
  if (!m_stop && task && info) task->SetTransferredSize(info->llOffset);
  return 1;
}

int32_t CFTFileSender::OpenFile(const char16_t* path, int32_t* error) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  int32_t code = FT_ERROR_OPENERROR;
  if (path && *path && !m_stop) {
    m_file = std::fopen(qv::Utf16ToUtf8(qv::WideView(path)).c_str(), "rb");
    // A file another holder keeps locked is what the system reports as a busy text file
    // or a denied access here.
    if (m_file) code = 0;
    else if (errno == ETXTBSY || errno == EBUSY) code = FT_ERROR_OPENERROR_OPENED;
  }
  if (error) *error = code;
  return code == 0 ? 1 : 0;
}

bool CFTFileRecver::OpenFile(const char16_t* path) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_file) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  // The buffer of a gathering stream is no longer in use once the stream is closed.
  m_gatherBlock = 0;
  m_gathered = 0;
  m_gatherBuffer.reset();
  m_writeError = 0;
  if (m_stop || !path || !*path) return false;
  m_file = std::fopen(qv::Utf16ToUtf8(qv::WideView(path)).c_str(), "a+b");
  return m_file != nullptr;
}

// Closed here, while the buffer a gathering stream writes from still exists.
CFTFileRecver::~CFTFileRecver() { CloseFile(); }

int64_t CFTFileRecver::Write(const void* data, int64_t count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (m_stop || !m_file || count <= 0) return 0;
  const auto written = static_cast<int64_t>(std::fwrite(data, 1, static_cast<size_t>(count), m_file));
  // A file that takes only part of the bytes will not take the rest either (a full disk, the
  // file size limit): the write fails, and the file keeps what reached it for a resume.
  if (written < count) {
    NoteWriteError();
    return 0;
  }
  if (m_gatherBlock <= 0) {
    if (std::fflush(m_file) != 0) {
      NoteWriteError();
      return 0;
    }
    if (m_hasher) m_hasher->Grew(written);
    return written;
  }
  m_gathered += written;
  if (m_gathered >= m_gatherBlock && !FlushLocked()) return 0;
  return written;
}

bool CFTFileRecver::WriteAll(const void* data, int64_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    const int64_t written = Write(bytes, count);
    if (written <= 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

void CFTFileRecver::NoteWriteError() { m_writeError = errno != 0 ? errno : EIO; }

int32_t CFTFileRecver::WriteFailure(int32_t* systemError) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (systemError) *systemError = m_writeError;
  if (m_writeError == 0) return 0;
  return m_writeError == ENOSPC || m_writeError == EDQUOT ? FT_ERROR_DISKFULL : FT_ERROR_WIRTEERROR;
}

int64_t CFTFileRecver::HeldBytes() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  struct stat info {};
  if (!m_file || fstat(fileno(m_file), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

void CFTFileRecver::GatherWrites(int64_t block) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!m_file || block <= 0 || m_gatherBlock > 0) return;
  // A download's callbacks bring about 16 KiB each, and handing each to the file cost the
  // receiving thread, which is what limits a fast download, two write calls apiece. The
  // stream's own buffer gathers them; it holds two blocks, so that it hands bytes to the
  // file only when a block is complete and FlushLocked asks it to.
  m_gatherBuffer = std::make_unique<char[]>(static_cast<size_t>(block) * 2);
  if (std::setvbuf(m_file, m_gatherBuffer.get(), _IOFBF, static_cast<size_t>(block) * 2) != 0) {
    m_gatherBuffer.reset();
    return;
  }
  m_gatherBlock = block;
  m_gathered = 0;
}

bool CFTFileRecver::FlushFile() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_file && FlushLocked();
}

bool CFTFileRecver::FlushLocked() {
  if (std::fflush(m_file) != 0) {
    NoteWriteError();
    return false;
  }
  // The hasher reads the file, so it learns of bytes only once the file holds them.
  if (m_gathered > 0 && m_hasher) m_hasher->Grew(m_gathered);
  m_gathered = 0;
  return true;
}

void CFTFileRecver::FollowHash() {
  m_hasher.reset();
  CFTTask* task = m_pFTTask;
  if (!task || task->TextEmpty(CFTTask::FileHash)) return;
  auto hasher = std::make_unique<CFTFileHasher>();
  if (hasher->Start(qv::Utf16ToUtf8(task->Text(CFTTask::LocalPath)))) m_hasher = std::move(hasher);
}

int32_t CFTFileRecver::PrepareFile() {
  CFTTask* task = m_pFTTask;
  if (!task) return FT_ERROR_CREATEFILEERROR;
  const std::u16string path = task->Text(CFTTask::LocalPath);
  // Both separators split the path, so that a Windows path from the client works too.
  const size_t cut = path.find_last_of(u"/\\");
  if (cut == std::u16string::npos || cut + 1 >= path.size()) return FT_ERROR_CREATEFILEERROR;
  const std::u16string folder = path.substr(0, cut);
  if (!folder.empty() && PALA_CreateDir(folder.c_str()) != 0) return FT_ERROR_CREATEFILEERROR;
  return OpenFile(path.c_str()) ? 0 : FT_ERROR_CREATEFILEERROR;
}

void CFTFileRecver::VerifyHash(int32_t* error, NWOS_FT_TransStatus* record) {
  CFTTask* task = m_pFTTask;
  FT_FillStatus(record, task, FT_STATUS_RECV_DONE);
  *error = 0;
  if (!task) return;
  const std::u16string hash = task->Text(CFTTask::FileHash);
  std::unique_ptr<CFTFileHasher> hasher = std::move(m_hasher);
  if (hash.empty()) return;
  const std::u16string path = task->Text(CFTTask::LocalPath);
  std::u16string md5;
  if (hasher) {
    std::error_code failed;
    const auto size = std::filesystem::file_size(qv::Utf16ToUtf8(path), failed);
    if (!failed) md5 = qv::Utf8ToUtf16(hasher->Finish(static_cast<int64_t>(size)));
  }
  // Only the file itself confirms a difference.
  if (md5 != hash) md5 = FT_FileMd5(path);
  if (md5.empty() || md5 != hash) {
    record->nStatus = FT_STATUS_RECV_FAILED;
    *error = FT_ERROR_HASHERROR;
  }
}

void FT_FillStatus(NWOS_FT_TransStatus* record, const CFTTask* task, int32_t status) {
  if (!record) return;
  record->nStatus = status;
  record->szTaskId[0] = 0;
  if (!task) return;
  const std::u16string id = task->Text(CFTTask::TaskId);
  const size_t n = std::min<size_t>(id.size(), std::size(record->szTaskId) - 1);
  id.copy(record->szTaskId, n);
  record->szTaskId[n] = 0;
}

void FT_ReportResult(CFTTask* task, int32_t kind, int32_t error, int32_t status) {
  if (!task) return;
  FT_ReportStatus(task->proc, kind, error, task->Text(CFTTask::TaskId), status);
}

void FT_ReportStatus(CEIMNetworkProc* proc, int32_t kind, int32_t error, std::u16string taskId, int32_t status,
                     std::u16string sid) {
  CFTTransmitter::CallOutside(proc, [proc, kind, error, taskId = std::move(taskId), status, sid = std::move(sid)] {
    records::LocalRecord<NWOS_FT_TransStatus> record;
    record->nStatus = status;
    CopyWideFit(record->szTaskId, taskId);
    CopyWideFit(record->szSid, sid);
    APF_CallbackHandler(proc, kind, error, nullptr, record.get(), nullptr);
  });
}

std::u16string FT_FileMd5(const std::u16string& path, const std::atomic<bool>* stop) {
  WCHAR md5[256] = {};
  if (path.empty()) return {};
  // Only a file has a digest: a device at the path (/dev/zero, /dev/full) would be read
  // without end, and a stopped transfer could never join the thread that reads it.
  std::error_code failed;
  const std::string native = qv::Utf16ToUtf8(path);
  if (!std::filesystem::is_regular_file(native, failed)) return {};
  if (stop) {
    // A large file takes minutes: a stop ends the reading between pieces.
    const auto size = std::filesystem::file_size(native, failed);
    CFTFileHasher hasher;
    if (failed || !hasher.Start(native)) return {};
    return qv::Utf8ToUtf16(hasher.Finish(static_cast<int64_t>(size), *stop));
  }
  PALA_GetMD5ByFilePathW2(path.c_str(), md5, 256);
  return std::u16string(md5);
}

int64_t FT_FileModifiedSeconds(const char16_t* path) {
  if (!path || !*path) return 0;
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(qv::Utf16ToUtf8(qv::WideView(path)), error);
  if (error) return 0;
  const auto system = std::chrono::file_clock::to_sys(modified);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

}  // namespace wirelane
