// The download over WinInet; see FTFileHttpSender.h.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/http/HttpClient.h"
#include "filetrans/FTFileHttpSender.h"
#include "filetrans/FTFileTransfer.h"

namespace wirelane {

class CFTFileHttpRecver : public CFTWinInetTransfer<CFTFileRecver> {
 public:
  CFTFileHttpRecver() : CFTWinInetTransfer("FTFileHttpRecver", "HttpRecvFile") {}
  ~CFTFileHttpRecver() override;

  int32_t Start(CFTTask* task, const NWOS_FR_StartInfo* info) override;
  int32_t Active() override;
  void Stop() override;
  void StopAndRelease() override;

 private:
  void RecverThreadProc();
  int32_t ProConntect();
  // Whether a 206 answer carries the file from this byte on.
  bool PartFrom(int64_t start);
  void RecvFile();
  void Reconnect();

  int32_t m_depth = 0;
};

}  // namespace wirelane
