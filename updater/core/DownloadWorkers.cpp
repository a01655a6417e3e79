/*
 * Fetches queued tasks on a worker thread and posts copies of the task to an owner window as
 * notices. Two workers share the steps around the transfer: skip it if the target file is already
 * right, reuse a complete partial file, and at the end verify, unpack and copy into the target
 * folder. One worker reads the bytes over HTTP itself; the other hands the file to the LAN
 * exchange and waits for its events. AddTask only queues, and each Start lets the thread take one
 * task. Stop sets stop_ first, then breaks off whatever the worker is waiting for, and returns
 * after the thread has ended.
 */
#include "updater/core/DownloadWorkers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "updater/common/Helpers.h"
#include "updater/common/Log.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/Settings.h"
#include "updater/core/Unzip.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/lan/Exchange.h"
#include "win32/clock.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "winui/winui.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

constexpr uint64_t kFlushEveryMs = 3000;
// What a download may bring when nobody declared its size, and an update-check answer at
// most whatever is declared: a server that sends without end never fills the disk.
constexpr int64_t kMostUndeclaredBytes = int64_t(2) << 30;
constexpr int64_t kMostCheckAnswerBytes = int64_t(4) << 20;
// A download that brings fewer bytes than this in this long is stalled, however steadily
// the few bytes trickle in.
constexpr int64_t kLeastBytesPerWindow = 4096;
// Judged only after a read that brought data, so a silent server is left to the receive timeout
// below.
constexpr uint64_t kLowSpeedWindowMs = 30000;
// A server that sends nothing at all fails the download after this long.
constexpr uint64_t kReceiveTimeoutMs = 60000;

// The first queued task, or false (and the work event reset) when there is none.
template <class T>
bool TakeFirst(std::mutex& lock, std::deque<T>& list, HANDLE work, T& out) {
  std::lock_guard<std::mutex> guard(lock);
  if (list.empty()) {
    WriteLog("下载线程暂停");
    // Reset while the list lock is held: a task pushed later is followed by its own SetEvent, so
    // that signal cannot be wiped out here.
    ResetEvent(work);
    return false;
  }
  out = list.front();
  list.pop_front();
  return true;
}

// The most bytes a download may put on disk: its declared size as declared (a package may
// well be larger than the bound of an undeclared one), an update-check answer's within its
// bound.
int64_t MostBytes(const DownloadTask& task) {
  // A check answer declared as 10 MiB is still held to 4 MiB, and one declared as 1 MiB to 1 MiB.
  // A package declared as 3 GiB may take all 3 GiB; only an undeclared one stops at 2 GiB.
  if (task.type == DownloadTask::kCheck)
    return task.totalSize > 0 ? std::min(task.totalSize, kMostCheckAnswerBytes) : kMostCheckAnswerBytes;
  return task.totalSize > 0 ? task.totalSize : kMostUndeclaredBytes;
}

int64_t SizeOf(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // -1 stands for a file whose size cannot be read. It equals no real size, so the comparisons of
  // the callers fail on it.
  return error ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// --- CEMEventThread -------------------------------------------------------------------------

CEMEventThread::~CEMEventThread() { Close(INFINITE); }

// Returns true with a thread that will serve extra. When one is still running, the callback passed
// in is dropped and the old one goes on, so callers must pass an equivalent callback each time.
// The extra event stays the caller's and must outlive the thread; Close releases only the two
// events made here.
bool CEMEventThread::Open(HANDLE extra, Callback callback) {
  std::lock_guard<std::mutex> lock(lock_);
  if (thread_) {
    // A thread that ran its task has ended and is replaced; a running one takes the work.
    if (WaitForSingleObject(finished_, 0) != WAIT_OBJECT_0) return true;
    // finished_ is set under lock_, so a thread seen as finished has already given the lock up and
    // needs it no more. Waiting for it with the lock held cannot deadlock.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (!stop_) stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!finished_) finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Both are manual-reset events. A stop signal left over would end the new thread at its first
  // wait, and a leftover finished_ would make the next Open take it for ended.
  ResetEvent(stop_);
  ResetEvent(finished_);
  extra_ = extra;
  callback_ = std::move(callback);
  thread_ = CreateThread(nullptr, 0, &CEMEventThread::Proc, this, 0, nullptr);
  if (!thread_) {
    WriteLog("CEMEventThread::Open CreateThread Fail code = %d\n", static_cast<int>(GetLastError()));
    callback_ = nullptr;
    return false;
  }
  return true;
}

// Waits for stop or work and calls the callback once per signal. A nonzero answer keeps the thread
// waiting for more; zero ends it unless new work is already signalled. OnWork of both workers
// returns 0 on every path, so their threads usually live for one task.
DWORD WINAPI CEMEventThread::Proc(LPVOID parameter) {
  auto* self = static_cast<CEMEventThread*>(parameter);
  const HANDLE handles[] = {self->stop_, self->extra_};
  bool pending = false;
  for (;;) {
    if (!pending) {
      // The stop event comes first in the array because the wait reports the lowest signalled
      // index: with both set, stop wins.
      const DWORD index = WaitForMultipleObjects(self->extra_ ? 2 : 1, handles, FALSE, INFINITE);
      if (index == WAIT_OBJECT_0) break;
      if (index != WAIT_OBJECT_0 + 1) continue;
    }
    pending = false;
    if (self->callback_ && self->callback_(handles[1]) != 0) continue;
    // Open decides under the same lock whether this thread will take new work; work that
    // came while the callback ran is taken here, so none is left to a thread that ends.
    std::lock_guard<std::mutex> lock(self->lock_);
    if (self->extra_ && WaitForSingleObject(self->stop_, 0) != WAIT_OBJECT_0 &&
        WaitForSingleObject(self->extra_, 0) == WAIT_OBJECT_0) {
      pending = true;
      continue;
    }
    ResetEvent(self->stop_);
    SetEvent(self->finished_);
    return 0;
  }
  std::lock_guard<std::mutex> lock(self->lock_);
  ResetEvent(self->stop_);
  SetEvent(self->finished_);
  return 0;
}

void CEMEventThread::Close(DWORD milliseconds) {
  HANDLE thread;
  {
    // The handle is taken out under the lock but waited for without it: Proc needs lock_ on its
    // way out, and holding it here would block both for good.
    std::lock_guard<std::mutex> lock(lock_);
    thread = thread_;
    thread_ = nullptr;
  }
  if (thread) {
    SetEvent(stop_);
    // The thread ends at its next wait; its own work is not cut off midway here.
    if (WaitForSingleObject(thread, milliseconds) != WAIT_OBJECT_0) {
      // The time limit only decides whether this line is logged. The second wait has no limit, so
      // the thread has ended before the callback and the events it uses are released.
      WriteLog("--------thread is terminated !--------------\n");
      WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
  }
  callback_ = nullptr;
  if (stop_) CloseHandle(stop_);
  if (finished_) CloseHandle(finished_);
  stop_ = finished_ = nullptr;
}

// --- shared steps -------------------------------------------------------------------------

void CDownloadWorkerBase::SetOwner(HWND window, UINT message) {
  owner_ = window;
  message_ = message;
}

// The heap copy passes to the receiver only when the message is really queued. Without an owner
// window, or when posting fails, nobody would free it, so it is deleted here.
void CDownloadWorkerBase::Post(int code, const DownloadTask& task) {
  auto* copy = new DownloadTask(task);
  if (!owner_ || !PostMessageW(owner_, message_, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(copy)))
    delete copy;
}

// Zero means no unpacking is under way. PlaceDownloadedFile sets the job number after the start
// and clears it once the unpack thread has ended.
void CDownloadWorkerBase::CancelUnpack() {
  if (const uint32_t job = unpackJob_.load()) CancelUnzipJob(job);
}

// For an unpacked patch, fileName names the file inside the archive, so the archive needs a name
// of its own: hash "ab12" and size 500 give "ab12-500.zip". The other types are stored under
// fileName itself.
std::string CDownloadWorkerBase::DownloadName(const DownloadTask& task) {
  if (task.type == DownloadTask::kPatchUnpack)
    return task.packageHash + "-" + std::to_string(task.totalSize) + ".zip";
  return task.fileName;
}

std::string CDownloadWorkerBase::TargetPath(const DownloadTask& task) {
  return qv::JoinPath(task.targetFolder, task.fileName);
}

// Receives the unpacker's events, with the worker as user. Existing files are answered with
// replace-all so that unpacking does not hang on a question. Success is recorded only from an end
// notice with result 1; an unpack that never reports its end counts as failed.
void CDownloadWorkerBase::UnpackCallback(void* user, int, int code, void* record) {
  auto* self = static_cast<CDownloadWorkerBase*>(user);
  if (code == kUnzipFileExists)
    static_cast<UnzipFileExists*>(record)->answer = kUnzipReplaceAll;
  else if (code == kUnzipEnded)
    self->unpackSucceeded_ = static_cast<UnzipNotice*>(record)->result == 1;
}

// True when the target exists with the expected size and MD5; an expectedSize of zero or less
// accepts any size. The cheap size test comes first, so a file of the wrong size is never hashed.
// With skipExistingCheck set the answer is always false and the file is fetched again.
bool CDownloadWorkerBase::TargetAlreadyInPlace(DownloadTask& task) {
  const std::string target = TargetPath(task);
  if (!FileExists(target)) return false;
  const int64_t size = SizeOf(target);
  if (!task.skipExistingCheck && (task.expectedSize <= 0 || task.expectedSize == size) &&
      Md5(target) == task.expectedHash) {
    // Both counters take the size of the file found, so the done notice shows a complete task
    // although nothing was transferred.
    task.totalSize = task.bytesDone = size;
    if (task.type != DownloadTask::kCheck) {
      // The old entry is removed before the file is registered anew with the LAN exchange. Answers
      // to update checks are not registered.
      lan::Switch_DelFile(task.fileName, task.expectedSize, task.expectedHash);
      int32_t id = 0;
      lan::Switch_AddFile(task.fileName, task.expectedSize, task.expectedHash, target, &id);
    }
    return true;
  }
  std::error_code error;
  // The file will be overwritten, and a read-only one would refuse the copy. An error here is
  // ignored because the copy itself then fails and reports it.
  fs::permissions(target, fs::perms::owner_write, fs::perm_options::add, error);
  return false;
}

// Sets the point where the transfer starts. With totalSize 1000, a partial file of 600 bytes
// returns false with bytesDone 600; one of 1000 is placed at once with no request. If placing
// fails, bytesDone and partialPresent are cleared and the download begins from zero. Without
// resume, a file on disk is not considered at all.
bool CDownloadWorkerBase::PartialAlreadyComplete(DownloadTask& task, const std::string& partial,
                                                 bool& partialPresent) {
  partialPresent = false;
  task.bytesDone = 0;
  if (task.resume && FileExists(partial)) {
    task.bytesDone = SizeOf(partial);
    partialPresent = true;
  }
  if (task.bytesDone > 0 && task.totalSize > 0 && task.bytesDone == task.totalSize) {
    int result = kNoticeFailed;
    if (PlaceDownloadedFile(partial, task, result)) return true;
    task.bytesDone = 0;
    partialPresent = false;
  }
  return false;
}

// Verifies the download, unpacks a patch, and copies the result into the target folder. Returns 1
// with result kNoticeDone, or 0 with kNoticeFailed or kNoticeAccessDenied. An empty packageHash
// skips the first check. The download must be closed by then, since it is hashed and copied by
// path.
int CDownloadWorkerBase::PlaceDownloadedFile(const std::string& downloaded, DownloadTask& task, int& result) {
  result = kNoticeFailed;
  if (!task.packageHash.empty() && Md5(downloaded) != task.packageHash) {
    // A hash that a stop cut short says nothing of the file: it stays for the next attempt.
    if (cutHashes_) return 0;
    WriteLog("download file md5 differs: %s", downloaded.c_str());
    std::error_code error;
    fs::remove(downloaded, error);
    return 0;
  }
  const bool patch = task.type == DownloadTask::kPatchUnpack;
  std::string temp;
  // Exits after the temporary folder is created must go through this, or the unpacked files stay
  // behind. For other types temp is empty and nothing is removed.
  auto finish = [&](int ok) {
    if (patch && !temp.empty()) RemoveFolderTree(temp);
    return ok;
  };
  std::string source = downloaded;
  if (patch) {
    temp = UpdateTempFolder();
    unpackSucceeded_ = false;
    uint32_t job = 0;
    HANDLE thread = nullptr;
    ZipUnCompress(&CDownloadWorkerBase::UnpackCallback, downloaded, temp, &job, &thread, this);
    // Published so that Stop, on another thread, can cancel the unpacking that this thread waits
    // for below.
    unpackJob_ = job;
    if (thread && thread != INVALID_HANDLE_VALUE) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    unpackJob_ = 0;
    if (stop_ || !unpackSucceeded_) return finish(0);
    // The file is looked up in the unpacked tree by size and MD5, not by name, which also proves
    // the content. Nothing found, or a search cut short by a stop, fails the task.
    source = FindFileBySizeAndDigest(temp, task.expectedSize, task.expectedHash, &cutHashes_);
    if (source.empty()) return finish(0);
  }
  CreateFolderTree(task.targetFolder);
  auto copyInto = [&](const std::string& from, const std::string& to) {
    // copy_file reports an error when both paths are the same file, though nothing needs copying
    // then.
    if (from == to) return true;
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error == std::errc::permission_denied) result = kNoticeAccessDenied;
    return !error;
  };
  const std::string target = TargetPath(task);
  if (!copyInto(source, target)) return finish(0);
  int32_t id = 0;
  if (task.type != DownloadTask::kCheck)
    lan::Switch_AddFile(task.fileName, task.expectedSize, task.expectedHash, target, &id);
  if (patch) {
    const std::string archive = qv::JoinPath(task.targetFolder, DownloadName(task));
    // The archive is kept beside the target and registered under its own name, size and hash,
    // apart from the unpacked file. If this copy fails the task is reported as failed, although
    // the target has already been replaced.
    if (!copyInto(downloaded, archive)) return finish(0);
    lan::Switch_AddFile(DownloadName(task), task.totalSize, task.packageHash, archive, &id);
  }
  result = kNoticeDone;
  return finish(1);
}

// --- the HTTP worker ----------------------------------------------------------------------

CEMDownloadThread::~CEMDownloadThread() {
  // Stop comes first because the tasks it goes through still post to the owner. work_ is closed
  // last, as the thread waits on it.
  Stop();
  owner_ = nullptr;
  thread_.Close(100);
  if (work_) CloseHandle(work_);
}

void CEMDownloadThread::AddTask(const DownloadTask& task) {
  std::lock_guard<std::mutex> lock(listLock_);
  tasks_.push_back(task);
}

size_t CEMDownloadThread::QueuedTasks() {
  std::lock_guard<std::mutex> lock(listLock_);
  return tasks_.size();
}

bool CEMDownloadThread::Start() {
  // The stop flag is cleared and the client rearmed before the thread can run, since Stop leaves
  // both in the aborted state. The event is set after Open so that a thread already running is
  // woken too.
  stop_ = false;
  client_.Rearm();
  if (!work_) work_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!thread_.Open(work_, [this](HANDLE) { return OnWork(); })) return false;
  SetEvent(work_);
  return true;
}

int CEMDownloadThread::OnWork() {
  if (stop_) return 0;
  DownloadTask task;
  if (!TakeFirst(listLock_, tasks_, work_, task)) return 0;
  // One signal serves one task. Further queued tasks wait for another Start, or for Stop, which
  // goes through them.
  ResetEvent(work_);
  RunTask(task);
  return 0;
}

void CEMDownloadThread::Stop() {
  stop_ = true;
  // Wakes a thread still waiting for work; OnWork then sees stop_ and returns without taking a
  // task.
  if (work_) SetEvent(work_);
  CancelUnpack();
  // Also a request the worker is only about to open: it is refused, never waited out.
  client_.Abort();
  cutHashes_ = true;
  thread_.Close(500);
  // The tasks still queued are each looked at once more, whole hashes and all: one whose
  // target is already in place is still reported done.
  cutHashes_ = false;
  std::deque<DownloadTask> left;
  {
    std::lock_guard<std::mutex> lock(listLock_);
    // Swapped out so that the lock is not held while files are hashed.
    left.swap(tasks_);
  }
  // Runs on the caller's thread with stop_ still set: each task posts kNoticeStarted, then
  // kNoticeDone if its target is in place, and otherwise returns with no further notice and no
  // request.
  for (DownloadTask& task : left) RunTask(task);
  if (work_) ResetEvent(work_);
}

void CEMDownloadThread::RunTask(DownloadTask& task) {
  client_.CloseAll();
  Post(kNoticeStarted, task);
  const std::string name = DownloadName(task);
  const std::string partial = qv::JoinPath(DownloadFolder(), name);
  if (TargetAlreadyInPlace(task)) {
    Post(kNoticeDone, task);
    return;
  }
  if (stop_) return;
  bool partialPresent = false;
  if (PartialAlreadyComplete(task, partial, partialPresent)) {
    if (!stop_) Post(kNoticeDone, task);
    return;
  }
  int32_t entryId = 0;
  if (task.type != DownloadTask::kCheck) {
    lan::Switch_DelFile(name, task.totalSize, task.packageHash);
    // The partial file is registered before its bytes arrive; entryId lets Transfer tell the
    // exchange as they do, or withdraw the entry on failure.
    lan::Switch_AddFile(name, task.totalSize, task.packageHash, partial, &entryId);
  }
  WriteLog("http begin download：%s beginpos = %lld downloadsavefullpath = %s", task.url.c_str(),
           static_cast<long long>(task.bytesDone), partial.c_str());
  const int result = Transfer(task, partial, partialPresent, entryId);
  client_.CloseAll();
  if (!stop_) Post(result, task);
}

// Sends the request, settles proxy login, appends to or restarts the partial file, reads the body
// and places the file. Returns the notice code that RunTask posts unless the worker was stopped.
int CEMDownloadThread::Transfer(DownloadTask& task, const std::string& partial, bool& partialPresent,
                                int32_t entryId) {
  client_.ClearBody();
  if (task.type == DownloadTask::kCheck) BuildRequestBody(task, client_);
  if (!client_.ConnectUrl(task.url)) return kNoticeFailed;
  const DWORD connectTimeout = 30000, retries = 3;
  const auto receiveTimeout = static_cast<DWORD>(TestBoundMs("receive_timeout_seconds", kReceiveTimeoutMs));
  client_.SetConnectionOption(INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof connectTimeout);
  client_.SetConnectionOption(INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
  client_.SetConnectionOption(INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
  client_.SetConnectionOption(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
  const std::string objectPath = client_.ObjectPath();
  bool proxyCredentialsTried = false;
  int status = 0;
  for (;;) {
    int sent;
    // With 600 bytes on disk this asks for "bytes=600-". An update check is always a whole POST,
    // never a range.
    if (task.resume && partialPresent && task.type != DownloadTask::kCheck)
      sent = client_.Request("Range:bytes=" + std::to_string(task.bytesDone) + "-\r\n", objectPath, CW3Client::kGet);
    else
      sent = client_.Request("", objectPath, task.type == DownloadTask::kCheck ? CW3Client::kPost : CW3Client::kGet);
    if (!sent) return kNoticeFailed;
    status = client_.StatusCode();
    if (status != 407) break;
    // The first 407 is answered with the stored proxy name and password. From the second on the
    // user is asked through the system dialog, and anything but a retry from there ends the task.
    if (!proxyCredentialsTried) {
      proxyCredentialsTried = true;
      std::string user, password;
      ReadGeneralValue(15, user);
      ReadGeneralValue(16, password);
      client_.SetConnectionOption(INTERNET_OPTION_PROXY_USERNAME, user.c_str(), static_cast<DWORD>(user.size()));
      client_.SetConnectionOption(INTERNET_OPTION_PROXY_PASSWORD, password.c_str(),
                                  static_cast<DWORD>(password.size()));
      continue;
    }
    if (InternetErrorDlg(nullptr, client_.RequestHandle(), ERROR_INTERNET_INCORRECT_PASSWORD,
                         FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS,
                         nullptr) == ERROR_INTERNET_FORCE_RETRY)
      continue;
    return kNoticeFailed;
  }
  if (status != 200 && status != 206) return kNoticeFailed;
  // Without resume the file is written from the start, so a partial answer would be stored as if
  // it were the whole.
  if (!task.resume && status == 206) return kNoticeFailed;
  // A server that ignores the range sends the whole file again: start over rather than
  // appending it behind what is there.
  if (status == 200 && partialPresent) {
    partialPresent = false;
    task.bytesDone = 0;
  }
  std::ofstream file;
  if (task.resume && partialPresent) {
    file.open(partial, std::ios::binary | std::ios::app);
    // The first progress notice carries the bytes already on disk as one chunk, so the chunks
    // still add up to bytesDone.
    task.lastChunk = task.bytesDone;
    Post(kNoticeProgress, task);
  } else {
    file.open(partial, std::ios::binary | std::ios::trunc);
  }
  if (!file) return kNoticeFailed;
  if (task.totalSize == 0) {
    task.totalSize = client_.ContentLength();
    // The length of a partial answer covers only the rest: 400 bytes to come after 600 on disk
    // make a total of 1000. If no length is given, the undeclared bound applies and the final size
    // check is skipped.
    if (status == 206 && task.totalSize > 0) task.totalSize += task.bytesDone;
  }
  std::vector<char> buffer(CW3Client::kReadBlock + 1);
  const int64_t most = MostBytes(task);
  uint64_t lastFlush = qv::NowMs();
  uint64_t windowStart = lastFlush;
  const uint64_t window = TestBoundMs("stall_window_seconds", kLowSpeedWindowMs);
  int64_t windowBytes = 0;
  // Withdraws the file from the exchange but leaves it on disk, where a later task with resume can
  // go on from it.
  auto fail = [&](const char* why) {
    WriteLog("http download failed (%s): %s", why, task.url.c_str());
    file.close();
    if (entryId) lan::Switch_DelFileById(entryId);
    return kNoticeFailed;
  };
  while (!stop_) {
    const int count = client_.Read(buffer.data());
    if (count > 0) {
      // Bytes beyond the declared size are never the file's: what fits is kept (the
      // next attempt verifies it), the rest is not written.
      const int taken = static_cast<int>(std::min<int64_t>(count, std::max<int64_t>(most - task.bytesDone, 0)));
      if (taken > 0) {
        file.write(buffer.data(), taken);
        if (!file) return fail("write");
        task.bytesDone += taken;
        task.lastChunk = taken;
        Post(kNoticeProgress, task);
      }
      if (taken < count) return fail("beyond its size");
      windowBytes += taken;
      const uint64_t now = qv::NowMs();
      if (now - windowStart >= window) {
        // Each window is judged alone: 4000 bytes in 30 seconds fail, 4096 pass and a new count
        // begins.
        if (windowBytes < kLeastBytesPerWindow) return fail("stalled");
        windowStart = now;
        windowBytes = 0;
      }
      if (now - lastFlush > kFlushEveryMs) {
        // Flushed before the exchange is told, so that the announced bytes are in the file.
        file.flush();
        if (entryId) lan::Switch_FileDataArrived(entryId);
        lastFlush = qv::NowMs();
      }
      continue;
    }
    file.close();
    // A read that a stop cut short is no end of the body: the partial file stays for a resume
    // and is never placed.
    if (stop_) return kNoticeFailed;
    // Nor is a failed read: an answer of no declared size that breaks off would otherwise
    // be placed as the whole file. What came stays for a resume.
    if (client_.ReadFailed()) return fail("response failed");
    if (entryId) lan::Switch_FileDataArrived(entryId);
    // Closing writes the last buffered bytes and marks the stream failed if that goes wrong, hence
    // the test after it. A body of 900 bytes where 1000 were declared also fails, and the partial
    // file stays.
    if (!file || (task.totalSize > 0 && task.bytesDone != task.totalSize)) {
      if (entryId) lan::Switch_DelFileById(entryId);
      return kNoticeFailed;
    }
    int result = kNoticeFailed;
    PlaceDownloadedFile(partial, task, result);
    return result;
  }
  return kNoticeFailed;
}

// --- the LAN worker -----------------------------------------------------------------------

CEMSwitchDownloadThread::CEMSwitchDownloadThread() {
  lan::Switch_SetEventCallback(&CEMSwitchDownloadThread::ExchangeCallback, this);
}

CEMSwitchDownloadThread::~CEMSwitchDownloadThread() {
  // The callback is taken back only after the worker has ended, and before the events it signals
  // are closed.
  Stop();
  lan::Switch_SetEventCallback(nullptr, nullptr);
  owner_ = nullptr;
  if (work_) CloseHandle(work_);
  if (finished_) CloseHandle(finished_);
}

void CEMSwitchDownloadThread::AddTask(const DownloadTask& task) {
  std::lock_guard<std::mutex> lock(listLock_);
  tasks_.push_back({task, 0});
}

bool CEMSwitchDownloadThread::Start() {
  stop_ = false;
  if (!work_) work_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!finished_) finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!thread_.Open(work_, [this](HANDLE) { return OnWork(); })) return false;
  SetEvent(work_);
  return true;
}

void CEMSwitchDownloadThread::Stop() {
  stop_ = true;
  if (work_) SetEvent(work_);
  // Wakes OnWork out of its wait for the end of the current task.
  if (finished_) SetEvent(finished_);
  CancelUnpack();
  cutHashes_ = true;
  thread_.Close(INFINITE);
  cutHashes_ = false;
  std::deque<Queued> left;
  {
    std::lock_guard<std::mutex> lock(listLock_);
    left.swap(tasks_);
  }
  // Unlike in the HTTP worker, tasks still queued are dropped without a notice; only their
  // exchange entries are removed.
  for (const Queued& queued : left)
    if (queued.entryId) lan::Switch_DelFileById(queued.entryId);
  if (work_) ResetEvent(work_);
}

int CEMSwitchDownloadThread::OnWork() {
  if (stop_) return 0;
  Queued queued;
  if (!TakeFirst(listLock_, tasks_, work_, queued)) return 0;
  ResetEvent(work_);
  // Once the exchange has reported that it could not start, tasks fail at once instead of waiting
  // out the quiet limit.
  if (exchangeUnavailable_) {
    Post(kNoticeFailed, queued.task);
    return 0;
  }
  // Must come before the task is made current: a signal left from the previous task would end this
  // one, and a later reset could lose its real end.
  ResetEvent(finished_);
  {
    std::lock_guard<std::mutex> lock(currentLock_);
    // Points at a local variable, so it must be cleared under currentLock_ before this method
    // returns. Events hold the same lock while they use it.
    current_ = &queued;
  }
  lastEvent_ = qv::NowMs();
  RunTask(queued);
  // The exchange reports the end of the task; when it stays silent (a peer that vanished, a
  // lost event) the task is given up after the quiet limit, so this worker is never stuck.
  bool quiet = false;
  for (;;) {
    const uint64_t since = qv::NowMs() - lastEvent_.load();
    if (since >= kQuietLimitMs) {
      quiet = true;
      break;
    }
    // Waits only for what is left of the limit. Events move lastEvent_ forward, so after a timeout
    // the loop measures again and a slow but living transfer goes on.
    if (WaitForSingleObject(finished_, static_cast<DWORD>(kQuietLimitMs - since)) == WAIT_OBJECT_0) break;
  }
  {
    std::lock_guard<std::mutex> lock(currentLock_);
    current_ = nullptr;
  }
  if (quiet) {
    WriteLog("switch download file = %s: no word from the exchange, given up", queued.task.url.c_str());
    if (queued.entryId) lan::Switch_DelFileById(queued.entryId);
    if (!stop_) Post(kNoticeFailed, queued.task);
    return 0;
  }
  if (stop_ && queued.entryId) lan::Switch_DelFileById(queued.entryId);
  return 0;
}

void CEMSwitchDownloadThread::RunTask(Queued& queued) {
  DownloadTask& task = queued.task;
  if (!stop_) Post(kNoticeStarted, task);
  const std::string name = DownloadName(task);
  const std::string partial = qv::JoinPath(DownloadFolder(), name);
  WriteLog("switch download file = %s", task.url.c_str());
  if (TargetAlreadyInPlace(task)) {
    Post(kNoticeDone, task);
    // No exchange event will follow for a task settled here, so the wait in OnWork has to be
    // released by hand.
    SetEvent(finished_);
    return;
  }
  bool partialPresent = false;
  if (PartialAlreadyComplete(task, partial, partialPresent)) {
    if (!stop_) Post(kNoticeDone, task);
    SetEvent(finished_);
    return;
  }
  if (task.type != DownloadTask::kCheck) {
    lan::Switch_DelFile(name, task.totalSize, task.packageHash);
    // The path must be the one kEventRecvDone builds again from DownloadFolder and DownloadName,
    // since that is where the received file is picked up.
    lan::Switch_GetSwitchFile(partial, &queued.entryId, name, task.totalSize, task.packageHash);
  }
  if (task.resume && partialPresent) {
    task.lastChunk = task.bytesDone;
    Post(kNoticeProgress, task);
  }
}

void CEMSwitchDownloadThread::ExchangeCallback(void* context, int32_t code, void* record) {
  static_cast<CEMSwitchDownloadThread*>(context)->OnExchangeEvent(code, record);
}

// Turns exchange events into notices for the current task. Events after a stop are ignored, as
// Stop wakes the worker itself. The lock is held to the end, so the task cannot vanish while its
// file is being placed.
void CEMSwitchDownloadThread::OnExchangeEvent(int32_t code, void* record) {
  if (stop_) return;
  if (code == lan::kEventInitFail) {
    exchangeUnavailable_ = true;
    if (finished_) SetEvent(finished_);
    return;
  }
  std::lock_guard<std::mutex> lock(currentLock_);
  // Any event during a task counts as a sign of life, whatever its code.
  if (current_) lastEvent_ = qv::NowMs();
  if (code == lan::kEventOffer) {
    // Offers are declined while a task is current; otherwise the record is left as it came.
    if (current_) static_cast<lan::OfferRecord*>(record)->accept = 0;
    return;
  }
  if (!current_) return;
  DownloadTask& task = current_->task;
  switch (code) {
    case lan::kEventRecvFail:
      Post(kNoticeFailed, task);
      SetEvent(finished_);
      break;
    case lan::kEventRecvDone: {
      int result = kNoticeFailed;
      PlaceDownloadedFile(qv::JoinPath(DownloadFolder(), DownloadName(task)), task, result);
      Post(result, task);
      SetEvent(finished_);
      break;
    }
    case lan::kEventProgress: {
      auto* progress = static_cast<lan::ProgressRecord*>(record);
      // The record holds running totals: received 5000 with 3000 last reported adds 2000.
      const int64_t added = progress->received - progress->lastReported;
      task.bytesDone += added;
      task.lastChunk = added;
      Post(kNoticeProgress, task);
      break;
    }
    case lan::kEventStart: {
      auto* start = static_cast<lan::StartRecord*>(record);
      // The exchange decides where it begins, so its position replaces the count taken from the
      // partial file. kNoticeStarted goes out a second time here, after the one from RunTask.
      task.bytesDone = task.lastChunk = start->begin;
      Post(kNoticeStarted, task);
      Post(kNoticeProgress, task);
      break;
    }
    default: break;
  }
}

}  // namespace rnv
