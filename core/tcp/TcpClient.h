// The one socket class of the messaging library: a TCP connection to a host, directly or
// through an HTTP CONNECT or SOCKS5 proxy, with the choice between the address DNS gives
// now and the address that worked last time, an optional switch to TLS, one receive
// thread that hands every chunk to its owner, and whole-buffer sends.
//
// Owners name the client at creation ("CWirelaneTcp", "CWirelaneWS", ...); the name is in
// its log lines. Sends may run on one thread while the receive thread reads; under TLS
// every use of the TLS connection is serialized, and neither direction blocks the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/ssl.h>

#include "core/util/RefenceWrap.h"
#include "shared/ProxyReplies.h"
#include "win32/wintypes.h"

struct NWOS_ProxyInfo;

namespace wirelane {

// Results of CTcpClient::Send.
enum TcpSendResult : int32_t {
  TCP_SEND_NO_SOCKET = 1,
  TCP_SEND_BAD_ARGUMENT = 3,
  TCP_SEND_FAILED = 4,
  TCP_SEND_DONE = 5,
};

// Codes of one connect attempt (logged; Connect itself answers 0 or 1).
enum TcpConnectCode : int32_t {
  TCP_CONNECTED = 0,
  TCP_NO_SOCKET = 1,
  TCP_NONBLOCKING_FAILED = 2,
  TCP_SOCKS_GREETING_FAILED = 4,
  TCP_SOCKS_LOGIN_FAILED = 5,
  TCP_SOCKS_CONNECT_FAILED = 6,
  TCP_HTTP_PROXY_FAILED = 7,
  TCP_CONNECT_FAILED = 11,
  TCP_PROXY_UNREACHABLE = 20,
  TCP_PROXY_TIMEOUT = 21,
  TCP_PROXY_UNSUPPORTED = 30,
};

// Called on the receive thread with each chunk (NUL-terminated after `length` bytes);
// a nonzero answer ends receiving without the closed callback.
typedef int32_t (*TcpDataCallback)(const char* data, int32_t length, void* user);
// Called once on the receive thread when the peer closed the connection or it failed.
typedef void (*TcpClosedCallback)(void* user);

class CTcpClient : public CRefenceWrap<IRefenceInterface> {
 public:
  // A new client with one reference, no socket and no thread; null when memory runs out.
  static CTcpClient* Create(const char* ownerName);

  // Closes what was open (as Close(true)), then connects; 1 connected, 0 not. A null or
  // empty host answers 0. A host name's lookup gets at most 5 s; a direct connection's
  // lookup and connect together 5 s. A Close from another thread meanwhile ends the wait
  // for a name's address at once, and so does the flag of GiveUpLookupsOn once it is set.
  virtual int32_t Connect(const WCHAR* host, uint16_t port, const NWOS_ProxyInfo* proxy);
  // The owner's flag (its closing, which a close and a log-out made while not logged in set
  // without closing the client; a log-in's connects end before it is logged in) that
  // ends a Connect's wait for a name's address; null for none. It must outlive the connects.
  void GiveUpLookupsOn(const std::atomic<bool>* flag) { m_lookupsGivenUp = flag; }
  // Ends the connection and the receive thread; no callback starts afterwards. It waits for
  // a callback in progress and the thread at most 10 s in all with `wait` true, 5 s with
  // false, and leaves a thread that did not end in time to end on its own (the thread holds
  // the client and its owner until then, and counts among the library's threads until the
  // joiner has joined it); from inside a callback it never waits for that callback. The
  // client can connect again afterwards.
  virtual void Close(bool wait);
  // A failed send also ends the callbacks (the owner learns of the failure from the answer).
  virtual int32_t Send(const void* data, int32_t length);
  // Send, and on TCP_SEND_DONE where the stream ends just after this buffer's last byte
  // (HandedBytes then). Read after the send instead, that end could hold what another thread
  // wrote meanwhile (a TLS read's alert, the reader's answer to a ping or a close), which a
  // peer that has gone never acknowledges: a message it took would look in doubt.
  int32_t SendEndingAt(const void* data, int32_t length, uint64_t* end);
  // Bytes received (>0), 0 when the peer closed, negative on error, -2 without a socket.
  virtual int32_t Recv(void* buffer, int32_t capacity);
  // Waits up to `seconds` for data: Recv's result when readable, else 0 (time-out) or a
  // negative value; -2 without a socket.
  virtual int32_t RecvTimeout(void* buffer, int32_t capacity, int32_t seconds);
  // As RecvTimeout, within `ms`; *timedOut tells a time-out from a peer that closed (both 0).
  int32_t RecvWithin(void* buffer, int32_t capacity, int32_t ms, bool* timedOut);
  // Send's result, but the whole buffer must go out within `seconds`: a connection that
  // takes nothing (or not all) for that long fails the send (TCP_SEND_FAILED).
  virtual int32_t SendTimeout(const void* data, int32_t length, int32_t seconds);

  // How a host name becomes an IPv4 address ("" for none). Tests put a resolver of their
  // own in (null restores the system's): the process's, which every bounded look-up asks
  // (win32/namelookup.h); the connect waits for it within its bound.
  using Resolver = std::string (*)(const std::string& host);
  static void SetResolver(Resolver resolver);

  // Starts the receive thread; true when one runs afterwards. Refused while one runs.
  // `owner`, when given, is the counted object behind `user`: the thread holds a reference
  // to it until it has ended, so a callback never runs on an owner that was deleted (a
  // bounded Close may give up waiting for a callback that is still inside the owner).
  bool StartRecvData(TcpDataCallback dataCallback, TcpClosedCallback closedCallback, void* user,
                     IRefenceInterface* owner = nullptr);
  // TLS handshake on the connection, verifying the server against the host that Connect
  // was given: 0 done, -1 without a socket or on a connection secured already, else the
  // failing step's result.
  int32_t StartTLS();
  // Says before StartRecvData that StartTLS will be called from the receive thread (a
  // stream that upgrades itself).
  void ExpectTlsOnReceiveThread(bool expect) { m_tlsOnReceiveThread = expect; }
  // The dotted local IPv4 address of the socket; the buffer stays as it is without one.
  void GetLocalIp(char* buffer, int32_t size);

  // The address the last successful Connect reached ("" when none).
  std::u16string ConnectedIp() const;
  // The socket's number for log lines (-1 without one).
  int32_t SocketNumber() const { return m_socket.load(); }
  bool IsTlsActive() const { return m_tlsActive.load(); }
  // When Send last handed bytes to the connection, on the process clock (0: never); a send
  // blocked on a peer that reads nothing makes no progress.
  uint64_t LastSendProgressMs() const { return m_lastSendProgress.load(std::memory_order_relaxed); }
  // True while the connection takes no more bytes (its send buffer is full).
  bool SendBlocked() const;
  // Where the stream the socket has taken on this connection ends (for TLS, the encrypted
  // stream): a message sent whole ends there. 0 before the first byte; it never goes back
  // while the connection lasts, not even once the TLS object is freed.
  uint64_t HandedBytes();
  // How much of that stream the peer's system has acknowledged (SocketAcknowledgedBytes):
  // a message ending at or before it has arrived. With the socket closed, what the close
  // recorded; 0 before any connection.
  uint64_t AcknowledgedBytes();
  // Whether the peer's system has acknowledged every byte the socket took, and no send is in
  // progress. True without a socket.
  bool Drained();
  // Whether the stream up to `end` is settled: no send is in progress, and the peer's system
  // acknowledged that far, or the connection can acknowledge nothing more (a peer that ended
  // its side and reset what came after). True without a socket, and for an `end` of 0
  // (nothing noted). Never otherwise on a socket that cannot say what was acknowledged.
  bool Settled(uint64_t end);
  // Where the stream stood when the last close ended the connection, and how much of it the
  // peer had acknowledged. The close resets the connection whenever that is less than all
  // of it, so that the kernel sends nothing more of what the owner sends again or reports.
  // Empty until a close ended a connection.
  struct Ended {
    uint64_t streamEnd;
    uint64_t acknowledged;
  };
  std::optional<Ended> EndedAt() const;
  // Whether the receive thread of the last connection has ended (true when none ran). A
  // bounded Close may leave it running inside a callback of its owner.
  bool ReceiveEnded() const;
  // On a receive thread, inside one of its callbacks: whether its connection has been closed
  // meanwhile (a callback that waited on its owner may come back after a new connection was
  // made). False on any other thread.
  static bool ReceiveClosedOnThisThread();
  // Why the current (or last) receive loop ended: "Socket closed", "TCP not receive data",
  // or "" while it runs.
  std::string EndReason() const;

  ~CTcpClient() override;

 protected:
  explicit CTcpClient(const char* ownerName);

 private:
  struct ReceiveRun;

  // One attempt to one address, by the proxy's kind.
  int32_t ConnectByProxy(const std::string& address, uint16_t port, const NWOS_ProxyInfo* proxy);
  // Whether a Close came since the current Connect began: its look-ups give up.
  bool ConnectGivenUp() const {
    const std::atomic<bool>* givenUp = m_lookupsGivenUp.load();
    return m_closes.load() != m_connectCloses || (givenUp && givenUp->load());
  }
  // A direct connection into m_socket; 0 or a TcpConnectCode.
  int32_t ConnectServer(const std::string& host, uint16_t port);
  int32_t ConnectSocks5(const std::string& target, uint16_t port, const NWOS_ProxyInfo& proxy);
  int32_t ConnectHttpProxy(const std::string& target, uint16_t port, const NWOS_ProxyInfo& proxy);
  // Connects to the proxy itself: 0, TCP_PROXY_UNREACHABLE or TCP_PROXY_TIMEOUT.
  int32_t ConnectToProxy(const NWOS_ProxyInfo& proxy);
  // Plain sends and receives of the proxy handshakes, within a time limit.
  bool SendAllWithin(const std::string& bytes, int32_t seconds);
  // Reads until at least `count` bytes are in m_pending; false on time-out, close or error.
  bool FillPending(size_t count, int32_t seconds);
  bool FillPendingBy(size_t count, std::chrono::steady_clock::time_point deadline);
  // Reads until m_pending holds `marker`; false on time-out, close, error or `limit` bytes.
  bool FillPendingUntil(const std::string& marker, size_t limit, int32_t seconds);
  void CloseSocketNow();
  // HandedBytes, under m_socketLock (shared or exclusive).
  uint64_t StreamEnd();
  // StreamEnd, under m_tlsCallLock as well.
  uint64_t StreamEndLocked() const;
  void RecvThreadProc(std::shared_ptr<ReceiveRun> run, IRefenceInterface* owner);
  std::shared_ptr<ReceiveRun> CurrentRun() const;
  void FreeTls();
  // Frees the TLS objects, under m_tlsCallLock, with what they wrote folded into the stream's
  // count.
  void DropTlsObjects();
  // Waits up to `ms` (-1: no limit) until the socket is ready for `events`; >0 ready,
  // 0 time-out, <0 error.
  int32_t WaitSocket(int fd, short events, int32_t ms);
  // The client side of the TLS handshake on m_tlsConnection within `ms`: 1 done, else the
  // failing SSL_connect result (-1 as well when the time ran out).
  int HandshakeWithin(int fd, int32_t ms);
  // One read through the TLS connection, waiting up to `waitMs` (-1: no limit) for a whole
  // record; 0 when the time ran out or the peer closed.
  int32_t TlsRead(int fd, void* buffer, int32_t capacity, int32_t waitMs, bool* timedOut = nullptr);
  // One write through the TLS connection; -1 as well when `deadline` passed first.
  // `end`, when given, is where the stream ends after what this write took.
  int32_t TlsWrite(int fd, const char* data, int32_t length,
                   std::optional<std::chrono::steady_clock::time_point> deadline, uint64_t* end);
  // The whole buffer, within `deadline` when one is given; `end` as in SendEndingAt.
  int32_t SendUntil(const void* data, int32_t length, std::optional<std::chrono::steady_clock::time_point> deadline,
                    uint64_t* end = nullptr);

  std::string m_ownerName;
  std::atomic<int> m_socket{-1};
  // Closes so far, and their count when the current Connect began (the connecting thread's).
  std::atomic<uint64_t> m_closes{0};
  uint64_t m_connectCloses = 0;
  std::atomic<const std::atomic<bool>*> m_lookupsGivenUp{nullptr};
  std::atomic<uint64_t> m_lastSendProgress{0};
  // The bytes sent in clear on this connection (before TLS, and without it).
  std::atomic<uint64_t> m_plainSent{0};
  // Sends in progress (SendUntil), so that a drained socket has none.
  std::atomic<int> m_sending{0};
  // Under m_socketLock.
  std::optional<Ended> m_ended;
  std::u16string m_connectedIp;
  std::string m_targetHost;  // the host Connect was given, for the TLS name check
  uint16_t m_targetPort = 0;  // and its port: with the host, the key of the TLS session kept
  // Bytes that arrived behind a proxy's reply; Recv hands them out first.
  std::string m_pending;

  SSL_CTX* m_tlsContext = nullptr;
  SSL* m_tlsConnection = nullptr;
  std::atomic<bool> m_tlsActive{false};
  std::atomic<bool> m_tlsOnReceiveThread{false};
  // Serializes every call on the TLS connection object.
  std::mutex m_tlsCallLock;

  // Held shared by every use of the socket, exclusively to close it, so that a socket
  // number is never used after it was closed (and perhaps reused).
  mutable std::shared_mutex m_socketLock;
  // Orders TLS set-up against Close.
  std::recursive_mutex m_ownerLock;

  // Whether a receive thread runs that no Close has ended yet, and its run (callbacks, the
  // gate they pass, the end); a run is replaced only by the next StartRecvData.
  mutable std::mutex m_threadLock;
  bool m_receiving = false;
  std::shared_ptr<ReceiveRun> m_run;
};

}  // namespace wirelane
