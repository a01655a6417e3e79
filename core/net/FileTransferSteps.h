// What the network object needs of the file-transfer layer above it: the transmitter that
// runs an object's transfers, and the requests the transfers' tasks send through the object.
// The file-transfer layer registers its steps when the library loads; without it (the core
// alone) an object has no transmitter and refuses every file request.
//   class CMySteps final : public CFileTransferSteps { ... };
//   const bool registered = (RegisterFileTransferSteps(&mySteps), true);  // at load
//   if (CFileTransferSteps* steps = FileTransferSteps()) steps->StopAllTransfers(t, 105, 154);
#pragma once

#include <cstdint>

#include "records/NWOS.h"

namespace wirelane {

class CEIMNetworkProc;
class CFTTask;
class CFTTransmitter;

class CFileTransferSteps {
 public:
  virtual ~CFileTransferSteps() = default;

  // The object's transmitter (ProcNewTransmitter and the calls after it, core/net/ProcRecords.h).
  virtual CFTTransmitter* NewTransmitter() = 0;
  virtual void DeleteTransmitter(CFTTransmitter* transmitter) = 0;
  virtual bool Delivering(CFTTransmitter* transmitter) = 0;
  virtual void StopAllTransfers(CFTTransmitter* transmitter, int32_t sendStatus, int32_t receiveStatus) = 0;
  virtual bool OfferToTransmitter(CFTTransmitter* transmitter, int32_t kind, int32_t code, void* input,
                                  void* result, void* extra, void* proc, NWOS_CallbackFucInfo* info) = 0;

  // The requests of the transmitter's tasks, as CEIMNetworkProc's members of the same names
  // describe them.
  virtual int32_t SendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) = 0;
  virtual int32_t RestartSendFile(CEIMNetworkProc& proc, const NWOS_FT_SendOneFile* record, CFTTask* task) = 0;
  virtual int32_t GSSendFile(CEIMNetworkProc& proc, const NWOS_GS_UploadFile* record, CFTTask* task) = 0;
  virtual int32_t ResetSendFile(CEIMNetworkProc& proc, CFTTask* task, int32_t connectType) = 0;
  virtual int32_t ResetRecvFile(CEIMNetworkProc& proc, bool group, const char16_t* taskId, const char16_t* sid,
                                const char16_t* sender, int32_t formType, const char16_t* peer,
                                int32_t connectType, int32_t* outRequestId) = 0;
  virtual int32_t FileSendComplated(CEIMNetworkProc& proc, CFTTask* task) = 0;
  virtual int32_t SendFileActive(CEIMNetworkProc& proc, CFTTask* task, const char16_t* relayId) = 0;
  virtual int32_t RecvFileActive(CEIMNetworkProc& proc, bool group, const char16_t* taskId, const char16_t* sid,
                                 const char16_t* groupId, const char16_t* relayId, int64_t offset) = 0;
};

// Sets the steps every network object uses from now on; the registering layer keeps them
// for the life of the process.
void RegisterFileTransferSteps(CFileTransferSteps* steps);
// The registered steps, or null.
CFileTransferSteps* FileTransferSteps();

}  // namespace wirelane
