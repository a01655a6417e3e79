// The TCP transport: the XML stream over one TCP connection (direct or through the
// configured proxy), secured with STARTTLS. Received chunks go to the stream parser; each
// complete top-level element goes to the log-in steps or to the stanza dispatch. A writer
// thread sends the network object's queued stanzas one at a time, keeps the connection
// alive and sends read reports.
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
#include "core/xml/XMLParse.h"

struct NWOS_LoginRes;

namespace wirelane {

class CTcpClient;
class CTcpStreamParser;

// Bits of CWirelaneTcp::loginFlags.
constexpr int32_t kLoginFirstFeatures = 2;
constexpr int32_t kLoginTlsEstablished = 4;
// saslState after a SASL success without a JID.
constexpr int32_t kSaslSucceeded = 4;

// The SASL_RES code of a TLS failure.
constexpr int32_t kTlsFailureCode = 0x7FFFFFFF;

class CWirelaneTcp : public CSocketTransport {
 public:
  explicit CWirelaneTcp(CSessionProc* owner);
  ~CWirelaneTcp() override;

  bool Connect() override;
  void Close() override;
  // Queues the opening stream header; -1 when the network object is not valid.
  int32_t StartAuth() override;
  bool CanClose() override;

  // Registers a CIqAuth request and queues the token authentication (also the
  // re-authentication of an open TCP session).
  void SendNonSASLAuth();

  int32_t LoginFlags() const { return loginFlags.load(); }
  int32_t SaslState() const { return saslState.load(); }

 private:
  bool TcpConnect();
  void WriteThreadProc() override;
  // 5 sent, 3 nothing queued, else Send's failure.
  int32_t NetworkWriteProc() override;

  int32_t OnNetworkData(const char* data, int32_t length) override;
  void OnNetworkClosed() override;

  static void OnStreamStart(XmlNode* node, void* self);
  static void OnStreamEnd(XmlNode* node, void* self);
  void ProcessProtocol(XmlNode* node) override;

  // The log-in steps.
  void ProcessFeatures(XmlNode* features);
  void ProcessProceed(XmlNode* proceed);
  void ProcessCompressed(XmlNode* compressed);
  void ProcessChallenge(XmlNode* challenge);
  void ProcessSuccess(XmlNode* success);
  void ProcessFailure(XmlNode* failure);
  void ProcessRestoreSession(XmlNode* restore);
  void RestartStream();
  // Restarts the stream after the element being handled; what follows it in the chunk
  // belongs to the new stream (after TLS it is dropped: it came in clear).
  void RequestRestart();
  void ReportSaslResult(int32_t code, NWOS_LoginRes* result);
  void ReportTlsFailure();
  // SASL_RES 101 with the servers of an "eimserver" element to log in to instead.
  void ReportRedirect(XmlNode* servers);
  // Reports the end of the connection once (logout sent, stream ended).
  void ReportClosed(int32_t code);
  // An end the receive side found; left to the writer while a logout package is going out.
  void ReportReceiveEnd(int32_t code);
  void Queue(const std::string& text);

  std::atomic<int32_t> loginFlags{0};
  std::atomic<int32_t> restartPending{0};
  std::atomic<int32_t> saslState{0};
  std::unique_ptr<CTcpStreamParser> parser;
  // Parsers that a receive thread was still inside when Close gave up waiting for it; they
  // go with the transport, which that thread keeps alive.
  std::vector<std::unique_ptr<CTcpStreamParser>> busyParsers;
  std::vector<char> sendBuffer;
  std::string peerText;
  // Set by the TLS step: the rest of the chunk that carried "proceed" is not used.
  bool tlsJustStarted = false;
};

// The server's stream id of the current TCP stream (narrow), "" when none.
std::string NWO_GetStreamId();

}  // namespace wirelane
