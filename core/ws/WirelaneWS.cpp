#include "core/util/TextIs.h"
#include "core/ws/WirelaneWS.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "basewell/basewell.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "heapwell/heapwell.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/http/EngineSettings.h"
#include "core/transport/SessionProc.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestList.h"
#include "core/dispatch/SendQueue.h"
#include "core/tcp/TcpClient.h"
#include "core/util/MaskedLog.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/ws/TokenAuth.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

constexpr double kSlowSendSeconds = 3.0;
// The answer to the upgrade: its head must fit here and arrive within the wait.
constexpr size_t kHandshakeReplyLimit = 16384;
constexpr int32_t kHandshakeWaitSeconds = 30;
constexpr char kRoot[] = "<xml>";

// kHandshakeWaitSeconds, unless [TEST] ws_upgrade_seconds shortens it for tests.
int32_t HandshakeWaitSeconds() { return NWO_TestBound(u"ws_upgrade_seconds", kHandshakeWaitSeconds); }


}  // namespace

CWirelaneWS::CWirelaneWS(CSessionProc* networkOwner) : CSocketTransport(networkOwner, TRANSPORT_WS) {}

CWirelaneWS::~CWirelaneWS() { Close(); }

// ---------------------------------------------------------------------------------------
// Connecting and closing

bool CWirelaneWS::TcpConnect(const CRefPtr<CTcpClient>& tcp) {
  return ConnectToServer(*tcp.get(), {"Start websocket connect: public network ip, no use proxy",
                                "Start websocket connect, proxy:%d", "Websocket connect successfully:%s(%s):%d",
                                "websocket connect failure:%s(%s):%d", true});
}

bool CWirelaneWS::Handshake(const CRefPtr<CTcpClient>& tcp, std::string& rest) {
  const std::string nonce = genRandomString(16);
  char* key = nullptr;
  if (PALA_Base64Encode1(reinterpret_cast<const BYTE*>(nonce.data()), static_cast<INT>(nonce.size()), &key) != 0 ||
      !key) {
    PALA_FreeMemory(key);
    WL_LOG("login_error", "PALA_Base64Encode1: failed!\n");
    return false;
  }
  const std::string request = "GET /ws HTTP/1.1\r\nupgrade: websocket\r\nConnection:Upgrade\r\nHost:" +
                              WideFieldUtf8(server.szHost) + ":" + std::to_string(server.wPort) +
                              "\r\nOrigin:null\r\nsec-WebSocket-Extensions:x-webkit-deflate-frame\r\n"
                              "sec-WebSocket-Key:" +
                              key + "\r\nsec-WebSocket-Version:13\r\n\r\n";
  PALA_FreeMemory(key);
  if (tcp->Send(request.data(), static_cast<int32_t>(request.size())) != TCP_SEND_DONE) return false;

  // The head may come in pieces; whatever follows it is already the first frame. The whole
  // head must arrive within the wait, however the server spreads its bytes.
  std::string reply;
  size_t headEnd = std::string::npos;
  char chunk[2048];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HandshakeWaitSeconds());
  while (headEnd == std::string::npos && reply.size() < kHandshakeReplyLimit && !stopping) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const int32_t n = tcp->RecvTimeout(chunk, sizeof chunk, static_cast<int32_t>(left));
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
    headEnd = reply.find("\r\n\r\n");
  }
  if (reply.empty()) {
    owner->AddLoginLogA("Websocket shake failure\xEF\xBC\x9A" "tcp recv failure");
    WL_LOG("login_error", "shake recv failed \n");
    return false;
  }
  int32_t status = 0;
  if (reply.size() >= 12 && reply.compare(0, 5, "HTTP/") == 0) {
    for (size_t i = 9; i < 12; ++i) {
      if (reply[i] < '0' || reply[i] > '9') {
        status = 0;
        break;
      }
      status = status * 10 + (reply[i] - '0');
    }
  }
  if (status != 101) {
    WL_LOG("login_error", "shake recv : status-code = %d, %s\n", status, HttpStatusReason(status));
    owner->AddLoginLogA("Websocket shake failure\xEF\xBC\x9A%d, %s", status, HttpStatusReason(status));
    return false;
  }
  if (headEnd == std::string::npos) {
    owner->AddLoginLogA("Websocket shake failure\xEF\xBC\x9A" "tcp recv failure");
    WL_LOG("login_error", "shake recv failed \n");
    return false;
  }
  rest = reply.substr(headEnd + 4);
  return true;
}

bool CWirelaneWS::Connect() {
  if (!owner) return false;
  if (ConnectAndStart()) return true;
  // A stop that came while the connection was being made may have found no connection yet
  // to close: what was made goes with it, or the transport stays up for good.
  if (stopping) {
    if (CRefPtr<CTcpClient> tcp = CurrentClient()) tcp->Close(false);
  }
  return false;
}

bool CWirelaneWS::ConnectAndStart() {
  if (!ClearStopping()) return false;
  gracefulAtConnect = NWO_IsGracefulLogin();
  CRefPtr<CTcpClient> tcp = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("CWirelaneWS"));
  if (!tcp) return false;
  {
    std::lock_guard<std::mutex> lock(clientLock);
    client = tcp;
  }
  if (!TcpConnect(tcp)) return false;

  owner->AddLoginLogA("Websocket start ssl connect");
  CopyWideFit(server.szAddress, tcp->ConnectedIp());
  // This transport always encrypts, whatever the security mode says.
  if (tcp->StartTLS() != 0) {
    owner->AddLoginLogA("Websocket ssl connect failure");
    return false;
  }
  owner->AddLoginLogA("Websocket ssl connect successfully");
  owner->AddLoginLogA("Websocket start shaking");
  std::string rest;
  if (!Handshake(tcp, rest)) return false;
  owner->AddLoginLogA("Websocket shake successfully");

  if (!ClearStopping()) return false;
  {
    std::lock_guard<std::mutex> lock(parserLock);
    // A parser a close left in place (it began before the connection it closed was made)
    // may still be inside its receive thread.
    if (parser) busyParsers.push_back(std::move(parser));
    ++parserSerial;
    decoder.Reset();
    parser = std::make_unique<CXMLParse>();
    if (!parser->Create()) {
      WL_LOG("login_error", "Create receive thread failed");
      return false;
    }
    parser->SetCallback(1, 0, &CWirelaneWS::OnRootEnd, this);
    parser->SetCallback(1, 1, &CSocketTransport::OnStanza, static_cast<CSocketTransport*>(this));
  }
  // The synthetic root goes in before anything the server sent.
  if (!parser->Parse(kRoot, 5, false)) {
    WL_LOG("es2client", "tcp XML parser parsed xml failed : %s \n", parser->GetErrorString());
    NetworkErrorProc(CLOSE_NOT_WELL_FORMED);
    return false;
  }
  if (!rest.empty() && !Receive(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) return false;
  if (!tcp->StartRecvData(&NetworkDataProc, &NetworkErrorHandler, static_cast<CSocketTransport*>(this), this)) {
    WL_LOG("client_debug", "Failed to start TCP data receive.");
    return false;
  }
  return StartWriter("send thread is already started");
}

void CWirelaneWS::Close() {
  const uint64_t serial = ParserSerial();
  const bool receiveEnded = EndWriterAndConnection();
  std::lock_guard<std::mutex> lock(parserLock);
  if (parserSerial != serial) return;
  if (receiveEnded) {
    parser.reset();
    decoder.Reset();
  } else if (parser) {
    busyParsers.push_back(std::move(parser));
  }
}

bool CWirelaneWS::CanClose() {
  if (!stopping || writerRunning) return false;
  CRefPtr<CTcpClient> tcp = CurrentClient();
  return !tcp || tcp->SocketNumber() < 0;
}

// ---------------------------------------------------------------------------------------
// The log-in

int32_t CWirelaneWS::StartAuth() {
  if (!NWO_IsGracefulLogin() && gracefulAtConnect) {
    // The application asked for an ungraceful log-in since this connection was made.
    Close();
    if (!Connect()) return -2;
  }
  if (NWO_SendTokenAuth(owner, true) < 0) return -1;
  owner->AddLoginLogA("Websocket statrt auth");
  return 0;
}

// ---------------------------------------------------------------------------------------
// Writing

void CWirelaneWS::WriteThreadProc() {
  lastPingTick = NetNowMs();
  RunWriter({.testNetworkEveryPass = true, .endWithOwner = false});
}

int32_t CWirelaneWS::NetworkWriteProc() {
  CQueue* queue = owner ? owner->queue() : nullptr;
  if (!queue) {
    WL_LOG("client_debug", "Output queue is null");
    return 3;
  }
  WriterUse use(*this);
  CRefPtr<CTcpClient> tcp = use.Take();
  CTakenElement element(queue);
  if (!element) return 3;
  const char* text = reinterpret_cast<const char*>(element->data());
  const size_t length = static_cast<size_t>(element->length());
  // Copied only for the log, and not at all when it is off: an element may be as large as the
  // queue, and a stop waits for this thread.
  const std::string logged = LOGA_IsLogTypeEnabled("client2es") ? std::string(text, length) : std::string();
  const bool logout = element->kind() == ELEMENT_LOGOUT;
  // The server may close as soon as it reads the logout package, before this thread hears
  // that the send is done: the end of the connection is the logout's to report.
  if (logout) logoutInFlight = true;
  int32_t result = 3;
  size_t offset = 0;
  uint64_t end = 0;
  HoldTaken(*element.get());
  // The message goes out whole, frame by frame, whatever stops the transport meanwhile: a
  // shut socket fails the frame in progress, which ends it.
  while (offset < length) {
    const size_t piece = std::min(length - offset, kWSMaxClientPayload);
    const std::string frame = WS_EncodeFrame(text + offset, piece);
    const auto started = std::chrono::steady_clock::now();
    result = MarkedSend([&] { return SendFrame(tcp, frame, &end); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (seconds > kSlowSendSeconds) WL_LOG("client2es", "WARNING : TCP Send buffer using %f seconds", seconds);
    if (result != TCP_SEND_DONE) {
      if (!stopping) WL_LOG("client2es", "Write buffer to send failed (%d):%s", result, NWO_MaskText(logged).c_str());
      break;
    }
    offset += piece;
  }
  if (result == TCP_SEND_DONE) {
    element.Written();
    if (tcp && MayBeUnsentMessage(*element.get())) NoteHanded(*tcp.get(), *element.get(), end);
    NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", logged.c_str(), "TCP Send buffer:");
    if (logout && !stopping) {
      // As over TCP: what went before the log-out gets a close's share to reach the server.
      WaitDrained(std::chrono::steady_clock::now() + kDrainShare);
      NetworkErrorProc(CLOSE_LOGOUT_SENT);
    }
  }
  element.Settle();
  logoutInFlight = false;
  return result;
}

// ---------------------------------------------------------------------------------------
// Receiving

int32_t CWirelaneWS::OnNetworkData(const char* data, int32_t length) {
  if (!data || length <= 0 || stopping || !parser) return -1;
  return Receive(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)) ? 0 : -1;
}

bool CWirelaneWS::Receive(const uint8_t* data, size_t length) {
  while (length > 0 && !stopping) {
    // A receive thread that came back from a callback after its connection was closed
    // leaves the rest of its read alone: the frame decoder and the parser are the next
    // connection's by now.
    if (CTcpClient::ReceiveClosedOnThisThread()) {
      WL_LOG("es2client", "connection closed while its data was handled: the rest is left");
      return false;
    }
    const size_t used = decoder.SetBuffer(data, length);
    if (decoder.oversized()) {
      WL_LOG("es2client", "frame of %u bytes refused", decoder.payloadSize());
      ReportReceiveEnd(CLOSE_NOT_WELL_FORMED);
      return false;
    }
    if (decoder.finished()) {
      const bool goOn = OnFrame();
      decoder.Reset();
      if (!goOn) return false;
    }
    data += used;
    length -= used;
  }
  return !stopping;
}

bool CWirelaneWS::OnFrame() {
  switch (decoder.firstByte() & 0x0F) {
    case WS_OP_TEXT:
    case WS_OP_CONTINUATION: {
      NWO_LogMasked(__func__, this, __FILE__, __LINE__, "es2client", decoder.payload(), "TCP Recv buffer:");
      // Close may retire the parser while a callback runs inside it: this call keeps using it.
      CXMLParse* current = parser.get();
      if (!current) return false;
      if (!current->Parse(decoder.payload(), static_cast<int>(decoder.payloadSize()), false)) {
        WL_LOG("es2client", "tcp XML parser parsed xml failed : %s", current->GetErrorString());
        ReportReceiveEnd(CLOSE_NOT_WELL_FORMED);
        return false;
      }
      return true;
    }
    case WS_OP_PING: {
      const std::string pong = WS_EncodeControlFrame(WS_OP_PONG, decoder.payload(), decoder.payloadSize());
      if (SendFrame(CurrentClient(), pong) != TCP_SEND_DONE) WL_LOG("client2es", "pong send failed");
      return true;
    }
    case WS_OP_CLOSE: {
      // The server ends the session: answer with its status code, as the protocol asks,
      // and report the normal end of the stream.
      const std::string answer =
          WS_EncodeControlFrame(WS_OP_CLOSE, decoder.payload(), std::min<size_t>(decoder.payloadSize(), 2));
      SendFrame(CurrentClient(), answer);
      WL_LOG("es2client", "close frame received");
      if (!stopping) ReportReceiveEnd(CLOSE_STREAM_ENDED);
      return false;
    }
    default:
      // Pongs and binary or unknown frames carry no stanza text.
      return true;
  }
}

int32_t CWirelaneWS::SendFrame(const CRefPtr<CTcpClient>& tcp, const std::string& frame, uint64_t* end) {
  if (!tcp) return TCP_SEND_NO_SOCKET;
  std::lock_guard<std::mutex> lock(frameSendLock);
  if (end) return tcp->SendEndingAt(frame.data(), static_cast<int32_t>(frame.size()), end);
  return tcp->Send(frame.data(), static_cast<int32_t>(frame.size()));
}

void CWirelaneWS::OnNetworkClosed() {
  if (stopping) return;
  const int32_t code = IsNetworkAvailable() ? CLOSE_RECEIVE_CLOSED : CLOSE_NO_NETWORK;
  WL_LOG("es2client", "Network recv error");
  ReportReceiveEnd(code);
}

void CWirelaneWS::ReportReceiveEnd(int32_t code) {
  if (logoutInFlight) return;
  NetworkErrorProc(code);
}

void CWirelaneWS::OnRootEnd(XmlNode*, void* self) {
  auto* transport = static_cast<CWirelaneWS*>(self);
  if (!transport->stopping) transport->ReportReceiveEnd(CLOSE_STREAM_ENDED);
}

void CWirelaneWS::ProcessProtocol(XmlNode* node) {
  if (stopping || !owner || !node || !node->name) return;
  // Any element is a sign of life.
  pongSeen = true;
  const char* name = node->name;
  if (Is(name, "message") || Is(name, "presence") || Is(name, "iq")) {
    lastRecvTick = NetNowMs();
    ENR_DispatchStanza(node, owner);
    return;
  }
  WL_LOG("es2client", "http Invalid top-level tag : %s \n", name);
}

}  // namespace wirelane
