// Usage-statistics entries of file transfer: a flat record filled by a maker from a task
// or its input record, written as compact JSON and handed to Metrix; and the speed meter
// that the senders and receivers feed.
#pragma once

#include <cstdint>
#include <string>

#include "records/NWOS.h"

namespace wirelane {

class CFTTask;

struct BDFTRunLogInfo {
  char hint[50] = {};
  int32_t fileCount = 0;
  bool useLFS = false;
  const char* sid = nullptr;
  const char* imageId = nullptr;
  const int32_t* formType = nullptr;
  const int32_t* fileType = nullptr;
  int32_t errorCode = 0;
  const char* errorMessage = nullptr;
  const char* errorLog = nullptr;
  int32_t sysErrorCode = 0;
  int32_t method = -1;
  const char* fileName = nullptr;
  const char* fileHash = nullptr;
  const char* methodName = nullptr;
  const double* fileSize = nullptr;
  const double* lastSize = nullptr;
  const double* minSpeed = nullptr;
  const double* maxSpeed = nullptr;
  const double* avgSpeed = nullptr;
};

class CFTSpeedMeter {
 public:
  void Start();
  void AddBytes(int64_t bytes);
  void Finish(int64_t startOffset, int64_t endOffset);

  int64_t startTime = 0;
  int64_t lastTime = 0;
  float bytes = 0;
  float minSpeed = 0;
  float maxSpeed = 0;
  float avgSpeed = 0;
};

// Microseconds since 1970-01-01 UTC.
int64_t FT_NowMicros();

// The JSON text of a record (compact, members in name order, a line feed at the end).
std::string BDFT_RunLogJson(const BDFTRunLogInfo& record, bool media);
int32_t BDFT_Metrix_RunLog(const BDFTRunLogInfo& record, bool media);
// Metrix's plain counter entry (by ordinal 14); -1 without the library.
int32_t FT_MetrixRunLog(const char* type, const char* content);
// 1 HTTP for 4, 2 TCP for 2, -1 for 0, 0 (logged) for anything else.
int32_t BDFT_GetTransMethodBy(int32_t connectType);

void BDFT_SendFileStartRequest(const NWOS_FT_SendOneFile* record, const char* hint, int32_t connectType);
// "GS: request start to send file" of a group upload: its sid, image id, form 3 and file type.
void BDFT_GS_SendFileStartRequest(const NWOS_GS_UploadFile* record);
void BDFT_RequestStartRecvFile(const NWOS_FT_NewRecvTask* record, const char* hint);
void BDFT_QueryRecvFileResultFailed(const char* hint, const NWOS_FT_NewRecvTask* record, int32_t error,
                                    int32_t connectType);
void BDFT_RequestRecvByImageID(const NWOS_RecvFileByImageId* record);
void BDFT_QueryRecvByImageIDFailed(const NWOS_RecvFileByImageId* record, int32_t error, int32_t connectType);
void BDFT_GS_RequestRecvByImageID(const NWOS_GS_DownloadFileByImageId* record);
void BDFT_GS_QueryRecvByImageIDFailed(const NWOS_GS_DownloadFileByImageId* record, int32_t error, int32_t connectType);
void FileSendLogBy(const float* minSpeed, const float* maxSpeed, int32_t error, const char* hint, CFTTask* task,
                   int32_t sysError, int32_t method, const float* avgSpeed, const char* errorLog);
void FileRecvLogBy(int32_t error, const float* minSpeed, const char* hint, CFTTask* task, int32_t sysError,
                   int32_t method, const float* maxSpeed, const float* avgSpeed);
// "Start session" of a file-transfer media session (description kind 4): its sid, sender
// type and the number of files its file description announces.
void BDFT_MediaStartSession(const NWOS_Media_StartSessionInfo* record);

void BDFT_HttpSendStart(CFTTask* task);
void BDFT_HttpSendSucceeded(const CFTSpeedMeter& meter, CFTTask* task);
void BDFT_SendFailedBy(const char* reason, const char* errorLog, CFTTask* task, int32_t sysError);
void BDFT_HttpResendFailed(CFTTask* task, int32_t error);
void BDFT_TcpSendFailed(CFTTask* task, int32_t error);
void BDFT_HttpRecvStart(CFTTask* task);
void BDFT_HttpRecvFailed(int32_t sysError, CFTTask* task, int32_t error);
void BDFT_RecvFailedBy(const char* reason, CFTTask* task, int32_t sysError);
void BDFT_HttpRecvSucceeded(const CFTSpeedMeter& meter, CFTTask* task);

}  // namespace wirelane
