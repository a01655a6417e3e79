// The base of the four transports (TCP with STARTTLS, WebSocket, native HTTP, curl HTTP):
// the operations the network object drives, and the rules they share for keep-alive,
// lost-connection reports and read reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/util/NetClock.h"
#include "core/util/RefenceWrap.h"
#include "records/NWOS.h"

namespace wirelane {

class CSessionProc;

// Close codes of a lost connection (reported with kind 246).
enum CloseCode : int32_t {
  CLOSE_HTTP_AUTH_FAILED = 110,
  CLOSE_LOGOUT_SENT = 111,
  CLOSE_STREAM_ENDED = 112,
  CLOSE_KEEPALIVE_UNANSWERED = 113,
  CLOSE_SEND_FAILED = 114,
  CLOSE_RECEIVE_CLOSED = 115,
  CLOSE_NOT_WELL_FORMED = 116,
  CLOSE_NO_NETWORK = 117,
  CLOSE_HTTP_SESSION_FAILED = 0x7FFFFFFF,
};

constexpr int32_t kKindSocketClose = 246;  // SOCKNET_CLOSE

// Which transport a class is: keep-alive defaults and rules differ.
enum TransportKind : int32_t {
  TRANSPORT_TCP,
  TRANSPORT_WS,
  TRANSPORT_HTTP,  // the WinInet binding: no clock requests
  TRANSPORT_CURL,  // keeps resending an unanswered keep-alive on each pass
};

class CNetwork : public CRefenceWrap<IRefenceInterface> {
 public:
  // Opens the connection and starts the transport's threads; true when ready to log in.
  virtual bool Connect() = 0;
  // Marks the transport stopping and closes its connection at once; safe from any thread.
  virtual void Stop() = 0;
  // An end the application asked for (a close, an open that ends the session): the
  // connection may first finish what it took, within a share of the close's bound, then Stop.
  virtual void StopAfterSending() { Stop(); }
  // Stop, then join the threads and free the per-connection objects.
  virtual void Close() = 0;
};

// How long a send may show no progress before the connection counts as lost: as long as an
// unanswered keep-alive takes to count as lost (its first send and two resends 10 s apart).
uint64_t NWO_StalledSendMs();

// What a writer's connection tells the watch of its sends: when it last took bytes (on the
// process clock), and whether it takes no more now (its send buffer is full).
struct SendProbe {
  uint64_t lastProgressMs = 0;
  bool blocked = false;
};

class CWirelane : public CNetwork {
 public:
  // Counts a call of a receive thread into the transport (a chunk, a reply, the end of the
  // connection) for as long as it runs: it may reach the network object and, through it, the
  // application, which may close the library from there. The network object is not
  // released while one is counted. Inside one, `stopping` is read before `owner` is used:
  // an object released just before the count began has stopped its transports first.
  class Dispatch {
   public:
    explicit Dispatch(CWirelane& transport) : m_transport(transport) { m_transport.m_dispatching.fetch_add(1); }
    ~Dispatch() { m_transport.m_dispatching.fetch_sub(1); }
    Dispatch(const Dispatch&) = delete;
    Dispatch& operator=(const Dispatch&) = delete;

   private:
    CWirelane& m_transport;
  };

  CWirelane(CSessionProc* owner, TransportKind kind);

  // Writes the dotted local IPv4 address of the connection, or leaves the buffer as it is.
  virtual void GetLocalIp(char* buffer, int32_t size) = 0;
  // Starts the log-in exchange: 0 started, -1 nothing to log in with, -2 reconnection failed.
  virtual int32_t StartAuth() = 0;
  // True when the transport's own threads (writer, poll, keep-alive) can no longer call
  // into it; calls of receive threads are counted apart (Dispatching).
  virtual bool CanClose() = 0;
  // Which of its own threads CanClose still waits for ("the poll", ...), for diagnostics.
  virtual std::string CloseWaitText() { return CanClose() ? std::string() : "its threads"; }
  // Whether what the connection took is still in doubt: a socket whose peer's system has not
  // acknowledged all of it, though it has nothing more to drain (a reset by the peer). A
  // log-out that leaves it so ends the connection.
  virtual bool SendsInDoubt() { return false; }
  // Whether a receive thread is inside a call into the transport.
  bool Dispatching() const { return m_dispatching.load() != 0; }

  // Reports the connection lost once: the first report marks the transport stopping.
  virtual void NetworkErrorProc(int32_t code);
  // The keep-alive step of a writer pass.
  void PingProc();
  // What every writer pass does besides writing: read reports, then keep-alive.
  void WriterPass();
  // Zeroes the per-connection counters (before each Connect) and clears the stopping mark
  // (ClearStopping).
  void ResetCounters();
  // Clears the stopping mark for a new connection, unless the owner is closing: false then,
  // and the mark stays. A stop of the owner's close that lands while a connection is being
  // made is never undone by it.
  bool ClearStopping();
  // The keep-alive interval in milliseconds for this transport.
  uint64_t PingIntervalMs() const;

  bool IsStopping() const { return stopping; }
  TransportKind kind() const { return m_kind; }

  // Writers make each send through this, so that the watch beside them (CSendWatch) knows
  // one is in progress and since when.
  template <class Send>
  int32_t MarkedSend(Send&& send) {
    const uint64_t now = NowForSendMark();
    sendStartedTick = now;
    const int32_t result = send();
    sendStartedTick = 0;
    return result;
  }
  // The send in progress made no progress for `stalledMs`: the connection counts as lost
  // (114, or 117 without a network); the watch then closes it, which ends the send.
  void SendStalled(uint64_t stalledMs);
  // When the send in progress began (0: none), by the process clock.
  uint64_t SendStartedTick() const { return sendStartedTick; }

  std::atomic<bool> keepAliveOn{false};
  std::atomic<bool> pongSeen{false};
  std::atomic<uint64_t> lastPingTick{0};
  std::atomic<uint64_t> lastTimeSyncTick{0};
  std::atomic<int32_t> pingRetries{0};
  std::atomic<uint64_t> lastRecvTick{0};
  NWOS_ServerInfo server{};
  int32_t secureMode = 2;
  CSessionProc* owner;

 protected:
  // Joins the thread in `slot` (guarded by `lock`) once `ended` holds, waiting on `wake` at
  // most `bound`; leaves it in place when it is the calling thread or has not ended in
  // time (inside a callback of the application, say). Stop ends the transport's threads
  // this way: the object that holds the transport may not close it before the process ends.
  static void JoinWhenEnded(std::thread& slot, std::mutex& lock, std::condition_variable& wake,
                            const std::function<bool()>& ended, std::chrono::milliseconds bound);
  // How long Stop waits for a thread of the transport to end.
  static constexpr std::chrono::milliseconds kStopWait{5000};
  // Queue a keep-alive or a clock request bound to this transport.
  virtual void SendKeepAlive();
  virtual void SendTimeSync();
  // Whether the connection's network is there (the application's flag and an adapter).
  virtual bool IsNetworkAvailable();

  std::atomic<bool> stopping{false};

 private:
  static uint64_t NowForSendMark();

  const TransportKind m_kind;
  std::atomic<int32_t> m_dispatching{0};
  std::atomic<uint64_t> sendStartedTick{0};
};

// Runs beside a transport's writer, on a thread of its own, for as long as the writer
// runs: the writer cannot see a send of its own that blocks on a peer that stopped
// reading, since the keep-alive runs between its sends. A send found blocked, without
// progress, for NWO_StalledSendMs is reported through SendStalled, and `cut` closes the
// connection, which fails the send; the writer then ends as after any failed send. The
// watch never waits for the writer; whoever joins the writer joins the watch after it.
//
//   watch = NWO_WatchSends(*this, [this] { return CurrentClient(); });  // the writer, at first
//   ... MarkedSend([&] { return tcp->Send(data, length); }) ...            // in the writer
//   watch->Stop(); writerRunning = false;                                   // as it ends
//   ... join the writer, then watch->End() ...                              // its joiner
class CSendWatch {
 public:
  CSendWatch(CWirelane& transport, std::function<SendProbe()> probe, std::function<void()> cut);
  ~CSendWatch() { End(); }
  // Tells the watch to end, without waiting for it; the first call alone wakes it.
  void Stop();
  // Stop, then joins its thread: on that very thread (a close from inside the lost
  // connection's callback) it is handed to the joiner; a watch inside the application's
  // callback is waited for kEndWait at most and then handed over too.
  void End();
  CSendWatch(const CSendWatch&) = delete;
  CSendWatch& operator=(const CSendWatch&) = delete;

  static constexpr std::chrono::milliseconds kEndWait{5000};

 private:
  // What the thread uses: it outlives the watch when the watch's thread was handed over.
  struct State {
    State(CWirelane& watched, std::function<SendProbe()> probeFn, std::function<void()> cutFn)
        : transport(watched), probe(std::move(probeFn)), cut(std::move(cutFn)) {}
    CWirelane& transport;
    const std::function<SendProbe()> probe;
    const std::function<void()> cut;
    std::atomic<bool> stop{false};
    CNetChannel wake;  // Stop's alone: the process's other changes do not concern the watch
    std::mutex lock;
    std::condition_variable changed;
    bool callingOut = false;  // under lock
    bool ended = false;       // under lock
  };
  static void Run(State& state);

  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// The watch of a transport whose connection is a client that tells its send progress and
// closes without waiting for the writer (CTcpClient); `current` gives the client of now.
template <class Current>
std::unique_ptr<CSendWatch> NWO_WatchSends(CWirelane& transport, Current current) {
  return std::make_unique<CSendWatch>(
      transport,
      [current] {
        const auto client = current();
        return client ? SendProbe{client->LastSendProgressMs(), client->SendBlocked()} : SendProbe{};
      },
      [current] {
        if (const auto client = current()) client->Close(false);
      });
}

}  // namespace wirelane
