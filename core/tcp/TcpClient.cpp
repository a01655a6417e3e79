#include "core/tcp/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/http/NameLookup.h"
#include "core/util/LibraryThreads.h"
#include "core/tcp/CallGate.h"
#include "core/tcp/SocketAcks.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/MaskedLog.h"
#include "core/util/NetworkUtil.h"
#include "core/util/TextFit.h"
#include "core/util/TurnWait.h"
#include "core/util/WirelaneLog.h"
#include "core/util/ThreadName.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/joiner.h"
#include "win32/namelookup.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

constexpr int32_t kChunkBytes = 5120;
constexpr int kConnectWaitMs = 5000;
// A TLS handshake gets the time a connect gets: a peer that accepts and then says nothing
// (or a byte now and then) must not hold the caller, the log-in thread among them, for ever.
constexpr int kTlsHandshakeWaitMs = kConnectWaitMs;
// A send goes out in pieces of at most this size, so that a slow peer's progress shows
// long before the whole buffer is out.
constexpr int32_t kSendPieceBytes = 16384;
constexpr int32_t kProxyShortWaitSeconds = 5;
constexpr int32_t kProxyLongWaitSeconds = 10;
constexpr int kLingerSeconds = 10;
constexpr int kSendRetryMs = 5;
constexpr int kEmptyReceivePauseMs = 10;
constexpr int kEmptyReceiveRetries = 5;
constexpr auto kBoundedCloseWait = std::chrono::seconds(5);
// A close that may wait (Close(true)) waits this long at most for a callback in progress.
constexpr auto kPatientCloseWait = std::chrono::seconds(10);
// What one read of the socket under TLS may take: four full records.
constexpr size_t kTlsReadBufferBytes = 4 * (16384 + 256);
// A TLS wait wakes this often to look again at what the TLS layer may hold already.
constexpr int kTlsPollMs = 1000;
// Received text held back for the log until a chunk completes a piece, at most this much.
constexpr size_t kHeldLogLimit = 65536;
// An HTTP proxy's reply headers are never longer than this.
constexpr size_t kProxyReplyLimit = 16384;

using Clock = std::chrono::steady_clock;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long one wait before `deadline` may take: 0 once it passed, at most a TLS poll's time.
int32_t WaitLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, kTlsPollMs));
}


// kConnectWaitMs for a connect, and for a lookup and a connect together, unless [TEST]
// tcp_connect_wait_ms shortens it for tests that wait it out.
int ConnectWaitMs() { return NWO_TestBound(u"tcp_connect_wait_ms", kConnectWaitMs); }

// The resolver's answer if it comes by `deadline` (and before `abandoned` answers true),
// else "": a lookup that hangs (a name server that does not answer) runs on in a thread of
// its own, which runs none of this library's code and is left to end by itself.
std::string ResolveIPv4(const std::string& host, Clock::time_point deadline, const std::function<bool()>& abandoned) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::string address = qv::LookUpIPv4(host, std::max(left, std::chrono::milliseconds(0)), abandoned);
  if (address.empty()) WL_LOG("client_debug", "no address of %s came in time", host.c_str());
  return address;
}

// Read from the protocols database once: it does not change while the process runs.
int TcpProtocolNumber() {
  static const int number = [] {
    protoent entry{};
    protoent* found = nullptr;
    char buffer[1024];
    if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) return 0;
    return found->p_proto;
  }();
  return number;
}

// The connection's socket carries no status flag but this one (it is made here, and
// nothing sets another), so it is set without reading the others first.
bool SetBlocking(int fd, bool blocking) { return fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) == 0; }

// A broken connection must fail a TLS write, not end the process. OpenSSL's socket BIO
// writes with write(2), which raises SIGPIPE; this one is the same BIO but sends with
// MSG_NOSIGNAL, so no TLS call (a read may send an alert of its own) can raise it and none
// needs the signal blocked around it.
int SendNoSignal(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  errno = 0;
  const ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  const int result = static_cast<int>(sent);
  if (result <= 0 && BIO_sock_should_retry(result)) BIO_set_retry_write(bio);
  return result;
}

BIO_METHOD* NoSignalSocketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (!made) return made;
    BIO_meth_set_write(made, SendNoSignal);
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

// Whether the socket takes no more bytes now: its send buffer is full.
bool SendBufferFull(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, 0) == 0;
}

// Closes a connected socket without blocking. The connection's linger time is for the
// kernel, not for the closing thread: a close here would block until the peer took every
// byte still queued or the time ran out, past any ending call's bound when the peer's
// window is shut. With `reset` the connection is aborted (the kernel drops what it holds and
// sends nothing more); otherwise, lingering off, the kernel sends its FIN after the close
// returns.
void CloseWithoutLinger(int fd, bool reset) {
  const linger option{reset ? 1 : 0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close(fd);
}

// The TLS object's transport: the connected socket, left open when the TLS object goes.
bool AttachSocket(SSL* ssl, int fd) {
  BIO_METHOD* method = NoSignalSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

// A received chunk completes a logged piece when it ends a tag that is not the opening
// half of an element still open.
bool CompletesPiece(const char* data, int32_t length) {
  if (length <= 0 || data[length - 1] != '>') return false;
  const void* slash = memrchr(data, '/', static_cast<size_t>(length));
  if (!slash) return false;
  const char* after = static_cast<const char*>(slash) + 1;
  return std::memchr(after, '<', static_cast<size_t>(data + length - after)) == nullptr;
}

}  // namespace

struct CTcpClient::ReceiveRun {
  ReceiveRun(TcpDataCallback onData, TcpClosedCallback onClosed, void* callbackUser)
      : dataCallback(onData), closedCallback(onClosed), user(callbackUser) {}

  const TcpDataCallback dataCallback;
  const TcpClosedCallback closedCallback;
  void* const user;
  // Every callback passes it; Close and a failed send shut it. No lock is held while a
  // callback runs, so a callback may call back into the client (or close it).
  // The thread holds the client and the owner it calls.
  CCallGate callbacks{CCallGate::Holds::kTheTarget};
  std::atomic<bool> stop{false};
  // The receive thread's own, once it runs: a Close on it never waits for itself.
  std::atomic<std::thread::id> thread{};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;     // no callback comes any more
  bool exited = false;   // nor any use of the client or its owner: the thread's function returned
  std::string endReason;
};

CTcpClient* CTcpClient::Create(const char* ownerName) { return new (std::nothrow) CTcpClient(ownerName); }

void CTcpClient::SetResolver(Resolver resolver) { qv::SetNameResolver(resolver); }

CTcpClient::CTcpClient(const char* ownerName) : m_ownerName(ownerName ? ownerName : "") {}

CTcpClient::~CTcpClient() {
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_receiving && m_run && m_run->thread.load() != std::this_thread::get_id()) {
      WL_LOG("client_debug", "TCP DESTROY: the recv thread is running.");
    }
  }
  Close(true);
}

std::u16string CTcpClient::ConnectedIp() const {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  return m_connectedIp;
}

std::shared_ptr<CTcpClient::ReceiveRun> CTcpClient::CurrentRun() const {
  std::lock_guard<std::mutex> lock(m_threadLock);
  return m_run;
}

bool CTcpClient::ReceiveEnded() const {
  const std::shared_ptr<ReceiveRun> run = CurrentRun();
  if (!run) return true;
  std::lock_guard<std::mutex> lock(run->mutex);
  return run->done;
}

std::string CTcpClient::EndReason() const {
  const std::shared_ptr<ReceiveRun> run = CurrentRun();
  if (!run) return {};
  std::lock_guard<std::mutex> lock(run->mutex);
  return run->endReason;
}

// ---------------------------------------------------------------------------------------
// Connecting

int32_t CTcpClient::Connect(const WCHAR* host, uint16_t port, const NWOS_ProxyInfo* proxy) {
  Close(true);
  m_connectCloses = m_closes.load();
  if (!host || !*host) return 0;
  const std::u16string hostText(qv::WideView(host));
  {
    std::unique_lock<std::shared_mutex> lock(m_socketLock);
    m_targetHost = qv::Utf16ToUtf8(hostText);
    m_targetPort = port;
  }
  std::u16string dnsIp;
  std::u16string lastIp;
  if (PALA_CheckIPAddrW(host) == 2) {
    dnsIp = qv::Utf8ToUtf16(NWO_LookUpIPv4(qv::Utf16ToUtf8(hostText), [this] { return ConnectGivenUp(); }));
    WCHAR remembered[128] = {};
    ADDRA_GetIPByDomain(host, remembered, 128);
    lastIp = qv::WideView(remembered);
  } else {
    dnsIp = hostText;
    lastIp = hostText;
  }
  const std::string dnsText = qv::Utf16ToUtf8(dnsIp);
  const std::string lastText = qv::Utf16ToUtf8(lastIp);
  auto attempt = [&](const std::u16string& address) {
    if (ConnectByProxy(qv::Utf16ToUtf8(address), port, proxy) != TCP_CONNECTED) return false;
    std::unique_lock<std::shared_mutex> lock(m_socketLock);
    m_connectedIp = address;
    return true;
  };

  // Whichever address worked last time goes first once the remembered one has proved
  // itself; the other is the second choice.
  const bool lastFirst = ADDRA_IsUseIPConnect() != 0;
  const std::u16string& first = lastFirst ? lastIp : dnsIp;
  const std::u16string& second = lastFirst ? dnsIp : lastIp;
  auto tryAddress = [&](const std::u16string& address, bool remembered) {
    const bool ok = attempt(address);
    WL_LOG("client_debug", "%s connect %s, DNS IP: %s, LAST IP: %s", remembered ? "use last ip" : "auto",
           ok ? "succeed" : "failed", dnsText.c_str(), lastText.c_str());
    return ok;
  };
  const char* kNoLast = "Local IP is null.";
  const char* kNoDns = "Host IP is null.";
  if (!first.empty()) {
    if (tryAddress(first, lastFirst)) return 1;
  } else {
    WL_LOG("client_debug", "%s", lastFirst ? kNoLast : kNoDns);
  }
  if (second.empty()) {
    WL_LOG("client_debug", "%s", lastFirst ? kNoDns : kNoLast);
    return 0;
  }
  if (second == first) return 0;
  if (!tryAddress(second, !lastFirst)) return 0;
  if (!lastFirst) ADDRA_SetUseIPConnect(1);
  return 1;
}

int32_t CTcpClient::ConnectByProxy(const std::string& address, uint16_t port, const NWOS_ProxyInfo* proxy) {
  if (!proxy || proxy->nProxyType == 0) return ConnectServer(address, port);
  switch (proxy->nProxyType) {
    case 1:  // the application's own HTTP proxy
    case 2:  // the system's HTTP proxy
      return ConnectHttpProxy(address, port, *proxy);
    case 3:
      return ConnectSocks5(address, port, *proxy);
    default:
      WL_LOG("client_debug", "proxy type %d is not supported, tcp used: %s", proxy->nProxyType, m_ownerName.c_str());
      return TCP_PROXY_UNSUPPORTED;
  }
}

int32_t CTcpClient::ConnectServer(const std::string& host, uint16_t port) {
  if (host.empty()) return TCP_NO_SOCKET;
  // The lookup of a name and the connect share one wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectWaitMs());
  std::string address = host;
  if (PALA_CheckIPAddr(host.c_str()) != 0) address = ResolveIPv4(host, deadline, [this] { return ConnectGivenUp(); });
  auto failed = [&](int fd, int32_t code) {
    const int error = errno;
    WL_LOG("client_debug", "Tcp connect failed: host = %s ip = %s port = %d error_code = %d", host.c_str(),
           address.c_str(), port, error);
    if (fd >= 0) close(fd);
    return code;
  };

  // Non-blocking from the start, so that the connect's wait has a bound.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, TcpProtocolNumber());
  if (fd < 0) return failed(-1, TCP_NO_SOCKET);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const linger lingerOption{1, kLingerSeconds};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
  // [TEST] send_buffer_bytes: a small send buffer, so that a test whose server stops reading
  // leaves a send stalled after a few hundred kilobytes instead of the megabytes the kernel
  // would otherwise grow it to.
  if (const int bytes = NWO_ReadTestInt(u"TEST", u"send_buffer_bytes", 0); bytes > 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
    errno = EINVAL;
    return failed(fd, TCP_CONNECT_FAILED);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) return failed(fd, TCP_CONNECT_FAILED);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || WaitSocket(fd, POLLOUT, static_cast<int32_t>(left)) <= 0) {
      if (errno == 0) errno = ETIMEDOUT;
      return failed(fd, TCP_CONNECT_FAILED);
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      errno = error;
      return failed(fd, TCP_CONNECT_FAILED);
    }
  }
  if (!SetBlocking(fd, true)) return failed(fd, TCP_CONNECT_FAILED);
  std::unique_lock<std::shared_mutex> lock(m_socketLock);
  m_socket = fd;
  m_plainSent = 0;
  m_ended.reset();
  return TCP_CONNECTED;
}

int32_t CTcpClient::ConnectToProxy(const NWOS_ProxyInfo& proxy) {
  std::string host = WideFieldUtf8(proxy.szAddress);
  if (host.empty()) host = WideFieldUtf8(proxy.szHost);
  const int32_t code = ConnectServer(host, static_cast<uint16_t>(proxy.nPort & 0xFFFF));
  if (code == TCP_CONNECTED) return TCP_CONNECTED;
  return code == TCP_CONNECT_FAILED ? TCP_PROXY_TIMEOUT : TCP_PROXY_UNREACHABLE;
}

int32_t CTcpClient::ConnectSocks5(const std::string& target, uint16_t port, const NWOS_ProxyInfo& proxy) {
  const std::string user = WideFieldUtf8(proxy.szUser);
  const std::string password = WideFieldUtf8(proxy.szPassword);
  // Each length travels in one byte; longer credentials cannot be sent as they are.
  if (proxy.nAuth && (user.size() > 255 || password.size() > 255)) {
    WL_LOG("client_debug", "socks5 user or password longer than 255 bytes, tcp used: %s", m_ownerName.c_str());
    return TCP_SOCKS_LOGIN_FAILED;
  }
  const int32_t reached = ConnectToProxy(proxy);
  if (reached != TCP_CONNECTED) return reached;
  auto fail = [this](int32_t code) {
    CloseSocketNow();
    return code;
  };

  if (!SendAllWithin(std::string("\x05\x02\x00\x02", 4), kProxyShortWaitSeconds) ||
      !FillPending(2, kProxyShortWaitSeconds)) {
    return fail(TCP_SOCKS_GREETING_FAILED);
  }
  const uint8_t method = static_cast<uint8_t>(m_pending[1]);
  m_pending.erase(0, 2);
  if (method == 0x02) {
    if (!proxy.nAuth) {
      WL_LOG("client_debug", "socks5 proxy asks for a login that is not configured");
      return fail(TCP_SOCKS_LOGIN_FAILED);
    }
    std::string login("\x01", 1);
    login += static_cast<char>(user.size());
    login += user;
    login += static_cast<char>(password.size());
    login += password;
    if (!SendAllWithin(login, kProxyShortWaitSeconds) || !FillPending(2, kProxyShortWaitSeconds) ||
        m_pending[0] != 0x01 || m_pending[1] != 0x00) {
      return fail(TCP_SOCKS_LOGIN_FAILED);
    }
    m_pending.erase(0, 2);
  } else if (method != 0x00) {
    WL_LOG("client_debug", "socks5 proxy chose method %u", method);
    return fail(TCP_SOCKS_GREETING_FAILED);
  }

  const std::string address =
      PALA_CheckIPAddr(target.c_str()) == 0 ? target : NWO_LookUpIPv4(target, [this] { return ConnectGivenUp(); });
  in_addr numeric{};
  if (inet_pton(AF_INET, address.c_str(), &numeric) != 1) return fail(TCP_SOCKS_CONNECT_FAILED);
  std::string request("\x05\x01\x00\x01", 4);
  request.append(reinterpret_cast<const char*>(&numeric), 4);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (!SendAllWithin(request, kProxyLongWaitSeconds)) return fail(TCP_SOCKS_CONNECT_FAILED);
  // The whole reply within the wait, however the proxy spreads its bytes.
  const auto replyDeadline = Clock::now() + std::chrono::seconds(kProxyLongWaitSeconds);
  size_t need = 4;
  int64_t length;
  while ((length = TCP_Socks5ConnectReplyLength(m_pending, &need)) == 0) {
    if (!FillPendingBy(need, replyDeadline)) return fail(TCP_SOCKS_CONNECT_FAILED);
  }
  if (length < 0) return fail(TCP_SOCKS_CONNECT_FAILED);
  m_pending.erase(0, static_cast<size_t>(length));
  return TCP_CONNECTED;
}

int32_t CTcpClient::ConnectHttpProxy(const std::string& target, uint16_t port, const NWOS_ProxyInfo& proxy) {
  const int32_t reached = ConnectToProxy(proxy);
  if (reached != TCP_CONNECTED) return reached;
  std::string request = "CONNECT " + target + ":" + std::to_string(port) + " HTTP/1.0\r\n";
  if (proxy.nAuth) {
    const std::string credentials = WideFieldUtf8(proxy.szUser) + ":" + WideFieldUtf8(proxy.szPassword);
    char* encoded = nullptr;
    if (PALA_Base64Encode1(reinterpret_cast<const BYTE*>(credentials.data()), static_cast<INT>(credentials.size()),
                           &encoded) == 0 &&
        encoded) {
      request += std::string("Proxy-Authorization: Basic ") + encoded + "\r\n";
    }
    PALA_FreeMemory(encoded);
  }
  request += "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n";
  if (!SendAllWithin(request, kProxyLongWaitSeconds) ||
      !FillPendingUntil("\r\n\r\n", kProxyReplyLimit, kProxyLongWaitSeconds)) {
    CloseSocketNow();
    return TCP_HTTP_PROXY_FAILED;
  }
  const int64_t headLength = TCP_HttpProxyReplyLength(m_pending);
  if (headLength <= 0) {
    WL_LOG("client_debug", "http proxy refused: %.*s", static_cast<int>(m_pending.find("\r\n")), m_pending.c_str());
    CloseSocketNow();
    return TCP_HTTP_PROXY_FAILED;
  }
  m_pending.erase(0, static_cast<size_t>(headLength));
  return TCP_CONNECTED;
}

bool CTcpClient::SendAllWithin(const std::string& bytes, int32_t seconds) {
  const int fd = m_socket.load();
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || WaitSocket(fd, POLLOUT, static_cast<int32_t>(left)) <= 0) return false;
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    // A proxy's handshake is part of the socket's stream, which the peer's acknowledgements count.
    m_plainSent += static_cast<uint64_t>(n);
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool CTcpClient::FillPending(size_t count, int32_t seconds) {
  return FillPendingBy(count, Clock::now() + std::chrono::seconds(seconds));
}

bool CTcpClient::FillPendingBy(size_t count, std::chrono::steady_clock::time_point deadline) {
  const int fd = m_socket.load();
  if (fd < 0) return false;
  char chunk[1024];
  while (m_pending.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || WaitSocket(fd, POLLIN, static_cast<int32_t>(left)) <= 0) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    m_pending.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool CTcpClient::FillPendingUntil(const std::string& marker, size_t limit, int32_t seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (m_pending.find(marker) == std::string::npos) {
    if (m_pending.size() >= limit) return false;
    if (!FillPendingBy(m_pending.size() + 1, deadline)) return false;
  }
  return true;
}

int32_t CTcpClient::WaitSocket(int fd, short events, int32_t ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    errno = 0;
    const int ready = poll(&entry, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

void CTcpClient::CloseSocketNow() {
  std::unique_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.exchange(-1);
  if (fd >= 0) {
    // Only what the peer's system acknowledged is known to have arrived. Were the rest left
    // to the kernel, it might still go out behind the owner, which sends it again on the next
    // connection or reports it: the connection is reset instead. A peer that acknowledged
    // everything gets its FIN. The count is the kernel's own, so a shutdown's FIN or a reset
    // by the peer before this does not move it.
    const uint64_t end = StreamEnd();
    const int64_t acknowledged = SocketAcknowledgedBytes(fd, end);
    const uint64_t known = acknowledged < 0 ? 0 : static_cast<uint64_t>(acknowledged);
    m_ended = Ended{end, known};
    if (known < end)
      WL_LOG("client_debug", "tcp closed with %llu bytes unacknowledged: the connection is reset, tcp used: %s",
             static_cast<unsigned long long>(end - known), m_ownerName.c_str());
    CloseWithoutLinger(fd, known < end);
  }
  m_pending.clear();
}

// ---------------------------------------------------------------------------------------
// Sending and receiving

int32_t CTcpClient::Send(const void* data, int32_t length) { return SendUntil(data, length, std::nullopt); }

int32_t CTcpClient::SendEndingAt(const void* data, int32_t length, uint64_t* end) {
  return SendUntil(data, length, std::nullopt, end);
}

int32_t CTcpClient::SendUntil(const void* data, int32_t length, std::optional<Clock::time_point> deadline,
                              uint64_t* end) {
  if (!data || length <= 0) return TCP_SEND_BAD_ARGUMENT;
  int32_t failure = 0;
  ++m_sending;
  struct Sending {
    std::atomic<int>& count;
    ~Sending() { --count; }
  } sending{m_sending};
  {
    std::shared_lock<std::shared_mutex> lock(m_socketLock);
    const int fd = m_socket.load();
    if (fd < 0) return TCP_SEND_NO_SOCKET;
    const char* bytes = static_cast<const char*>(data);
    int32_t sent = 0;
    while (sent < length) {
      const int32_t piece = std::min(length - sent, kSendPieceBytes);
      int32_t n;
      if (m_tlsActive) {
        n = TlsWrite(fd, bytes + sent, piece, deadline, end);
      } else {
        // A TLS handshake in progress owns the connection; after it, bytes go through TLS.
        std::unique_lock<std::mutex> tlsLock(m_tlsCallLock);
        if (m_tlsActive) continue;
        // With a deadline the send must not block past it: it takes what fits and waits.
        const ssize_t written =
            send(fd, bytes + sent, static_cast<size_t>(piece), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (errno == EINTR) continue;
          const int32_t wait = deadline ? WaitLeft(*deadline) : kTlsPollMs;
          if (wait == 0) {
            failure = -ETIMEDOUT;
            break;
          }
          if (WaitSocket(fd, POLLOUT, wait) < 0) {
            failure = -errno;
            break;
          }
          continue;
        }
        n = written < 0 ? -errno : static_cast<int32_t>(written);
        if (n > 0) {
          m_plainSent += static_cast<uint64_t>(n);
          if (end) *end = StreamEndLocked();
        }
      }
      if (n <= 0) {
        failure = n == 0 ? 0 : n;
        break;
      }
      sent += n;
      m_lastSendProgress.store(qv::NowMs(), std::memory_order_relaxed);
    }
    if (sent == length) return TCP_SEND_DONE;
  }
  WL_LOG("client_debug", "Tcp send failed，error(%d)", failure);
  // The owner learns of the failure from the answer; the receive thread reports no more.
  // A callback in progress is not waited for: this may run inside one, or on a thread that
  // such a callback waits for.
  if (const std::shared_ptr<ReceiveRun> run = CurrentRun()) run->callbacks.Shut();
  return TCP_SEND_FAILED;
}

uint64_t CTcpClient::StreamEnd() {
  std::lock_guard<std::mutex> lock(m_tlsCallLock);
  return StreamEndLocked();
}

uint64_t CTcpClient::StreamEndLocked() const {
  const BIO* encrypted = m_tlsConnection ? SSL_get_wbio(m_tlsConnection) : nullptr;
  return m_plainSent.load() + (encrypted ? BIO_number_written(const_cast<BIO*>(encrypted)) : 0);
}

uint64_t CTcpClient::HandedBytes() {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  return StreamEnd();
}

uint64_t CTcpClient::AcknowledgedBytes() {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return m_ended ? m_ended->acknowledged : 0;
  const int64_t acknowledged = SocketAcknowledgedBytes(fd, StreamEnd());
  return acknowledged < 0 ? 0 : static_cast<uint64_t>(acknowledged);
}

bool CTcpClient::Drained() {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return true;
  if (m_sending.load() > 0) return false;
  const uint64_t end = StreamEnd();
  const int64_t acknowledged = SocketAcknowledgedBytes(fd, end);
  return acknowledged >= 0 && static_cast<uint64_t>(acknowledged) >= end;
}

bool CTcpClient::Settled(uint64_t end) {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return true;
  if (m_sending.load() > 0) return false;
  // Nothing noted is nothing in doubt, whatever the socket can tell.
  if (end == 0) return true;
  const int64_t acknowledged = SocketAcknowledgedBytes(fd, StreamEnd());
  return (acknowledged >= 0 && static_cast<uint64_t>(acknowledged) >= end) || SocketAcknowledgesNoMore(fd);
}

std::optional<CTcpClient::Ended> CTcpClient::EndedAt() const {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  return m_ended;
}

bool CTcpClient::SendBlocked() const {
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  return fd >= 0 && SendBufferFull(fd);
}

int32_t CTcpClient::Recv(void* buffer, int32_t capacity) {
  if (!buffer || capacity <= 0) return -1;
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return -2;
  if (!m_pending.empty()) {
    const size_t n = std::min(m_pending.size(), static_cast<size_t>(capacity));
    std::memcpy(buffer, m_pending.data(), n);
    m_pending.erase(0, n);
    return static_cast<int32_t>(n);
  }
  if (m_tlsActive) return TlsRead(fd, buffer, capacity, -1);
  ssize_t n;
  do {
    n = recv(fd, buffer, static_cast<size_t>(capacity), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) WL_LOG("client_debug", "Tcp recv error(%d)", n == 0 ? 0 : errno);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t CTcpClient::RecvTimeout(void* buffer, int32_t capacity, int32_t seconds) {
  bool timedOut = false;
  return RecvWithin(buffer, capacity, seconds * 1000, &timedOut);
}

int32_t CTcpClient::RecvWithin(void* buffer, int32_t capacity, int32_t ms, bool* timedOut) {
  *timedOut = false;
  int fd;
  bool buffered;
  {
    std::shared_lock<std::shared_mutex> lock(m_socketLock);
    fd = m_socket.load();
    if (fd < 0) return -2;
    buffered = !m_pending.empty();
    // Under TLS the socket does not show what the TLS layer holds already (the rest of a
    // decrypted record, or records read ahead with an earlier one), and what it shows may
    // be only part of a record: the TLS read itself waits, within the time given.
    if (!buffered && m_tlsActive) {
      if (!buffer || capacity <= 0) return -1;
      return TlsRead(fd, buffer, capacity, ms, timedOut);
    }
  }
  if (!buffered) {
    const int32_t ready = WaitSocket(fd, POLLIN, ms);
    if (ready == 0) *timedOut = true;
    if (ready <= 0) return ready;
  }
  return Recv(buffer, capacity);
}

int32_t CTcpClient::SendTimeout(const void* data, int32_t length, int32_t seconds) {
  return SendUntil(data, length, Clock::now() + std::chrono::seconds(std::max(seconds, 0)));
}

int32_t CTcpClient::TlsRead(int fd, void* buffer, int32_t capacity, int32_t waitMs, bool* timedOut) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  // How long the next wait for the socket may take: 0 once the time given is up.
  auto nextWait = [&] {
    return waitMs < 0 ? kTlsPollMs : WaitLeft(deadline);
  };
  for (;;) {
    int result;
    int error;
    int systemError;
    {
      std::lock_guard<std::mutex> lock(m_tlsCallLock);
      if (!m_tlsConnection) return -1;
      ERR_clear_error();
      errno = 0;
      result = SSL_read(m_tlsConnection, buffer, capacity);
      if (result > 0) return result;
      systemError = errno;
      error = SSL_get_error(m_tlsConnection, result);
    }
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        const int wait = nextWait();
        if (wait == 0) {
          if (timedOut) *timedOut = true;
          return 0;
        }
        if (WaitSocket(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait) < 0) return -1;
        continue;
      }
      case SSL_ERROR_SYSCALL:
        // The peer went away without a close_notify: the end of the stream all the same.
        // A reset is final at once: nothing more can come to wait for.
        if (ERR_peek_error() == 0) return systemError == ECONNRESET ? -1 : 0;
        [[fallthrough]];
      default:
        WL_LOG("client_debug", "Tcp recv error(%d), tls error %d", errno, error);
        return -1;
    }
  }
}

int32_t CTcpClient::TlsWrite(int fd, const char* data, int32_t length, std::optional<Clock::time_point> deadline,
                             uint64_t* end) {
  for (;;) {
    int result;
    int error;
    {
      std::lock_guard<std::mutex> lock(m_tlsCallLock);
      if (!m_tlsConnection) return -1;
      ERR_clear_error();
      result = SSL_write(m_tlsConnection, data, length);
      if (result > 0) {
        if (end) *end = StreamEndLocked();
        return result;
      }
      error = SSL_get_error(m_tlsConnection, result);
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      const int32_t wait = deadline ? WaitLeft(*deadline) : kTlsPollMs;
      if (wait == 0) {
        WL_LOG("client_debug", "TLS write took nothing in time, tcp used: %s", m_ownerName.c_str());
        return -1;
      }
      if (WaitSocket(fd, POLLOUT, wait) < 0) return -1;
      continue;
    }
    if (error == SSL_ERROR_WANT_READ) {
      if (deadline && WaitLeft(*deadline) == 0) return -1;
      // The receive thread may take those bytes first: look again after a short while at
      // the latest.
      if (WaitSocket(fd, POLLIN, kSendRetryMs) < 0) return -1;
      continue;
    }
    return result < 0 ? result : -1;
  }
}

// ---------------------------------------------------------------------------------------
// TLS

int32_t CTcpClient::StartTLS() {
  std::lock_guard<std::recursive_mutex> owner(m_ownerLock);
  std::shared_lock<std::shared_mutex> socketLock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return -1;
  // Plain bytes that arrived before the handshake cannot belong to the secured stream.
  if (!m_pending.empty()) {
    WL_LOG("client_debug", "TLS start refused: %zu plain bytes are waiting, tcp used: %s", m_pending.size(),
           m_ownerName.c_str());
    return -1;
  }
  static std::once_flag initialised;
  std::call_once(initialised, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });

  std::lock_guard<std::mutex> tlsLock(m_tlsCallLock);
  // A second handshake on a secured stream (a server's second "proceed") would go out in
  // clear under the first's records, and the first's bytes would leave the stream's count.
  if (m_tlsActive) {
    WL_LOG("client_debug", "TLS start refused: the connection is secured already, tcp used: %s", m_ownerName.c_str());
    return -1;
  }
  DropTlsObjects();
  const TlsSettings settings = NWO_GetTlsSettings();
  m_tlsContext = NWO_NewTlsClientContext(settings);
  if (!m_tlsContext) return -1;
  m_tlsConnection = SSL_new(m_tlsContext);
  if (!m_tlsConnection) return -1;
  if (!NWO_SetTlsPeerName(m_tlsConnection, m_targetHost, settings)) {
    WL_LOG("client_debug", "TLS peer name could not be set: %s", m_targetHost.c_str());
    return -1;
  }
  NWO_ResumeTlsSession(m_tlsConnection, m_targetHost, m_targetPort);
  // Each read of the socket takes what has arrived, up to a few records, instead of a
  // record's header and then its body.
  SSL_set_read_ahead(m_tlsConnection, 1);
  SSL_set_default_read_buffer_len(m_tlsConnection, kTlsReadBufferBytes);
  int result = AttachSocket(m_tlsConnection, fd) ? 1 : 0;
  if (result == 1) result = HandshakeWithin(fd, kTlsHandshakeWaitMs);
  if (result != 1) {
    const long verify = SSL_get_verify_result(m_tlsConnection);
    char reason[256] = {};
    ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
    WL_LOG("client_debug", "TLS handshake failed (%d): %s; certificate: %s, tcp used: %s", result, reason,
           X509_verify_cert_error_string(verify), m_ownerName.c_str());
    return result == 0 ? -3 : result;
  }
  if (SSL_session_reused(m_tlsConnection))
    WL_LOG("client_debug", "TLS session resumed, tcp used: %s", m_ownerName.c_str());
  // From here on the two directions share the TLS object one call at a time, so neither
  // may block inside it: the socket stays non-blocking, as the handshake left it.
  m_tlsActive = true;
  return 0;
}

int CTcpClient::HandshakeWithin(int fd, int32_t ms) {
  // Non-blocking, so that every wait of the handshake counts against one deadline; a
  // failed handshake leaves the socket blocking again, as the plain stream expects.
  if (!SetBlocking(fd, false)) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int result;
  for (;;) {
    ERR_clear_error();
    result = SSL_connect(m_tlsConnection);
    if (result == 1) return 1;
    const int error = SSL_get_error(m_tlsConnection, result);
    const short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int32_t ready = left > 0 ? WaitSocket(fd, events, static_cast<int32_t>(left)) : 0;
    if (ready == 0) {
      WL_LOG("client_debug", "TLS handshake not done within %d ms, tcp used: %s", ms, m_ownerName.c_str());
      break;
    }
    if (ready < 0) break;
  }
  SetBlocking(fd, true);
  return result;
}

void CTcpClient::FreeTls() {
  std::lock_guard<std::mutex> lock(m_tlsCallLock);
  m_tlsActive = false;
  DropTlsObjects();
}

void CTcpClient::DropTlsObjects() {
  if (m_tlsConnection) {
    // The stream's end stays where it was: a send noted after this must not seem to end
    // before the messages noted ahead of it.
    if (const BIO* encrypted = SSL_get_wbio(m_tlsConnection))
      m_plainSent += BIO_number_written(const_cast<BIO*>(encrypted));
    SSL_free(m_tlsConnection);
    m_tlsConnection = nullptr;
  }
  if (m_tlsContext) {
    SSL_CTX_free(m_tlsContext);
    m_tlsContext = nullptr;
  }
}

void CTcpClient::GetLocalIp(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  std::shared_lock<std::shared_mutex> lock(m_socketLock);
  const int fd = m_socket.load();
  if (fd < 0) return;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) || !text[0]) return;
  if (std::strlen(text) >= static_cast<size_t>(size)) return;
  std::strcpy(buffer, text);
}

// ---------------------------------------------------------------------------------------
// The receive thread

bool CTcpClient::StartRecvData(TcpDataCallback dataCallback, TcpClosedCallback closedCallback, void* user,
                               IRefenceInterface* owner) {
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_receiving) {
    WL_LOG("client_debug", "m_recv_thread already start");
    return false;
  }
  auto run = std::make_shared<ReceiveRun>(dataCallback, closedCallback, user);
  AddRef();
  if (owner) owner->AddRef();
  // Close waits for the thread's function to return; the joiner joins the thread, and until
  // then it counts among the library's threads, which the library's close waits for.
  const bool started = qv::StartJoinedThread(
      [this, run, owner] {
        NWO_NameThisThread("qv-receive");
        run->thread = std::this_thread::get_id();
        RecvThreadProc(run, owner);
        {
          std::lock_guard<std::mutex> ended(run->mutex);
          run->exited = true;
        }
        run->ended.notify_all();
      },
      {}, NWO_LibraryThreads());
  if (!started) {
    if (owner) owner->Release();
    Release();
    return false;
  }
  m_receiving = true;
  m_run = run;
  return true;
}

namespace {
// The stop mark of the receive loop this thread runs (trivially destructible: nothing to run
// at the thread's end, which may come after the library was unloaded).
thread_local const std::atomic<bool>* t_receiveStop = nullptr;
}  // namespace

bool CTcpClient::ReceiveClosedOnThisThread() { return t_receiveStop && t_receiveStop->load(); }

void CTcpClient::RecvThreadProc(std::shared_ptr<ReceiveRun> run, IRefenceInterface* owner) {
  t_receiveStop = &run->stop;
  auto finish = [&](const char* reason) {
    t_receiveStop = nullptr;
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      if (reason) run->endReason = reason;
      run->done = true;
    }
    run->ended.notify_all();
    // No callback can come any more: the owner may go (its destructor may even run here).
    if (owner) owner->Release();
  };
  auto closeCallbacks = [&](bool report) {
    {
      CCallGate::Pass pass(run->callbacks);
      if (pass && report && !run->stop && run->closedCallback && m_socket.load() >= 0) run->closedCallback(run->user);
    }
    run->callbacks.Shut();
  };

  if (m_socket.load() < 0) {
    WL_LOG("client_debug", "TCP SOCKET HANDLE IS INVALID_SOCKET");
    finish(nullptr);
    Release();
    return;
  }
  if (m_tlsOnReceiveThread) {
    // OpenSSL makes its random generators per thread, on their first use: a thread of its
    // own for each connection would make them inside the handshake, between the server's
    // "proceed" and the client's first message. Made here, they are ready while the server
    // is still answering the stream header.
    unsigned char warm = 0;
    RAND_bytes(&warm, 1);
    RAND_priv_bytes(&warm, 1);
  }
  std::vector<char> buffer(kChunkBytes + 1);
  std::string heldForLog;
  int emptyReceives = 0;
  const char* reason = nullptr;
  while (!run->stop) {
    const int32_t n = Recv(buffer.data(), kChunkBytes);
    if (run->stop) break;
    if (n > 0) {
      emptyReceives = 0;
      buffer[static_cast<size_t>(n)] = '\0';
      // A peer whose chunks never end a piece must not grow the held text without limit: past
      // the limit it is logged as it stands. A piece in one chunk is logged from the chunk.
      const bool completes = CompletesPiece(buffer.data(), n);
      if (!completes || !heldForLog.empty()) heldForLog.append(buffer.data(), static_cast<size_t>(n));
      if (completes || heldForLog.size() >= kHeldLogLimit) {
        char label[32];
        std::snprintf(label, sizeof label, "SOCK: %d", m_socket.load());
        NWO_LogMasked(__func__, this, __FILE__, __LINE__, "es2client", heldForLog.empty() ? buffer.data() : heldForLog.c_str(),
                      label);
        heldForLog.clear();
      }
      bool refused = false;
      {
        CCallGate::Pass pass(run->callbacks);
        if (pass && !run->stop && run->dataCallback && run->dataCallback(buffer.data(), n, run->user) != 0)
          refused = true;
      }
      if (refused) {
        WL_LOG("client_debug", "process buffer failed, tcp used: %s", m_ownerName.c_str());
        closeCallbacks(false);
        break;
      }
      continue;
    }
    if (n == 0 && emptyReceives < kEmptyReceiveRetries) {
      ++emptyReceives;
      SleepMs(kEmptyReceivePauseMs);
      WL_LOG("client_debug", "Recv response, tcp not receive data, tcp used: %s, retrytimes: %d", m_ownerName.c_str(),
             emptyReceives);
      continue;
    }
    if (n == 0) {
      WL_LOG("client_debug", "Recv response, tcp not receive data, tcp socket closed, tcp used: %s", m_ownerName.c_str());
      reason = "TCP not receive data";
    } else {
      WL_LOG("client_debug", "Recv response, tcp NEIsocket is closed, tcp used: %s", m_ownerName.c_str());
      reason = "Socket closed";
    }
    {
      // Known before the owner hears of the close.
      std::lock_guard<std::mutex> lock(run->mutex);
      run->endReason = reason;
    }
    closeCallbacks(true);
    run->stop = true;
    break;
  }
  finish(reason);
  Release();
}

// ---------------------------------------------------------------------------------------
// Closing

void CTcpClient::Close(bool wait) {
  ++m_closes;
  if (m_ownerName.empty()) WL_LOG("client_debug", "NOT SET TCP OWNER");
  {
    // Wakes every thread that waits on the socket; the socket itself is closed below,
    // once nobody uses it any more.
    std::shared_lock<std::shared_mutex> lock(m_socketLock);
    const int fd = m_socket.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  std::shared_ptr<ReceiveRun> run;
  bool receiving = false;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    run = m_run;
    receiving = std::exchange(m_receiving, false);
  }
  // Within the library's close, its one deadline bounds these waits as well.
  const auto deadline = CCloseDeadline::Within(wait ? kPatientCloseWait : kBoundedCloseWait);
  if (run) {
    run->stop = true;
    run->callbacks.Shut();
    // A callback in progress on the receive thread ends before the connection goes (unless
    // this is that callback, or it does not end in time).
    if (!run->callbacks.WaitOthersLeft(deadline))
      WL_LOG("client_debug", "callback did not end in time, tcp used: %s", m_ownerName.c_str());
  }

  // Called from a callback, the thread ends by itself once the callback returns.
  if (receiving && run->thread.load() != std::this_thread::get_id()) {
    // A close or open from a callback there, while this thread's runs, waits for this one,
    // which then does not wait for that thread.
    std::unique_lock<std::mutex> lock(run->mutex);
    if (!NetWaitForEngineThread(lock, run->ended, deadline, [&] { return run->exited; }, run->thread.load()))
      WL_LOG("client_debug", "recv thread did not end in time, tcp used: %s", m_ownerName.c_str());
  }

  std::lock_guard<std::recursive_mutex> owner(m_ownerLock);
  CloseSocketNow();
  FreeTls();
  std::unique_lock<std::shared_mutex> lock(m_socketLock);
  m_connectedIp.clear();
}

}  // namespace wirelane
