// The two background workers that fetch the updater's files one task at a time: over HTTP
// with range resume, or from another updater on the LAN. Both verify what arrived, unpack
// patches, place the result and report every step to their owner window by posted
// notices carrying a heap copy of the task (the receiver deletes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "updater/common/Helpers.h"
#include "updater/core/DownloadTask.h"
#include "updater/core/W3Client.h"
#include "win32/wintypes.h"

namespace rnv {

// A thread that waits for its stop event or one extra handle and runs a callback for the
// extra one; a callback answer of 0 ends the thread.
class CEMEventThread {
 public:
  using Callback = std::function<int(HANDLE signalled)>;
  ~CEMEventThread();
  bool Open(HANDLE extra, Callback callback);
  void Close(DWORD milliseconds);
  bool Running() const { return thread_ != nullptr; }

 private:
  static DWORD WINAPI Proc(LPVOID self);
  HANDLE thread_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE finished_ = nullptr;
  HANDLE extra_ = nullptr;
  Callback callback_;
  std::mutex lock_;
};

// What both workers share: the owner, the stop flag, the unpack of a patch and the
// verify-and-place step.
class CDownloadWorkerBase {
 public:
  void SetOwner(HWND window, UINT message);
  // 1 when the file is verified and in place; result is 4, 5 or 6.
  int PlaceDownloadedFile(const std::string& downloaded, DownloadTask& task, int& result);
  bool Stopped() const { return stop_.load(); }

 protected:
  void Post(int code, const DownloadTask& task);
  void CancelUnpack();
  static std::string DownloadName(const DownloadTask& task);
  static std::string TargetPath(const DownloadTask& task);
  // The target is there with the expected size and digest.
  bool TargetAlreadyInPlace(DownloadTask& task);
  // The resume position of a partial download; true when a complete partial file is verified and placed.
  bool PartialAlreadyComplete(DownloadTask& task, const std::string& partial, bool& partialPresent);

  // The MD5 of a file, given up (empty) once a stop cuts the worker thread's hashes.
  std::string Md5(const std::string& path) const { return FileMd5(path, &cutHashes_); }

  std::atomic<bool> stop_{false};
  // Set by a stop while it waits for the worker thread, so that the thread's hash of a large
  // target or download ends at its next block instead of at the file's end.
  std::atomic<bool> cutHashes_{false};
  HWND owner_ = nullptr;
  UINT message_ = 0;
  std::atomic<uint32_t> unpackJob_{0};
  bool unpackSucceeded_ = false;

 private:
  static void UnpackCallback(void* user, int kind, int code, void* record);
};

class CEMDownloadThread : public CDownloadWorkerBase {
 public:
  virtual ~CEMDownloadThread();
  void AddTask(const DownloadTask& task);
  bool Start();
  void Stop();
  size_t QueuedTasks();

 protected:
  // The request of one task and the reading of its answer; virtual so that a test can order a
  // stop just before it.
  virtual int Transfer(DownloadTask& task, const std::string& partial, bool& partialPresent, int32_t entryId);

 private:
  int OnWork();
  void RunTask(DownloadTask& task);

  std::mutex listLock_;
  std::deque<DownloadTask> tasks_;
  HANDLE work_ = nullptr;
  CEMEventThread thread_;
  CW3Client client_;
};

class CEMSwitchDownloadThread : public CDownloadWorkerBase {
 public:
  CEMSwitchDownloadThread();
  ~CEMSwitchDownloadThread();
  void AddTask(const DownloadTask& task);
  bool Start();
  void Stop();
  // The exchange's events for the current task.
  static void ExchangeCallback(void* context, int32_t code, void* record);

 private:
  struct Queued {
    DownloadTask task;
    int32_t entryId = 0;
  };
  int OnWork();
  void RunTask(Queued& queued);
  void OnExchangeEvent(int32_t code, void* record);

  std::mutex listLock_;
  std::deque<Queued> tasks_;
  HANDLE work_ = nullptr;
  HANDLE finished_ = nullptr;
  CEMEventThread thread_;
  std::mutex currentLock_;
  Queued* current_ = nullptr;
  std::atomic<bool> exchangeUnavailable_{false};
  // Process-clock time of the exchange's last word on the current task.
  std::atomic<uint64_t> lastEvent_{0};

 public:
  // How long the current task may go without a word from the exchange before it is given up
  // (and fetched over HTTP instead).
  static constexpr uint64_t kQuietLimitMs = 120000;
};

}  // namespace rnv
