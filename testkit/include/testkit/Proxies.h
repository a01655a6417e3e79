// Proxies on loopback that tunnel to a target: HTTP (CONNECT, and plain requests in
// absolute form) and SOCKS5 (no authentication and user/password). Each records what its
// clients asked for, before it answers them.
#pragma once

#include "testkit/HttpServer.h"
#include "testkit/TcpServer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

struct ProxyOptions {
  // Demanded when set: 407 from the HTTP proxy, the user/password method from SOCKS5.
  std::optional<ProxyCredentials> credentials;
  // Each reply of the proxy goes out in two writes with a short pause between, so that a
  // client that reads a reply in one go sees only its first part.
  bool splitReplies = false;
  // Once the tunnel is up, waits for the target to speak first and sends its first bytes in
  // the same write as the proxy's reply.
  bool coalesceTargetGreeting = false;
};

struct HttpProxyOptions : ProxyOptions {
  // Answers every CONNECT with this status instead of tunnelling (e.g. 403, 502).
  std::optional<int> forcedStatus;
  // The HTTP version of the proxy's status lines: 10 or 11.
  unsigned replyVersion = 11;
};

struct HttpProxyRecord {
  std::string method;
  std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
  unsigned version = 11;
  HeaderList headers;
  bool authorized = false;
  int status = 0;  // what the proxy answered; 200 for an established tunnel, 0 when forwarded
  std::uint64_t connectionId = 0;
};

class HttpConnectProxy {
 public:
  explicit HttpConnectProxy(HttpProxyOptions options = {});
  ~HttpConnectProxy();
  HttpConnectProxy(const HttpConnectProxy&) = delete;
  HttpConnectProxy& operator=(const HttpConnectProxy&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>", as a client's proxy setting.
  std::string Url() const;
  std::vector<HttpProxyRecord> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Socks5Options : ProxyOptions {
  // The method answered to the greeting whatever the client offered (0xFF: none acceptable).
  std::optional<std::uint8_t> forcedMethod;
  // The reply code answered to a CONNECT without tunnelling, when not 0.
  std::optional<std::uint8_t> forcedReply;
  // The bound address of a successful CONNECT reply as its bytes (type, address, port),
  // instead of the tunnel's own: a domain name (type 3) or an IPv6 address (type 4).
  std::optional<std::string> boundAddress;
};

struct Socks5Record {
  std::string greeting;  // the client's first bytes, as sent
  std::vector<std::uint8_t> offeredMethods;
  std::uint8_t chosenMethod = 0xFF;
  std::optional<ProxyCredentials> login;  // what the user/password step carried
  bool authorized = false;
  std::uint8_t command = 0;
  std::uint8_t addressType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;
  std::uint16_t port = 0;
  std::string request;  // the CONNECT request, as sent
  std::optional<std::uint8_t> reply;
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(Socks5Options options = {});
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  std::uint16_t Port() const;
  // "socks5://127.0.0.1:<port>"
  std::string Url() const;
  std::vector<Socks5Record> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
