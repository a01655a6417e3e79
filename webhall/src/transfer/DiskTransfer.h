// The network-disk transfer: upload and download tasks held by one process-wide transmitter,
// whose worker starts them (at most ten per direction), asks the disk service for their
// tokens through the request queue and hands each transfer to a sender or receiver thread.
// Every status change and progress step reaches the main client as a result record on the
// result window (types 42 to 45).
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/WebCommon.h"
#include "webservo/records.h"

class CFilecourier;
namespace webhall {
struct IHttpRequestIntf;
}
namespace wirelane {
class CHttpClient;
}

namespace webhall {

// Result types of the transfer's own records.
constexpr int kUploadStatusType = 42;
constexpr int kDownloadStatusType = 43;
constexpr int kUploadProgressType = 44;
constexpr int kDownloadProgressType = 45;

// Task statuses.
enum : int {
  kUpQueued = 101,
  kUpWaitToken = 102,
  kUpSending = 103,
  kUpComplete = 104,
  kUpFailed = 105,
  kUpPaused = 106,
  kDownQueued = 150,
  kDownWaitToken = 151,
  kDownReceiving = 152,
  kDownComplete = 153,
  kDownFailed = 154,
  kDownPaused = 155,
};

// Errors reported with a status (the file-transfer numbering).
enum : int {
  kFtNoError = 0,
  kFtBadAnswer = 4,
  kFtNoLocalFile = 200,
  kFtFileDiffers = 201,
  kFtOpenFailed = 202,
  kFtFileInUse = 203,
  kFtSeekFailed = 204,
  kFtTempSeekFailed = 205,
  kFtMd5Differs = 208,
  kFtNoConnection = 209,
  kFtConnectionBroken = 210,
  kFtHttpError = 217,
  kFtStorageFull = 218,
  kFtTempFileFailed = 219,
  kFtSizeDiffers = 222,
  kFtTooLarge = 224,
  kFtServer1011 = 510,
  kFtUnknown = 0x7fffffff,
};

// Local files of the transfer.
std::filesystem::path NativePath(const std::u16string& path);
bool IsFile(const std::u16string& path);
// -1 when the size cannot be read.
int64_t SizeOf(const std::u16string& path);
// Equal but for the case of ASCII letters.
bool SameText(const std::u16string& a, const std::u16string& b);
// The session's company and user ids.
void SessionIds(std::u16string* cid, std::u16string* uid);

// Filecourier's failure codes as task errors.
int MapFilecourierError(int code);
// eimtest.ini [TEST] http_file_service_enable (default 1): transfers go through Filecourier;
// 0: the library speaks to the file server itself.
bool IsFilecourierEnabled();
// The upload range size after a range of `length` bytes accepted in `elapsedMs`: it grows by
// the speed while ranges take under 2 s, becomes three times the speed (at least 64 KiB)
// after more than 3 s, and stays in between.
int32_t NextRangeSize(int32_t current, int64_t length, int64_t elapsedMs);
// The lower-case MD5 text of a file, empty when it cannot be read.
std::u16string FileMd5(const std::u16string& path);

class CFTTask;
class CFTSendTask;
class CFTRecvTask;

// Runs one transfer of a task on a thread of its own, through Filecourier or, when that is
// switched off or missing, by speaking to the file server itself.
class CFTTransferThread {
 public:
  CFTTransferThread() = default;
  CFTTransferThread(const CFTTransferThread&) = delete;
  CFTTransferThread& operator=(const CFTTransferThread&) = delete;
  virtual ~CFTTransferThread();
  // True while the stop flag is clear.
  bool IsRunning() const { return !m_stop; }
  // Sets the stop flag and closes the own path's handles, without waiting: the transfer
  // ends within a second even when its server went silent (Filecourier's cancel callback
  // is asked that often). A stopped thread reports nothing.
  void RequestStop();
  // RequestStop, then waits for the thread (that second, a little more when a local file
  // operation is under way) and frees the Filecourier instance. A thread that is hashing a
  // file (RunAside) is not waited for: the joiner takes it, and it touches nothing of the
  // transfer or its task once its hash ends.
  void Stop(int flag);

  static bool QueryStop(void* self);

 protected:
  bool StartThread();
  virtual void Run() = 0;
  // Runs `check` (a hash of a local file, which may take minutes on a large file or never end
  // on a share that stopped answering; it holds copies of what it reads) so that a stop need
  // not wait for it. False when the transfer was stopped meanwhile: then the caller returns at
  // once and touches nothing of this object or its task, which may be gone.
  bool RunAside(const std::function<int()>& check, int* result);
  // A new Filecourier instance with the cancel callback and the client's proxy; null when none.
  CFilecourier* NewCourier();
  // The parameters the client adds to the transfer's addresses.
  std::u16string TransferParameters(CFTTask* task) const;

  // ---- The own path ----
  struct UrlParts {
    int scheme = 0;  // 4 https
    std::string host;
    std::string path;  // with its query
    uint16_t port = 0;
  };
  static bool SplitUrl(const std::string& url, UrlParts* parts);
  // Opens the connection to the host of `parts`, by Urlatlas's address for it when the
  // address switch is on or this run already went by the address. `sending` connections take
  // the long send and receive time-outs, the others the receive time-outs only.
  void Connect(const UrlParts* parts, bool sending);
  // Runs `exchange` on a new connection; when it fails before any answer and the address flag
  // is still clear, once more by the host's address (when Urlatlas has one).
  template <class Exchange>
  bool ConnectAndRetryByAddress(UrlParts parts, bool sending, Exchange exchange);
  // POSTs an empty text/xml request to `url` on a connection of its own and reads the whole
  // answer; throws on a failed step or a status other than 200.
  std::string QueryJson(const std::string& url);
  // The whole answer of the current request (read in steps, the buffer growing by 1 MiB);
  // throws past the engine's cap on an answer (wirelane::kMaxPostReply).
  std::string ReadWholeAnswer();
  wirelane::CHttpClient* Client();
  void CloseClient();
  bool OpenFile(const std::u16string& path, const char* mode, int* error);
  void CloseFile();
  bool SeekFile(int64_t position);
  int64_t ReadFile(char* buffer, size_t size);
  bool WriteFile(const char* data, size_t size);

  std::atomic<bool> m_stop{true};
  std::thread m_thread;
  // Shared by one run of the thread and its stop: whether the thread is inside RunAside
  // (where a stop lets go of it), and whether a stop came.
  struct Aside {
    std::mutex lock;
    bool inside = false;
    bool stopping = false;
  };
  std::shared_ptr<Aside> m_aside = std::make_shared<Aside>();
  std::mutex m_instanceLock;
  CFilecourier* m_courier = nullptr;
  std::atomic<bool> m_useAddress{false};
  std::atomic<bool> m_connected{false};
  std::mutex m_clientLock;  // guards the client pointer; its handles may be closed any time
  std::unique_ptr<wirelane::CHttpClient> m_client;
  std::mutex m_fileLock;
  FILE* m_file = nullptr;
};

class CFTHttpSender : public CFTTransferThread {
 public:
  ~CFTHttpSender() override;
  bool Start(CFTSendTask* task, const std::u16string& uploadUrl, const std::u16string& queryUrl);

 private:
  void Run() override;
  static int OnSendProgress(uint32_t low, uint32_t high, void* self);

  // Through Filecourier; false when no instance could be made.
  bool RunCourier(CFTSendTask* task);
  void RunOwn(CFTSendTask* task);
  // The own path's steps: true when the server's answer was taken.
  bool QueryTask(CFTSendTask* task);
  void SendFile(CFTSendTask* task);
  // One range from `start`: 0 and its length, or the failure.
  int SendRange(CFTSendTask* task, int64_t start, int64_t* length);
  void Fail(CFTSendTask* task, int error);

  CFTSendTask* m_task = nullptr;
  std::u16string m_uploadUrl, m_queryUrl;
  UrlParts m_upload;
  std::string m_formHead;
  int32_t m_rangeSize = 65536;
};

class CFTHttpRecver : public CFTTransferThread {
 public:
  ~CFTHttpRecver() override;
  bool Start(CFTRecvTask* task, const std::u16string& downloadUrl, const std::u16string& md5Url);

 private:
  void Run() override;
  // Opens the temporary file's place: the folder made, the size the file already holds
  // taken as the transferred size. False after reporting 154 with 219.
  bool PrepareTempFile();
  static int OnRecvProgress(uint32_t low, uint32_t high, void* self);

  bool RunCourier(CFTRecvTask* task);
  // The MD5 query: the task takes the server's hash; false after reporting 154 with 4.
  bool RequestMD5(CFTRecvTask* task);
  void RecvFile(CFTRecvTask* task);
  // Checks the received file aside and finishes the task by the outcome. False when a stop
  // let go of the thread meanwhile: the caller returns at once.
  bool FinishDownload(CFTRecvTask* task);
  void Fail(CFTRecvTask* task, int error);

  CFTRecvTask* m_task = nullptr;
  std::u16string m_downloadUrl, m_md5Url;
};

// How a file server's JSON reply of the own path reads: 0 accepted (the task's transferred size
// taken from it), 4 not JSON or without "code", 218 storage exhausted, 224 too large, or the
// reply's own "code".
int ParseHttpJsonTask(const std::string& reply, CFTTask* task);

class CFTTask {
 public:
  enum Kind { kUpload = 3, kDownload = 4 };
  explicit CFTTask(int kind) : m_kind(kind) {}
  CFTTask(const CFTTask&) = delete;
  CFTTask& operator=(const CFTTask&) = delete;
  virtual ~CFTTask();

  // The start's look at the local files, made without the task: it hashes them, which takes
  // as long as a file on a share that stopped answering takes to read, so the worker runs it
  // outside the transmitter's lock and passes its result to Start.
  virtual std::function<int()> StartCheck() const = 0;
  // 0 nothing done or ended here, 1 failed its check (or could not ask), 2 token asked for.
  virtual int Start(int checked) = 0;
  // Asks the sender or receiver to stop (it is waited for when the task is deleted, outside
  // the transmitter's lock) and reports the status.
  virtual void Stop(int status, int flag) = 0;
  // Stops and forgets the sender or receiver, its thread ended (a task taken up again).
  virtual void EndTransfer() = 0;
  // Asks the disk service for a transfer token and waits for it. Without the result window
  // the answer could never arrive: the task fails with 209 instead (false).
  bool RequestToken();
  // After the file server refused the token: true when another may be asked for (at most
  // kMostTokenTries per start), else the task is to fail.
  bool MayAskAgainAfterRefusal() { return ++m_tokenRefusals < kMostTokenTries; }
  static constexpr int kMostTokenTries = 3;

  int Kind() const { return m_kind; }
  bool IsRunning() const;
  bool WaitsForToken() const { return m_status == (m_kind == kUpload ? kUpWaitToken : kDownWaitToken); }
  // Waiting for a token answer that can no longer arrive: the result window it was to come
  // through is gone (or another has taken its place).
  bool TokenAnswerLost() const;
  // Reports the direction's failed status with the error and ends the task.
  void Fail(int error);

  // Texts, owned copies; null stores the empty text.
  void SetFileName(const WCHAR* text) { SetText(&m_fileName, text); }
  void SetFilePathName(const WCHAR* text) { SetText(&m_filePath, text); }
  void SetSid(const WCHAR* text) { SetText(&m_sid, text); }
  void SetTaskId(const WCHAR* text) { SetText(&m_taskId, text); }
  void SetHash(const WCHAR* text) { SetText(&m_hash, text); }
  void SetToken(const WCHAR* text) { SetText(&m_token, text); }
  std::u16string FileName() const { return Text(m_fileName); }
  std::u16string FilePath() const { return Text(m_filePath); }
  std::u16string Sid() const { return Text(m_sid); }
  std::u16string TaskId() const { return Text(m_taskId); }
  std::u16string Hash() const { return Text(m_hash); }
  std::u16string Token() const { return Text(m_token); }

  // True when the value changed.
  bool SetFileSize(int64_t size) { return m_fileSize.exchange(size) != size; }
  bool SetTransferredSize(int64_t size) { return m_transferred.exchange(size) != size; }
  int64_t FileSize() const { return m_fileSize; }
  int64_t TransferredSize() const { return m_transferred; }
  int Status() const { return m_status; }
  void SetStatus(int status) { m_status = status; }
  bool Active() const { return m_active; }
  void SetActive(bool active) { m_active = active; }
  bool Resume() const { return m_resume; }

  // Posts a status record (types 42/43) and a progress record (44/45) to the main client.
  void OutputTaskStatus(int status, int error);
  void OutputTaskProgress(int64_t transferred);
  // Reports and stores a status.
  void SetAndReport(int status, int error) {
    m_status = status;
    OutputTaskStatus(status, error);
  }

  // Retry bookkeeping of the worker.
  int64_t m_lastAttempt = 0;
  int m_maxAttempts = 0;
  int m_attempts = 0;
  int m_retryInterval = 10;
  // Changes whenever the task is taken up again (under the transmitter's lock): a start check
  // made for an earlier record is not applied.
  uint64_t m_startSerial = 0;

 protected:
  // Replaces the held input record (a copy of the export's record).
  void SetInput(void* record);
  // A hold of the input record, for a caller on any thread (ReleaseRecord it); null for none.
  void* HeldInput() const;
  // The token request of this task's kind for its input record.
  virtual IHttpRequestIntf* NewTokenRequest(const void* input) = 0;

  const int m_kind;
  std::atomic<int> m_tokenRefusals{0};
  std::atomic<HWND> m_tokenWindow{nullptr};  // the result window the token answer comes through

 private:
  void SetText(std::u16string* field, const WCHAR* text) {
    std::lock_guard<std::mutex> lock(m_textLock);
    *field = text ? text : u"";
  }
  std::u16string Text(const std::u16string& field) const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return field;
  }

  mutable std::mutex m_textLock;  // also guards the input record pointer
  std::u16string m_fileName, m_filePath, m_sid, m_taskId, m_hash, m_token;
  std::atomic<bool> m_resume{true};
  std::atomic<bool> m_active{false};
  std::atomic<int64_t> m_fileSize{0};
  std::atomic<int64_t> m_transferred{0};
  std::atomic<int> m_status{0};
  void* m_input = nullptr;
};

class CFTSendTask : public CFTTask {
 public:
  CFTSendTask() : CFTTask(kUpload) {}
  ~CFTSendTask() override;
  // False when the record lacks its local path or hash.
  bool Fill(const HTTPS_FT_UploadFile* record);
  // Its result: 0 when the local file is the task's; else the error.
  std::function<int()> StartCheck() const override;
  int Start(int checked) override;
  void Stop(int status, int flag) override;
  void EndTransfer() override;
  // The token answer of this task (error, HTTPS_FS_StartInfo).
  void StartUpload(int error, const HTTPS_FS_StartInfo* answer);

 private:
  IHttpRequestIntf* NewTokenRequest(const void* input) override;
  CFTHttpSender* m_sender = nullptr;
};

class CFTRecvTask : public CFTTask {
 public:
  CFTRecvTask() : CFTTask(kDownload) {}
  ~CFTRecvTask() override;
  bool Fill(const HTTPS_FT_DownloadFile* record);
  // Its result: which file already holds the task's content (ExistingContent).
  std::function<int()> StartCheck() const override;
  int Start(int checked) override;
  void Stop(int status, int flag) override;
  void EndTransfer() override;
  void StartDownload(int error, const HTTPS_FR_StartInfo* answer);

  void SetTempFilePathName(const WCHAR* text);
  std::u16string TempFilePath() const;
  enum ExistingContent { kNoneHeld = 0, kFinalHeld = 1, kTempHeld = 2 };
  // True when StartCheck found that the final or temporary file already holds the task's
  // content: the task is then complete.
  bool CompleteExisting(int held);
  // The temporary file becomes the final file; 153 is reported.
  void CompleteDownload();
  // After the bytes arrived: its result is 0 when the temporary file is whole (its MD5 that
  // of the task, when the task has one, and its size the task's), else 208 or 222.
  std::function<int()> DownloadCheck() const;
  // With DownloadCheck's result, by either path: a verified file is completed (153); one that
  // is not what the task expects is removed and the task fails with 208 or 222, since a
  // resume from it would only end the same way.
  void FinishDownload(int checked);

 private:
  IHttpRequestIntf* NewTokenRequest(const void* input) override;

  mutable std::mutex m_tempLock;
  std::u16string m_tempPath;
  CFTHttpRecver* m_recver = nullptr;
};

class CFTTransmitter {
 public:
  static CFTTransmitter* GetInstance();
  // The hook of the result window: 1 when it took a token result.
  static int OfferTokenResult(int type, HTTPS_Output* output);

  int AddUploadTask(const HTTPS_FT_UploadFile* record);
  int AddDownloadTask(const HTTPS_FT_DownloadFile* record);
  int PauseTask(const WCHAR* id, int status);
  int RemoveTask(const WCHAR* id);
  // Stops every task and the worker (process exit).
  void Shutdown();

 private:
  CFTTransmitter() = default;
  CFTTask* Find(const WCHAR* id);
  // Under the task lock: the first task of that id gets Stop(status, flag) (0: the failed
  // status of its kind) and leaves the list; the caller deletes it once the lock is left,
  // since deleting waits for its thread. Null when there is none.
  CFTTask* StopAndTake(const WCHAR* id, int status, int flag);
  void StartWorker();
  void WorkerLoop();
  void ProcessTokenResults();
  void CountRunning();
  // Tasks that are done are taken from the list; the caller deletes them once the task lock
  // is left, since deleting waits for their threads.
  std::vector<CFTTask*> StartReadyTasks();
  // Under the task lock: drops finished tasks (returned) and hands each task due to start, its
  // place counted, to `start`.
  std::vector<CFTTask*> TakeReadyTasks(const std::function<void(CFTTask*)>& start);

  std::recursive_mutex m_taskLock;
  uint64_t m_startSerials = 0;  // under m_taskLock
  int m_runningUploads = 0;
  int m_runningDownloads = 0;
  std::mutex m_resultLock;
  std::thread m_worker;
  std::atomic<bool> m_stop{false};
  // Whether the worker is inside a start check's hash, which may wait on a share that stopped
  // answering: the end at exit then leaves the worker to it instead of joining it.
  std::mutex m_checkLock;
  bool m_checking = false;   // under m_checkLock
  bool m_handedOver = false;  // under m_checkLock
  std::list<CFTTask*> m_tasks;
  std::vector<HTTPS_Output*> m_pending;
};

}  // namespace webhall
