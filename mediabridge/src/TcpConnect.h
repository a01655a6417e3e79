// Outbound TCP connections of the channels (directly, or through the HTTP or SOCKS5 proxy
// of the module's settings), binding into the local port range and timed reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "records/NWOS.h"
#include "winsock/winsock2.h"

namespace mediabridge {

constexpr uint16_t kFirstLocalPort = 34101;
constexpr uint16_t kLastLocalPort = 34999;

enum ConnectResult : int {
  kConnectOk = 0,
  kConnectNoSocket = 1,
  kConnectNotNonBlocking = 2,
  kConnectSocksGreeting = 4,
  kConnectSocksAuth = 5,
  kConnectSocksConnect = 6,
  kConnectHttpProxy = 7,
  kConnectFailed = 11,
  kConnectProxyUnsupported = 30,
};

// Asked while a connect waits for a name's address: true once the caller gave it up.
using Abandoned = std::function<bool()>;

// Connects to target:port (the proxy kind of `proxy` decides how; none means direct). 0 with
// *out connected, else an error code with the socket closed and *out INVALID_SOCKET. Kinds
// 1 and 2 are the HTTP proxy, 3 SOCKS5; 4 and unknown kinds answer 30. Each name (the
// target's, the proxy's) is looked up within 5 s, and not waited for once `abandoned` says so.
int ConnectTcp(SOCKET* out, const std::u16string& target, const NWOS_ProxyInfo* proxy, uint16_t port,
               const Abandoned& abandoned = {});
// Binds to the address (any address for null or empty) on the first free port of
// 34101-34999; the port, or 0 when none was free.
uint16_t BindLocalPort(SOCKET socket, const char* address);
// Reads until `size` bytes came (or, with a terminator, until the bytes end with it), the
// peer closed or `seconds` passed. The count read, or select's / recv's result when nothing
// came.
int TimedRead(SOCKET socket, uint8_t* buffer, int size, int seconds, std::string_view terminator = {});
// Waits up to `ms` of real time for the socket to take bytes (or to fail, which a send then
// reports).
void WaitWritable(SOCKET socket, int ms);
// Sends the whole buffer; false on any failure.
bool SendAll(SOCKET socket, const uint8_t* data, size_t length);
void CloseSocket(SOCKET& socket);
// "a.b.c.d" of an address in network order and the reverse (0 when not an IPv4 literal).
std::string AddressText(const in_addr& address);
// The local address of the signed-in connection ("" when there is none).
std::string ConnectedAddress();

}  // namespace mediabridge
