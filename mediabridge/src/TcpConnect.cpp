#include "TcpConnect.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "api/NWOA.h"
#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "shared/ProxyReplies.h"
#include "win32/namelookup.h"
#include "win32/textconv.h"

namespace mediabridge {

void CloseSocket(SOCKET& socket) {
  if (socket == INVALID_SOCKET) return;
  shutdown(socket, SD_BOTH);
  closesocket(socket);
  socket = INVALID_SOCKET;
}

std::string AddressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string ConnectedAddress() {
  char address[20] = {};
  if (NWOA_GetConnectedIP(address, sizeof address) != 0) return {};
  return address;
}

bool SendAll(SOCKET socket, const uint8_t* data, size_t length) {
  size_t sent = 0;
  while (sent < length) {
    const ssize_t n = send(socket, data + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

void WaitWritable(SOCKET socket, int ms) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  timeval wait{ms / 1000, (ms % 1000) * 1000};
  select(socket + 1, nullptr, &writable, nullptr, &wait);
}

int TimedRead(SOCKET socket, uint8_t* buffer, int size, int seconds, std::string_view terminator) {
  // TCP may split a reply: keep reading until it is complete, the peer closes or the time
  // is up. A reply that ends in a terminator is read a byte at a time so that nothing behind
  // it (the tunnelled stream) is taken.
  // select waits in real time, so the deadline is real time too.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + std::chrono::seconds(seconds);
  int got = 0;
  while (got < size) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    const uint64_t left = remaining > 0 ? uint64_t(remaining) : 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval wait{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    const int ready = select(socket + 1, &readable, nullptr, nullptr, &wait);
    if (ready <= 0) return got > 0 ? got : ready;
    const size_t want = terminator.empty() ? size_t(size - got) : 1;
    const ssize_t n = recv(socket, buffer + got, want, 0);
    if (n <= 0) return got > 0 ? got : static_cast<int>(n);
    got += static_cast<int>(n);
    if (!terminator.empty() && size_t(got) >= terminator.size() &&
        std::string_view(reinterpret_cast<const char*>(buffer) + got - terminator.size(), terminator.size()) ==
            terminator)
      break;
  }
  return got;
}

uint16_t BindLocalPort(SOCKET socket, const char* address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address && address[0] && inet_pton(AF_INET, address, &local.sin_addr) != 1) return 0;
  for (uint32_t port = kFirstLocalPort; port <= kLastLocalPort; ++port) {
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return static_cast<uint16_t>(port);
  }
  return 0;
}

namespace {

// How long a name's look-up may take: as long as the connect that follows it.
constexpr std::chrono::seconds kLookupWait{5};

// The IPv4 address of a target text: literal, or looked up within its bound; a reset of the
// channel (`abandoned`) ends the look-up's wait at once.
bool ResolveTarget(const std::string& target, in_addr* address, const Abandoned& abandoned) {
  const std::string resolved = qv::LookUpIPv4(target, kLookupWait, abandoned);
  return !resolved.empty() && inet_pton(AF_INET, resolved.c_str(), address) == 1;
}

int ConnectDirect(SOCKET* out, const std::string& target, uint16_t port, const Abandoned& abandoned) {
  *out = INVALID_SOCKET;
  in_addr address{};
  if (target.empty() || !ResolveTarget(target, &address, abandoned)) return kConnectFailed;
  // The C library keeps getprotobyname's answer in one buffer for all threads, and channels
  // connect side by side: the database is read once, under the static's guard.
  static const int tcpProtocol = [] {
    const protoent* tcp = getprotobyname("tcp");
    return tcp ? tcp->p_proto : IPPROTO_TCP;
  }();
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, tcpProtocol);
  if (socket == INVALID_SOCKET) return kConnectNoSocket;
  unsigned long on = 1;
  if (ioctlsocket(socket, FIONBIO, &on) != 0) {
    CloseSocket(socket);
    return kConnectNotNonBlocking;
  }
  int keepAlive = 1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
  linger lingering{1, 5};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = address;
  peer.sin_port = htons(port);
  connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(socket, &writable);
  timeval wait{5, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (select(socket + 1, nullptr, &writable, nullptr, &wait) <= 0 ||
      getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    CloseSocket(socket);
    return kConnectFailed;
  }
  unsigned long off = 0;
  ioctlsocket(socket, FIONBIO, &off);
  *out = socket;
  return kConnectOk;
}

std::string ProxyHost(const NWOS_ProxyInfo& proxy) {
  return qv::Utf16ToUtf8(std::u16string_view(proxy.szAddress[0] ? proxy.szAddress : proxy.szHost));
}

int Fail(SOCKET* out, int code) {
  CloseSocket(*out);
  return code;
}

// Reads the CONNECT reply whole, as long as its bound address says, and nothing of the tunnel
// behind it; false when it does not come within the wait or refuses.
bool ReadSocks5ConnectReply(SOCKET socket) {
  uint8_t reply[4 + 1 + 255 + 2];
  size_t got = 0;
  size_t need = 4;
  int64_t length = 0;
  while ((length = wirelane::TCP_Socks5ConnectReplyLength(
              std::string_view(reinterpret_cast<const char*>(reply), got), &need)) == 0) {
    const int n = TimedRead(socket, reply + got, static_cast<int>(need - got), 10);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return length > 0;
}

int ConnectSocks5(SOCKET* out, const std::u16string& target, const NWOS_ProxyInfo& proxy, uint16_t port,
                  const Abandoned& abandoned) {
  const int direct = ConnectDirect(out, ProxyHost(proxy), static_cast<uint16_t>(proxy.nPort), abandoned);
  if (direct != kConnectOk) return direct;
  uint8_t reply[512];
  const uint8_t greeting[] = {0x05, 0x02, 0x00, 0x02};
  if (!SendAll(*out, greeting, sizeof greeting) || TimedRead(*out, reply, 2, 5) < 2)
    return Fail(out, kConnectSocksGreeting);
  // The proxy chose one of the two methods offered, or none it can accept (0xFF).
  const uint8_t method = reply[1];
  if (method != 0x00 && method != 0x02) return Fail(out, kConnectSocksGreeting);
  if (method == 0x02 && !proxy.nAuth) return Fail(out, kConnectSocksAuth);
  if (method == 0x02) {
    const std::string user = qv::Utf16ToUtf8(std::u16string_view(proxy.szUser));
    const std::string password = qv::Utf16ToUtf8(std::u16string_view(proxy.szPassword));
    std::vector<uint8_t> auth;
    auth.push_back(0x01);
    auth.push_back(static_cast<uint8_t>(user.size() > 255 ? 255 : user.size()));
    auth.insert(auth.end(), user.begin(), user.begin() + auth.back());
    auth.push_back(static_cast<uint8_t>(password.size() > 255 ? 255 : password.size()));
    auth.insert(auth.end(), password.begin(), password.begin() + auth.back());
    if (!SendAll(*out, auth.data(), auth.size()) || TimedRead(*out, reply, 2, 5) < 2 ||
        reply[0] != 0x01 || reply[1] != 0x00)
      return Fail(out, kConnectSocksAuth);
  }
  std::u16string address = target;
  if (PALA_CheckIPAddrW(address.c_str()) != 0) {
    address = qv::Utf8ToUtf16(qv::LookUpIPv4(qv::Utf16ToUtf8(target), kLookupWait, abandoned));
    if (address.empty()) return Fail(out, kConnectSocksConnect);
  }
  INT numbers[4] = {};
  if (PALA_IPStr2Int(address.c_str(), numbers) != 0) return Fail(out, kConnectSocksConnect);
  const uint8_t request[] = {0x05, 0x01, 0x00, 0x01, uint8_t(numbers[0]), uint8_t(numbers[1]), uint8_t(numbers[2]),
                             uint8_t(numbers[3]), uint8_t(port >> 8), uint8_t(port)};
  if (!SendAll(*out, request, sizeof request) || !ReadSocks5ConnectReply(*out)) return Fail(out, kConnectSocksConnect);
  return kConnectOk;
}

int ConnectHttpProxy(SOCKET* out, const std::u16string& target, const NWOS_ProxyInfo& proxy, uint16_t port,
                     const Abandoned& abandoned) {
  const int direct = ConnectDirect(out, ProxyHost(proxy), static_cast<uint16_t>(proxy.nPort), abandoned);
  if (direct != kConnectOk) return direct;
  const std::string host = qv::Utf16ToUtf8(target);
  char request[1024];
  if (proxy.nAuth) {
    const std::string credentials = qv::Utf16ToUtf8(std::u16string_view(proxy.szUser)) + ":" +
                                    qv::Utf16ToUtf8(std::u16string_view(proxy.szPassword));
    char* encoded = nullptr;
    PALA_Base64Encode1(reinterpret_cast<const BYTE*>(credentials.data()), static_cast<INT>(credentials.size()),
                       &encoded);
    snprintf(request, sizeof request,
             "CONNECT %s:%d HTTP/1.0\r\nProxy-Authorization: Basic %s\r\nProxy-Connection: Keep-Alive\r\n"
             "Pragma: no-cache\r\n\r\n",
             host.c_str(), port, encoded ? encoded : "");
    if (encoded) PALA_FreeMemory(encoded);
  } else {
    snprintf(request, sizeof request,
             "CONNECT %s:%d HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n", host.c_str(),
             port);
  }
  uint8_t reply[1024];
  if (!SendAll(*out, reinterpret_cast<const uint8_t*>(request), strlen(request))) return Fail(out, kConnectHttpProxy);
  const int got = TimedRead(*out, reply, sizeof reply, 10, "\r\n\r\n");
  if (got < 12 || std::memcmp(reply + 9, "200", 3) != 0) return Fail(out, kConnectHttpProxy);
  return kConnectOk;
}

}  // namespace

int ConnectTcp(SOCKET* out, const std::u16string& target, const NWOS_ProxyInfo* proxy, uint16_t port,
               const Abandoned& abandoned) {
  if (!out) return kConnectNoSocket;
  *out = INVALID_SOCKET;
  const int kind = proxy ? proxy->nProxyType : 0;
  switch (kind) {
    case 0:
      return ConnectDirect(out, qv::Utf16ToUtf8(target), port, abandoned);
    case 1:  // the HTTP proxy, as the network core numbers it
    case 2:
      return ConnectHttpProxy(out, target, *proxy, port, abandoned);
    case 3:
      return ConnectSocks5(out, target, *proxy, port, abandoned);
    default:
      // Kind 4 and any kind this code does not know: no connection, and it says so.
      return kConnectProxyUnsupported;
  }
}

}  // namespace mediabridge
