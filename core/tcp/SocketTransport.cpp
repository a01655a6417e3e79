#include "core/tcp/SocketTransport.h"

#include <algorithm>
#include <chrono>

#include "basewell/basewell.h"
#include "core/dispatch/UnsentMessage.h"
#include "core/http/EngineSettings.h"
#include "core/transport/SessionProc.h"
#include "core/util/LibraryThreads.h"
#include "core/util/TextFit.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "core/util/ThreadName.h"
#include "win32/textconv.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

constexpr auto kIdleWriterPause = std::chrono::milliseconds(50);

std::atomic<ShutHold> g_shutHold{nullptr};
std::atomic<TakenHold> g_takenHold{nullptr};
std::atomic<HandedHold> g_handedHold{nullptr};

void HoldShut(CSocketTransport& transport) {
  if (const ShutHold hold = g_shutHold.load()) hold(transport);
}

}  // namespace

void NWO_HoldShutForTest(ShutHold hold) { g_shutHold = hold; }
void NWO_HoldTakenForTest(TakenHold hold) { g_takenHold = hold; }
void NWO_HoldHandedForTest(HandedHold hold) { g_handedHold = hold; }

void CSocketTransport::HoldTaken(const CElement& element) {
  if (const TakenHold hold = g_takenHold.load())
    if (MayBeUnsentMessage(element)) hold(*this);
}

namespace {

// One line per message the peer's system acknowledged: the one thing that tells a message
// the server dropped unread from one lost with its connection ("acknowledged", which a test
// may keep whole).
void LogAcknowledged(const std::vector<CRefPtr<CElement>>& elements) {
  if (elements.empty() || !LOGA_IsLogTypeEnabled("acknowledged")) return;
  for (const CRefPtr<CElement>& element : elements) {
    std::string id;
    if (UnsentMessageId(*element.get(), &id))
      WL_LOG("acknowledged", "message %s reached the server's system", id.c_str());
  }
}

}  // namespace

std::vector<CRefPtr<CElement>> TakeArrived(std::deque<HandedMessage>& notes, uint64_t acknowledged) {
  std::vector<CRefPtr<CElement>> arrived;
  while (!notes.empty() && notes.front().end <= acknowledged) {
    arrived.push_back(std::move(notes.front().element));
    notes.pop_front();
  }
  return arrived;
}

CRefPtr<CTcpClient> CSocketTransport::CurrentClient() {
  std::lock_guard<std::mutex> lock(clientLock);
  return client;
}

void CSocketTransport::GetLocalIp(char* buffer, int32_t size) {
  if (CRefPtr<CTcpClient> tcp = CurrentClient()) tcp->GetLocalIp(buffer, size);
}

int32_t CSocketTransport::NetworkDataProc(const char* data, int32_t length, void* self) {
  auto* transport = static_cast<CSocketTransport*>(self);
  Dispatch dispatch(*transport);
  return transport->OnNetworkData(data, length);
}

void CSocketTransport::NetworkErrorHandler(void* self) {
  auto* transport = static_cast<CSocketTransport*>(self);
  Dispatch dispatch(*transport);
  transport->OnNetworkClosed();
}

void CSocketTransport::OnStanza(XmlNode* node, void* self) {
  static_cast<CSocketTransport*>(self)->ProcessProtocol(node);
}

void CSocketTransport::Stop() {
  {
    std::lock_guard<std::mutex> lock(writerLock);
    stopping = true;
  }
  writerWake.notify_all();
  if (CQueue* queue = owner ? owner->queue() : nullptr) queue->Wake();
  HoldShut(*this);
  if (CRefPtr<CTcpClient> tcp = CurrentClient()) {
    tcp->Close(false);
    ConnectionClosed(tcp);
  }
  // With the socket closed a send in progress fails too: the writer ends at once.
  JoinWhenEnded(writerThread, writerLock, writerWake, [this] { return !writerRunning.load(); }, kStopWait);
  // A writer that did not end in time keeps its watch until Close.
  if (!writerRunning) EndWatch();
}

void CSocketTransport::StopAfterSending() {
  {
    std::lock_guard<std::mutex> lock(writerLock);
    stopping = true;
  }
  // The writer finishes the message it is in and takes no other.
  writerWake.notify_all();
  if (CQueue* queue = owner ? owner->queue() : nullptr) queue->Wake();
  if (!WaitDrained(CCloseDeadline::Within(kDrainShare)))
    WL_LOG("client_debug", "the connection did not drain in %lld ms: what the server did not acknowledge is reset",
           static_cast<long long>(kDrainShare.count()));
  Stop();
}

uint64_t CSocketTransport::LastNotedEnd(const CTcpClient& tcp) {
  std::lock_guard<std::mutex> lock(handedLock);
  for (auto note = handed.rbegin(); note != handed.rend(); ++note)
    if (note->connection == &tcp) return note->end;
  return 0;
}

bool CSocketTransport::MessagesSettled(CTcpClient& tcp) { return tcp.Settled(LastNotedEnd(tcp)); }

std::deque<HandedMessage> CSocketTransport::TakeNotesOf(const CTcpClient& tcp) {
  std::deque<HandedMessage> notes;
  for (auto note = handed.begin(); note != handed.end();) {
    if (note->connection == &tcp) {
      notes.push_back(std::move(*note));
      note = handed.erase(note);
    } else {
      ++note;
    }
  }
  return notes;
}

CRefPtr<CTcpClient> CSocketTransport::WriterUse::Take() {
  m_tcp = m_transport.CurrentClient();
  if (!m_tcp) return m_tcp;
  std::lock_guard<std::mutex> lock(m_transport.useLock);
  auto use = std::find_if(m_transport.uses.begin(), m_transport.uses.end(),
                          [&](const ConnectionUse& entry) { return entry.connection.get() == m_tcp.get(); });
  if (use == m_transport.uses.end())
    use = m_transport.uses.insert(m_transport.uses.end(), ConnectionUse{m_tcp, 0, false});
  ++use->passes;
  return m_tcp;
}

CSocketTransport::WriterUse::~WriterUse() {
  if (!m_tcp) return;
  std::lock_guard<std::mutex> lock(m_transport.useLock);
  auto use = std::find_if(m_transport.uses.begin(), m_transport.uses.end(),
                          [&](const ConnectionUse& entry) { return entry.connection.get() == m_tcp.get(); });
  if (use == m_transport.uses.end() || --use->passes > 0) return;
  const bool closed = use->closed;
  m_transport.uses.erase(use);
  // The connection was closed while this pass used it: its close left the notes to this.
  if (closed) m_transport.PutBackUnacknowledged(*m_tcp.get());
}

void CSocketTransport::ConnectionClosed(const CRefPtr<CTcpClient>& tcp) {
  if (!tcp) return;
  std::lock_guard<std::mutex> lock(useLock);
  auto use = std::find_if(uses.begin(), uses.end(),
                          [&](const ConnectionUse& entry) { return entry.connection.get() == tcp.get(); });
  if (use != uses.end() && use->passes > 0) {
    use->closed = true;
    return;
  }
  PutBackUnacknowledged(*tcp.get());
}

bool CSocketTransport::SendsInDoubt() {
  const CRefPtr<CTcpClient> tcp = CurrentClient();
  // Not whether the socket settled: one the peer reset has settled with its notes unsent.
  return tcp && tcp->AcknowledgedBytes() < LastNotedEnd(*tcp.get());
}

bool CSocketTransport::WaitDrained(std::chrono::steady_clock::time_point until) {
  const CRefPtr<CTcpClient> tcp = CurrentClient();
  if (!tcp) return true;
  std::thread::id writer;
  {
    std::lock_guard<std::mutex> lock(writerLock);
    writer = writerThread.get_id();
  }
  const bool own = writer == std::this_thread::get_id();
  // The writer, told to stop, ends after the message it is in (and notes it); on its own
  // thread it has ended its send. The socket tells nothing when the peer acknowledges, so it is
  // looked at.
  const auto settled = [&] { return (own || !writerRunning.load()) && MessagesSettled(*tcp.get()); };
  NetPollUntilDone([&] { return settled() || (!own && NetWaitsForTheTurn(writer)); }, std::chrono::milliseconds(2),
                   until);
  return settled();
}

void CSocketTransport::NoteHanded(CTcpClient& tcp, CElement& element, uint64_t end) {
  if (const HandedHold hold = g_handedHold.load()) hold(tcp, end);
  const uint64_t acknowledged = tcp.AcknowledgedBytes();
  std::vector<CRefPtr<CElement>> arrived;
  {
    std::lock_guard<std::mutex> lock(handedLock);
    // What the peer's system has acknowledged has arrived: those notes go. Another
    // connection's notes (one whose close waits for its last writer's pass) stay as they are.
    std::deque<HandedMessage> notes = TakeNotesOf(tcp);
    arrived = TakeArrived(notes, acknowledged);
    notes.push_back({CRefPtr<CElement>(&element), end, &tcp});
    for (HandedMessage& note : notes) handed.push_back(std::move(note));
  }
  LogAcknowledged(arrived);
}

void CSocketTransport::PutBackUnacknowledged(CTcpClient& tcp) {
  std::deque<HandedMessage> notes;
  {
    std::lock_guard<std::mutex> lock(handedLock);
    notes = TakeNotesOf(tcp);
  }
  const std::optional<CTcpClient::Ended> ended = tcp.EndedAt();
  CQueue* queue = owner ? owner->queue() : nullptr;
  if (!ended || !queue) return;
  LogAcknowledged(TakeArrived(notes, ended->acknowledged));
  size_t count = 0;
  // From the last: each goes in front of the ones after it.
  for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
    if (!IsUnsentMessage(*note->element.get())) continue;
    note->element->AddRef();
    queue->PutBack(note->element.get());
    ++count;
  }
  if (count > 0)
    WL_LOG("client_debug",
           "the connection ended with %llu bytes unacknowledged: %zu messages are sent again or reported",
           static_cast<unsigned long long>(ended->streamEnd - ended->acknowledged), count);
}

bool CSocketTransport::ConnectToServer(CTcpClient& tcp, const ConnectTexts& texts) {
  const std::string host = WideFieldUtf8(server.szHost);
  // A log-out while the log-in connects gives up the wait for the server name's address.
  if (owner) tcp.GiveUpLookupsOn(&owner->closing);
  auto logResult = [&](bool ok) {
    const std::string ip = qv::Utf16ToUtf8(tcp.ConnectedIp());
    owner->AddLoginLogA(ok ? texts.succeeded : texts.failed, host.c_str(), ip.c_str(), server.wPort);
  };
  NWOS_ProxyInfo proxy = NWO_GetProxySettings();
  if (proxy.nProxyType != 0 && PALA_IsOnPublicNetwork() == 0) {
    owner->AddLoginLogA("%s", texts.publicNetwork);
    if (tcp.Connect(server.szHost, server.wPort, nullptr) == 1) {
      proxy.nProxyType = 0;
      NWO_SetProxySettings(&proxy, nullptr);
      logResult(true);
      return true;
    }
    logResult(false);
  }
  owner->AddLoginLogA(texts.start, proxy.nProxyType);
  const bool connected = tcp.Connect(server.szHost, server.wPort, &proxy) == 1;
  if (connected || !(texts.quietWhenStopping && stopping)) logResult(connected);
  return connected;
}

bool CSocketTransport::StartWriter(const char* runningText) {
  std::lock_guard<std::mutex> lock(writerLock);
  if (writerThread.joinable()) {
    WL_LOG("client_debug", "%s", runningText);
    return false;
  }
  writerRunning = true;
  writerThread = std::thread([this] {
    NWO_NameThisThread("qv-writer");
    WriteThreadProc();
  });
  return true;
}

void CSocketTransport::EndWatch() {
  std::shared_ptr<CSendWatch> watch;
  {
    std::lock_guard<std::mutex> lock(writerLock);
    watch = std::move(writerWatch);
  }
  if (watch) watch->End();
}

void CSocketTransport::RunWriter(WriterRules rules) {
  writerRunning = true;
  using Clock = std::chrono::steady_clock;
  // A connection just made needs no test yet: the first is due one pause from now.
  Clock::time_point nextNetworkTest = rules.testNetworkEveryPass ? Clock::now() : Clock::now() + kIdleWriterPause;
  bool watching = false;
  int32_t code = 0;
  while (!stopping && (!rules.endWithOwner || (owner && owner->valid))) {
    if (Clock::now() >= nextNetworkTest) {
      if (!IsNetworkAvailable()) {
        code = CLOSE_NO_NETWORK;
        break;
      }
      nextNetworkTest = rules.testNetworkEveryPass ? Clock::time_point() : Clock::now() + kIdleWriterPause;
    }
    WriterPass();
    const int32_t written = NetworkWriteProc();
    if (!watching && written != 3) {
      // Made after the first send, so that the stream's opening, which a fresh connection
      // takes at once, does not wait for another thread to be made first.
      watching = true;
      std::shared_ptr<CSendWatch> watch = NWO_WatchSends(*this, [this] { return CurrentClient(); });
      {
        std::lock_guard<std::mutex> lock(writerLock);
        watch.swap(writerWatch);
      }
      // An earlier writer's watch is always ended before a new writer starts; were one
      // left, it ends here, outside the lock.
      if (watch) watch->End();
    }
    if (written == TCP_SEND_DONE) continue;
    if (written != 3) {
      code = !stopping && IsNetworkAvailable() ? CLOSE_SEND_FAILED : CLOSE_NO_NETWORK;
      break;
    }
    // The rest ends when the next network test is due at the latest.
    const auto rest =
        rules.testNetworkEveryPass
            ? std::chrono::milliseconds(kIdleWriterPause)
            : std::max(std::chrono::ceil<std::chrono::milliseconds>(nextNetworkTest - Clock::now()),
                       std::chrono::milliseconds(0));
    if (CQueue* queue = owner ? owner->queue() : nullptr) {
      queue->WaitForElement(rest);
    } else {
      std::unique_lock<std::mutex> lock(writerLock);
      writerWake.wait_for(lock, rest, [this] { return stopping.load(); });
    }
  }
  if (code != 0) NetworkErrorProc(code);
  // The watch ends beside this thread instead of before it; the writer's joiner joins it.
  std::shared_ptr<CSendWatch> watch;
  {
    std::lock_guard<std::mutex> lock(writerLock);
    watch = writerWatch;
  }
  if (watch) watch->Stop();
  // Under the lock: Stop waits for this under it, and nothing here is touched afterwards.
  std::lock_guard<std::mutex> lock(writerLock);
  writerRunning = false;
  writerWake.notify_all();
}

bool CSocketTransport::EndWriterAndConnection() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(writerLock);
    stopping = true;
    writer = std::move(writerThread);
  }
  writerWake.notify_all();
  if (writer.joinable()) {
    // The writer waits on the owner's queue. Without a writer the owner is not touched: the
    // last reference may be dropped by the receive thread after the owner was released.
    if (CQueue* queue = owner ? owner->queue() : nullptr) queue->Wake();
    HoldShut(*this);
    // A writer blocked in a send (the reconnection's leave of a lost connection) ends only
    // once its socket is shut, as in Stop: joined before, it would hold the leave until the
    // send watch cut the send, or without one for good.
    if (CRefPtr<CTcpClient> tcp = CurrentClient()) tcp->Close(false);
    qv::JoinOrHandOver(writer, NWO_LibraryThreads());
  }
  CRefPtr<CTcpClient> tcp;
  {
    std::lock_guard<std::mutex> lock(clientLock);
    tcp = std::move(client);
  }
  if (tcp) {
    tcp->Close(false);
    ConnectionClosed(tcp);
  }
  // After the connection: a send that a watch might still have to cut has failed by now.
  EndWatch();
  return tcp && tcp->ReceiveEnded();
}

}  // namespace wirelane
