// The upload over libcurl: an optional task query for a restarted task, then the file in
// ranges, each a multipart POST whose JSON reply says how far the server is.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "filetrans/FTFileTransfer.h"
#include "filetrans/FileServerProtocol.h"
#include "filetrans/FTStatistics.h"

namespace wirelane {

class CFTHttpDelegate;

class CFTFileCurlSender : public CFTFileSender {
 public:
  CFTFileCurlSender() : CFTFileSender(4) {}
  ~CFTFileCurlSender() override;

  int32_t Start(CFTTask* task, const char16_t* host, const char16_t* token) override;
  int32_t Active(int32_t) override { return 1; }
  void Stop() override;
  void StopAndRelease() override;

  const std::string& queryUrl() const { return m_queryUrl; }

 private:
  void SenderThreadProc();
  int32_t queryRestartInfo(int64_t* offset);
  int32_t HttpRangedSend(CFTHttpDelegate* engine);
  // 0 or 1 (complete) with the range's length in *sent; another result unchanged.
  int32_t SendRange(CFTHttpDelegate* engine, int64_t offset, int64_t* sent);
  static void OnRequestDone(const char* url, const char* host, int32_t port, int32_t result, int32_t reserved,
                            void* self);
  void Fail(int32_t error) { FailHttpUpload(error, 0); }
  void Complete();

  std::string m_host;  // the host text as the start answer gave it
  // The upload's request; its base is found on the thread (HTTP DNS) before it starts.
  FileServerRequest m_request;
  std::string m_queryUrl;
  std::unique_ptr<std::thread> m_thread;
  int64_t m_fileSize = 0;
  int64_t m_restartOffset = 0;
  int64_t m_nextRangeSize = 0x10000;
  std::string m_formHead;
  std::string m_formTail;
  CFTSpeedMeter m_meter;
};

}  // namespace wirelane
