// The four download tasks: a one-to-one file by task info (kind 3), a chat image by image
// id (4), a group file by sid (5) and a group image by image id (6). Each asks the
// messaging server for the file's download information and, when the start answer
// arrives, creates the receiver for the assigned transport.
#pragma once

#include <string>

#include "filetrans/FTTask.h"

namespace wirelane {

class CFTFileRecver;

class CFTTaskRecv : public CFTTask {
 public:
  CFTTaskRecv(int32_t kind, CEIMNetworkProc* proc);
  ~CFTTaskRecv() override;

  int32_t Start() override { return StartDown(); }
  void Stop(int32_t status, bool flag = false) override;
  int32_t IsBusy() override;
  void ReleaseTransfer() override;
  virtual int32_t StartDown() = 0;
  // Restart over HTTP; no receive task supports it.
  virtual int32_t ResetByHttp() { return -1; }
  virtual int32_t startTaskFromFS() = 0;
  virtual void QueryFailedLog(int32_t error, int32_t connectType) = 0;

  void StartTrasmitResult(const NWOS_FR_StartInfo* info, int32_t error);
  void TaskActiveResult();

  // The record's file type (kinds 3 and 5); false for the image kinds.
  virtual bool RecordFileType(int32_t* type) const = 0;
  // The record's image id (kinds 4 and 6), else empty.
  virtual std::u16string RecordImageId() const { return {}; }

  std::u16string secondLocalPath;
  std::string narrowId;
  bool groupFlag = false;
  CFTFileRecver* receiver() const { return m_receiver; }

 protected:
  void DropReceiver();
  // A download request that could not be built: the task fails (154, unknown error) and
  // leaves its transfer slot.
  void FailUnbuiltRequest();
  // An image download's start once the kind's own fields are set: its sender, the log line
  // naming the chat or group, then the request (a request that could not be built fails).
  void RequestImage(const char16_t* sender, const char16_t* senderName, const char16_t* peer);
  // Whether the current user is known, which a request's sender needs; logs the text when not.
  bool UserKnown(const char* missing) const;
  // The fields a download by task info (one-to-one or group) takes from its record.
  void FillFromTaskInfo(const NWOS_FT_NewRecvTask& record);
  // The opening of an eicms:ft request from the current user to the address.
  std::string IqOpen(const std::string& to, int32_t id) const;

  CFTFileRecver* m_receiver = nullptr;
};

// One download kind for each record it starts from. What sets the kinds apart before their
// request (task kind, group or not, retries, what the record gives the task) is one row each
// beside the definitions; each kind writes its own request, first log line and failure log.
template <class Record>
class CTaskRecverWith final : public CFTTaskRecv {
 public:
  CTaskRecverWith(const Record* record, CEIMNetworkProc* proc);
  ~CTaskRecverWith() override;
  // Replaces the record; -1 for a null one.
  int32_t SetRecord(const Record* record);
  int32_t StartDown() override;
  int32_t startTaskFromFS() override;
  void QueryFailedLog(int32_t error, int32_t connectType) override;
  bool RecordFileType(int32_t* type) const override;
  std::u16string RecordImageId() const override;

 private:
  // A record and a process object to ask with; logs which is missing.
  bool CanRequest() const;
  // Registers the kind's request with a copy of the record; answers its id, which the task keeps.
  int32_t RegisterRequest();

  Record* m_record = nullptr;
};

// The four kinds; their members are defined, and the classes made, in FTTaskRecv.cpp only.
using CTaskRecverWithTaskInfo = CTaskRecverWith<NWOS_FT_NewRecvTask>;              // kind 3
using CTaskRecverWithImageID = CTaskRecverWith<NWOS_RecvFileByImageId>;            // kind 4
using CTaskRecverWithGSTaskInfo = CTaskRecverWith<NWOS_GS_DownloadFileBySid>;      // kind 5
using CTaskRecverWithGSImageID = CTaskRecverWith<NWOS_GS_DownloadFileByImageId>;  // kind 6

}  // namespace wirelane
