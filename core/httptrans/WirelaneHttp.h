// The HTTP binding over the WinInet client: each queued stanza is one POST of a <body>
// on the writer's connection; once the server names a session, a poll thread keeps a long
// poll open on a second connection and dispatches the children of each reply. A test
// setting can send every request through a gateway that forwards it to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/httptrans/HttpBinding.h"
#include "core/transport/Wirelane.h"
#include "core/xml/XMLParse.h"

namespace wirelane {

class CHttpClient;

class CWirelaneHttp : public CHttpBindingTransport {
 public:
  explicit CWirelaneHttp(CSessionProc* owner);
  ~CWirelaneHttp() override;

  // Opens the writer's connection (the host name, then the address the address library
  // remembers for it) and starts the writer.
  bool Connect() override;
  void Stop() override;
  void Close() override;
  bool CanClose() override;
  bool PollRunning() const { return pollRunning.load(); }

 private:
  // A new client in `slot` (the one there closed under the client lock), connected to the
  // host (through the gateway when one is set) with a POST to `path` open; null when a step
  // failed. The writer's connection sets the proxy as well. Throws as the client does.
  CHttpClient* OpenClient(std::unique_ptr<CHttpClient>& slot, const std::string& path, bool setProxy);
  bool OpenConnection();
  bool UseLastIp();
  bool ReopenSend();
  bool InitHttpPoll();
  void WriteThreadProc();
  // 5 handled, 3 nothing queued, 4 the POST failed (`code` says how to report it).
  int32_t NetworkWriteProc(int32_t& code);
  // Sends the text on the writer's connection and handles the answer; its HTTP status.
  // Throws as the client does when no answer came.
  int32_t PostAndRead(const std::string& text, int32_t kind);
  void PollThreadProc();
  void OnBody(XmlNode* root) override;
  bool StartSession() override { return ReopenSend() && InitHttpPoll(); }

  std::atomic<bool> useIp{false};
  std::vector<char> sendBuffer;
  std::vector<char> recvBuffer;
  std::thread writerThread;
  std::atomic<bool> writerRunning{false};
  std::thread pollThread;
  std::atomic<bool> pollRunning{false};
  std::atomic<bool> logoutInFlight{false};
  // Set by Stop and Close as they close the handles, cleared by the next Connect: a POST that
  // fails meanwhile was cut by them.
  std::atomic<bool> postsCut{false};
  // Guards the client pointers: Stop closes their handles from any thread.
  std::mutex clientLock;
  std::unique_ptr<CHttpClient> sendClient;
  std::unique_ptr<CHttpClient> pollClient;
};

// Logs a received reply, photo data left out.
void DealRecvHttpBuffLog(const char* text, const char* host);

}  // namespace wirelane
