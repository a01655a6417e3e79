#include "core/transport/Wirelane.h"

#include "core/http/CurlRequest.h"
#include "core/http/EngineSettings.h"
#include "core/transport/LibraryState.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetClock.h"
#include "core/transport/SessionProc.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "core/util/ThreadName.h"

#include <algorithm>
#include <system_error>

#include "win32/joiner.h"

namespace wirelane {
namespace {

constexpr uint64_t kPingRetryMs = 10000;
constexpr int32_t kPingResends = 2;
constexpr uint64_t kTimeSyncMs = 600000;

}  // namespace

// A stalled file transfer ends after as long as a stalled send of the stream does.
static_assert(kPingRetryMs * (kPingResends + 1) == kStalledTransferSeconds * 1000);

uint64_t NWO_StalledSendMs() { return kPingRetryMs * (kPingResends + 1); }

CWirelane::CWirelane(CSessionProc* networkOwner, TransportKind kind) : owner(networkOwner), m_kind(kind) {
  server.header = {NWOS_ServerInfo_GetVT(), 2};
}

void CWirelane::NetworkErrorProc(int32_t code) {
  if (stopping.exchange(true)) return;
  if (m_kind == TRANSPORT_TCP) WL_LOG("client_debug", "tcp error, code: %d", code);
  // The writer ends now instead of at its next pass, so that the reconnection, which joins
  // it first, does not wait for it.
  if (CQueue* queue = owner ? owner->queue() : nullptr) queue->Wake();
  APF_CallbackHandler(owner, kKindSocketClose, code, nullptr, nullptr, nullptr);
}

uint64_t CWirelane::PingIntervalMs() const {
  const bool tcp = m_kind == TRANSPORT_TCP;
  // The [PING] test setting, else the server's configuration, else the transport's default.
  int32_t seconds = NetConfiguredPingInterval();
  if (seconds <= 0) seconds = NWO_GetServerPingInterval();
  if (seconds <= 0) seconds = tcp ? 60 : 30;
  const int32_t lowest = tcp ? 30 : 20;
  if (seconds < lowest) seconds = lowest;
  return static_cast<uint64_t>(seconds) * 1000u;
}

void CWirelane::PingProc() {
  // The switch of the stored global configuration (on from the open).
  if (!keepAliveOn || NWO_GetGlobalCfgInfo().nPngEnabled == 0) return;
  const uint64_t now = NetNowMs();
  const uint64_t sincePing = now - lastPingTick;
  if (sincePing > PingIntervalMs()) {
    // Every send restarts the wait for its answer, on every transport: were the time kept,
    // an unanswered keep-alive would be sent again on each pass and never time out.
    SendKeepAlive();
    lastPingTick = now;
    pongSeen = false;
  } else if (!pongSeen && sincePing > kPingRetryMs) {
    if (pingRetries < kPingResends) {
      ++pingRetries;
      SendKeepAlive();
      lastPingTick = now;
    } else {
      WL_LOG("client_debug", "ping timeout");
      const bool lost = m_kind != TRANSPORT_TCP || IsNetworkAvailable();
      NetworkErrorProc(lost ? CLOSE_KEEPALIVE_UNANSWERED : CLOSE_NO_NETWORK);
      return;
    }
  }
  if (m_kind != TRANSPORT_HTTP && now - lastTimeSyncTick > kTimeSyncMs) {
    SendTimeSync();
    lastTimeSyncTick = now;
  }
}

void CWirelane::WriterPass() {
  if (owner && owner->authenticated) owner->SendReadReports(false);
  PingProc();
}

void CWirelane::JoinWhenEnded(std::thread& slot, std::mutex& lock, std::condition_variable& wake,
                              const std::function<bool()>& ended, std::chrono::milliseconds bound) {
  std::thread thread;
  {
    std::unique_lock<std::mutex> hold(lock);
    if (!slot.joinable() || slot.get_id() == std::this_thread::get_id()) return;
    if (!ended()) WL_LOG("client_debug", "stop: waiting for a transport thread to end");
    if (!NetWaitForEngineThread(hold, wake, std::chrono::steady_clock::now() + NWO_CloseWait(bound), ended,
                                slot.get_id())) {
      WL_LOG("client_debug", "a transport thread did not end in time, left to Close");
      return;
    }
    // Another caller may have taken it meanwhile.
    thread = std::move(slot);
  }
  NetJoinEngineThread(thread);
}

void CWirelane::SendKeepAlive() {
  if (owner) owner->SendPing(this);
}

void CWirelane::SendTimeSync() {
  if (owner) owner->SendTimeSync(this);
}

bool CWirelane::IsNetworkAvailable() { return NWO_GetInternetReachability() != 0 && IsIPAvailable() != 0; }

void CWirelane::ResetCounters() {
  keepAliveOn = false;
  pongSeen = false;
  lastPingTick = 0;
  lastTimeSyncTick = 0;
  pingRetries = 0;
  lastRecvTick = 0;
  ClearStopping();
}

bool CWirelane::ClearStopping() {
  stopping = false;
  // The owner's close marks it closing before it stops the transports: a stop that came
  // between the owner's last look at `closing` and the store above is restored here. Both
  // orders leave the transport stopping.
  if (owner && owner->closing) {
    stopping = true;
    return false;
  }
  return true;
}

}  // namespace wirelane

namespace wirelane {

uint64_t CWirelane::NowForSendMark() {
  // 0 means no send in progress.
  return std::max<uint64_t>(NetNowMs(), 1);
}

void CWirelane::SendStalled(uint64_t stalledMs) {
  WL_LOG("client_debug", "send made no progress for %llu ms, the connection is lost",
         static_cast<unsigned long long>(stalledMs));
  NetworkErrorProc(IsNetworkAvailable() ? CLOSE_SEND_FAILED : CLOSE_NO_NETWORK);
}

CSendWatch::CSendWatch(CWirelane& transport, std::function<SendProbe()> probe, std::function<void()> cut)
    : m_state(std::make_shared<State>(transport, std::move(probe), std::move(cut))) {
  try {
    m_thread = std::thread([state = m_state] {
      NWO_NameThisThread("qv-send-watch");
      Run(*state);
      std::lock_guard<std::mutex> lock(state->lock);
      state->ended = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error&) {
    WL_LOG("client_debug", "send watch not started");
  }
}

void CSendWatch::Stop() {
  if (!m_state->stop.exchange(true)) m_state->wake.Notify();
}

void CSendWatch::End() {
  Stop();
  if (!m_thread.joinable()) return;
  if (m_thread.get_id() == std::this_thread::get_id()) {
    qv::JoinElsewhere(std::move(m_thread), {}, false, NWO_LibraryThreads());
    return;
  }
  {
    // Only a watch inside the application's callback may take long (the application may
    // wait there for a lock the caller holds); one in its own wait ends at once.
    std::unique_lock<std::mutex> lock(m_state->lock);
    // A watch that waits for the ending calls' turn in its callback waits for this caller.
    const std::thread::id watch = m_thread.get_id();
    while (!NetWaitForEngineThread(lock, m_state->changed, std::chrono::steady_clock::now() + NWO_CloseWait(kEndWait),
                                   [this] { return m_state->ended; }, watch)) {
      if (m_state->callingOut || NetWaitsForTheTurn(watch)) {
        WL_LOG("client_debug", "the send watch is still in a callback, left to the joiner");
        lock.unlock();
        qv::JoinElsewhere(std::move(m_thread), {}, false, NWO_LibraryThreads());
        return;
      }
      // Not in a callback: it ends at once, or goes into one first. Waited for without a
      // bound, which past the close's deadline would be none and make this loop spin.
      NetWaitForEngineThreads(
          lock, m_state->changed, std::nullopt, [this] { return m_state->ended || m_state->callingOut; },
          [watch] { return std::vector<std::thread::id>{watch}; });
    }
  }
  NetJoinEngineThread(m_thread);
}

void CSendWatch::Run(State& state) {
  CWirelane& transport = state.transport;
  const uint64_t limit = NWO_StalledSendMs();
  while (!state.stop) {
    // Read before the clock, so that a send is never seen to start after `now`.
    const uint64_t started = transport.SendStartedTick();
    const uint64_t now = NetNowMs();
    uint64_t wait = limit;
    if (started != 0) {
      const SendProbe probe = state.probe();
      const uint64_t since = std::max(started, probe.lastProgressMs);
      const uint64_t stalled = now > since ? now - since : 0;
      // Time alone proves nothing (the clock may jump while a writer waits for the CPU):
      // the connection must also take no bytes now.
      if (stalled >= limit && probe.blocked && transport.SendStartedTick() == started) {
        {
          std::lock_guard<std::mutex> lock(state.lock);
          state.callingOut = true;
        }
        // Wakes an end that waits for the watch: one in a callback it waits for within its bound.
        state.changed.notify_all();
        {
          // The lost connection's report reaches the application, which may close or open
          // the library from there: counted like a receive thread's call, so the network
          // object stays until it is back. Nothing of the transport is used after it.
          CWirelane::Dispatch dispatch(transport);
          transport.SendStalled(stalled);
          state.cut();
        }
        std::lock_guard<std::mutex> lock(state.lock);
        state.callingOut = false;
        return;
      }
      if (stalled < limit) wait = limit - stalled;
    }
    // From the reading above: a clock moved since then shortens the wait, never lengthens it.
    NetWaitUntilTick(now + wait, [&state] { return state.stop.load(); }, &state.wake);
  }
}

}  // namespace wirelane
