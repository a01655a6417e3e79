// A file-transfer task: one file moving between the client and a file server for a
// one-to-one chat, a chat image or a group session. CFTTask holds what every transfer
// needs and reports status and progress through the process object; CFTTaskSend uploads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/NWOS.h"

namespace wirelane {

// Equal texts when ASCII letters are compared ignoring case (task ids, file hashes).
bool FT_EqualNoCase(std::u16string_view a, std::u16string_view b);

class CEIMNetworkProc;
class CFTFileSender;

enum FTTaskKind : int32_t {
  FT_TASK_SEND = 1,            // one-to-one upload
  FT_TASK_GS_SEND = 2,         // group upload
  FT_TASK_RECV_INFO = 3,       // one-to-one download by task info
  FT_TASK_RECV_IMAGE = 4,      // chat image by image id
  FT_TASK_GS_RECV_SID = 5,     // group download by sid
  FT_TASK_GS_RECV_IMAGE = 6,   // group image by image id
};

enum FTTaskStatus : int32_t {
  FT_STATUS_CREATED = 100,
  FT_STATUS_SEND_QUEUED = 101,
  FT_STATUS_SEND_REQUESTED = 102,
  FT_STATUS_SENDING = 103,
  FT_STATUS_SEND_DONE = 104,
  FT_STATUS_SEND_FAILED = 105,
  FT_STATUS_SEND_STOPPED = 106,
  FT_STATUS_RECV_QUEUED = 150,
  FT_STATUS_RECV_REQUESTED = 151,
  FT_STATUS_RECEIVING = 152,
  FT_STATUS_RECV_DONE = 153,
  FT_STATUS_RECV_FAILED = 154,
  FT_STATUS_RECV_STOPPED = 155,
};

// Message kinds of file transfer.
enum FTKind : int32_t {
  KIND_FT_SENDFILE = 118,
  KIND_FT_SENDFILE_SIDUPDATED = 119,
  KIND_FT_SENDFILE_ACTIVE = 120,
  KIND_FT_SENDFILE_RES = 121,
  KIND_FT_SENDFILE_STATUS = 122,
  KIND_FT_SENDFILE_PROGRESS = 123,
  KIND_FT_SENDFILE_RESET = 124,
  KIND_FT_SENDFILE_RECVSTATUS = 126,
  KIND_FT_SENDFILE_UPDATEHASH = 127,
  KIND_FT_COMPLETE_COMMIT = 128,
  KIND_FT_POLLFILE = 129,
  KIND_FT_RECVFILE_COMING = 130,
  KIND_FT_RECVFILE = 131,
  KIND_FT_RECVFILEBYIMAGEID = 132,
  KIND_FT_RECVFILE_ACTIVE = 133,
  KIND_FT_RECVFILE_STATUS = 134,
  KIND_FT_RECVFILE_RES = 135,
  KIND_FT_RECVFILE_PROGRESS = 136,
  KIND_FT_RECVFILE_RESET = 137,
  KIND_FT_UPDATEFILENAME = 138,
  KIND_FT_FORWARD = 139,
  KIND_GS_FS_UPLOADFILE = 140,
  KIND_GS_FT_SENDFILE = 141,
  KIND_GS_FT_SENDFILE_RESET = 142,
  KIND_GS_FT_SENDFILE_ACTIVE = 143,
  KIND_GS_FS_DOWNLOADFILEBYSID = 144,
  KIND_GS_FS_DOWNLOADFILEBYIMAGEID = 145,
  KIND_GS_FT_RECVFILE = 146,
  KIND_GS_FT_RECVFILE_ACTIVE = 147,
  KIND_GS_FT_RECVFILE_STATUS = 148,
  KIND_GS_FT_RECVFILE_PROGRESS = 149,
  KIND_GS_FT_RECVFILE_RESET = 150,
  KIND_GS_FT_SENDFILE_SIDUPDATED = 236,
  KIND_GS_FT_SENDFILE_STATUS = 237,
  KIND_GS_FT_SENDFILE_PROGRESS = 238,
  KIND_GS_FT_SENDFILE_UPDATEHASH = 239,
};

// Connect types of a start answer, which are also the transfer methods of a task.
constexpr int32_t kFTMethodNone = 0;
constexpr int32_t kFTMethodTcp = 2;
constexpr int32_t kFTMethodHttp = 4;

// "normal", "simg", "uface", "audio", "video" for 0 to 4; "normal" for any other.
const char* FT_GetFileTypeName(int32_t type);
bool FT_IsRunningStatus(int32_t status);

// A send task's local file as read before its start: its size and digest, which take as
// long as the file's reading (minutes for a large one, or a share that stopped answering),
// so they are read away from the transmitter's task lock.
struct FTLocalFile {
  std::u16string path;
  bool found = false;  // a file, not a folder, is there
  bool readable = false;
  int64_t size = 0;
  std::u16string md5;
};
// Reads the file at `path`; a set `stop` abandons the digest (the file counts as unreadable).
FTLocalFile FT_ReadLocalFile(const std::u16string& path, const std::atomic<bool>* stop);

class CFTTask {
 public:
  CFTTask(int32_t kind, CEIMNetworkProc* proc);
  CFTTask(const CFTTask&) = delete;
  CFTTask& operator=(const CFTTask&) = delete;
  virtual ~CFTTask();

  // 0 not started, 1 local check failed, 2 request attempted (send); receive kinds answer
  // what their start answers.
  virtual int32_t Start() = 0;
  virtual void Stop(int32_t status, bool flag = false) = 0;
  // Nonzero while the sender or receiver still works.
  virtual int32_t IsBusy() = 0;
  // Stops and releases the sender or receiver.
  virtual void ReleaseTransfer() = 0;
  // The local file to read before Start (empty: nothing to read). Start of a task that
  // names one goes ahead only with the file as read for it (TakeLocalFile).
  virtual std::u16string LocalFileToRead() const { return {}; }
  virtual void TakeLocalFile(FTLocalFile) {}
  // Set by the task's stop: the reading of its file is abandoned.
  virtual std::shared_ptr<const std::atomic<bool>> LocalReadStop() const { return nullptr; }

  bool IsSendKind() const { return kind == FT_TASK_SEND || kind == FT_TASK_GS_SEND; }
  bool SetStatus(int32_t status, int32_t error);
  void OutputTaskStatus(int32_t status, int32_t error);
  void OutputTaskProgress(int64_t transferred);
  void ClearIds();
  NWOS_UserInfo* GetCurrentUser() const;
  // The sender id, else the user part of the sender address.
  std::u16string GetSenderName() const;
  bool MarkActive();
  bool SetRequestID(int32_t id);
  bool SetTransferredSize(int64_t size);
  int32_t GetStatus() const { return status.load(); }
  // 1 ready to start, 0 to be removed, 2 to be left (see the transmitter's worker).
  int32_t IsReadyToStart();

  // Texts are read by transfer threads while the transmitter may clear them, so each is
  // read and written as a copy under the task's own text lock.
  enum TextField {
    SenderId, SenderAddress, SenderName, FileName, LocalPath, FileHash, Sid, FSid, TaskId, Peer, ComingKey,
    TextFieldCount
  };
  std::u16string Text(TextField field) const;
  void SetText(TextField field, std::u16string_view value);
  void SetText(TextField field, const char16_t* value);
  bool TextEmpty(TextField field) const;
  std::string TextUtf8(TextField field) const;

  const int32_t kind;
  CEIMNetworkProc* const proc;
  std::atomic<bool> comingFlag{false};
  int32_t maxAttempts = 0;
  int32_t attempts = 0;
  int64_t retryBaseTime = 0;
  int64_t retryInterval = 0;
  std::atomic<int32_t> transferMethod{kFTMethodNone};
  int32_t formType = 0;
  std::atomic<int32_t> requestId{0};
  std::atomic<int64_t> fileSize{0};
  std::atomic<int64_t> transferred{0};
  std::atomic<bool> requestSent{false};
  std::atomic<bool> active{false};
  std::atomic<bool> ranged{false};
  std::string transferName;  // "CURL" when the curl sender or receiver is used
  int32_t failureCounts[6] = {0, 0, 2, 0, 0, 0};
  int32_t retryLimit = 0;

 protected:
  std::atomic<int32_t> status{FT_STATUS_CREATED};

 private:
  mutable std::mutex m_textLock;
  std::u16string m_texts[TextFieldCount];
};

class CFTTaskSend : public CFTTask {
 public:
  CFTTaskSend(int32_t kind, CEIMNetworkProc* proc);
  ~CFTTaskSend() override;

  int32_t Start() override;
  void Stop(int32_t status, bool flag = false) override;
  int32_t IsBusy() override;
  void ReleaseTransfer() override;
  std::u16string LocalFileToRead() const override;
  void TakeLocalFile(FTLocalFile file) override { m_local = std::move(file); }
  std::shared_ptr<const std::atomic<bool>> LocalReadStop() const override;

  // 1 refused, 0 filled.
  int32_t FillSendTask(const NWOS_FT_SendOneFile* record);
  int32_t FillSendTask(const NWOS_GS_UploadFile* record);
  void StartTrasmitResult(const NWOS_FS_StartInfo* info, int32_t error);
  void TaskActiveResult(const NWOS_FS_ActiveInfo* info, int32_t error);
  bool SetRetryInterval(int64_t interval);
  bool SetFileSize(int64_t size);

  const NWOS_FT_SendOneFile* oneRecord() const { return m_one; }
  const NWOS_GS_UploadFile* groupRecord() const { return m_group; }
  NWOS_FT_SendOneFile* oneRecord() { return m_one; }
  CFTFileSender* sender() const { return m_sender; }

  int32_t restartFlag = 0;

 private:
  bool CheckLocalFile(const FTLocalFile& file);
  void DropSender();

  std::optional<FTLocalFile> m_local;
  // A stop may come from a transfer's thread as well.
  mutable std::mutex m_readLock;
  std::shared_ptr<std::atomic<bool>> m_readStop = std::make_shared<std::atomic<bool>>(false);
  NWOS_FT_SendOneFile* m_one = nullptr;
  NWOS_GS_UploadFile* m_group = nullptr;
  CFTFileSender* m_sender = nullptr;
};

}  // namespace wirelane
