/*
 * Puts the HTTP and SOCKS5 test proxies between a client and a local target and checks three
 * views: what the client got, what the proxy recorded and what reached the target. curl covers
 * logins and forwarding as an ordinary client would use them. Raw sockets cover the exact bytes,
 * including replies sent in pieces and data that arrives together with a reply. The parameter
 * tables hold proxy options next to the expected outcome, so a new proxy behaviour usually means a
 * new row and not a new test.
 */
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"

#include "CurlClient.h"
#include "TestClient.h"

#include <gtest/gtest.h>

namespace proxies_test {
namespace {

using curlclient::Fetch;
using curlclient::Request;
using testkit::Connection;
using testkit::HttpConnectProxy;
using testkit::HttpProxyOptions;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::ProxyCredentials;
using testkit::Socks5Options;
using testkit::Socks5Proxy;
using testkit::TcpServer;
using testkit::TestCA;
using namespace testclient;

// Takes ints so that values above 127, such as 0xFF, and zero bytes can be listed directly; a
// string built from a literal would stop at the first zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// SOCKS5 sends the port with the high byte first: 8080, which is 0x1F90, becomes 0x1F then 0x90.
std::string PortBytes(std::uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

// The line returned by ReadUntil still has its newline, so "first\n" comes back as "echo:first\n"
// and the client can wait for the same delimiter. The loop ends when no further line comes or a
// write fails.
void EchoLines(Connection& c) {
  while (auto line = c.ReadUntil("\n")) {
    if (!c.Write("echo:" + *line)) return;
  }
}

// A target web server that tells which path and proxy headers reached it.
struct Target {
  explicit Target(bool tls = false) : server([tls] {
    testkit::HttpServerOptions o;
    o.tls = tls;
    return o;
  }()) {
    server.Route("GET", "/where", [](const HttpRequest& r) {
      // Answers with the request target as received, so an absolute URL passed on unchanged by the
      // proxy would show up in the body, as would a leaked credentials header through the " +auth"
      // suffix.
      return HttpResponse{.body = r.target + (r.HasHeader("Proxy-Authorization") ? " +auth" : "")};
    });
  }
  HttpServer server;
};

struct HttpProxyCase {
  const char* name;
  bool demand;           // the proxy demands credentials
  const char* password;  // what the client gives ("" gives none)
  bool tunnel;           // CONNECT, or a plain request in absolute form
  bool expectOk;
};

class HttpProxyAuth : public ::testing::TestWithParam<HttpProxyCase> {};

TEST_P(HttpProxyAuth, TunnelsOrDemandsCredentials) {
  const HttpProxyCase& tc = GetParam();
  Target target;
  HttpProxyOptions options;
  if (tc.demand) options.credentials = ProxyCredentials{"alice", "s3cret"};
  HttpConnectProxy proxy(options);

  Request request;
  request.url = target.server.Url("/where?x=1");
  request.proxy = proxy.Url();
  request.tunnel = tc.tunnel;
  // An empty password in the table means that no user name is sent either, so the client comes
  // without any login.
  if (*tc.password != '\0') {
    request.proxyUser = "alice";
    request.proxyPassword = tc.password;
  }
  const auto result = Fetch(request);
  const auto records = proxy.Requests();
  ASSERT_FALSE(records.empty());
  const auto& last = records.back();
  EXPECT_EQ(tc.expectOk, last.authorized);
  // The two modes leave different records: a tunnel names only host and port, while a plain
  // request carries the full URL in its request line.
  if (tc.tunnel) {
    EXPECT_EQ("CONNECT", last.method);
    EXPECT_EQ("127.0.0.1:" + std::to_string(target.server.Port()), last.target);
  } else {
    EXPECT_EQ("GET", last.method);
    EXPECT_EQ(request.url, last.target);
  }
  if (!tc.expectOk) {
    EXPECT_EQ(407, last.status);
    // With a tunnel the 407 answers the CONNECT, so curl reports it as the connect status; without
    // one it is the answer to the request itself.
    EXPECT_EQ(407, tc.tunnel ? result.connectStatus : result.status);
    EXPECT_TRUE(target.server.Requests().empty());
    return;
  }
  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ(200, result.status);
  // The target sees an origin-form request and never the proxy's credentials.
  EXPECT_EQ("/where?x=1", result.body);
  // The proxy's record still has the header that the body check above shows was kept from the
  // target.
  if (tc.demand) {
    const testkit::HeaderList::value_type expected{"Proxy-Authorization", "Basic YWxpY2U6czNjcmV0"};
    EXPECT_NE(last.headers.end(), std::find(last.headers.begin(), last.headers.end(), expected));
  }
}

INSTANTIATE_TEST_SUITE_P(TestKit, HttpProxyAuth,
                         ::testing::Values(HttpProxyCase{"open_tunnel", false, "", true, true},
                                           HttpProxyCase{"auth_tunnel", true, "s3cret", true, true},
                                           HttpProxyCase{"no_credentials", true, "", true, false},
                                           HttpProxyCase{"wrong_password", true, "nope", true, false},
                                           HttpProxyCase{"open_forward", false, "", false, true},
                                           HttpProxyCase{"auth_forward", true, "s3cret", false, true},
                                           HttpProxyCase{"forward_wrong_password", true, "nope", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that learns the scheme from the 407 first (as WinInet-style clients do) and asks
// again on the same connection.
class HttpProxyChallenge : public ::testing::TestWithParam<bool> {};

TEST_P(HttpProxyChallenge, CredentialsFollowThe407OnTheSameConnection) {
  Target target;
  HttpProxyOptions options;
  options.credentials = ProxyCredentials{"alice", "s3cret"};
  HttpConnectProxy proxy(options);
  Request request;
  request.url = target.server.Url("/where");
  request.proxy = proxy.Url();
  request.tunnel = GetParam();
  request.proxyUser = "alice";
  request.proxyPassword = "s3cret";
  // When several schemes are allowed, curl first asks without credentials to learn which one the
  // proxy wants. The cast is needed because curl_easy_setopt is variadic and reads a long here.
  request.tweak = [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY)); };
  const auto result = Fetch(request);
  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ("/where", result.body);
  const auto records = proxy.Requests();
  // The first request is refused with 407 and the second is authorized. Equal connection ids prove
  // that the proxy kept the connection open after its refusal.
  ASSERT_EQ(2u, records.size());
  EXPECT_FALSE(records[0].authorized);
  EXPECT_EQ(407, records[0].status);
  EXPECT_TRUE(records[1].authorized);
  EXPECT_EQ(records[0].connectionId, records[1].connectionId);
}

INSTANTIATE_TEST_SUITE_P(TestKit, HttpProxyChallenge, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "tunnel" : "forward"; });

TEST(HttpConnectProxy, CarriesVerifiedTlsToHttpsTarget) {
  Target target(true);
  HttpConnectProxy proxy;
  Request request;
  // Leaves request.tunnel false, because curl uses CONNECT for an https URL through an HTTP proxy
  // anyway. The name localhost is what curl checks the certificate against, and what the proxy
  // must record as the target.
  request.url = "https://localhost:" + std::to_string(target.server.Port()) + "/where";
  request.caFile = TestCA::Shared().CaPemPath();
  request.proxy = proxy.Url();
  const auto result = Fetch(request);
  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ("/where", result.body);
  // The proxy sees the CONNECT and nothing of the request inside it, hence a single record.
  ASSERT_EQ(1u, proxy.Requests().size());
  EXPECT_EQ("localhost:" + std::to_string(target.server.Port()), proxy.Requests()[0].target);
  EXPECT_EQ(200, proxy.Requests()[0].status);
}

// The proxy's settings, the start of its reply, and whether the connection then carries data. When
// tunnels is false the proxy must close after its answer.
struct RawConnectCase {
  const char* name;
  HttpProxyOptions options;
  const char* statusLine;
  bool tunnels;
};

class HttpProxyRaw : public ::testing::TestWithParam<RawConnectCase> {};

// The exchange a socket client has with the proxy: an HTTP/1.0 CONNECT, a status line, then
// the target's bytes.
TEST_P(HttpProxyRaw, AnswersConnectAsScripted) {
  const RawConnectCase& tc = GetParam();
  TcpServer target(EchoLines);
  HttpConnectProxy proxy(tc.options);
  asio::io_context io;
  tcp::socket socket = Connect(io, proxy.Port());
  // The line "first" goes out in the same write as the request, before the proxy has replied, so
  // the proxy may read both at once.
  asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(target.Port()) +
                                   " HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\nfirst\n"));
  std::string buffer;
  const std::string reply = ReadUntil(socket, buffer, "\r\n\r\n");
  // Compares only the start of the reply, so headers after the status line are allowed.
  EXPECT_EQ(0u, reply.find(tc.statusLine)) << reply;
  if (!tc.tunnels) {
    EXPECT_EQ(asio::error::eof, ReadToEnd(socket));
    return;
  }
  // Bytes the client sent right behind its request travel through the tunnel too.
  EXPECT_EQ("echo:first\n", ReadUntil(socket, buffer, "\n"));
  asio::write(socket, asio::buffer(std::string("second\n")));
  EXPECT_EQ("echo:second\n", ReadUntil(socket, buffer, "\n"));
}

// Lets a table row change one setting of the default options within an expression. Lambdas without
// captures convert to the function pointer.
HttpProxyOptions With(void (*edit)(HttpProxyOptions&)) {
  HttpProxyOptions options;
  edit(options);
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    TestKit, HttpProxyRaw,
    ::testing::Values(
        RawConnectCase{"default", {}, "HTTP/1.1 200 Connection established\r\n", true},
        RawConnectCase{"version_10", With([](HttpProxyOptions& o) { o.replyVersion = 10; }),
                       "HTTP/1.0 200 Connection established\r\n", true},
        RawConnectCase{"split_reply", With([](HttpProxyOptions& o) { o.splitReplies = true; }),
                       "HTTP/1.1 200 Connection established\r\n", true},
        RawConnectCase{"forced_403", With([](HttpProxyOptions& o) { o.forcedStatus = 403; }),
                       "HTTP/1.1 403 Forbidden\r\n", false},
        RawConnectCase{"demands_auth",
                       With([](HttpProxyOptions& o) { o.credentials = ProxyCredentials{"u", "p"}; }),
                       "HTTP/1.1 407 Proxy Authentication Required\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpConnectProxy, TargetThatCannotBeReachedGets502) {
  RefusingPort refusing;
  const std::uint16_t closedPort = refusing.Port();
  HttpConnectProxy proxy;
  asio::io_context io;
  tcp::socket socket = Connect(io, proxy.Port());
  asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n"));
  std::string received;
  ReadToEnd(socket, &received);
  // The failed connection to the target is reported as an HTTP answer, not just a closed socket.
  EXPECT_EQ(0u, received.find("HTTP/1.1 502 Bad Gateway\r\n")) << received;
}

// A target that speaks first: its greeting can come in the very write that carries the
// proxy's reply, which a client must not lose.
TEST(Proxies, TargetGreetingComesWithTheReply) {
  TcpServer target([](Connection& c) {
    c.Write("<greeting/>");
    // Keeps the target's handler, and so its side of the connection, alive until the other end
    // closes.
    c.WaitClosed();
  });
  HttpProxyOptions httpOptions;
  httpOptions.coalesceTargetGreeting = true;
  HttpConnectProxy httpProxy(httpOptions);
  Socks5Options socksOptions;
  socksOptions.coalesceTargetGreeting = true;
  Socks5Proxy socksProxy(socksOptions);

  asio::io_context io;
  {
    tcp::socket socket = Connect(io, httpProxy.Port());
    asio::write(socket, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(target.Port()) + " HTTP/1.0\r\n\r\n"));
    char chunk[1024];
    std::string received;
    // Reads whatever has arrived instead of stopping at the blank line, so reply and greeting may
    // come in one read or several. read_some throws at end of file, so a missing greeting fails
    // the test and does not loop forever.
    while (received.find("<greeting/>") == std::string::npos) {
      received.append(chunk, socket.read_some(asio::buffer(chunk)));
    }
    EXPECT_EQ("HTTP/1.1 200 Connection established\r\n\r\n<greeting/>", received);
  }
  {
    tcp::socket socket = Connect(io, socksProxy.Port());
    std::string buffer;
    // Version 5, one method offered, and that method is 0, no login. The proxy answers with the
    // version and the method it picked.
    asio::write(socket, asio::buffer(Bytes({5, 1, 0})));
    EXPECT_EQ(Bytes({5, 0}), ReadExactly(socket, buffer, 2));
    // Version 5, command 1 for CONNECT, a reserved zero, address type 1 for IPv4, then four
    // address bytes and two port bytes.
    asio::write(socket, asio::buffer(Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(target.Port())));
    EXPECT_EQ(Bytes({5, 0, 0, 1, 127, 0, 0, 1}), ReadExactly(socket, buffer, 8));
    // Skips the port in the reply, which is not checked; without this read the greeting check
    // would start two bytes early.
    ReadExactly(socket, buffer, 2);
    EXPECT_EQ("<greeting/>", ReadExactly(socket, buffer, 11));
  }
}

struct SocksCurlCase {
  const char* name;
  bool demand;
  const char* password;  // "" gives none
  bool byName;           // socks5h with a host name, else socks5 with an address
  bool expectOk;
};

class Socks5Curl : public ::testing::TestWithParam<SocksCurlCase> {};

TEST_P(Socks5Curl, TunnelsForCurl) {
  const SocksCurlCase& tc = GetParam();
  Target target;
  Socks5Options options;
  if (tc.demand) options.credentials = ProxyCredentials{"bob", "pw"};
  Socks5Proxy proxy(options);
  Request request;
  const std::string host = tc.byName ? "localhost" : "127.0.0.1";
  request.url = "http://" + host + ":" + std::to_string(target.server.Port()) + "/where";
  // With socks5h curl leaves the name lookup to the proxy, so the proxy receives "localhost" as
  // text. The record below then shows address type 3, a name, and otherwise type 1, an IPv4
  // address.
  request.proxy = tc.byName ? "socks5h://127.0.0.1:" + std::to_string(proxy.Port()) : proxy.Url();
  if (*tc.password != '\0') {
    request.proxyUser = "bob";
    request.proxyPassword = tc.password;
  }
  const auto result = Fetch(request);
  const auto records = proxy.Requests();
  ASSERT_EQ(1u, records.size());
  if (!tc.expectOk) {
    // The exact curl error is left open; what counts is that the proxy refused the login and the
    // target saw nothing.
    EXPECT_NE(CURLE_OK, result.code);
    EXPECT_FALSE(records[0].authorized);
    EXPECT_TRUE(target.server.Requests().empty());
    return;
  }
  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ("/where", result.body);
  EXPECT_TRUE(records[0].authorized);
  EXPECT_EQ(1, records[0].command);
  EXPECT_EQ(tc.byName ? 3 : 1, records[0].addressType);
  EXPECT_EQ(host, records[0].host);
  EXPECT_EQ(target.server.Port(), records[0].port);
  EXPECT_EQ(0, records[0].reply);
  if (tc.demand) {
    // Method 2 is user name and password.
    EXPECT_EQ(2, records[0].chosenMethod);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((ProxyCredentials{"bob", "pw"}), records[0].login);
  }
}

INSTANTIATE_TEST_SUITE_P(TestKit, Socks5Curl,
                         ::testing::Values(SocksCurlCase{"open_by_address", false, "", false, true},
                                           SocksCurlCase{"open_by_name", false, "", true, true},
                                           SocksCurlCase{"login", true, "pw", false, true},
                                           SocksCurlCase{"login_by_name", true, "pw", true, true},
                                           SocksCurlCase{"wrong_password", true, "bad", false, false},
                                           SocksCurlCase{"no_login", true, "", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte-exact SOCKS5 conversations of a client that offers both methods and may log in.
struct SocksRawCase {
  const char* name;
  Socks5Options options;
  bool clientLogsIn;
  std::string methodReply;
  std::string loginReply;    // empty: no login step
  std::uint8_t connectReply;  // 0xFF: the proxy hangs up before the request
};

class Socks5Raw : public ::testing::TestWithParam<SocksRawCase> {};

TEST_P(Socks5Raw, ConversationOnTheWire) {
  const SocksRawCase& tc = GetParam();
  TcpServer target(EchoLines);
  Socks5Proxy proxy(tc.options);
  asio::io_context io;
  tcp::socket socket = Connect(io, proxy.Port());
  std::string buffer;
  // Version 5 and two methods, 0 for no login and 2 for user name and password. The proxy's choice
  // decides whether the login step follows.
  asio::write(socket, asio::buffer(Bytes({5, 2, 0, 2})));
  EXPECT_EQ(tc.methodReply, ReadExactly(socket, buffer, 2));
  if (tc.clientLogsIn) {
    // The login message has its own version, 1, and a length before each text: 4 for "carl" and 6
    // for "secret". In the reply a second byte of 0 means accepted.
    asio::write(socket, asio::buffer(Bytes({1, 4}) + "carl" + Bytes({6}) + "secret"));
  }
  if (!tc.loginReply.empty()) {
    EXPECT_EQ(tc.loginReply, ReadExactly(socket, buffer, 2));
  }
  // In the table 0xFF marks a conversation that ends before the connect request; it is not a reply
  // code that the proxy sends.
  if (tc.connectReply == 0xFF) {
    EXPECT_EQ(asio::error::eof, ReadToEnd(socket));
    return;
  }
  const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(target.Port());
  asio::write(socket, asio::buffer(request));
  // An IPv4 reply is ten bytes: four of header, four of address and two of port. The address and
  // port are read to empty the buffer for what follows, but only the header is compared.
  const std::string reply = ReadExactly(socket, buffer, 10);
  EXPECT_EQ(Bytes({5, tc.connectReply, 0, 1}), reply.substr(0, 4));
  const auto records = proxy.Requests();
  ASSERT_EQ(1u, records.size());
  // The record holds the client's messages byte for byte, so both can be compared with what was
  // sent.
  EXPECT_EQ(Bytes({5, 2, 0, 2}), records[0].greeting);
  EXPECT_EQ(request, records[0].request);
  EXPECT_EQ(tc.connectReply, records[0].reply);
  // After any reply other than 0 the proxy must close; after 0 the connection carries the target's
  // data.
  if (tc.connectReply != 0) {
    EXPECT_EQ(asio::error::eof, ReadToEnd(socket));
    return;
  }
  asio::write(socket, asio::buffer(std::string("through\n")));
  EXPECT_EQ("echo:through\n", ReadUntil(socket, buffer, "\n"));
}

// The SOCKS5 counterpart of With, for changing one default within a table row.
Socks5Options SocksWith(void (*edit)(Socks5Options&)) {
  Socks5Options options;
  edit(options);
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    TestKit, Socks5Raw,
    ::testing::Values(
        SocksRawCase{"no_auth", {}, false, Bytes({5, 0}), "", 0},
        SocksRawCase{"login",
                     SocksWith([](Socks5Options& o) { o.credentials = ProxyCredentials{"carl", "secret"}; }), true,
                     Bytes({5, 2}), Bytes({1, 0}), 0},
        SocksRawCase{"bad_login",
                     SocksWith([](Socks5Options& o) { o.credentials = ProxyCredentials{"carl", "other"}; }), true,
                     Bytes({5, 2}), Bytes({1, 1}), 0xFF},
        SocksRawCase{"nothing_acceptable", SocksWith([](Socks5Options& o) { o.forcedMethod = 0xFF; }), false,
                     Bytes({5, 0xFF}), "", 0xFF},
        // A proxy that picks user/password although none is required takes any login.
        SocksRawCase{"forced_login", SocksWith([](Socks5Options& o) { o.forcedMethod = 2; }), true, Bytes({5, 2}),
                     Bytes({1, 0}), 0},
        SocksRawCase{"split_replies", SocksWith([](Socks5Options& o) { o.splitReplies = true; }), false,
                     Bytes({5, 0}), "", 0},
        SocksRawCase{"refused", SocksWith([](Socks5Options& o) { o.forcedReply = 2; }), false, Bytes({5, 0}), "",
                     2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Proxy, UnreachableTargetIsRefused) {
  RefusingPort refusing;
  const std::uint16_t closedPort = refusing.Port();
  Socks5Proxy proxy;
  asio::io_context io;
  tcp::socket socket = Connect(io, proxy.Port());
  std::string buffer;
  asio::write(socket, asio::buffer(Bytes({5, 1, 0})));
  // Takes the two-byte method reply out of the way, so that the next read begins at the connect
  // reply.
  ReadExactly(socket, buffer, 2);
  asio::write(socket, asio::buffer(Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(closedPort)));
  // Reply code 5 means connection refused. The address and port are all zero, since no connection
  // to the target was made.
  EXPECT_EQ(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), ReadExactly(socket, buffer, 10));
}

}  // namespace
}  // namespace proxies_test
