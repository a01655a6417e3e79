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
  // The fields a download by task info (one-to-one or group) takes from its record.
  void FillFromTaskInfo(const NWOS_FT_NewRecvTask& record);
  // The opening of an eicms:ft request from the current user to the address.
  std::string IqOpen(const std::string& to, int32_t id) const;

  CFTFileRecver* m_receiver = nullptr;
};

class CTaskRecverWithTaskInfo : public CFTTaskRecv {
 public:
  CTaskRecverWithTaskInfo(const NWOS_FT_NewRecvTask* record, CEIMNetworkProc* proc);
  ~CTaskRecverWithTaskInfo() override;
  // Replaces the record; -1 for a null one.
  int32_t SetRecord(const NWOS_FT_NewRecvTask* record);
  int32_t StartDown() override;
  int32_t startTaskFromFS() override;
  void QueryFailedLog(int32_t error, int32_t connectType) override;
  bool RecordFileType(int32_t* type) const override;

 private:
  NWOS_FT_NewRecvTask* m_record = nullptr;
};

class CTaskRecverWithImageID : public CFTTaskRecv {
 public:
  CTaskRecverWithImageID(const NWOS_RecvFileByImageId* record, CEIMNetworkProc* proc);
  ~CTaskRecverWithImageID() override;
  int32_t StartDown() override;
  int32_t startTaskFromFS() override;
  void QueryFailedLog(int32_t error, int32_t connectType) override;
  bool RecordFileType(int32_t*) const override { return false; }
  std::u16string RecordImageId() const override;

 private:
  NWOS_RecvFileByImageId* m_record = nullptr;
};

class CTaskRecverWithGSTaskInfo : public CFTTaskRecv {
 public:
  CTaskRecverWithGSTaskInfo(const NWOS_GS_DownloadFileBySid* record, CEIMNetworkProc* proc);
  ~CTaskRecverWithGSTaskInfo() override;
  int32_t SetRecord(const NWOS_GS_DownloadFileBySid* record);
  int32_t StartDown() override;
  int32_t startTaskFromFS() override;
  void QueryFailedLog(int32_t error, int32_t connectType) override;
  bool RecordFileType(int32_t* type) const override;

 private:
  NWOS_GS_DownloadFileBySid* m_record = nullptr;
};

class CTaskRecverWithGSImageID : public CFTTaskRecv {
 public:
  CTaskRecverWithGSImageID(const NWOS_GS_DownloadFileByImageId* record, CEIMNetworkProc* proc);
  ~CTaskRecverWithGSImageID() override;
  int32_t StartDown() override;
  int32_t startTaskFromFS() override;
  void QueryFailedLog(int32_t error, int32_t connectType) override;
  bool RecordFileType(int32_t*) const override { return false; }
  std::u16string RecordImageId() const override;

 private:
  NWOS_GS_DownloadFileByImageId* m_record = nullptr;
};

}  // namespace wirelane
