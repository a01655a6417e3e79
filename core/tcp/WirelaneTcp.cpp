/*
 * Carries an XMPP log-in and its stanzas over one TCP connection. Connect makes the connection,
 * the parser, the receive thread and the writer, in that order. Received chunks pass through
 * OnNetworkData into the parser, and its elements lead by name to a log-in step or to the stanza
 * dispatch; what these answer goes into the owner's queue, which the writer empties. A step that
 * needs a new stream only marks it, and OnNetworkData restarts once the parser has returned.
 * `stopping` lets one end per connection be reported, and the parser's serial number keeps a late
 * Close off a newer connection.
 */
#include "core/util/TextIs.h"
#include "core/tcp/WirelaneTcp.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "basewell/basewell.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/transport/SessionProc.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TcpClient.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/MaskedLog.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

constexpr char kTlsNs[] = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr char kSaslNs[] = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr char kCompressNs[] = "http://jabber.org/protocol/compress";
constexpr char kStreamsNs[] = "urn:ietf:params:xml:ns:xmpp-streams";
constexpr char kBindNs[] = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr char kSessionNs[] = "urn:ietf:params:xml:ns:xmpp-session";
// Both stream headers name this fixed domain in `to`, whichever host the connection reached.
constexpr char kServerDomain[] = "es";
constexpr char kStreamVersion[] = "1.0";

// The id is one for the process, not one per transport: the latest stream header that carries an
// id replaces it, and Close clears it. The lock is needed because the receive thread writes it
// while other threads may read it.
std::mutex streamIdLock;
std::string streamId;

void SetStreamId(const char* id) {
  std::lock_guard<std::mutex> lock(streamIdLock);
  streamId = id ? id : "";
}


// Restore-session errors by the "error" attribute (compared without regard to case).
constexpr LoginCondition kRestoreErrors[] = {
    {"item-not-found", 101},   {"service-busy", 102},     {"service-unavailable", 103},
    {"user-deleted", 104},     {"company-inactive", 105}, {"service-error", 106},
};

}  // namespace

// The stream parser of the transport: it can stop right after the element being handled
// and tell how much of the chunk was used, so that a stream restart takes effect exactly
// there.
class CTcpStreamParser : public CXMLParse {
 public:
  // Expat counts positions from the start of the document, not of the chunk, so the chunk's own
  // start is noted before it is parsed. After a first chunk of 300 bytes the second one starts at
  // 300, and a position of 350 lies 50 bytes into it.
  bool Feed(const char* data, int32_t length) {
    m_chunkStart = m_fed;
    m_fed += length;
    m_stoppedAt = -1;
    return Parse(data, length, false);
  }
  // Meant to be called from a handler, while expat's position is still that of the element's end
  // tag. An end tag of 10 bytes at position 340, in a chunk that starts at 300, gives an end of
  // 350 and so 50 bytes used.
  void StopAfterCurrent() {
    if (!m_parser) return;
    const long long count = XML_GetCurrentByteCount(m_parser);
    // An empty-element tag has no end tag of its own: it ends where its start tag ends.
    const long long end = count > 0 ? XML_GetCurrentByteIndex(m_parser) + count : m_startTagEnd;
    m_stoppedAt = end - m_chunkStart;
    StopParser();
  }
  // Bytes of the last chunk used before a stop, or -1 when the chunk was not stopped.
  long long StoppedAt() const { return m_stoppedAt; }

  // A new expat parser counts from 0 again, so the counts here must start over with it; otherwise
  // the first stop after a restart would be off by the length of the old stream.
  void OnPostCreate() override {
    CXMLParse::OnPostCreate();
    m_fed = 0;
    m_chunkStart = 0;
    m_stoppedAt = -1;
  }
  // Noted at each start tag, because at the end event of an element like <proceed/> expat no
  // longer tells the tag's length.
  void OnStartElement(const char* name, const char** attributes) override {
    if (m_parser) m_startTagEnd = XML_GetCurrentByteIndex(m_parser) + XML_GetCurrentByteCount(m_parser);
    CXMLParse::OnStartElement(name, attributes);
  }

 private:
  // Positions in bytes since the parser was last created, except m_stoppedAt, which counts from
  // the start of the last chunk.
  long long m_fed = 0;
  long long m_chunkStart = 0;
  long long m_startTagEnd = 0;
  long long m_stoppedAt = -1;
};

std::string NWO_GetStreamId() {
  std::lock_guard<std::mutex> lock(streamIdLock);
  return streamId;
}

CWirelaneTcp::CWirelaneTcp(CSessionProc* networkOwner)
    : CSocketTransport(networkOwner, TRANSPORT_TCP) {}

CWirelaneTcp::~CWirelaneTcp() { Close(); }

// Nothing is sent here: the text waits in the owner's queue for the writer thread, so log-in steps
// on the receive thread do not block on the socket. Without an owner the text is dropped.
void CWirelaneTcp::Queue(const std::string& text) {
  if (owner) owner->WritePackage(text.c_str(), ELEMENT_STANZA);
}

// ---------------------------------------------------------------------------------------
// Connecting and closing

bool CWirelaneTcp::TcpConnect() {
  CRefPtr<CTcpClient> tcp;
  {
    // The lock covers only making the client and taking a reference. The connect itself runs
    // outside it, so that other users of the lock need not wait for the network.
    std::lock_guard<std::mutex> lock(clientLock);
    if (!client) client = CRefPtr<CTcpClient>::Adopt(CTcpClient::Create("CWirelaneTcp"));
    tcp = client;
  }
  if (!tcp) return false;
  return ConnectToServer(*tcp.get(), {"Start tcp connect: public network ip, no use proxy", "Start tcp connect, proxy:%d",
                                "Tcp connect successfully:%s(%s):%d", "Tcp connect failure:%s(%s):%d", false});
}

bool CWirelaneTcp::Connect() {
  if (!owner) return false;
  if (!TcpConnect()) return false;
  CRefPtr<CTcpClient> tcp = CurrentClient();
  if (!tcp) return false;
  const std::u16string ip = tcp->ConnectedIp();
  CopyWideFit(server.szAddress, ip);
  // Kept for the log line of a failed send, which names the host and the address reached.
  peerText = WideFieldUtf8(server.szHost) + "(" + qv::Utf16ToUtf8(ip) + ")";

  // A stop of the owner's close that came while the connection was being made holds.
  if (!ClearStopping()) {
    tcp->Close(false);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(parserLock);
    // A parser a close left in place (it began before the connection it closed was made)
    // may still be inside its receive thread.
    if (parser) busyParsers.push_back(std::move(parser));
    // Close compares this number before and after its wait, and so notices that a newer connection
    // has a parser of its own.
    ++parserSerial;
    parser = std::make_unique<CTcpStreamParser>();
    if (!parser->Create()) {
      WL_LOG("client_debug", "Faield to create XML Parser.");
      return false;
    }
    // The first two callbacks cast their void pointer back to CWirelaneTcp and therefore get
    // `this` as it is. The third belongs to the base class and gets a base pointer: a void pointer
    // must return to the type it was made from, as the two addresses can differ.
    parser->SetCallback(0, 0, &CWirelaneTcp::OnStreamStart, this);
    parser->SetCallback(1, 0, &CWirelaneTcp::OnStreamEnd, this);
    parser->SetCallback(1, 1, &CSocketTransport::OnStanza, static_cast<CSocketTransport*>(this));
  }
  // Must come before StartRecvData. In encrypted mode ProcessProceed calls StartTLS from inside a
  // parser callback, which is on the receive thread.
  tcp->ExpectTlsOnReceiveThread(NWO_GetSecurityMode() == kSecurityEncrypted);
  // The parser has to be in place by now, since OnNetworkData ignores data that arrives without
  // one. The last argument makes the receive thread hold a reference to this transport until it
  // has ended.
  if (!tcp->StartRecvData(&NetworkDataProc, &NetworkErrorHandler, static_cast<CSocketTransport*>(this), this)) {
    WL_LOG("client_debug", "Failed to start TCP data receive.");
    return false;
  }
  StartWriter("The write thread is already started");
  return true;
}

void CWirelaneTcp::Close() {
  // Read before the wait for the threads. If another thread connects during that wait, the numbers
  // differ, and the log-in state and the parser belong to the new connection and are left alone.
  const uint64_t serial = ParserSerial();
  const bool receiveEnded = EndWriterAndConnection();
  std::lock_guard<std::mutex> lock(parserLock);
  if (parserSerial != serial) return;
  // The next connection must begin its log-in from the start: with old flags, its first features
  // would be taken for those that follow TLS.
  loginFlags = 0;
  restartPending = 0;
  saslState = 0;
  tlsJustStarted = false;
  SetStreamId(nullptr);
  // The parser is freed only once the receive thread has ended. Otherwise a callback may still be
  // running inside it, and OnNetworkData holds a plain pointer to it, so it is set aside instead
  // of deleted.
  if (receiveEnded) {
    parser.reset();
  } else if (parser) {
    busyParsers.push_back(std::move(parser));
  }
}

bool CWirelaneTcp::CanClose() { return !writerRunning; }

// ---------------------------------------------------------------------------------------
// Writing

void CWirelaneTcp::WriteThreadProc() { RunWriter({.testNetworkEveryPass = false, .endWithOwner = true}); }

// Sends one element from the owner's queue and answers with the send's result. The element is
// marked as written only after the whole buffer went out; a failed send leaves it unmarked.
int32_t CWirelaneTcp::NetworkWriteProc() {
  CQueue* queue = owner ? owner->queue() : nullptr;
  WriterUse use(*this);
  CRefPtr<CTcpClient> tcp = use.Take();
  CTakenElement element(queue);
  // No element was taken, so nothing was sent; 3 has the same value as TCP_SEND_BAD_ARGUMENT.
  if (!element) return 3;
  const int32_t kind = element->kind();
  const int32_t length = element->length();
  // The server may end the stream as soon as it reads the logout package, before this
  // thread hears that the send is done: the end of the connection is the logout's to report.
  if (kind == ELEMENT_LOGOUT) logoutInFlight = true;
  HoldTaken(*element.get());
  // Filled in by the send itself and used only after TCP_SEND_DONE, to note where in the stream a
  // message ends that may later have to count as unsent.
  uint64_t end = 0;
  const int32_t result = tcp ? MarkedSend([&] { return tcp->SendEndingAt(element->data(), length, &end); })
                             : static_cast<int32_t>(TCP_SEND_NO_SOCKET);
  const std::string label = "SOCK: " + std::to_string(tcp ? tcp->SocketNumber() : -1);
  // The element is copied only for its log line, and not at all when that log is off: an
  // element may be as large as the queue (32 MiB), and a stop waits for this thread.
  const bool logged = LOGA_IsLogTypeEnabled("client2es");
  if (result == TCP_SEND_DONE) {
    element.Written();
    if (MayBeUnsentMessage(*element.get())) NoteHanded(*tcp.get(), *element.get(), end);
    if (logged) {
      // The buffer starts empty and grows to the largest element sent: a filled block of 64
      // KiB made up front would stay resident in every idle engine for stanzas of a few
      // hundred bytes.
      if (sendBuffer.size() < static_cast<size_t>(length) + 1) sendBuffer.resize(static_cast<size_t>(length) + 1);
      // The log takes a text that ends with a NUL, so the copy needs one byte more than the
      // element: a stanza of 300 bytes takes 301.
      std::memcpy(sendBuffer.data(), element->data(), static_cast<size_t>(length));
      sendBuffer[static_cast<size_t>(length)] = '\0';
      NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", sendBuffer.data(), label.c_str());
    }
    if (kind == ELEMENT_LOGOUT) {
      // The log-out ends the stream: what went before it gets the share of a close to reach
      // the server's system before the session hears that it is out.
      WaitDrained(std::chrono::steady_clock::now() + kDrainShare);
      // The report comes before the flag is cleared. Until then the flag silences the receive
      // thread's end of stream, and afterwards `stopping`, set by the report, does; in the other
      // order both could be unset for a moment and the wrong code be reported.
      ReportClosed(CLOSE_LOGOUT_SENT);
      logoutInFlight = false;
    }
    return TCP_SEND_DONE;
  }
  // The logout did not go out, so the end of the connection is again the receive side's to report.
  logoutInFlight = false;
  if (logged) {
    // Put together once, straight from the element (up to its first NUL, as a text).
    const char* data = reinterpret_cast<const char*>(element->data());
    const size_t shown = strnlen(data, static_cast<size_t>(length));
    // A send that fails because the transport is being stopped is expected, and its log line says
    // so.
    std::string text = stopping ? "Send request socket closed: " : "Send request error: ";
    // The 8 is the length of ", data: ", so the appends below fit without growing the text again.
    text.reserve(text.size() + peerText.size() + 8 + shown);
    text.append(peerText).append(", data: ").append(data, shown);
    NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", text.c_str(), label.c_str());
  }
  return result;
}

// The exchange lets only the first caller through, so a connection that ends on both the writer
// and the receive thread is reported once. `stopping` is set before the wake-ups, so that a thread
// woken here already sees it.
void CWirelaneTcp::ReportClosed(int32_t code) {
  if (stopping.exchange(true)) return;
  writerWake.notify_all();
  if (CQueue* queue = owner ? owner->queue() : nullptr) queue->Wake();
  APF_CallbackHandler(owner, kKindSocketClose, code, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------
// Receiving

int32_t CWirelaneTcp::OnNetworkData(const char* data, int32_t length) {
  if (!data || length <= 0 || stopping || !owner || !owner->valid || !parser) return 0;
  // Close may retire the parser while a callback runs inside it: this call keeps using it.
  CTcpStreamParser* current = parser.get();
  // One chunk can hold the end of one stream and the start of the next. If a chunk of 500 bytes
  // has its restarting element end at byte 120, the old parser gets the first 120 and the new one
  // the other 380 in a second pass.
  while (length > 0) {
    const bool parsed = current->Feed(data, length);
    // Checked before the parse result, because a parser stopped by its own handler has not met
    // malformed XML, whatever Feed answered.
    if (restartPending) {
      long long used = current->StoppedAt();
      // A restart without a usable stop position counts the whole chunk as used.
      if (used < 0 || used > length) used = length;
      const bool secured = std::exchange(tlsJustStarted, false);
      // Safe to replace the expat parser only here, after Feed has returned and no handler is
      // running in it.
      RestartStream();
      restartPending = 0;
      if (secured) {
        // Whatever came in clear behind "proceed" cannot be trusted.
        if (used < length) WL_LOG("es2client", "tcp dropped %lld bytes sent in clear after proceed", length - used);
        break;
      }
      data += used;
      length -= static_cast<int32_t>(used);
      continue;
    }
    if (!parsed) {
      WL_LOG("es2client", "tcp parse xml failed : %s", current->GetErrorString());
      // The end is reported here, with its own code, before the negative answer goes back to the
      // caller.
      ReportReceiveEnd(CLOSE_NOT_WELL_FORMED);
      return -1;
    }
    break;
  }
  return 0;
}

void CWirelaneTcp::OnNetworkClosed() {
  // A stopping transport reports nothing more, and its owner may be gone.
  if (stopping || !owner || !owner->valid) return;
  // The same closed socket gets a different code when the machine itself has no network.
  const int32_t code = IsNetworkAvailable() ? CLOSE_RECEIVE_CLOSED : CLOSE_NO_NETWORK;
  WL_LOG("client_debug", "Network recv error");
  ReportReceiveEnd(code);
}

// While a logout is being sent the writer reports the end, so this side stays silent. A stream the
// server closed in good order is reported at once; other ends go through NetworkErrorProc.
void CWirelaneTcp::ReportReceiveEnd(int32_t code) {
  if (logoutInFlight) return;
  if (code == CLOSE_STREAM_ENDED) {
    ReportClosed(code);
  } else {
    NetworkErrorProc(code);
  }
}

void CWirelaneTcp::OnStreamStart(XmlNode* node, void* self) {
  auto* transport = static_cast<CWirelaneTcp*>(self);
  if (!transport->owner || !transport->owner->valid) return;
  if (Is(node->name, "stream:stream")) {
    // A header without an id leaves the earlier id in place.
    if (const char* id = xml_GetAttr(node, "id")) SetStreamId(id);
  }
}

// Runs when the server closes the stream element, which can happen before the socket itself
// closes.
void CWirelaneTcp::OnStreamEnd(XmlNode*, void* self) {
  auto* transport = static_cast<CWirelaneTcp*>(self);
  if (!transport->owner || !transport->owner->valid) return;
  transport->ReportReceiveEnd(CLOSE_STREAM_ENDED);
}

// Chooses the handler by the name of the top-level element. Log-in elements are mostly checked for
// their namespace too, here or in their handler. An unknown element is logged and leaves
// lastRecvTick as it was, though it has already counted as a sign of life.
void CWirelaneTcp::ProcessProtocol(XmlNode* node) {
  if (!owner || !owner->valid || !node || !node->name) return;
  // Any element is a sign of life.
  pongSeen = true;
  const char* name = node->name;
  const char* xmlns = xml_GetAttr(node, "xmlns");
  if (Is(name, "compressed")) {
    ProcessCompressed(node);
  } else if (Is(name, "stream:features")) {
    ProcessFeatures(node);
  } else if (Is(name, "proceed")) {
    ProcessProceed(node);
  } else if (Is(name, "challenge")) {
    if (Is(xmlns, kSaslNs)) {
      ProcessChallenge(node);
    } else {
      owner->AddLoginLogA("SASL auth failure: challenge error");
    }
  } else if (Is(name, "success")) {
    if (Is(xmlns, kSaslNs)) ProcessSuccess(node);
  } else if (Is(name, "failure")) {
    ProcessFailure(node);
  } else if (Is(name, "message") || Is(name, "presence") || Is(name, "iq")) {
    ENR_DispatchStanza(node, owner);
  } else if (Is(name, "restore_session")) {
    ProcessRestoreSession(node);
  } else if (Is(name, "stream:error")) {
    // The child is passed on, not the error, so that ProcessFailure judges by the child's own
    // xmlns; with the streams namespace that ends in code 23. Other stream errors get no handling
    // here.
    if (XmlNode* unsupported = xml_GetChild(node, "unsupported-version")) ProcessFailure(unsupported);
  } else {
    LOGA_logA("Wirelane", __FILE__, __LINE__, __func__, "nontrace", "Wirelane", 0, "tcp Invalid top-level tag : %s",
              name);
    return;
  }
  lastRecvTick = NetNowMs();
}

// ---------------------------------------------------------------------------------------
// The stream log-in

int32_t CWirelaneTcp::StartAuth() {
  // The stream element is left open on purpose: in XMPP the whole connection is one XML document,
  // and the stanzas are its children. The server answers with its features, and ProcessFeatures
  // carries the log-in on.
  if (!owner || !owner->valid) return -1;
  char language[101] = {};
  PALA_GetOSLang(language, sizeof language);
  Queue(std::string("<stream:stream to='") + kServerDomain +
        "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' xml:lang='" + language +
        "' version='" + kStreamVersion + "'>");
  owner->AddLoginLogA("stream:stream - query features");
  return 0;
}

// The server begins a new XML document after TLS or SASL, which the old parser would reject as a
// second root, so the parser starts afresh before the new header is queued.
void CWirelaneTcp::RestartStream() {
  if (parser) parser->Create();
  Queue(std::string("<stream:stream to='") + kServerDomain +
        "' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='" + kStreamVersion + "'>");
}

// Only marks the restart and stops the parser behind the current element. Recreating the parser
// here would destroy it while its own handler is still on the stack.
void CWirelaneTcp::RequestRestart() {
  restartPending = 1;
  if (parser) parser->StopAfterCurrent();
}

void CWirelaneTcp::SendNonSASLAuth() {
  if (!owner || !owner->GetLoginInfo()) return;
  auto* request = new CIqAuth(owner);
  // The id is read before the request is handed to the list, and the request is listed before its
  // text is queued, so that a quick answer already finds it.
  const int32_t id = request->id;
  CRequestList::Add(request);
  const char16_t* token = owner->GetAuthToken();
  if (!owner->queue() || !token) return;
  char* utf8 = nullptr;
  if (!PALA_TextEncode2(token, &utf8) || !utf8) {
    PALA_FreeMemory(utf8);
    return;
  }
  const std::string text = "<iq type='set' id='" + NWO_GetStanzaIdPrefixA() + std::to_string(id) +
                           "'><query xmlns='jabber:iq:auth'><authn-token>" + utf8 + "</authn-token></query></iq>";
  PALA_FreeMemory(utf8);
  Queue(text);
  owner->AddLoginLogA("NonSASL get auth method request");
}

// Each new stream brings features again, and the flags tell which step they belong to. The first
// lead to STARTTLS in encrypted mode or to the token log-in in plain mode; those after TLS lead to
// the token log-in; those after a SASL success must offer bind and session. Without TLS, later
// features are ignored.
void CWirelaneTcp::ProcessFeatures(XmlNode* features) {
  if ((loginFlags & kLoginFirstFeatures) == 0) {
    loginFlags |= kLoginFirstFeatures;
    owner->AddLoginLogA("stream:stream - query features successfully");
    if ((loginFlags & kLoginTlsEstablished) == 0 && NWO_GetSecurityMode() == kSecurityEncrypted) {
      XmlNode* starttls = xml_GetChild(features, "starttls");
      const char* xmlns = starttls ? xml_GetAttr(starttls, "xmlns") : nullptr;
      if (Is(xmlns, kTlsNs)) {
        Queue("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        owner->AddLoginLogA("Start the TLS negotiation");
        // The log-in goes on when the server answers with "proceed" or "failure"; no token may be
        // queued before that.
        return;
      }
      const char* reason = xmlns ? "starttls is not \"urn:ietf:params:xml:ns:xmpp-tls\", use nonsasl auth"
                                 : "starttls not find, use nonsasl auth";
      // Without STARTTLS the token would travel in clear: only an explicit test setting
      // lets the log-in go on unencrypted.
      if (!NWO_GetTlsSettings().allowPlainFallback) {
        owner->AddLoginLogA("%s", xmlns ? "starttls is not \"urn:ietf:params:xml:ns:xmpp-tls\", TLS required"
                                        : "starttls not find, TLS required");
        ReportTlsFailure();
        return;
      }
      // The mode is changed so that the test below takes the plain path in this same pass.
      NWO_SetSecurityMode(kSecurityPlain);
      owner->AddLoginLogA("%s", reason);
    }
    if (NWO_GetSecurityMode() == kSecurityPlain) SendNonSASLAuth();
    return;
  }
  if ((loginFlags & kLoginTlsEstablished) == 0) return;
  if (saslState != kSaslSucceeded) {
    SendNonSASLAuth();
    return;
  }
  XmlNode* bind = xml_GetChild(features, "bind");
  XmlNode* session = xml_GetChild(features, "session");
  const char* missing = nullptr;
  // The checks run in order and the first one that fails gives the log line; each of them reports
  // the same code.
  if (!bind) {
    missing = "sasl error: not find \"bind\"";
  } else if (!Is(xml_GetAttr(bind, "xmlns"), kBindNs)) {
    missing = "sasl error: bind is not find \"urn:ietf:params:xml:ns:xmpp-bind\"";
  } else if (!session) {
    missing = "sasl error: not find \"session\"";
  } else if (!Is(xml_GetAttr(session, "xmlns"), kSessionNs)) {
    missing = "sasl error: session is not find \"urn:ietf:params:xml:ns:xmpp-session\"";
  }
  if (missing) {
    owner->AddLoginLogA("%s", missing);
    ReportSaslResult(10, nullptr);
    return;
  }
  owner->ProcessResBind();
}

// The handshake runs right here on the receive thread, so nobody else reads from the socket while
// it goes on.
void CWirelaneTcp::ProcessProceed(XmlNode* proceed) {
  if (!Is(xml_GetAttr(proceed, "xmlns"), kTlsNs)) {
    owner->AddLoginLogA("TLS negotiation failure: xmlns is not urn:ietf:params:xml:ns:xmpp-tls");
    ReportTlsFailure();
    return;
  }
  owner->AddLoginLogA("TLS negotiation successfully");
  owner->AddLoginLogA("Start the TLS connection");
  CRefPtr<CTcpClient> tcp = CurrentClient();
  if (!tcp || tcp->StartTLS() != 0) {
    owner->AddLoginLogA("TLS connection failure");
    ReportTlsFailure();
    return;
  }
  owner->AddLoginLogA("TLS connection successfully");
  loginFlags |= kLoginTlsEstablished;
  NWO_FreeRestoreSessionToken();
  // Tells OnNetworkData to drop the rest of the chunk, so it must be set before that method
  // handles the restart.
  tlsJustStarted = true;
  RequestRestart();
}

void CWirelaneTcp::ProcessCompressed(XmlNode* compressed) {
  if (Is(xml_GetAttr(compressed, "xmlns"), kCompressNs)) RequestRestart();
}

void CWirelaneTcp::ProcessChallenge(XmlNode*) {
  // The client starts no SASL exchange of its own, so there is no challenge to answer.
}

void CWirelaneTcp::ProcessSuccess(XmlNode* success) {
  // A success that carries a jid means a session exists already; the stream is not restarted and
  // the log-in waits at this point.
  if (const char* jid = xml_GetAttr(success, "jid")) {
    NWO_ReportSessionExists(owner, jid);
    return;
  }
  owner->AddLoginLogA("SALS auth request successfully");
  // Set before the restart, so that the features of the new stream are taken for the bind step.
  saslState = kSaslSucceeded;
  RequestRestart();
}

// The namespace tells which step failed. A failure without one counts as a TLS failure, and one of
// an unknown namespace is ignored.
void CWirelaneTcp::ProcessFailure(XmlNode* failure) {
  const char* xmlns = xml_GetAttr(failure, "xmlns");
  if (!xmlns) {
    owner->AddLoginLogA("TLS start failure: not found xmlns");
    ReportTlsFailure();
    return;
  }
  if (Is(xmlns, kTlsNs)) {
    owner->AddLoginLogA("TLS start failure: es return failure");
    ReportTlsFailure();
    return;
  }
  if (Is(xmlns, kCompressNs)) {
    RequestRestart();
    return;
  }
  if (Is(xmlns, kStreamsNs)) {
    ReportSaslResult(23, nullptr);
    return;
  }
  if (!Is(xmlns, kSaslNs)) return;
  if (saslState == kSaslSucceeded) {
    owner->AddLoginLogA("SALS auth request failure: unkown");
    ReportSaslResult(kTlsFailureCode, nullptr);
    return;
  }
  // The table's order decides when a failure holds several conditions. Code 101 is the exception
  // among them: it sends the client to other servers, so their list goes along with it.
  for (const LoginCondition& condition : kLoginConditions) {
    XmlNode* child = xml_GetChild(failure, condition.name);
    if (!child) continue;
    owner->AddLoginLogA("SALS auth request failure: %s", condition.name);
    if (condition.code != 101) {
      ReportSaslResult(condition.code, nullptr);
      return;
    }
    XmlNode* servers = xml_GetChild(failure, "eimserver");
    // The server list may stand beside the condition or inside it; the one beside it is preferred.
    ReportRedirect(servers ? servers : xml_GetChild(child, "eimserver"));
    return;
  }
  owner->AddLoginLogA("SALS auth request failure: unknown");
  ReportSaslResult(109, nullptr);
}

void CWirelaneTcp::ProcessRestoreSession(XmlNode* restore) {
  const char* respond = xml_GetAttr(restore, "respond");
  if (respond && strcasecmp(respond, "success") == 0) {
    owner->AddLoginLogA("Restore session successfully");
    NWOS_LoginRes* result = NWOS_LoginRes_New(1);
    if (!result) return;
    if (owner->GetLoginInfo()) result->pszJID = NWO_str_dup_w(owner->UserJid().c_str());
    result->nForceModify = 0;
    APF_CallbackHandler(owner, SASL_SESSION, 0, nullptr, result, nullptr);
    // Freed as soon as the callback has returned, so this method keeps ownership throughout.
    NWOS_LoginRes_Free(result);
    return;
  }
  // On a refusal the token is dropped before the reason is looked at, whichever reason it turns
  // out to be.
  NWO_FreeRestoreSessionToken();
  const char* error = xml_GetAttr(restore, "error");
  for (const LoginCondition& condition : kRestoreErrors) {
    if (!error || strcasecmp(error, condition.name) != 0) continue;
    owner->AddLoginLogA("Restore session failure: %s", condition.name);
    if (condition.code != 101) {
      ReportSaslResult(condition.code, nullptr);
      return;
    }
    ReportRedirect(xml_GetChild(restore, "eimserver"));
    return;
  }
  // These two reasons come as child elements, not in the "error" attribute, so they are looked for
  // once the attribute has matched nothing or is absent.
  for (const LoginCondition& condition : {LoginCondition{"client-version-lower", 107}, LoginCondition{"password-weakest", 108}}) {
    if (!xml_GetChild(restore, condition.name)) continue;
    owner->AddLoginLogA("Restore session failure: %s", condition.name);
    ReportSaslResult(condition.code, nullptr);
    return;
  }
  owner->AddLoginLogA("Restore session failure");
  // Without a known reason nothing is reported as failed: a new stream is opened, and its features
  // lead back into ProcessFeatures.
  RequestRestart();
}

void CWirelaneTcp::ReportSaslResult(int32_t code, NWOS_LoginRes* result) {
  APF_CallbackHandler(owner, SASL_RES, code, nullptr, result, nullptr);
}

void CWirelaneTcp::ReportRedirect(XmlNode* servers) {
  NWOS_LoginRes* redirect = NWOS_LoginRes_New(1);
  if (redirect) {
    redirect->pVUVServer = ParseAuthItemNotFindServerNode(servers);
    redirect->nForceModify = 0;
  }
  // The code is reported even when no result could be made; the redirect then carries no servers.
  ReportSaslResult(101, redirect);
  if (redirect) NWOS_LoginRes_Free(redirect);
}

void CWirelaneTcp::ReportTlsFailure() { ReportSaslResult(kTlsFailureCode, nullptr); }

}  // namespace wirelane
