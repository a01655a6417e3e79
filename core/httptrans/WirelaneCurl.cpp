#include "core/httptrans/WirelaneCurl.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "basewell/basewell.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/http/EngineSettings.h"
#include "core/httptrans/HttpBinding.h"
#include "core/transport/SessionProc.h"
#include "core/transport/LibraryState.h"
#include "core/transport/LoginResults.h"
#include "core/dispatch/MessageKinds.h"
#include "core/util/NetClock.h"
#include "core/dispatch/RequestList.h"
#include "core/util/LibraryThreads.h"
#include "core/util/MaskedLog.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "core/ws/TokenAuth.h"
#include "core/util/ThreadName.h"
#include "win32/textconv.h"
#include "win32/joiner.h"

namespace wirelane {

namespace {

constexpr char kTerminateBody[] = "<body type='terminate'/>";
constexpr auto kWriterPause = std::chrono::milliseconds(50);
constexpr auto kKeepAlivePause = std::chrono::milliseconds(500);
constexpr std::chrono::milliseconds kWriterStopWait{2000};
// How long a stop outside a close waits for a delegate's call in progress (a stop's bound).
constexpr std::chrono::milliseconds kGateWait{5000};
constexpr int32_t kPollFailuresToGiveUp = 5;

// Runs `call` on the transport unless the gate is shut; the call counts as a dispatch of
// the transport while it runs.
template <class Result, class Call>
Result ThroughGate(CCallGate& gate, CWirelaneCurl* transport, Result otherwise, Call call) {
  CCallGate::Pass pass(gate);
  if (!pass || !transport) return otherwise;
  CWirelane::Dispatch dispatch(*transport);
  return call(*transport);
}

constexpr UnparsedReplyLog kUnparsedReply{"es2client", "htpp XML parser parsed xml failed : "};

}  // namespace

// ---------------------------------------------------------------------------------------
// The writer's delegate

CWirelaneCurlWriterDelegate::~CWirelaneCurlWriterDelegate() {
  WL_LOG("client_debug", "CWirelaneCurlWriterDelegate destroying ...");
  WL_LOG("client_debug", "CWirelaneCurlWriterDelegate destroied");
}

void CWirelaneCurlWriterDelegate::Detach() {
  m_gate.Shut();
  // The transport outlives its delegates: a writer still inside at the bound (in a callback
  // that waits for what this thread's caller holds) finds it there.
  m_gate.WaitOthersLeft(std::chrono::steady_clock::now() + NWO_CloseWait(kGateWait));
}

void CWirelaneCurlWriterDelegate::OnError(int32_t code) {
  ThroughGate(m_gate, m_transport, false, [code](CWirelaneCurl& transport) {
    transport.NetworkErrorProc(code);
    return true;
  });
}

CQueue* CWirelaneCurlWriterDelegate::GetQueue() {
  return ThroughGate(m_gate, m_transport, static_cast<CQueue*>(nullptr), [](CWirelaneCurl& transport) {
    CQueue* queue = transport.owner ? transport.owner->queue() : nullptr;
    if (queue) queue->AddRef();
    return queue;
  });
}

int32_t CWirelaneCurlWriterDelegate::OnPostResult(int32_t code, int32_t kind, const char* reply, int32_t length) {
  return ThroughGate(m_gate, m_transport, -1, [&](CWirelaneCurl& transport) {
    return transport.ProcessPostResult(code, kind, reply, length);
  });
}

bool CWirelaneCurlWriterDelegate::OnMessageFailed(const CElement& element) {
  return ThroughGate(m_gate, m_transport, false,
                     [&element](CWirelaneCurl& transport) { return transport.ReportMessageFailed(element); });
}

bool CWirelaneCurlWriterDelegate::IsAlive() {
  return ThroughGate(m_gate, m_transport, false, [](CWirelaneCurl& transport) {
    return transport.owner && transport.owner->valid;
  });
}

// ---------------------------------------------------------------------------------------
// The writer

CWirelaneCurlWriter::CWirelaneCurlWriter(IWirelaneCurlWriterDelegate* delegate)
    : m_bodyPrefix("<body ver='1.0'>"), m_delegate(delegate) {
  m_streamBuffer.reserve(1024);
}

CWirelaneCurlWriter::~CWirelaneCurlWriter() {
  WL_LOG("client_debug", "CWirelaneCurlWriter destroying ...");
  WL_LOG("client_debug", "CWirelaneCurlWriter destroied");
}

CRefPtr<IWirelaneCurlWriterDelegate> CWirelaneCurlWriter::CurrentDelegate() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_delegate;
}

void CWirelaneCurlWriter::Start() {
  CRefPtr<IWirelaneCurlWriterDelegate> delegate = CurrentDelegate();
  if (!delegate) return;
  m_queue = CRefPtr<CQueue>::Adopt(delegate->GetQueue());
  if (!m_queue) return;
  // The thread holds the writer while it runs.
  AddRef();
  m_running = true;
  if (!StartWorkerThread("CWirelaneCurlWriter::Start", [this] { NetworkWriteThreadProc(); })) {
    m_running = false;
    Release();
  }
}

void CWirelaneCurlWriter::Stop(int32_t waitMs) {
  m_stopRequested = true;
  CRefPtr<IWirelaneCurlWriterDelegate> detached;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    detached = std::move(m_delegate);
  }
  m_wake.notify_all();
  // A POST in progress is not waited out either (the server may hold it): its message goes
  // back to the queue, to be reported with the session's end.
  m_post.CutTransfer();
  if (waitMs <= 0) return;
  // Real time: the thread's own waits are real too.
  // A writer that waits, in a callback, for the ending calls' turn is not waited for: it holds
  // itself (core/util/TurnWait.h).
  const std::thread::id thread = m_thread.load();
  if (!NetWaitUntilDone([this, thread] { return !m_running || NetWaitsForTheTurn(thread); }, thread,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs)))
    WL_LOG("client_debug", "timeout for waiting curl write stop %d", waitMs);
}

void CWirelaneCurlWriter::UsePath(const char* path) { m_post.OpenPostRequest(path); }

void CWirelaneCurlWriter::NetworkWriteThreadProc() {
  NWO_NameThisThread("qv-writer");
  m_thread = std::this_thread::get_id();
  m_terminatePending = false;
  if (!m_post.Open(true, nullptr, nullptr)) {
    WL_LOG("client_debug", "Faield to open CURL");
  } else {
    m_post.SetAddress(host.c_str(), port, secure ? 1 : 2);
    curl_easy_setopt(m_post.handle(), CURLOPT_CONNECTTIMEOUT, kBindingConnectSeconds);
    // A stanza the server may have read is not posted twice: it counts as a send.
    m_post.RetryOnlyUnsent();
    if (useProxy) m_post.SetProxy(proxyHost.c_str(), proxyPort, proxyUser.c_str(), proxyPassword.c_str());
    m_post.AddHeader("Content-Type: text/xml; charset=utf-8");
    while (true) {
      CRefPtr<IWirelaneCurlWriterDelegate> delegate = CurrentDelegate();
      if (!delegate || !delegate->IsAlive()) break;
      int32_t kind = 0;
      int32_t length = 0;
      if (!m_queue) {
        WL_LOG("unkown_error", "the message queue is null");
      } else if (m_queue->PeekMsg(&kind, &length) == QUEUE_READ) {
        CTakenElement element(m_queue.get());
        if (element) {
          std::optional<PostFate> fate;
          const int32_t result = NetworkWriteProc(element.get(), &fate);
          // Answered with 200 (5, or 1 when the answer was not taken, as after a stop): the
          // server has the stanza.
          if (result == 5 || result == 1) element.Written();
          // Refused, or lost once too often: reported and not sent again. A refused POST is
          // no lost connection: the messages behind it go on. One the stop cut is the stop's,
          // no send the server lost: it goes back uncounted, for the close to report.
          if (fate && result != 1 && !(*fate == PostFate::kLost && m_stopRequested))
            NWO_SettleFailedPost(element, *fate, [this](const CElement& given) {
              const CRefPtr<IWirelaneCurlWriterDelegate> current = CurrentDelegate();
              return current && current->OnMessageFailed(given);
            });
          // Back at the head before the failure is told: the reconnection's clean-up, or the
          // session's end, finds it there.
          element.Settle();
          if (result == 5 || result == 6) continue;
          const bool network = NWO_GetInternetReachability() != 0 && IsIPAvailable() != 0;
          const int32_t code = !m_stopRequested && !network ? CLOSE_NO_NETWORK : CLOSE_SEND_FAILED;
          if (CRefPtr<IWirelaneCurlWriterDelegate> current = CurrentDelegate()) current->OnError(code);
          break;
        }
      }
      if (m_stopRequested) {
        WL_LOG("client_debug", "Stopped ...");
        break;
      }
      std::unique_lock<std::mutex> lock(m_wakeLock);
      m_wake.wait_for(lock, kWriterPause, [this] { return m_stopRequested.load(); });
    }
  }
  if (m_terminatePending) SendTerminate();
  m_running = false;
  Release();
}

int32_t CWirelaneCurlWriter::NetworkWriteProc(CElement* element, std::optional<PostFate>* fate) {
  if (!element) return 3;
  // Taken as the stop came: it stays queued for the session's end, as on a socket that the
  // stop has shut.
  if (m_stopRequested && IsUnsentMessage(*element)) return 4;
  m_streamBuffer.clear();
  const int32_t kind = element->kind();
  if (kind != ELEMENT_LOGOUT) {
    m_streamBuffer += m_bodyPrefix;
  } else {
    WL_LOG("client_debug", "Is logout package");
  }
  m_streamBuffer.append(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
  if (kind != ELEMENT_LOGOUT) m_streamBuffer += "</body>";
  NWO_LogMasked(__func__, this, __FILE__, __LINE__, "client2es", m_streamBuffer.c_str(), "CURL send buffer:");
  // The server may end the session, and so the poll, as soon as it reads the logout: that
  // end is the logout's to report, with its result.
  struct Posting {
    std::atomic<bool>& flag;
    ~Posting() { flag = false; }
  } posting{m_postingLogout};
  m_postingLogout = kind == ELEMENT_LOGOUT;
  const int32_t result =
      m_streamBuffer.empty()
          ? -1
          : m_post.PostBufferEx(m_streamBuffer.c_str(), static_cast<int32_t>(m_streamBuffer.size()),
                                kind == ELEMENT_LOGOUT ? 1 : -1);
  // The delegate is called without the writer's lock: the result may reach the
  // application, which may stop the writer from there.
  int32_t answer = -1;
  if (CRefPtr<IWirelaneCurlWriterDelegate> current = CurrentDelegate()) {
    const CStreamBuffer& reply = m_post.reply();
    const char* text = reply.data() ? reply.text() : "";
    if (kind == ELEMENT_AUTH) NWO_LogMasked(__func__, this, __FILE__, __LINE__, "es2client", text, "used: curl");
    answer = current->OnPostResult(result, kind, text, static_cast<int32_t>(reply.length()));
  }
  if (fate && !m_streamBuffer.empty()) *fate = NWO_PostFate(result);
  if (answer != 0) {
    if (result == 200) return 1;
    // The log-in and the log-out end as before: a refused one ends the connection.
    return kind != ELEMENT_AUTH && kind != ELEMENT_LOGOUT && NWO_PostFate(result) == PostFate::kRefused ? 6 : 4;
  }
  if (kind != ELEMENT_AUTH) m_terminatePending = true;
  return 5;
}

void CWirelaneCurlWriter::SendTerminate() {
  CRefPtr<CElement> element =
      CRefPtr<CElement>::Adopt(new CElement(static_cast<int32_t>(sizeof kTerminateBody - 1), ELEMENT_LOGOUT, nullptr));
  std::memcpy(element->data(), kTerminateBody, sizeof kTerminateBody - 1);
  m_terminatePending = false;
  NetworkWriteProc(element.get());
}

// ---------------------------------------------------------------------------------------
// The long poll's delegate

bool CNOCURLPostAsyncExDelegate::IsStopped() { return m_gate.IsShut(); }

int32_t CNOCURLPostAsyncExDelegate::OnResult(int32_t code, const char* reply) {
  m_failures = 0;
  bool passed = false;
  const int32_t answer = ThroughGate(m_gate, m_transport, -1, [&](CWirelaneCurl& transport) {
    passed = true;
    return transport.processPollResult(code, reply);
  });
  if (!passed) WL_LOG("client_debug", "CWirelaneCurl stopping.");
  if (answer != 0) ReportPollEnded();
  return answer;
}

int32_t CNOCURLPostAsyncExDelegate::OnFailed(int32_t) {
  ++m_failures;
  WL_LOG("es2client", "Poll failed %d times", m_failures);
  if (m_failures < kPollFailuresToGiveUp) return 0;
  ReportPollEnded();
  return 1;
}

void CNOCURLPostAsyncExDelegate::ReportPollEnded() {
  ThroughGate(m_gate, m_transport, false, [](CWirelaneCurl& transport) {
    transport.OnPollEnded();
    return true;
  });
}

void CNOCURLPostAsyncExDelegate::Stop(bool wait) {
  m_gate.Shut();
  // A reply handled meanwhile may be in the application's callback: the library's close
  // waits for it no longer than its deadline, any other stop (a reconnection's reset) no
  // longer than a stop's bound. The transport outlives its delegates.
  if (wait) m_gate.WaitOthersLeft(std::chrono::steady_clock::now() + NWO_CloseWait(kGateWait));
}

// ---------------------------------------------------------------------------------------
// The transport

CWirelaneCurl::CWirelaneCurl(CSessionProc* networkOwner) : CHttpBindingTransport(networkOwner, TRANSPORT_CURL) {}

CWirelaneCurl::~CWirelaneCurl() { Close(); }

bool CWirelaneCurl::Connect() {
  Close();
  session.established = false;
  ResetLocalIpCheck();
  // A stop of the owner's close that came before this reset holds: no session is begun on
  // an object that is closing, which could then never be released.
  if (!ClearStopping()) return false;
  SetHost(WideFieldUtf8(server.szHost));
  port = server.wPort;
  CRefPtr<CWirelaneCurlWriter> started;
  {
    std::lock_guard<std::recursive_mutex> lock(writerLock);
    writerDelegate = CRefPtr<CWirelaneCurlWriterDelegate>::Adopt(new CWirelaneCurlWriterDelegate(this));
    writer = CRefPtr<CWirelaneCurlWriter>::Adopt(new CWirelaneCurlWriter(writerDelegate.get()));
    activeWriter = writer.get();
    started = writer;
  }
  if (owner) owner->AddLoginLogA("Start http/https connnect: %s:%d; use ip:%d", Host().c_str(), port, 0);
  Configure();
  started->Start();
  if (owner) owner->AddLoginLogA("Http/https connnect successfully: %s:%d; use ip:%d", Host().c_str(), port, 0);
  return true;
}

void CWirelaneCurl::Configure() {
  CRefPtr<CWirelaneCurlWriter> target;
  {
    std::lock_guard<std::recursive_mutex> lock(writerLock);
    target = writer;
  }
  if (!target) return;
  target->host = Host();
  target->port = port;
  target->secure = secureMode == 2;
  WCHAR proxyHost[512] = {};
  INT proxyPort = 0;
  BOOL enabled = FALSE;
  PALA_GetIEProxyInfo(proxyHost, 512, &proxyPort, &enabled);
  const NWOS_ProxyInfo stored = NWO_GetProxySettings();
  // A system proxy is used only with the credentials the application gave.
  if (enabled && stored.szUser[0] != 0) {
    target->useProxy = true;
    target->proxyHost = WideFieldUtf8(proxyHost);
    target->proxyPort = static_cast<uint16_t>(proxyPort);
    target->proxyUser = WideFieldUtf8(stored.szUser);
    target->proxyPassword = WideFieldUtf8(stored.szPassword);
  }
}

void CWirelaneCurl::WakeKeepAlive() {
  // Under the keep-alive thread's lock, so that the wake cannot fall between its look at
  // the stopping mark and its wait.
  std::lock_guard<std::mutex> lock(pingWakeLock);
  pingWake.notify_all();
}

void CWirelaneCurl::Stop() {
  stopping = true;
  GiveUpLocalIpOnClose();
  CRefPtr<CNOCURLPostAsyncExDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(posterLock);
    delegate = pollDelegate;
    // The poll is cut at once: a retired session's poll would otherwise last until the
    // server answers it, and the close that releases the session waits for its thread.
    if (poster && poster->post()) {
      poster->post()->stopping = true;
      poster->post()->Abandon();
    }
  }
  if (delegate) delegate->Stop(false);
  WakeKeepAlive();
  JoinWhenEnded(pingThread, pingWakeLock, pingWake, [this] { return pingRunning == 0; }, kStopWait);
  CRefPtr<CWirelaneCurlWriter> current;
  {
    std::lock_guard<std::recursive_mutex> lock(writerLock);
    current = writer;
  }
  if (current) current->Stop(0);
}

void CWirelaneCurl::Close() {
  WL_LOG("client2es", "CWirelaneCurl::Close : beging ...");
  stopping = true;
  CRefPtr<CNOCURLPostAsyncExDelegate> delegate;
  CRefPtr<CCURLPostAsyncEx> stoppedPoster;
  {
    std::lock_guard<std::mutex> lock(posterLock);
    delegate = std::move(pollDelegate);
    // No retry over the address, and the POST in progress is abandoned.
    if (poster && poster->post()) {
      poster->post()->stopping = true;
      poster->post()->Abandon();
    }
    stoppedPoster = std::move(poster);
  }
  // Waited for outside the lock: a reply being handled may start the poll again.
  if (delegate) delegate->Stop(true);
  // The poll's thread is the transport's: it ends here, not after the process has begun to
  // tear its libraries down.
  if (stoppedPoster) stoppedPoster->Join(NWO_CloseWait(kStopWait));
  WakeKeepAlive();
  std::thread ping;
  {
    std::lock_guard<std::mutex> lock(pingWakeLock);
    ping = std::move(pingThread);
  }
  qv::JoinOrHandOver(ping, NWO_LibraryThreads());
  WL_LOG("client2es", "CWirelaneCurl::Close : stopping writer ...");
  CRefPtr<CWirelaneCurlWriter> stoppedWriter;
  CRefPtr<CWirelaneCurlWriterDelegate> detached;
  {
    std::lock_guard<std::recursive_mutex> lock(writerLock);
    activeWriter = nullptr;
    stoppedWriter = std::move(writer);
    detached = std::move(writerDelegate);
  }
  // Outside the lock: the writer's result in progress may reach the application.
  if (stoppedWriter) stoppedWriter->Stop(static_cast<int32_t>(NWO_CloseWait(kWriterStopWait).count()));
  if (detached) detached->Detach();
  session.End();
  authRequestId = 0;
  WL_LOG("client2es", "CWirelaneCurl::Close : finished ...");
}

bool CWirelaneCurl::CanClose() {
  if (!stopping || pingRunning == 1) return false;
  std::lock_guard<std::mutex> lock(posterLock);
  if (!poster) return true;
  return (!pollDelegate || pollDelegate->IsStopped()) && poster->finished();
}

std::string CWirelaneCurl::CloseWaitText() {
  std::string text;
  if (!stopping) text += " not stopped;";
  if (pingRunning == 1) text += " the keep-alive thread;";
  std::lock_guard<std::mutex> lock(posterLock);
  if (poster && pollDelegate && !pollDelegate->IsStopped()) text += " the poll's delegate;";
  if (poster && !poster->finished()) text += " the poll's thread;";
  return text;
}

int32_t CWirelaneCurl::ProcessPostResult(int32_t code, int32_t kind, const char* reply, int32_t length) {
  if (code == 200) {
    if (kind == ELEMENT_AUTH) {
      APF_CallbackHandler(owner, HTTP_CONNECT_RES, 0, nullptr, nullptr, nullptr);
      if (owner) owner->AddLoginLogA("HTTP/HTTPS auth: send request successfully");
      if (!session.established && !ParseReply(length, reply, kUnparsedReply)) {
        if (owner) owner->AddLoginLogA("HTTP/HTTPS auth: parse server returned protocol failure");
        return -1;
      }
    }
  } else {
    if (kind == ELEMENT_AUTH) {
      if (owner) owner->AddLoginLogA("HTTP/HTTPS auth: send request failure: %d", code);
      APF_CallbackHandler(owner, HTTP_CONNECT_RES, 8, nullptr, nullptr, nullptr);
      stopping = true;
    }
    WL_LOG("client2es", "Failed post to vuv, code = %d", code);
  }
  if (kind == ELEMENT_LOGOUT) {
    if (!stopping.exchange(true)) APF_CallbackHandler(owner, kKindSocketClose, CLOSE_LOGOUT_SENT, nullptr, nullptr, nullptr);
    session.established = false;
  }
  return code == 200 ? 0 : -1;
}

int32_t CWirelaneCurl::processPollResult(int32_t code, const char* reply) {
  if (code != 200) return -1;
  if (!reply || !*reply) {
    WL_LOG("es2client", "result is empyt: %ld", 200L);
    return -1;
  }
  NWO_LogMasked(__func__, this, __FILE__, __LINE__, "es2client", reply, "used: curl");
  if (!ParseReply(static_cast<int32_t>(std::strlen(reply)), reply, kUnparsedReply)) {
    WL_LOG("es2client", "XML Parse failed!");
    return -1;
  }
  return 0;
}

void CWirelaneCurl::OnBody(XmlNode* root) {
  if (stopping) return;
  if (!owner || !owner->valid) {
    stopping = true;
    return;
  }
  if (!root) return;
  const BindingBody body = NWO_ReadBindingBody(root);
  if (body.unsupportedVersion) {
    APF_CallbackHandler(owner, HTTP_CONNECT_RES, 23, nullptr, nullptr, nullptr);
    stopping = true;
    return;
  }
  ProcessBody(root, body.sid, "es2client", "es2client");
}

bool CWirelaneCurl::StartPing() {
  // On the writer's own thread, inside the answer it reports.
  if (CWirelaneCurlWriter* current = activeWriter.load()) current->UsePath(SessionPath().c_str());
  // The first keep-alive goes out at the interval like every later one.
  pongSeen = true;
  std::thread previous;
  bool started = true;
  {
    std::lock_guard<std::mutex> lock(pingWakeLock);
    // Stop and Close mark the transport stopping before they take the thread under this
    // lock: a thread started after that would have no one to join it.
    if (stopping) return false;
    previous = std::move(pingThread);
    pingRunning = 1;
    lastPingTick = NetNowMs();
    // The thread holds the transport until it has ended.
    AddRef();
    try {
      pingThread = std::thread([this] {
        NWO_NameThisThread("qv-keepalive");
        KeepAliveThreadProc();
        Release();
      });
    } catch (const std::system_error&) {
      pingRunning = 0;
      Release();
      started = false;
    }
  }
  qv::JoinOrHandOver(previous, NWO_LibraryThreads());
  return started;
}

void CWirelaneCurl::OnPollEnded() {
  // Without the poll nothing more arrives, and nothing else would notice soon: the writer
  // only at its next POST, the keep-alive not before the log-in has ended. A session the
  // server forgot during the log-in would hold it for the whole authentication wait.
  {
    std::lock_guard<std::recursive_mutex> lock(writerLock);
    if (writer && writer->PostingLogout()) {
      WL_LOG("client2es", "The poll ended while the logout was posted");
      return;
    }
  }
  NetworkErrorProc(IsNetworkAvailable() ? CLOSE_SEND_FAILED : CLOSE_NO_NETWORK);
}

bool CWirelaneCurl::StartPoll() {
  std::lock_guard<std::mutex> lock(posterLock);
  if (stopping) return false;
  pollDelegate = CRefPtr<CNOCURLPostAsyncExDelegate>::Adopt(new CNOCURLPostAsyncExDelegate(this));
  poster = CRefPtr<CCURLPostAsyncEx>::Adopt(new CCURLPostAsyncEx(pollDelegate.get()));
  poster->StartPost(Host().c_str(), port, secureMode == 2, SessionPath().c_str());
  return true;
}

void CWirelaneCurl::KeepAliveThreadProc() {
  pingRunning = 1;
  while (!stopping) {
    PingProc();
    if (!stopping && !IsNetworkAvailable()) {
      NetworkErrorProc(CLOSE_NO_NETWORK);
      break;
    }
    if (owner && owner->authenticated) owner->SendReadReports(false);
    std::unique_lock<std::mutex> lock(pingWakeLock);
    pingWake.wait_for(lock, kKeepAlivePause, [this] { return stopping.load(); });
  }
  // Under the lock: Stop waits for this under it.
  std::lock_guard<std::mutex> lock(pingWakeLock);
  pingRunning = 0;
  pingWake.notify_all();
}

}  // namespace wirelane
