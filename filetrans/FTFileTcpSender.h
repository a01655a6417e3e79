// The upload through the file relay; see FTFileTcp.h.
#pragma once

#include "filetrans/FTFileTcp.h"
#include "filetrans/FTStatistics.h"

namespace wirelane {

class CFTFileTcpSender : public CFTFileSender {
 public:
  CFTFileTcpSender() : CFTFileSender(2) {}
  ~CFTFileTcpSender() override;

  int32_t Start(const NWOS_FileHostInfo* relay, CFTTask* task);
  // Starts nothing: the base's contract gives 1 for a started transfer, so 0 tells the caller to
  // use the overload with the relay.
  int32_t Start(CFTTask*, const char16_t*, const char16_t*) override { return 0; }
  int32_t SetActiveInfo(const NWOS_FS_ActiveInfo* info) override;
  int32_t Active(int32_t flag) override;
  void Stop() override;
  void StopAndRelease() override;
  // The base's m_running is not consulted here. Either thread alone keeps the answer at 1: with
  // sending finished and acknowledgements still being read, the flags are false and true.
  int32_t IsRunning() override { return m_sendRunning.load() || m_ackRunning.load() ? 1 : 0; }

 private:
  void SendThreadProc();
  void RecvThreadProc();
  int32_t ProConntect();
  void SendFile();
  void Fail(int32_t error, bool setStatus);

  std::atomic<bool> m_active{false};
  std::atomic<int32_t> m_complete{0};
  CTcpClient* m_client = nullptr;
  std::atomic<bool> m_connected{false};
  NWOS_FileHostInfo m_relay{};
  // FT_TakeAcknowledgements raises a plain int64_t, so it cannot be handed this atomic directly.
  std::atomic<int64_t> m_acknowledged{0};
  std::atomic<bool> m_ackSeen{false};
  std::atomic<bool> m_reported{false};
  std::mutex m_objectLock;
  std::unique_ptr<std::thread> m_sendThread;
  std::unique_ptr<std::thread> m_ackThread;
  std::atomic<bool> m_sendRunning{false};
  std::atomic<bool> m_ackRunning{false};
  CFTSpeedMeter m_meter;
};

}  // namespace wirelane
