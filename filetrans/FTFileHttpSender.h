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
#include "filetrans/FTRequestWatch.h"
#include "filetrans/FTFileTransfer.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/FTStatistics.h"
#include "core/util/TurnWait.h"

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

// What both WinInet transfers hold while they run, and how they connect, activate and end.
template <class Base> class CFTWinInetTransfer : public Base {
 protected:
  CFTWinInetTransfer(const char* file, const char* category) : Base(4), m_logFile(file), m_logCategory(category) {}

  // Connects to the file server of `parts` (see FT_ConnectFileServer); 1 or 0.
  int32_t ConnectStep(const FTUrlParts& parts, FTTimeouts timeouts, const std::function<void()>& open) {
    return FT_ConnectFileServer(m_client, parts, m_lastAddress, this->m_stop, timeouts, open,
                                [this](const std::string& text) { WriterErrorLog(text); })
               ? 1
               : 0;
  }
  // The server's activation: 1 while the request is open and the transfer runs.
  int32_t ActivateRequest() {
    if (this->m_stop || !this->m_pFTTask || !m_client || !m_client->requestHandle()) return 0;
    m_active = true;
    return 1;
  }
  // Opens a request on the connected client; the request's bound starts (CFTRequestWatch).
  bool OpenRequest(const std::string& path, int32_t method) {
    if (!m_watch)
      m_watch = std::make_unique<CFTRequestWatch>([this] {
        if (m_client) m_client->CloseHandles();
      });
    m_watch->Arm(std::chrono::seconds(FT_FileRequestSeconds()));
    return m_client->OpenRequest(path.c_str(), method);
  }
  // Before the client is replaced, and once a request's exchange ended: no cut of the
  // bound reaches the client meanwhile.
  void DisarmRequest() {
    if (m_watch) m_watch->Disarm();
  }
  struct RequestEnd {
    CFTWinInetTransfer& transfer;
    ~RequestEnd() { transfer.DisarmRequest(); }
  };
  // Ends the connection and the file at once; the thread sees the stop and leaves.
  void CloseConnection() {
    if (m_client) m_client->CloseHandles();
    this->CloseFile();
  }
  // After CloseConnection: waits for the thread and forgets the transfer.
  void JoinAndRelease() {
    if (m_thread) {
      NetJoinEngineThread(*m_thread);
      m_thread.reset();
    }
    m_watch.reset();
    m_client.reset();
    this->m_pFTTask = nullptr;
    this->m_url.clear();
  }
  void WriterErrorLog(const std::string& text) {
    if (this->m_stop) return;
    LOGA_logA("Wirelane", m_logFile, __LINE__, __func__, "nontrace", m_logCategory, 0, "%s; url=%s", text.c_str(),
              this->m_url.c_str());
  }

  const char* const m_logFile;
  const char* const m_logCategory;
  std::atomic<bool> m_lastAddress{false};
  std::atomic<bool> m_active{false};
  std::unique_ptr<CHttpClient> m_client;
  std::unique_ptr<CFTRequestWatch> m_watch;  // made by the first request
  std::unique_ptr<std::thread> m_thread;
};

class CFTFileHttpSender : public CFTWinInetTransfer<CFTFileSender> {
 public:
  CFTFileHttpSender() : CFTWinInetTransfer("FTFileHttpSender", "HttpSendFile") {}
  ~CFTFileHttpSender() override;

  int32_t Start(CFTTask* task, const char16_t* host, const char16_t* token) override;
  int32_t Active(int32_t flag) override;
  void Stop() override;
  void StopAndRelease() override;

 private:
  void SenderThreadProc();
  int32_t ProConntect();
  int32_t HttpQueryTask();
  int32_t HttpRangedSend();
  int32_t HttpSendFile(int32_t* status, int64_t offset, int64_t* length);
  bool ReadReply(std::string* reply);
  void Fail(int32_t error) { FailHttpUpload(error, m_client ? m_client->lastError().code : 0); }

  FTUrlParts m_upload;
  std::string m_queryPath;
  std::string m_formHead;
  int32_t m_nextRangeSize = 0x10000;
  int32_t m_lastServerError = 0;
  CFTSpeedMeter m_meter;
};

}  // namespace wirelane
