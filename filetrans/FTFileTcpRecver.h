// The download through the file relay; see FTFileTcp.h.
#pragma once

#include "filetrans/FTFileTcp.h"
#include "filetrans/FTStatistics.h"

namespace wirelane {

class CFTFileTcpRecver : public CFTFileRecver {
 public:
  // The 2 is stored in the base's const transport number, fixed for the object's life.
  CFTFileTcpRecver() : CFTFileRecver(2) {}
  ~CFTFileTcpRecver() override;

  int32_t Start(const NWOS_FileHostInfo* relay, CFTTask* task);
  // Overrides the base's pure virtual so that the class can be instantiated; it starts nothing and
  // answers 0, since only the overload above takes the relay host.
  int32_t Start(CFTTask*, const NWOS_FR_StartInfo*) override { return 0; }
  int32_t Active() override;
  void Stop() override;
  void StopAndRelease() override;

 private:
  void RecverThreadProc();
  int32_t ProConntect();
  void RecvFile();
  void ReportFailure(int32_t error, int32_t systemError = 0);

  std::atomic<bool> m_active{false};
  CTcpClient* m_client = nullptr;
  std::atomic<bool> m_connected{false};
  NWOS_FileHostInfo m_relay{};
  std::mutex m_objectLock;
  std::unique_ptr<std::thread> m_thread;
};

}  // namespace wirelane
