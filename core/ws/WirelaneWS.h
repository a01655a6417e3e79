// The WebSocket transport: the stanzas travel in WebSocket text frames over one TLS
// connection. There is no stream header on this transport; what arrives is wrapped in a
// synthetic root element, so the stream parser sees one document whose children are the
// stanzas. The log-in is one token authentication IQ.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/Wirelane.h"
#include "core/tcp/SocketTransport.h"
#include "core/ws/WSFrame.h"
#include "core/xml/XMLParse.h"

namespace wirelane {

class CTcpClient;

class CWirelaneWS : public CSocketTransport {
 public:
  explicit CWirelaneWS(CSessionProc* owner);
  ~CWirelaneWS() override;

  // TCP connection (direct or through the proxy), TLS, the upgrade, then the receive and
  // writer threads.
  bool Connect() override;
  void Close() override;
  // Queues the token authentication: 0, -1 without log-in information, -2 when the
  // reconnection that a changed log-in mode asks for failed.
  int32_t StartAuth() override;
  bool CanClose() override;

 private:
  // Connect's steps: the connection, TLS, the upgrade, the receive and writer threads.
  bool ConnectAndStart();
  bool TcpConnect(const CRefPtr<CTcpClient>& tcp);
  // Sends the upgrade request and reads the answer's head; bytes that came behind it are
  // left in `rest`.
  bool Handshake(const CRefPtr<CTcpClient>& tcp, std::string& rest);
  void WriteThreadProc() override;
  // 5 sent, 3 nothing queued, else the failed send's result.
  int32_t NetworkWriteProc() override;

  int32_t OnNetworkData(const char* data, int32_t length) override;
  void OnNetworkClosed() override;
  // Decodes frames and parses their payloads; false once the input is unusable.
  bool Receive(const uint8_t* data, size_t length);

  static void OnRootEnd(XmlNode* node, void* self);
  void ProcessProtocol(XmlNode* node) override;
  // Acts on a whole received frame by its opcode; false once the connection is over.
  bool OnFrame();
  // Sends one whole frame; the writer and the receive thread (which answers control
  // frames) never interleave their bytes.
  // `end`, when given: where the stream ends after this frame (CTcpClient::SendEndingAt).
  int32_t SendFrame(const CRefPtr<CTcpClient>& tcp, const std::string& frame, uint64_t* end = nullptr);
  // An end the receive side found; left to the writer while a logout package goes out.
  void ReportReceiveEnd(int32_t code);

  std::unique_ptr<CXMLParse> parser;
  // Parsers that a receive thread was still inside when Close gave up waiting for it; they
  // go with the transport, which that thread keeps alive.
  std::vector<std::unique_ptr<CXMLParse>> busyParsers;
  std::atomic<bool> gracefulAtConnect{false};
  std::mutex frameSendLock;
  CWS_FrameDecoder decoder;
};

}  // namespace wirelane
