/*
 * Runs two blocking WinInet connections, each served by its own thread: the writer POSTs queued
 * stanzas one at a time, and the poll keeps asking the server for its pushes. Connect opens the
 * writer's side and starts its thread; StartSession later moves the writer to the session path and
 * then starts the poll. The threads share the stop flags, session.established and the two client
 * slots, whose pointers clientLock guards. Stop sets the flags and closes the handles, which
 * breaks off a blocked request. Close does the same, then deals with the threads, and only
 * afterwards frees the clients they use.
 */
#include "core/httptrans/WirelaneHttp.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "core/http/EngineSettings.h"
#include "core/http/HttpClient.h"
#include "core/httptrans/HttpBinding.h"
#include "core/transport/SessionProc.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestList.h"
#include "core/dispatch/SendQueue.h"
#include "core/util/LibraryThreads.h"
#include "core/util/MaskedLog.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/WirelaneLog.h"
#include "core/ws/TokenAuth.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "win32/joiner.h"

namespace wirelane {

namespace {

constexpr size_t kInitialSendBuffer = 65537;
constexpr size_t kRoomAroundElement = 1025;
constexpr DWORD kWriterPauseMs = 50;
constexpr char kBindingAgent[] = "Mozilla/4.0 (compatible; )";
constexpr char kPollBody[] = "<body/>";

bool ReadGatewayEnabled() { return NWO_ReadTestInt(u"SERVER", u"vuv_gateway_enable", 0) != 0; }

bool ReadGatewayServer(std::string& server) {
  WCHAR text[128] = {};
  NWO_ReadTestString(u"SERVER", u"vuv_gateway_server", text, 128);
  server = WideFieldUtf8(text);
  return true;
}

// Without the test setting this is a plain connect to the host. With it, the connection goes to
// the gateway instead, given as host:port: "gw:8080" yields host gw and port 8080, text after a
// second colon is ignored, and without a colon the port stays 0.
bool OpenWithGateway(const std::string& host, CHttpClient* client, uint16_t port, bool secure) {
  if (!client || host.empty()) return false;
  if (!ReadGatewayEnabled()) return CHttpClient::ConnectWithProxy(host.c_str(), client, port, secure);
  std::string gateway;
  if (!ReadGatewayServer(gateway)) return false;
  const size_t colon = gateway.find(':');
  // With no colon, find returns npos, which the min turns into the limit of 127 characters.
  std::string gatewayHost = gateway.substr(0, std::min<size_t>(colon, 127));
  uint16_t gatewayPort = 0;
  if (colon != std::string::npos) {
    const std::string rest = gateway.substr(colon + 1);
    gatewayPort = static_cast<uint16_t>(std::strtoul(rest.substr(0, rest.find(':')).c_str(), nullptr, 10));
  }
  return client->Open(gatewayHost.c_str(), gatewayPort, false, nullptr, nullptr, nullptr, secure ? 2 : 1, kBindingAgent);
}

// Tells the gateway which server to forward to, since the connection itself names only the
// gateway. A header belongs to one request, so this has to follow each OpenRequest, as it does in
// OpenClient and ReopenSend.
void AddGatewayHeader(CHttpClient* client, const std::string& host, uint16_t port) {
  if (!client || !ReadGatewayEnabled()) return;
  const std::string header = "eimserver: https://" + host + ":" + std::to_string(port);
  client->AddRequestHeaders(header.c_str());
}

// The time-outs and retries of both connections.
void SetConnectionOptions(CHttpClient* client) {
  // WinInet requests take over the options their connect handle has when they are opened, so
  // OpenClient calls this before OpenRequest. Apart from the retry count the values are
  // milliseconds: 1 second to connect and 5 minutes to send or receive, which leaves the server
  // time to hold a poll.
  HINTERNET connection = client->connectHandle();
  if (!connection) return;
  const DWORD values[][2] = {{INTERNET_OPTION_CONNECT_TIMEOUT, 1000},
                             {INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, 300000},
                             {INTERNET_OPTION_CONTROL_SEND_TIMEOUT, 300000},
                             {INTERNET_OPTION_CONNECT_BACKOFF, 1000},
                             {INTERNET_OPTION_CONNECT_RETRIES, 1}};
  for (const auto& option : values) {
    // InternetSetOptionA takes a non-const buffer, hence the local copy of the table's value.
    DWORD value = option[1];
    InternetSetOptionA(connection, option[0], &value, sizeof value);
  }
}

// Reads the whole reply into buffer (NUL-terminated); its length.
size_t ReadReply(CHttpClient& client, std::vector<char>& buffer) {
  return NWO_ReadWholeReply(
      client.QueryContentLength(), [&client](char* into, uint32_t room) { return client.Response(into, room); },
      buffer);
}

// The caller must hold clientLock, because Stop reads the same slots from other threads.
void CloseClient(std::unique_ptr<CHttpClient>& client) {
  if (!client) return;
  client->CloseHandles();
  client.reset();
}

constexpr UnparsedReplyLog kUnparsedBindingReply{"Wirelane", "htpp parse xml failed: "};

}  // namespace

// Cuts from the first opening tag to the last closing one, so several photos collapse into one
// note together with the text between them: "a<BINVAL>xyz</BINVAL>b" keeps a, the note and b.
// Without a closing tag everything from the opening tag on is dropped.
void DealRecvHttpBuffLog(const char* text, const char* host) {
  if (!text) return;
  std::string shown = text;
  const size_t open = shown.find("<BINVAL>");
  if (open != std::string::npos) {
    const size_t close = shown.rfind("</BINVAL>");
    std::string kept = shown.substr(0, open);
    if (close != std::string::npos && close >= open) {
      kept += "<BINVAL>do not show this photo data in log";
      kept += shown.substr(close);
    }
    shown = std::move(kept);
  }
  WL_LOG("client2es", "Recv response: %s,\n          data: %s", host ? host : "", shown.c_str());
}

CWirelaneHttp::CWirelaneHttp(CSessionProc* networkOwner)
    : CHttpBindingTransport(networkOwner, TRANSPORT_HTTP), sendBuffer(kInitialSendBuffer) {}

// Destroying a std::thread that is still joinable ends the process, so the threads have to be
// dealt with before the members go.
CWirelaneHttp::~CWirelaneHttp() { Close(); }

// ---------------------------------------------------------------------------------------
// Connecting and closing

bool CWirelaneHttp::Connect() {
  // Close raises the stop flags itself, so they can be cleared only after it has run.
  Close();
  useIp = false;
  session.established = false;
  ResetLocalIpCheck();
  // As for the other transports: a stop of the owner's close before this reset holds.
  if (!ClearStopping()) return false;
  postsCut = false;
  SetHost(WideFieldUtf8(server.szHost));
  port = server.wPort;
  // Makes two attempts at most: first the configured host, then the address remembered for it.
  // When no address is remembered the second attempt uses the host name again. useIp stays set
  // after the second, which also keeps the writer from trying the address once more when its auth
  // fails.
  while (true) {
    if (useIp) {
      WCHAR address[128] = {};
      if (ADDRA_GetIPByDomain(server.szHost, address, 128) > 0 && address[0] != 0) SetHost(WideFieldUtf8(address));
    }
    const std::string current = Host();
    if (owner) owner->AddLoginLogA("Start HTTP/HTTPS connnect: %s:%d; use ip:%d", current.c_str(), port, useIp.load());
    if (OpenConnection()) break;
    if (owner) owner->AddLoginLogA("HTTP/HTTPS connnect failure: %s:%d; use ip:%d", current.c_str(), port, useIp.load());
    if (useIp) {
      Close();
      return false;
    }
    useIp = true;
  }
  if (!writerThread.joinable()) {
    // Set before the thread exists: otherwise CanClose could answer true between the thread's
    // creation and its first statement.
    writerRunning = true;
    writerThread = std::thread([this] { WriteThreadProc(); });
  }
  if (owner)
    owner->AddLoginLogA("HTTP/HTTPS connnect successfully: %s:%d; use ip:%d", Host().c_str(), port, useIp.load());
  return writerThread.joinable();
}

CHttpClient* CWirelaneHttp::OpenClient(std::unique_ptr<CHttpClient>& slot, const std::string& path, bool setProxy) {
  auto client = std::make_unique<CHttpClient>();
  CHttpClient* raw = client.get();
  {
    // The new client goes into its slot before it connects, so a Stop from another thread can find
    // it and close its handles during the slow steps below. Those steps run without the lock,
    // through the raw pointer, so that Stop need not wait for them.
    std::lock_guard<std::mutex> lock(clientLock);
    CloseClient(slot);
    slot = std::move(client);
  }
  const std::string current = Host();
  if (!OpenWithGateway(current, raw, port, secureMode == 2)) return nullptr;
  if (setProxy) raw->SetProxy();
  SetConnectionOptions(raw);
  if (!raw->OpenRequest(path.c_str(), HTTP_METHOD_POST)) return nullptr;
  AddGatewayHeader(raw, current, port);
  return raw;
}

bool CWirelaneHttp::OpenConnection() {
  try {
    return OpenClient(sendClient, "/", true) != nullptr;
  } catch (...) {
    return false;
  }
}

// Moves the writer to the remembered address after an auth could not be sent. It gives up when
// that address is already the current host, as a retry would only repeat the failed attempt. The
// host stays changed even when the new connection fails.
bool CWirelaneHttp::UseLastIp() {
  WCHAR address[512] = {};
  if (ADDRA_GetIPByDomain(server.szHost, address, 512) <= 0 || address[0] == 0) return false;
  const std::string last = WideFieldUtf8(address);
  const std::string before = Host();
  if (last == before) return false;
  if (owner) owner->AddLoginLogA("HTTP/HTTPS start use last ip connect: %s", before.c_str());
  SetHost(last);
  const bool opened = OpenConnection();
  if (owner)
    owner->AddLoginLogA(opened ? "HTTP/HTTPS use last ip connect successfully: %s"
                               : "HTTP/HTTPS use last ip connect failure: %s",
                        last.c_str());
  return opened;
}

void CWirelaneHttp::Stop() {
  // The flags go up before the handles close: a request broken off by the close fails at once on
  // its own thread, which must already see that it was cut and not lost. The threads are neither
  // joined nor their clients freed here; that is left to Close.
  stopping = true;
  postsCut = true;
  GiveUpLocalIpOnClose();
  authRequestId = 0;
  std::lock_guard<std::mutex> lock(clientLock);
  if (sendClient) sendClient->CloseHandles();
  if (pollClient) pollClient->CloseHandles();
}

void CWirelaneHttp::Close() {
  useIp = false;
  stopping = true;
  postsCut = true;
  session.established = false;
  authRequestId = 0;
  {
    std::lock_guard<std::mutex> lock(clientLock);
    if (sendClient) sendClient->CloseHandles();
    if (pollClient) pollClient->CloseHandles();
  }
  // The handles are closed by now, so a thread blocked in a request gets its error and leaves its
  // loop; otherwise the wait here could last as long as the receive time-out.
  for (std::thread* thread : {&writerThread, &pollThread}) qv::JoinOrHandOver(*thread, NWO_LibraryThreads());
  {
    // The clients go last, since both threads work through raw pointers taken from these slots.
    std::lock_guard<std::mutex> lock(clientLock);
    CloseClient(sendClient);
    CloseClient(pollClient);
  }
  session.End();
}

bool CWirelaneHttp::CanClose() { return !writerRunning && !pollRunning; }

// ---------------------------------------------------------------------------------------
// Writing

void CWirelaneHttp::WriteThreadProc() {
  writerRunning = true;
  if (!stopping) {
    while (owner && owner->valid) {
      WriterPass();
      // The code for a failure that NetworkWriteProc does not name more closely; only a failed
      // auth replaces it.
      int32_t code = CLOSE_SEND_FAILED;
      const int32_t result = NetworkWriteProc(code);
      if (result == 3) {
        // An empty queue is polled again after 50 ms. After a handled stanza (5) the loop goes on
        // without a pause, so a backlog drains at full speed.
        std::this_thread::sleep_for(std::chrono::milliseconds(kWriterPauseMs));
      } else if (result != 5) {
        // A missing network is the better explanation of a failure, but not of one that a stop
        // brought about.
        if (!stopping && !IsNetworkAvailable()) code = CLOSE_NO_NETWORK;
        NetworkErrorProc(code);
        break;
      }
      if (stopping) break;
    }
  }
  writerRunning = false;
}

int32_t CWirelaneHttp::NetworkWriteProc(int32_t& code) {
  CQueue* queue = owner ? owner->queue() : nullptr;
  int32_t kind = 0;
  int32_t length = 0;
  if (!queue || queue->PeekMsg(&kind, &length) != QUEUE_READ) return 3;
  // The queue may have changed since the peek, so an element that is no longer there counts as
  // nothing queued. The kind is then read again from the element really taken.
  CTakenElement element(queue);
  if (!element) return 3;
  kind = element->kind();
  std::string text;
  text.reserve(static_cast<size_t>(element->length()) + kRoomAroundElement);
  // A logout goes out exactly as it was queued; other kinds are wrapped, so a stanza of 20 bytes
  // becomes a POST of 6 + 20 + 7 = 33 bytes.
  if (kind != ELEMENT_LOGOUT) text += "<body>";
  text.append(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
  if (kind != ELEMENT_LOGOUT) text += "</body>";

  auto failed = [&](const char* error, bool withText) -> int32_t {
    const std::string current = Host();
    // A stop silences the failure: nothing is logged or called back, except that an auth failing
    // without an error text still reaches the login callback below.
    if (stopping && (withText || kind != ELEMENT_AUTH)) return 4;
    if (!stopping) {
      if (withText) {
        WL_LOG("client_debug", "Send request: %s, err: %s", current.c_str(), error);
      } else {
        WL_LOG("NWOHttpWrite", "Send request: %s, Network write error", current.c_str());
      }
    }
    if (kind == ELEMENT_AUTH) {
      code = CLOSE_HTTP_AUTH_FAILED;
      if (owner)
        owner->AddLoginLogA("HTTP/HTTPS auth: send request failure, error:%s, host:%s", withText ? error : "unknown",
                            current.c_str());
      APF_CallbackHandler(owner, HTTP_CONNECT_RES, withText ? CLOSE_HTTP_AUTH_FAILED : 0x7FFFFFFF, nullptr, nullptr,
                          nullptr);
    }
    return 4;
  };
  // The server may drop the session (and so the poll) as soon as it reads the logout
  // package: the end of the connection is the logout's to report.
  struct InFlight {
    std::atomic<bool>& flag;
    ~InFlight() { flag = false; }
  } inFlight{logoutInFlight};
  // InFlight clears the flag on every way out of this function. Meanwhile the poll thread keeps
  // quiet about its own errors.
  logoutInFlight = kind == ELEMENT_LOGOUT;
  // A message given up is reported on this thread, which Close joins. A POST the stop cut
  // is no send the server lost: its message goes back uncounted, and the close's own report
  // (before the close returns) names it, not this thread's, which the ended session refuses.
  auto settleFailed = [&](PostFate fate) {
    if (!(fate == PostFate::kLost && postsCut))
      NWO_SettleFailedPost(element, fate, [this](const CElement& given) { return ReportMessageFailed(given); });
    element.Settle();
  };
  while (true) {
    try {
      const int32_t status = PostAndRead(text, kind);
      // A stanza is out only once the server answered its POST with 200. One it refused was
      // read: it is reported and the writer goes on. A session the server no longer knows
      // loses the connection, and the message goes out again after it or is reported.
      if (status != 200 && kind != ELEMENT_AUTH && kind != ELEMENT_LOGOUT) {
        const PostFate fate = NWO_PostFate(status);
        settleFailed(fate);
        if (fate == PostFate::kRefused) {
          WL_LOG("client_debug", "Send request: %s, refused with HTTP status %d", Host().c_str(), status);
          return 5;
        }
        return failed(("HTTP status " + std::to_string(status)).c_str(), true);
      }
      // Reached with status 200, or with any status for an auth or a logout, which the test above
      // lets through.
      element.Written();
      return 5;
    } catch (const CHttpClientException& error) {
      const char* reason = error.what() && *error.what() ? error.what() : "unknown";
      // An auth gets one more try at the remembered address, and setting useIp first makes sure it
      // is just one. `continue` posts the same text again, so the element is not settled until the
      // last try has failed. Other kinds are not repeated here.
      if (!stopping && kind == ELEMENT_AUTH && !useIp) {
        useIp = true;
        if (owner)
          owner->AddLoginLogA("HTTP/HTTPS auth: send request failure, error:%s, host:%s", reason, Host().c_str());
        if (UseLastIp()) continue;
      }
      settleFailed(PostFate::kLost);
      return failed(reason, true);
    } catch (...) {
      if (!stopping && kind == ELEMENT_AUTH && !useIp) {
        useIp = true;
        if (owner) owner->AddLoginLogA("HTTP/HTTPS auth: send request failure, error:unknown, host:%s", Host().c_str());
        if (UseLastIp()) continue;
      }
      settleFailed(PostFate::kLost);
      return failed("unknown", false);
    }
  }
}

int32_t CWirelaneHttp::PostAndRead(const std::string& text, int32_t kind) {
  CHttpClient* client;
  {
    // The lock covers only the reading of the pointer. Held across the request, it would make Stop
    // wait for the very answer it is meant to break off.
    std::lock_guard<std::mutex> lock(clientLock);
    client = sendClient.get();
  }
  if (!client) throw CHttpClientException("request failed...");
  client->RequestPost(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
  const std::string current = Host();
  // The request is copied into its log line only while that log is on.
  if (LOGA_IsLogTypeEnabled("client2es")) {
    const std::string line = "Send request: " + current + ",\n         data: " + text;
    NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", line.c_str(), "");
  }
  const int32_t status = client->QueryResult();
  // Any HTTP answer counts as connected, so the login hears 0 before the status is looked at.
  // Without an answer the client throws and this line is not reached.
  if (kind == ELEMENT_AUTH) APF_CallbackHandler(owner, HTTP_CONNECT_RES, 0, nullptr, nullptr, nullptr);
  if (status == 200) {
    // The reply is read for every kind but parsed only for the auth of a session not yet
    // established; later pushes arrive through the poll.
    const size_t length = ReadReply(*client, sendBuffer);
    if (!session.established && kind == ELEMENT_AUTH) {
      if (owner) owner->AddLoginLogA("HTTP/HTTPS auth: send request successfully");
      const std::string reply = "Send request: " + current + ",\n         data: " + sendBuffer.data();
      NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", reply.c_str(), "");
      if (!ParseReply(static_cast<int32_t>(length), sendBuffer.data(), kUnparsedBindingReply) && owner)
        owner->AddLoginLogA("HTTP/HTTPS auth: parse server returned protocol failure");
    }
  }
  if (kind == ELEMENT_LOGOUT) {
    // exchange lets only the first to stop the transport report: if Stop or Close came earlier,
    // the logout adds no second notice. Clearing the session then ends the poll loop, whatever the
    // status was.
    if (!stopping.exchange(true)) APF_CallbackHandler(owner, kKindSocketClose, CLOSE_LOGOUT_SENT, nullptr, nullptr, nullptr);
    session.established = false;
  }
  return status;
}

// ---------------------------------------------------------------------------------------
// The session and the long poll

bool CWirelaneHttp::ReopenSend() {
  std::lock_guard<std::mutex> lock(clientLock);
  if (!sendClient) return false;
  bool opened = false;
  try {
    // The connection is kept and a new request opened on it, so the POSTs after the login go to
    // the session's path instead of the "/" used for the auth.
    opened = sendClient->OpenRequest(SessionPath().c_str(), HTTP_METHOD_POST);
  } catch (...) {
    return false;
  }
  // A failure to add the header is swallowed: the result remains that of OpenRequest.
  try {
    AddGatewayHeader(sendClient.get(), Host(), port);
  } catch (...) {
  }
  return opened;
}

bool CWirelaneHttp::InitHttpPoll() {
  // An earlier poll thread must be gone first, because assigning to a joinable std::thread ends
  // the process.
  qv::JoinOrHandOver(pollThread, NWO_LibraryThreads());
  try {
    if (OpenClient(pollClient, SessionPath(), false)) {
      // Set ahead of the thread for CanClose, as with the writer; if the thread cannot be created,
      // the handler below takes it back.
      pollRunning = true;
      pollThread = std::thread([this] { PollThreadProc(); });
      return true;
    }
  } catch (...) {
    pollRunning = false;
  }
  std::lock_guard<std::mutex> lock(clientLock);
  CloseClient(pollClient);
  return false;
}

void CWirelaneHttp::PollThreadProc() {
  pollRunning = true;
  CHttpClient* client;
  {
    std::lock_guard<std::mutex> lock(clientLock);
    client = pollClient.get();
  }
  while (client && !stopping && session.established) {
    try {
      // sizeof counts the NUL of the array, so 8 - 1 = 7 bytes are sent.
      client->RequestPost(reinterpret_cast<const uint8_t*>(kPollBody), static_cast<int32_t>(sizeof kPollBody - 1));
      // A stop or a logout may have come while the request was being sent; waiting for its answer
      // would then be pointless.
      if (stopping || !session.established) break;
      const int32_t status = client->QueryResult();
      // Thrown to the handler below, so an error status and a broken connection are reported in
      // the same way and both end the poll.
      if (status != 200) throw CHttpClientException("polling error code-" + std::to_string(status));
      const size_t length = ReadReply(*client, recvBuffer);
      if (length > 0) {
        DealRecvHttpBuffLog(recvBuffer.data(), Host().c_str());
        if (!ParseReply(static_cast<int32_t>(length), recvBuffer.data(), kUnparsedBindingReply)) stopping = true;
      }
    } catch (const std::exception& error) {
      // The connection's end is reported here only if nobody asked for it: a stop and a logout in
      // progress each have their own report.
      if (!stopping && !logoutInFlight) {
        WL_LOG("client2es", "Recv response: %s, err: %s", Host().c_str(), error.what());
        NetworkErrorProc(IsNetworkAvailable() ? CLOSE_SEND_FAILED : CLOSE_NO_NETWORK);
      }
      break;
    } catch (...) {
      if (!stopping && !logoutInFlight) {
        WL_LOG("client2es", "Recv response: %s, other err.", Host().c_str());
        NetworkErrorProc(IsNetworkAvailable() ? CLOSE_SEND_FAILED : CLOSE_NO_NETWORK);
      }
      break;
    }
  }
  pollRunning = false;
}

void CWirelaneHttp::OnBody(XmlNode* root) {
  // A reply can still be on its way when the transport stops or its owner is no longer valid; it
  // is dropped here before it can touch the session.
  if (!owner || !owner->valid || stopping || !root) return;
  ProcessBody(root, NWO_ReadBindingBody(root).sid, "HttpProtocol", "Wirelane");
}

}  // namespace wirelane
