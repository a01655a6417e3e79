// The upload and the download over WinInet (the client of the network core): the same
// file-server requests as the curl pair, with a second try by the host's last known
// address instead of HTTP DNS, a streamed upload body and a range size that grows while
// ranges are fast.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "core/http/HttpClient.h"
#include "filetrans/FTFileTransfer.h"
#include "filetrans/FTStatistics.h"

namespace wirelane {

// The parts of a URL the WinInet transports connect with.
struct FTUrlParts {
  int32_t scheme = 0;  // 4 HTTPS
  std::string host;
  std::string path;    // path and query
  uint16_t port = 0;
};
bool FT_SplitUrl(const std::string& url, FTUrlParts* parts);

// The step both WinInet transfers begin with: connects `client` (made when missing) to the
// file server under the host's name, then once more at the host's last known address
// (`lastAddress` says whether that try has come), and sets the transfer's `timeouts` on the
// connection; `open` then runs on the connected client and throws to fail the try. False
// when both tries failed or `stop` was set; each failure goes to `log`.
using FTTimeouts = std::initializer_list<std::pair<DWORD, DWORD>>;
bool FT_ConnectFileServer(std::unique_ptr<CHttpClient>& client, const FTUrlParts& parts, std::atomic<bool>& lastAddress,
                          const std::atomic<bool>& stop, FTTimeouts timeouts, const std::function<void()>& open,
                          const std::function<void(const std::string&)>& log);

class CFTFileHttpSender : public CFTFileSender {
 public:
  CFTFileHttpSender() : CFTFileSender(4) {}
  ~CFTFileHttpSender() override;

  int32_t Start(CFTTask* task, const char16_t* host, const char16_t* token) override;
  int32_t SetActiveInfo(const NWOS_FS_ActiveInfo* info) override;
  int32_t Active(int32_t flag) override;
  void Stop() override;
  void StopAndRelease() override;
  int32_t IsRunning() override { return m_running.load(); }

  const std::string& uploadUrl() const { return m_uploadUrl; }

 private:
  void SenderThreadProc();
  int32_t ProConntect();
  int32_t HttpQueryTask();
  int32_t HttpRangedSend();
  int32_t HttpSendFile(int32_t* status, int64_t offset, int64_t* length);
  bool ReadReply(std::string* reply);
  void WriterErrorLog(const std::string& text);
  void Fail(int32_t error);

  std::atomic<bool> m_lastAddress{false};
  std::atomic<bool> m_active{false};
  std::unique_ptr<CHttpClient> m_client;
  std::string m_uploadUrl;
  FTUrlParts m_upload;
  std::string m_queryPath;
  std::string m_formHead;
  int32_t m_nextRangeSize = 0x10000;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<int32_t> m_running{0};
  int32_t m_lastServerError = 0;
  CFTSpeedMeter m_meter;
};

}  // namespace wirelane
