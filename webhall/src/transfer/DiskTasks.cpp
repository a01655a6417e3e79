/*
 * Carries one file's upload or download from a local check to the final report. A check function
 * works on copies of the task's fields, and its result goes to Start, which asks for a token
 * through the HTTP request queue. The token answer leads to StartUpload or StartDownload, which
 * creates a sender or receiver with its own thread. That thread uses Filecourier if it is enabled
 * and an instance can be had, and otherwise the own HTTP path. Status and progress go out as
 * posted result records. A transfer object must be stopped before it is freed, because its thread
 * works on its fields.
 */
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "transfer/DiskRequests.h"
#include "common/RequestQueue.h"
#include "common/ResultWindow.h"
#include "basewell/basewell.h"
#include "core/http/HttpClient.h"
#include "filecourier/filecourier.h"
#include "kelda/kelda.h"
#include "transfer/DiskTransfer.h"
#include "win32/ini.h"
#include "win32/joiner.h"
#include "win32/module.h"
#include "win32/windows.h"

namespace webhall {

namespace fs = std::filesystem;

// Goes through Narrow, so the file system calls here use the same narrow path text that
// Filecourier is handed.
fs::path NativePath(const std::u16string& path) { return fs::path(Narrow(path.c_str())); }

bool IsFile(const std::u16string& path) {
  std::error_code error;
  // With the error_code overload a missing or unreadable path gives false instead of an exception;
  // a folder gives false too.
  return !path.empty() && fs::is_regular_file(NativePath(path), error);
}

// Failure is -1, which keeps it apart from 0, the size of an empty file.
int64_t SizeOf(const std::u16string& path) {
  std::error_code error;
  const auto size = fs::file_size(NativePath(path), error);
  return error ? -1 : static_cast<int64_t>(size);
}

// Folds only the letters A to Z, which is enough for hex digests: "AB12" equals "ab12". Other
// letters must match exactly.
bool SameText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Without a session both strings stay as the caller passed them, so they should be initialised
// first.
void SessionIds(std::u16string* cid, std::u16string* uid) {
  IKeldaSession* session = nullptr;
  if (KELDA_GetSession(&session) != 0 || !session) return;
  *cid = ReadWholeText(session, &IKeldaSession::GetCID);
  *uid = ReadWholeText(session, &IKeldaSession::GetUID);
}

namespace {

void SetFilecourierProxy(CFilecourier* courier) {
  NarrowProxy proxy;
  if (ReadNarrowProxy(&proxy)) courier->SetProxy(proxy.host, proxy.port, proxy.user, proxy.password);
}


// `format` needs exactly one %s. The JSON belongs to the courier, so it goes back through
// FreeString, and only after both logs have read it.
void LogOutcome(CFilecourier* courier, const char* format, bool withErrors) {
  char* json = courier->GetStatusInfoAsJson(withErrors);
  WH_LOG("client_debug", format, json ? json : "");
  if (json) {
    MetrixRunLogEx(json);
    courier->FreeString(json);
  }
}

}  // namespace

// Translates Filecourier's codes into the task's own error codes; an unlisted code becomes
// kFtUnknown.
int MapFilecourierError(int code) {
  switch (code) {
    case 0: return 0;
    case 1: return kFtNoConnection;
    case 2: return kFtHttpError;
    case 3: return kFtOpenFailed;
    case 4: return kFtTempSeekFailed;
    case 5: return kFtSeekFailed;
    case 6: return 232;
    case 7: return 225;
    case 8: return kFtServer1011;
    case 9: return kFtTooLarge;
    default: return kFtUnknown;
  }
}

// The default is 1, so a missing file or key leaves Filecourier on; only a value that reads as 0
// turns it off. The setting is read again for each transfer.
bool IsFilecourierEnabled() {
  const std::string ini = qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini");
  return GetPrivateProfileIntA("TEST", "http_file_service_enable", 1, ini.c_str()) != 0;
}

// Adapts the range to the measured speed, aiming at two to three seconds per range. From 65536, a
// range of 1000000 bytes in 500 ms gives a speed of 2000000 per second and a next size of 2065536.
// The same length in 4000 ms gives 250000 per second and a next size of 750000. Between 2000 and
// 3000 ms the size stays.
int32_t NextRangeSize(int32_t current, int64_t length, int64_t elapsedMs) {
  constexpr int64_t kLeast = 65536;
  // A range that finished within the clock's resolution would otherwise divide by zero.
  if (elapsedMs <= 1) elapsedMs = 1;
  const int64_t speed = length * 1000 / elapsedMs;
  int64_t next = current;
  if (elapsedMs < 2000) next = current + speed;
  else if (elapsedMs > 3000) next = std::max(speed * 3, kLeast);
  // The sum is formed in 64 bits and capped here, so the cast to 32 bits cannot wrap.
  return static_cast<int32_t>(std::clamp<int64_t>(next, kLeast, INT32_MAX));
}

// The buffer starts zeroed, so if the call writes nothing the result is empty, which callers can
// tell from a digest.
std::u16string FileMd5(const std::u16string& path) {
  WCHAR md5[64] = {};
  if (path.empty()) return {};
  PALA_GetMD5ByFilePathW2(path.c_str(), md5, 64);
  return md5;
}

// ---------------------------------------------------------------- task

CFTTask::~CFTTask() { ReleaseRecord(m_input); }

// Waiting for a token counts as running, which keeps Start from asking for a second one meanwhile.
bool CFTTask::IsRunning() const {
  const int status = m_status;
  return status == kUpWaitToken || status == kUpSending || status == kDownWaitToken || status == kDownReceiving;
}

// Takes over the record. The swap is done under the lock and the old record is released after it,
// so the release never runs with the lock held.
void CFTTask::SetInput(void* record) {
  void* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_textLock);
    old = m_input;
    m_input = record;
  }
  ReleaseRecord(old);
}

// The hold is taken under the lock; otherwise SetInput on another thread could release the record
// between reading and holding it. The caller owes a release or must pass the hold on.
void* CFTTask::HeldInput() const {
  std::lock_guard<std::mutex> lock(m_textLock);
  HoldRecord(m_input);
  return m_input;
}

void CFTTask::Fail(int error) {
  SetAndReport(m_kind == kUpload ? kUpFailed : kDownFailed, error);
  SetActive(false);
}

// The answer goes to the window noted when the token was requested. If the result window has
// changed since, a waiting task would wait for nothing.
bool CFTTask::TokenAnswerLost() const { return WaitsForToken() && ResultWindow() != m_tokenWindow.load(); }

bool CFTTask::RequestToken() {
  // The answer reaches the task only through the result window.
  const HWND window = ResultWindow();
  m_tokenWindow = window;
  // The answer is taken only by a task waiting for it: a new request while a transfer runs
  // (the server refused its token) waits again.
  SetStatus(m_kind == kUpload ? kUpWaitToken : kDownWaitToken);
  // False tells the caller that the failure has already been reported and the task is inactive.
  if (!window) {
    Fail(kFtNoConnection);
    return false;
  }
  // The hold keeps the record alive while the request is built from it, even if SetInput replaces
  // it meanwhile.
  void* input = HeldInput();
  IHttpRequestIntf* request = NewTokenRequest(input);
  ReleaseRecord(input);
  if (request && CHttpRequestMQ::GetInstance()->AddRequest(request, true) < 0) request->Release();
  return true;
}

// The error travels in the output's own status and the task's state in the inner record. If the
// inner record cannot be allocated, the output is still posted, so the error arrives. Empty texts
// are sent as null.
void CFTTask::OutputTaskStatus(int status, int error) {
  HTTPS_Output* output = HTTPS_Output_New();
  if (!output) return;
  const int type = m_kind == kUpload ? kUploadStatusType : kDownloadStatusType;
  output->requestType = type;
  output->status = error;
  // The hold from HeldInput passes to the output, so it is not released separately here.
  output->userData = AsHead(HeldInput());
  if (HTTPS_FT_TransStatus* record = HTTPS_FT_TransStatus_New()) {
    const std::u16string taskId = TaskId(), sid = Sid(), token = Token();
    record->taskId = taskId.empty() ? nullptr : DupTextW(taskId);
    record->sid = sid.empty() ? nullptr : DupTextW(sid);
    record->token = token.empty() ? nullptr : DupTextW(token);
    record->status = status;
    output->result = &record->head;
  }
  PostHttpResult(output, type);
  ReleaseRecord(output);
}

// Same shape as the status message, but with status 0 throughout, since progress is no failure.
// Both transferred fields carry the same position.
void CFTTask::OutputTaskProgress(int64_t transferred) {
  HTTPS_Output* output = HTTPS_Output_New();
  if (!output) return;
  const int type = m_kind == kUpload ? kUploadProgressType : kDownloadProgressType;
  output->requestType = type;
  output->status = 0;
  output->userData = AsHead(HeldInput());
  if (HTTPS_FT_TransProgress* record = HTTPS_FT_TransProgress_New()) {
    const std::u16string taskId = TaskId(), sid = Sid();
    record->taskId = taskId.empty() ? nullptr : DupTextW(taskId);
    record->sid = sid.empty() ? nullptr : DupTextW(sid);
    record->fileSize = FileSize();
    record->transferred = transferred;
    record->transferred2 = transferred;
    output->result = &record->head;
  }
  PostHttpResult(output, type);
  ReleaseRecord(output);
}

// ---------------------------------------------------------------- upload task

CFTSendTask::~CFTSendTask() { EndTransfer(); }

// Stop comes before the delete because the thread uses the sender's fields. Clearing the pointer
// makes a second call harmless.
void CFTSendTask::EndTransfer() {
  if (m_sender) m_sender->Stop(1);
  delete m_sender;
  m_sender = nullptr;
}

// Keeps a duplicate, so the caller's record stays its own. The retry interval has a floor of 10: 3
// becomes 10, 25 stays. False means the local path or the MD5 is missing, without which the upload
// check cannot pass.
bool CFTSendTask::Fill(const HTTPS_FT_UploadFile* record) {
  SetTaskId(record->taskId);
  SetSid(record->sid);
  SetFilePathName(record->localPath);
  SetFileName(record->fileName);
  SetFileSize(record->fileSize);
  SetHash(record->md5);
  SetTransferredSize(record->transferredSize);
  m_maxAttempts = record->maxAttempts;
  m_retryInterval = record->retryInterval < 10 ? 10 : record->retryInterval;
  SetInput(HTTPS_FT_UploadFile_Dup(record));
  return !IsEmptyText(record->localPath) && !IsEmptyText(record->md5);
}

// Captures copies, so the returned function can run on another thread without touching the task.
// Existence is tested before the hash, which has to read the whole file.
std::function<int()> CFTSendTask::StartCheck() const {
  return [path = FilePath(), hash = Hash(), size = FileSize()]() -> int {
    if (!IsFile(path)) return kFtNoLocalFile;
    const std::u16string md5 = FileMd5(path);
    if (md5.empty()) return kFtUnknown;
    if (!SameText(md5, hash) || SizeOf(path) != size) return kFtFileDiffers;
    return 0;
  };
}

// `checked` is the error from StartCheck, 0 if the file is as expected. Returns 0 when inactive or
// already running, 1 after a failure and 2 once the token stage is reported.
int CFTSendTask::Start(int checked) {
  if (!Active() || IsRunning()) return 0;
  if (checked) {
    Fail(checked);
    return 1;
  }
  // Only a start that passed the check counts as an attempt, and each attempt begins with a fresh
  // count of token refusals.
  ++m_attempts;
  m_tokenRefusals = 0;
  if (!RequestToken()) return 1;
  OutputTaskStatus(kUpWaitToken, 0);
  return 2;
}

IHttpRequestIntf* CFTSendTask::NewTokenRequest(const void* input) {
  return CreateDiskUploadTokenRequest(static_cast<const HTTPS_FT_UploadFile*>(input));
}

// Asks the sender to stop without waiting for its thread. The request comes first, so that a late
// result is dropped rather than reported over this status.
void CFTSendTask::Stop(int status, int) {
  if (m_sender) m_sender->RequestStop();
  SetAndReport(status, 0);
  SetActive(false);
}

// Handles the token answer. An answer for an inactive task, one stopped meanwhile for instance, is
// ignored; an error or an incomplete answer ends as kFtNoConnection.
void CFTSendTask::StartUpload(int error, const HTTPS_FS_StartInfo* answer) {
  if (!Active()) return;
  if (error == 0 && answer && !IsEmptyText(answer->uploadUrl) && !IsEmptyText(answer->queryUrl)) {
    // A nonzero state completes the task without sending any bytes, so fsid and token are not
    // needed.
    if (answer->uploadState != 0) {
      SetAndReport(kUpComplete, 0);
      SetActive(false);
      return;
    }
    if (!IsEmptyText(answer->fsid) && !IsEmptyText(answer->token)) {
      const std::u16string sid = Sid();
      if (sid.empty() || sid == answer->fsid) {
        SetSid(answer->fsid);
        SetToken(answer->token);
        OutputTaskStatus(kUpWaitToken, 0);
      }
      // A sender can be left from before a refused token. It is stopped before its replacement
      // starts, so two threads do not send for one task.
      if (m_sender) {
        m_sender->Stop(0);
        delete m_sender;
      }
      m_sender = new CFTHttpSender;
      if (m_sender->Start(this, answer->uploadUrl, answer->queryUrl)) return;
    }
  }
  SetAndReport(kUpFailed, kFtNoConnection);
  SetActive(false);
}

// ---------------------------------------------------------------- download task

CFTRecvTask::~CFTRecvTask() { EndTransfer(); }

void CFTRecvTask::EndTransfer() {
  if (m_recver) m_recver->Stop(1);
  delete m_recver;
  m_recver = nullptr;
}

void CFTRecvTask::SetTempFilePathName(const WCHAR* text) {
  std::lock_guard<std::mutex> lock(m_tempLock);
  m_tempPath = text ? text : u"";
}

// Returns a copy made under the lock, since the path may be replaced from another thread.
std::u16string CFTRecvTask::TempFilePath() const {
  std::lock_guard<std::mutex> lock(m_tempLock);
  return m_tempPath;
}

// Requires a file id and a final path. The MD5 may be empty; StartCheck then finds nothing held
// and the file is downloaded.
bool CFTRecvTask::Fill(const HTTPS_FT_DownloadFile* record) {
  SetTaskId(record->taskId);
  SetFileName(record->fileName);
  SetFileSize(record->fileSize);
  SetHash(record->md5);
  SetFilePathName(record->finalPath);
  SetTempFilePathName(record->tempPath);
  SetTransferredSize(record->transferredSize);
  m_maxAttempts = record->maxAttempts;
  m_retryInterval = record->retryInterval < 10 ? 10 : record->retryInterval;
  SetInput(HTTPS_FT_DownloadFile_Dup(record));
  return !IsEmptyText(record->fileId) && !IsEmptyText(record->finalPath);
}

// Looks for content that is already here, the final file first, then the temporary one. The result
// is a kind of find, not an error as in the upload. Without a hash nothing can be recognised, so
// the answer is kNoneHeld.
std::function<int()> CFTRecvTask::StartCheck() const {
  return [hash = Hash(), final = FilePath(), temp = TempFilePath()]() -> int {
    if (hash.empty()) return kNoneHeld;
    if (IsFile(final) && SameText(FileMd5(final), hash)) return kFinalHeld;
    if (IsFile(temp) && SameText(FileMd5(temp), hash)) return kTempHeld;
    return kNoneHeld;
  };
}

// True means the task is settled and no token is needed.
bool CFTRecvTask::CompleteExisting(int held) {
  if (held == kFinalHeld) {
    const std::u16string temp = TempFilePath();
    std::error_code error;
    if (!temp.empty()) fs::remove(NativePath(temp), error);
    SetAndReport(kDownComplete, 0);
    SetActive(false);
    return true;
  }
  // The temporary file already has the right content, so only the move to its final place remains.
  if (held == kTempHeld) {
    CompleteDownload();
    return true;
  }
  return false;
}

void CFTRecvTask::CompleteDownload() {
  // The content is at its final place before the main client hears of it.
  const std::u16string final = FilePath(), temp = TempFilePath();
  if (!temp.empty() && temp != final && IsFile(temp)) {
    std::error_code error;
    fs::create_directories(NativePath(final).parent_path(), error);
    // This call overwrites the error of create_directories; if the folder is really missing, the
    // rename fails by itself.
    fs::rename(NativePath(temp), NativePath(final), error);
    if (error) {
      // A rename cannot cross volumes, so a copy followed by removing the source takes its place.
      fs::copy_file(NativePath(temp), NativePath(final), fs::copy_options::overwrite_existing, error);
      if (!error) fs::remove(NativePath(temp), error);
    }
    if (error) {
      SetAndReport(kDownFailed, kFtTempFileFailed);
      SetActive(false);
      return;
    }
  }
  SetAndReport(kDownComplete, 0);
  SetActive(false);
}

// Checks the temporary file before it is moved, on captured copies as in StartCheck. Without a
// hash only the size counts: 990 bytes held of 1000 gives kFtSizeDiffers.
std::function<int()> CFTRecvTask::DownloadCheck() const {
  return [temp = TempFilePath(), hash = Hash(), whole = FileSize()]() -> int {
    if (!hash.empty() && !SameText(FileMd5(temp), hash)) return kFtMd5Differs;
    const int64_t size = SizeOf(temp);
    // A file that cannot be examined counts as whole, as its MD5 already spoke for it.
    return size < 0 || size == whole ? 0 : kFtSizeDiffers;
  };
}

// After a failed check the temporary file is deleted and the count reset, so the next attempt
// begins at byte 0 instead of continuing wrong content.
void CFTRecvTask::FinishDownload(int checked) {
  if (checked) {
    std::error_code removed;
    fs::remove(NativePath(TempFilePath()), removed);
    SetTransferredSize(0);
    Fail(checked);
    return;
  }
  CompleteDownload();
}

// `checked` says what StartCheck found. Besides the inactive or running case, 0 is also returned
// when a local copy settled the task; 1 and 2 mean the same as for the upload.
int CFTRecvTask::Start(int checked) {
  if (!Active() || IsRunning()) return 0;
  if (CompleteExisting(checked)) return 0;
  ++m_attempts;
  m_tokenRefusals = 0;
  SetAndReport(kDownWaitToken, 0);
  if (!RequestToken()) return 1;
  OutputTaskStatus(kDownWaitToken, 0);
  return 2;
}

IHttpRequestIntf* CFTRecvTask::NewTokenRequest(const void* input) {
  return CreateDiskDownloadTokenRequest(static_cast<const HTTPS_FT_DownloadFile*>(input));
}

// Does not wait for the thread and leaves the temporary file in place, so that a later start can
// continue from it.
void CFTRecvTask::Stop(int status, int) {
  if (m_recver) m_recver->RequestStop();
  SetAndReport(status, 0);
  SetActive(false);
}

// Handles the token answer for a download. The MD5 address is optional and null becomes empty; the
// download address is required.
void CFTRecvTask::StartDownload(int error, const HTTPS_FR_StartInfo* answer) {
  if (!Active()) return;
  if (error == 0 && answer && !IsEmptyText(answer->downUrl)) {
    if (m_recver) {
      m_recver->Stop(0);
      delete m_recver;
    }
    m_recver = new CFTHttpRecver;
    if (m_recver->Start(this, answer->downUrl, answer->md5Url ? answer->md5Url : u"")) return;
    // The receiver did not start, so it is freed here and the common failure report below is used.
    m_recver->Stop(0);
    delete m_recver;
    m_recver = nullptr;
    error = kFtNoConnection;
  }
  SetAndReport(kDownFailed, error);
  SetActive(false);
}

// ---------------------------------------------------------------- transfer threads

CFTTransferThread::~CFTTransferThread() { Stop(1); }

// Signals only and does not wait. The flag is set before the handles are closed, so that a call
// which returns because of the closing finds the stop already set.
void CFTTransferThread::RequestStop() {
  m_stop = true;
  m_useAddress = false;
  m_connected = false;
  // The own path's blocked call returns once its handles are closed; Filecourier's cancel
  // callback sees the flag within a second.
  CloseClient();
}

// Signals, then waits for the thread or lets go of it, and only then frees what the thread was
// using.
void CFTTransferThread::Stop(int) {
  RequestStop();
  // A thread cannot join itself, so a call from the transfer thread ends with the signal.
  if (m_thread.get_id() == std::this_thread::get_id()) return;
  bool handOver = false;
  {
    // Setting `stopping` and reading `inside` under one lock leaves two cases: the thread is in
    // its check and can be handed over, or it will see `stopping` and not enter.
    std::lock_guard<std::mutex> lock(m_aside->lock);
    m_aside->stopping = true;
    handOver = m_aside->inside && m_thread.joinable();
  }
  // Inside its hash the thread holds nothing of this object; it returns once the hash ends.
  if (handOver) qv::JoinElsewhere(std::move(m_thread));
  // After a hand-over m_thread is no longer joinable, so only a thread outside its check is waited
  // for.
  if (m_thread.joinable()) m_thread.join();
  CloseFile();
  {
    std::lock_guard<std::mutex> lock(m_instanceLock);
    CFilecourier::FreeInstance(m_courier);
    m_courier = nullptr;
  }
  std::lock_guard<std::mutex> lock(m_clientLock);
  m_client.reset();
}

bool CFTTransferThread::QueryStop(void* self) { return self && static_cast<CFTTransferThread*>(self)->m_stop; }

// Assigning to a joinable std::thread would end the process, so the previous thread is joined
// first. The flags are reset before the new thread can read them.
bool CFTTransferThread::StartThread() {
  if (m_thread.joinable()) m_thread.join();
  m_stop = false;
  m_useAddress = false;
  // Each thread gets a new record. A thread that was let go keeps its old one, with `stopping`
  // still set.
  m_aside = std::make_shared<Aside>();
  m_thread = std::thread([this] { Run(); });
  return true;
}

// Runs a long check so that Stop need not wait for it. `check` may use only what it captured. On
// false a stop has come, and the caller must return without touching this object or its task.
bool CFTTransferThread::RunAside(const std::function<int()>& check, int* result) {
  // The thread's own reference: the stop may replace or free everything else meanwhile.
  const std::shared_ptr<Aside> aside = m_aside;
  {
    std::lock_guard<std::mutex> lock(aside->lock);
    if (aside->stopping) return false;
    aside->inside = true;
  }
  // Runs without the lock; holding it would make Stop wait for the whole check.
  const int outcome = check();
  std::lock_guard<std::mutex> lock(aside->lock);
  aside->inside = false;
  // A stop that came meanwhile may have let go of this thread: then nothing of this object
  // is read, not even the stop flag.
  if (aside->stopping || m_stop) return false;
  *result = outcome;
  return true;
}

// Gives each transfer a new instance and frees the previous one. Null sends the caller to the own
// path.
CFilecourier* CFTTransferThread::NewCourier() {
  // Only the instance's exchange is locked, never the transfer: Stop frees the instance once
  // the thread has ended.
  std::lock_guard<std::mutex> lock(m_instanceLock);
  CFilecourier::FreeInstance(m_courier);
  m_courier = CFilecourier::NewInstance(HTTP_TRANS_ALTERNATE);
  if (!m_courier) return nullptr;
  m_courier->SetCancelCallback(QueryStop, this);
  SetFilecourierProxy(m_courier);
  return m_courier;
}

// The text starts with '&' and is appended as it is, so the addresses must already carry a query.
// With cid 7, uid 9, hash ab12 and size 1000 it ends in "&cid=7&uid=9&hash=ab12&size=1000".
// Without a file name nothing is added.
std::u16string CFTTransferThread::TransferParameters(CFTTask* task) const {
  if (task->FileName().empty()) return {};
  std::u16string cid, uid;
  SessionIds(&cid, &uid);
  return u"&client=win&puse=win&cid=" + cid + u"&uid=" + uid + u"&hash=" + task->Hash() + u"&size=" +
         Wide(std::to_string(task->FileSize()).c_str());
}

CFTHttpSender::~CFTHttpSender() { Stop(1); }

// Refuses a task without a sid, so StartUpload has to set it first. The fields are filled before
// the thread starts, as Run reads them at once.
bool CFTHttpSender::Start(CFTSendTask* task, const std::u16string& uploadUrl, const std::u16string& queryUrl) {
  if (!task || task->Sid().empty() || uploadUrl.empty() || queryUrl.empty()) return false;
  m_task = task;
  m_uploadUrl = uploadUrl;
  m_queryUrl = queryUrl;
  return StartThread();
}

// The position comes in two halves: high 1 and low 5 make 4294967301. The widening comes before
// the shift, which would otherwise lose the high half.
int CFTHttpSender::OnSendProgress(uint32_t low, uint32_t high, void* self) {
  auto* sender = static_cast<CFTHttpSender*>(self);
  // A stopped sender reports nothing more.
  if (sender && sender->m_task && !sender->m_stop) sender->m_task->OutputTaskProgress((static_cast<int64_t>(high) << 32) | low);
  return 0;
}

// True from RunCourier means the run is settled, by success, failure or stop; only false leads to
// the own path.
void CFTHttpSender::Run() {
  CFTSendTask* task = m_task;
  if (m_stop) return;
  if (IsFilecourierEnabled() && RunCourier(task)) return;
  RunOwn(task);
}

bool CFTHttpSender::RunCourier(CFTSendTask* task) {
  CFilecourier* courier = NewCourier();
  if (m_stop) return true;
  if (!courier) return false;
  const std::u16string parameters = TransferParameters(task);
  const std::u16string upload = m_uploadUrl + parameters, query = m_queryUrl + parameters;
  courier->AddProgressCallback(OnSendProgress, this);
  // Moves on only from the two early states, so a status set meanwhile by a stop is not
  // overwritten.
  if (task->Status() == kUpQueued || task->Status() == kUpWaitToken) task->SetAndReport(kUpSending, 0);
  const std::string path = Narrow(task->FilePath().c_str());
  const int result =
      courier->Upload(path.c_str(), task->FileSize(), Narrow(upload.c_str()).c_str(), Narrow(query.c_str()).c_str());
  // A stopped sender reports nothing: the task's own Stop reports the pause or removal.
  if (m_stop) return true;
  if (result != 0) {
    LogOutcome(courier, "[NetDisk Upload] Error: %s", true);
    const int code = courier->GetLastErrorCode();
    // A refused token need not fail the task. It asks for a new one and stays active, because
    // StartUpload ignores inactive tasks; hence the return before SetActive.
    if (code == FILECOURIER_ERROR_REFUSED && task->MayAskAgainAfterRefusal()) {
      task->RequestToken();
      return true;
    }
    task->SetAndReport(kUpFailed, MapFilecourierError(code));
  } else {
    // When more than one try was needed, the log also includes the errors of the earlier ones.
    LogOutcome(courier, "[NetDisk Upload] OK: %s", courier->GetTryCount() > 1);
    task->SetTransferredSize(task->FileSize());
    task->SetAndReport(kUpComplete, 0);
  }
  task->SetActive(false);
  return true;
}

CFTHttpRecver::~CFTHttpRecver() { Stop(1); }

bool CFTHttpRecver::Start(CFTRecvTask* task, const std::u16string& downloadUrl, const std::u16string& md5Url) {
  if (!task || downloadUrl.empty()) return false;
  m_task = task;
  m_downloadUrl = downloadUrl;
  m_md5Url = md5Url;
  return StartThread();
}

// Unlike the upload, this also stores the position in the task, besides reporting it.
int CFTHttpRecver::OnRecvProgress(uint32_t low, uint32_t high, void* self) {
  auto* recver = static_cast<CFTHttpRecver*>(self);
  if (!recver || !recver->m_task || recver->m_stop) return 0;
  const int64_t position = (static_cast<int64_t>(high) << 32) | low;
  recver->m_task->SetTransferredSize(position);
  recver->m_task->OutputTaskProgress(position);
  return 0;
}

// Decides where the download begins. RunCourier passes the transferred size on as the offset, so
// this must run first. With 400 of 1000 bytes held and resuming allowed, it continues at 400;
// otherwise the old file is removed and it begins at 0.
bool CFTHttpRecver::PrepareTempFile() {
  CFTRecvTask* task = m_task;
  const std::u16string temp = task->TempFilePath();
  const size_t slash = temp.find_last_of(u"/\\");
  std::error_code error;
  if (IsFile(temp)) {
    const int64_t held = SizeOf(temp);
    // A partial file longer than the whole cannot be continued: it starts again.
    if (!task->Resume() || held < 0 || held > task->FileSize()) {
      fs::remove(NativePath(temp), error);
      task->SetTransferredSize(0);
    } else {
      task->SetTransferredSize(held);
    }
    return true;
  }
  // A new file needs a path with a folder part, which is created if necessary; a bare name is
  // refused.
  if (temp.empty() || slash == std::u16string::npos || PALA_CreateDir(temp.substr(0, slash).c_str()) != 0) {
    m_stop = true;
    task->SetAndReport(kDownFailed, kFtTempFileFailed);
    task->SetActive(false);
    return false;
  }
  task->SetTransferredSize(0);
  return true;
}

// Each step can end the run: a stop, RequestMD5 or PrepareTempFile answering false means no bytes
// are fetched.
void CFTHttpRecver::Run() {
  CFTRecvTask* task = m_task;
  if (m_stop || !RequestMD5(task) || !PrepareTempFile()) return;
  if (IsFilecourierEnabled() && RunCourier(task)) return;
  RecvFile(task);
}

bool CFTHttpRecver::RunCourier(CFTRecvTask* task) {
  CFilecourier* courier = NewCourier();
  if (m_stop) return true;
  if (!courier) return false;
  const std::u16string parameters = TransferParameters(task);
  const std::u16string download = m_downloadUrl + parameters;
  // An absent MD5 address must stay empty; with the parameters appended it would look like an
  // address.
  const std::u16string md5 = m_md5Url.empty() ? std::u16string() : m_md5Url + parameters;
  courier->AddProgressCallback(OnRecvProgress, this);
  if (task->Status() == kDownQueued || task->Status() == kDownWaitToken) task->SetAndReport(kDownReceiving, 0);
  const std::string path = Narrow(task->TempFilePath().c_str());
  const int result = courier->Download(path.c_str(), task->FileSize(), task->TransferredSize(),
                                       Narrow(download.c_str()).c_str(), Narrow(md5.c_str()).c_str());
  if (m_stop) return true;
  if (result != 0) {
    LogOutcome(courier, "[NetDisk Download] Error: %s", true);
    const int code = courier->GetLastErrorCode();
    if (code == FILECOURIER_ERROR_REFUSED && task->MayAskAgainAfterRefusal()) {
      task->RequestToken();
      return true;
    }
    task->SetAndReport(kDownFailed, MapFilecourierError(code));
    task->SetActive(false);
    return true;
  }
  LogOutcome(courier, "[NetDisk Download] OK: %s", courier->GetTryCount() > 1);
  // Filecourier moved the bytes; whether they are the file is the task's to check.
  FinishDownload(task);
  // A stop may have let go of this thread during the check, so nothing of the object is read from
  // here on.
  return true;
}

// Hashing a large file can take long, so the check runs aside. On false the task may already be
// gone and must not be used.
bool CFTHttpRecver::FinishDownload(CFTRecvTask* task) {
  int checked = 0;
  if (!RunAside(task->DownloadCheck(), &checked)) return false;
  task->FinishDownload(checked);
  return true;
}

}  // namespace webhall
