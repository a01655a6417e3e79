// The bases of every transfer object: a sender for an upload, a receiver for a download.
// Each runs its transfer on a thread of its own and reports through its task's process
// object; the bases hold the task, the stop flag and the local file.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "filetrans/FTFileHasher.h"
#include "filetrans/FileServerProtocol.h"
#include "records/NWOS.h"

namespace wirelane {

class CEIMNetworkProc;
class CFTTask;
struct UserNames;

class CFTFileTransfer {
 public:
  explicit CFTFileTransfer(int32_t transport) : m_transport(transport) {}
  CFTFileTransfer(const CFTFileTransfer&) = delete;
  CFTFileTransfer& operator=(const CFTFileTransfer&) = delete;
  virtual ~CFTFileTransfer();

  bool IsStopped() const { return m_stop.load(); }
  void CloseFile();
  int32_t transport() const { return m_transport; }

 protected:
  // Each takes the lock and fails (0, or -1 for counts and positions) when stopped or
  // without an open file.
  int32_t SeekTo(int64_t offset, int origin);
  int64_t ReadSome(void* buffer, int64_t count);
  int64_t Tell();

  const int32_t m_transport;  // 4 HTTP, 2 TCP relay
  std::string m_url;          // an HTTP transfer's request, empty for the others
  std::atomic<CFTTask*> m_pFTTask{nullptr};
  std::atomic<bool> m_stop{false};
  std::recursive_mutex m_lock;
  FILE* m_file = nullptr;
};

class CFTFileSender : public CFTFileTransfer {
 public:
  using CFTFileTransfer::CFTFileTransfer;

  // 1 when the transfer started.
  virtual int32_t Start(CFTTask* task, const char16_t* host, const char16_t* token) = 0;
  // The server's count of the bytes it holds, for a running task; 1.
  virtual int32_t SetActiveInfo(const NWOS_FS_ActiveInfo* info);
  virtual int32_t Active(int32_t flag) = 0;
  virtual void Stop() = 0;
  // Makes the object safe to delete: stopped, its threads joined.
  virtual void StopAndRelease() = 0;
  // Non-zero while the transfer's thread runs.
  virtual int32_t IsRunning() { return m_running.load(); }

  const std::string& uploadUrl() const { return m_url; }

  // Opens for binary reading; error 0, 203 when another holder denies sharing, else 202.
  int32_t OpenFile(const char16_t* path, int32_t* error);
  int32_t Seek(int64_t offset) { return SeekTo(offset, SEEK_SET); }
  int64_t Read(void* buffer, int64_t count) { return ReadSome(buffer, count); }

 protected:
  // An HTTP upload that failed: the task fails with `error`, which is logged (with the
  // client's `systemError`) and reported.
  void FailHttpUpload(int32_t error, int32_t systemError);

  // Set while the HTTP senders' thread runs (the relay sender counts its two threads).
  std::atomic<int32_t> m_running{0};
};

class CFTFileRecver : public CFTFileTransfer {
 public:
  using CFTFileTransfer::CFTFileTransfer;
  ~CFTFileRecver() override;

  virtual int32_t Active() = 0;
  virtual void Stop() = 0;
  // 1 while the receive thread runs.
  virtual int32_t IsRunning() { return m_running.load() ? 1 : 0; }
  virtual void StopAndRelease() = 0;
  virtual int32_t Start(CFTTask* task, const NWOS_FR_StartInfo* info) = 0;

  const std::string& downloadUrl() const { return m_url; }

  // Opens for reading and appending; whether it is open.
  bool OpenFile(const char16_t* path);
  int32_t Seek(int64_t offset, int origin) { return SeekTo(offset, origin); }
  // Writes the bytes to the file; the count taken, 0 when they cannot be. Unless the
  // writes are gathered, each reaches the file before it returns. A write the file refuses
  // (a full disk, the process's file size limit) keeps its system error for WriteFailure.
  int64_t Write(const void* data, int64_t count);
  // Writes every byte; false when the file refused some (see WriteFailure).
  bool WriteAll(const void* data, int64_t count);
  // The error of the last write the file refused: 206 for a full disk or quota, else 205,
  // with the system error in `systemError`; 0 when no write was refused since the file was
  // opened.
  int32_t WriteFailure(int32_t* systemError);
  // The bytes the open file holds, -1 without one.
  int64_t HeldBytes();
  // For a receiver that only appends through Write, right after the file is opened:
  // writes are gathered into blocks of `block` bytes, each handed to the file in one
  // piece (a block that cannot be written fails the Write that completes it). Call
  // FlushFile before the finished file is closed, so that a last block that cannot be
  // written is seen.
  void GatherWrites(int64_t block);
  // Hands what Write has gathered to the file; false when it could not be written.
  bool FlushFile();
  // Creates the local path's folder and opens the file; 0, or 219 on any failure.
  int32_t PrepareFile();
  // For a receiver that only appends through Write: the file's MD5 is computed while the
  // download runs (the bytes already held included), so VerifyHash need not read the whole
  // file again. Call after PrepareFile.
  void FollowHash();
  // Status 153 / error 0 when the finished file's MD5 equals the task's hash (or the task
  // has none), else 154 / 208; the task id goes into the record.
  void VerifyHash(int32_t* error, NWOS_FT_TransStatus* status);

 protected:
  // Held by the receive thread's body: m_running is cleared as the thread leaves.
  struct RunningMark {
    std::atomic<bool>& flag;
    ~RunningMark() { flag = false; }
  };
  // Set before the receive thread is made.
  std::atomic<bool> m_running{false};

 private:
  bool FlushLocked();
  void NoteWriteError();

  std::unique_ptr<CFTFileHasher> m_hasher;
  int m_writeError = 0;       // errno of the last refused write, 0 for none
  int64_t m_gatherBlock = 0;  // 0: every write goes to the file at once
  int64_t m_gathered = 0;     // bytes written since the file last took them
  std::unique_ptr<char[]> m_gatherBuffer;
};

// The file-server request of an upload to `base`: the task's service id, hash and size, the
// user's company and id, and the token.
FileServerRequest FT_UploadRequest(const CFTTask& task, const UserNames& user, const char16_t* token,
                                   std::string base);
// Fills a status record with the task id and a status.
void FT_FillStatus(NWOS_FT_TransStatus* record, const CFTTask* task, int32_t status);
// Reports kind (FT_SENDFILE_RES or FT_RECVFILE_RES) with an error and a status record of
// the task's id and status through APF_CallbackHandler.
void FT_ReportResult(CFTTask* task, int32_t kind, int32_t error, int32_t status);
// Reports kind with an error and a status record of the task id, the status and the sid
// through APF_CallbackHandler. The record is made from these copies, outside the
// transmitter's task lock (CFTTransmitter::CallOutside).
void FT_ReportStatus(CEIMNetworkProc* proc, int32_t kind, int32_t error, std::u16string taskId, int32_t status,
                     std::u16string sid = {});
// The MD5 text of a file, empty when it cannot be read (or `stop` was set meanwhile).
std::u16string FT_FileMd5(const std::u16string& path, const std::atomic<bool>* stop = nullptr);
// The modification time of a file in seconds since 1970, 0 when it cannot be examined.
int64_t FT_FileModifiedSeconds(const char16_t* path);

}  // namespace wirelane
