/*
 * Runs a local HttpServer, talks to it as a client and compares what the client received with what
 * the server recorded about requests, errors and connections. libcurl drives the tests where a
 * finished answer is enough; raw sockets from testclient are used where curl would hide the
 * detail, such as chunk framing, an interim 100 answer or a body that stops halfway. Handlers run
 * while the test is blocked in its client call, so whatever they capture by reference has to
 * outlive the server. The last tests hand the whole connection to a handler, up to a WebSocket
 * session over TLS.
 */
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"

#include "CurlClient.h"
#include "TestClient.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

namespace {

using curlclient::Fetch;
using curlclient::Request;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::TestCA;

HttpServerOptions Secure(bool tls) {
  HttpServerOptions options;
  options.tls = tls;
  return options;
}

// The CRLF on both sides forces a match of one whole line, so a longer value or a name with a
// prefix does not pass. The last header matches too, because its own CRLF comes before the blank
// line. The comparison is case-sensitive.
bool HasHeaderLine(const std::string& block, const std::string& line) {
  return block.find("\r\n" + line + "\r\n") != std::string::npos;
}

// The parameter turns TLS on, so the same expectations hold for http and https.
class HttpRoutes : public ::testing::TestWithParam<bool> {};

TEST_P(HttpRoutes, RouteSeesRequestAndAnswersCurl) {
  HttpServer server(Secure(GetParam()));
  server.Route("POST", "/oauth/token", [](const HttpRequest& r) {
    // Asks for "x-sign" while the client sends "X-Sign", so the echo comes back filled only if
    // header lookup ignores case.
    return HttpResponse{.status = 201,
                        .headers = {{"Content-Type", "application/json"}, {"X-Echo", r.Header("x-sign")}},
                        .body = "{\"grant\":\"" + r.Query("grant_type") + "\",\"got\":\"" + r.body + "\"}"};
  });
  Request request;
  // Covers an escaped space, a name with an empty value and a name without an equals sign.
  request.url = server.Url("/oauth/token?grant_type=refresh%20token&empty=&lone");
  request.caFile = TestCA::Shared().CaPemPath();
  request.body = "user=a&pw=b";
  request.hasBody = true;
  request.headers = {"X-Sign: 0a1b2c", "Content-Type: application/x-www-form-urlencoded"};
  const auto result = Fetch(request);

  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ(201, result.status);
  EXPECT_EQ("{\"grant\":\"refresh token\",\"got\":\"user=a&pw=b\"}", result.body);
  EXPECT_TRUE(HasHeaderLine(result.headers, "X-Echo: 0a1b2c")) << result.headers;
  EXPECT_TRUE(HasHeaderLine(result.headers, "Content-Type: application/json")) << result.headers;

  const auto seen = server.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST", seen[0].method);
  EXPECT_EQ("/oauth/token", seen[0].path);
  // The raw query keeps its escapes, while queryParams holds the decoded pairs: "refresh%20token"
  // here becomes "refresh token" there, and both "empty=" and "lone" get an empty value.
  EXPECT_EQ("grant_type=refresh%20token&empty=&lone", seen[0].query);
  const testkit::HeaderList params{{"grant_type", "refresh token"}, {"empty", ""}, {"lone", ""}};
  EXPECT_EQ(params, seen[0].queryParams);
  EXPECT_EQ("0a1b2c", seen[0].Header("X-SIGN"));
  EXPECT_TRUE(seen[0].HasHeader("content-type"));
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_EQ("user=a&pw=b", seen[0].body);
  // HTTP versions are held as major times ten plus minor, so 11 is HTTP/1.1.
  EXPECT_EQ(11u, seen[0].version);
}

TEST_P(HttpRoutes, UnknownRouteIs404AndFallbackTakesIt) {
  HttpServer server(Secure(GetParam()));
  Request request;
  request.url = server.Url("/missing");
  request.caFile = TestCA::Shared().CaPemPath();
  EXPECT_EQ(404, Fetch(request).status);
  // Set on the running server after the first request: the same URL that gave 404 now gives 418,
  // with the path as its body.
  server.SetFallback([](const HttpRequest& r) { return HttpResponse{.status = 418, .body = r.path}; });
  const auto result = Fetch(request);
  EXPECT_EQ(418, result.status);
  EXPECT_EQ("/missing", result.body);
}

INSTANTIATE_TEST_SUITE_P(TestKit, HttpRoutes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(HttpServer, HttpsIsRefusedByClientWithoutTheTestCa) {
  HttpServer server(Secure(true));
  server.Route("GET", "/", [](const HttpRequest&) { return HttpResponse{.body = "secret"}; });
  // A second CA, separate from the shared one. curl trusts only this CA, so the handshake fails
  // before a request is sent and no body can arrive.
  TestCA stranger;
  Request request;
  request.url = server.Url("/");
  request.caFile = stranger.CaPemPath();
  const auto result = Fetch(request);
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, result.code) << curl_easy_strerror(result.code);
  EXPECT_TRUE(result.body.empty());
}

// One request and the body it should get. For a matched route the body is the route's label,
// otherwise it is the server's own "no route" text.
struct MatchCase {
  const char* method;
  const char* target;
  const char* answeredBy;
};

TEST(HttpServer, LatestMatchingRouteAnswers) {
  HttpServer server;
  auto named = [](const char* name) {
    return [name](const HttpRequest&) { return HttpResponse{.body = name}; };
  };
  // Registration order matters here, because the latest route that fits both method and path wins.
  // PUT /files/special skips get-special on its method and lands on put-files; GET /files/special
  // skips put-files and lands on get-special, which was added after any-files.
  server.Route("*", "/files/*", named("any-files"));
  server.Route("GET", "/files/special", named("get-special"));
  server.Route("PUT", "/files/*", named("put-files"));
  server.Route("GET", "/a", named("first-a"));
  server.Route("GET", "/a", named("second-a"));
  const MatchCase cases[] = {
      {"GET", "/files/x?y=1", "any-files"},   {"DELETE", "/files/", "any-files"},
      {"GET", "/files/special", "get-special"}, {"PUT", "/files/special", "put-files"},
      {"GET", "/a?b", "second-a"},            {"POST", "/a", "no route for POST /a"},
      {"GET", "/files", "no route for GET /files"},
  };
  curlclient::Easy easy;
  for (const auto& tc : cases) {
    Request request;
    request.url = server.Url(tc.target);
    request.method = tc.method;
    EXPECT_EQ(tc.answeredBy, easy.Perform(request).body) << tc.method << " " << tc.target;
  }
}

TEST(HttpServer, ParseQueryDecodesPairs) {
  const testkit::HeaderList expected{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", ""},
                                     {"e", "a b"}, {"f", "+"}, {"g h", "=&"}, {"u", "\xe4\xb8\xad"}};
  // Pairs are split before they are decoded, so "%3D%26" yields a value of "=&" and not a new
  // pair. A plus sign becomes a space in names and values while "%2B" stays a plus, the empty
  // piece in "&&" is dropped, and "%E4%B8%AD" becomes three raw bytes.
  EXPECT_EQ(expected, testkit::ParseQuery("a=1&b=x%20y&c=&d&&e=a+b&f=%2B&g+h=%3D%26&u=%E4%B8%AD"));
  EXPECT_TRUE(testkit::ParseQuery("").empty());
}

TEST(HttpServer, KeepAliveReusesConnectionUnlessAnswerCloses) {
  HttpServer server;
  server.Route("GET", "/keep", [](const HttpRequest&) { return HttpResponse{.body = "k"}; });
  server.Route("GET", "/close", [](const HttpRequest&) { return HttpResponse{.body = "c", .close = true}; });
  // The connection pool belongs to the handle, so one Easy has to make all four requests; Fetch
  // would open a new connection each time.
  curlclient::Easy easy;
  Request request;
  for (const char* path : {"/keep", "/keep", "/close", "/keep"}) {
    request.url = server.Url(path);
    ASSERT_EQ(CURLE_OK, easy.Perform(request).code);
  }
  const auto seen = server.Requests();
  ASSERT_EQ(4u, seen.size());
  // The first three requests share a connection. The answer to the third closes it, so the fourth
  // opens another, which makes two in total.
  EXPECT_EQ(seen[0].connectionId, seen[1].connectionId);
  EXPECT_EQ(seen[1].connectionId, seen[2].connectionId);
  EXPECT_NE(seen[2].connectionId, seen[3].connectionId);
  EXPECT_EQ(2u, server.ConnectionCount());
}

// One way of sending the same 3000-byte body. delayMs is used both before the headers and between
// pieces, and expectedHeader shows which framing the server chose.
struct ShapeCase {
  const char* name;
  bool chunked;
  std::size_t pieceSize;
  int delayMs;
  const char* expectedHeader;
};

class AnswerShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(AnswerShape, BodyArrivesWhole) {
  const ShapeCase& tc = GetParam();
  std::string body;
  // The alphabet repeats every 26 bytes, which divides neither 700 nor 1000, so a lost, doubled or
  // swapped full piece would change the text.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  HttpServer server;
  // Captures body by reference; body is declared before the server and so is destroyed after it.
  server.Route("GET", "/data", [&](const HttpRequest&) {
    return HttpResponse{.body = body,
                        .chunked = tc.chunked,
                        .pieceSize = tc.pieceSize,
                        .delayBeforeHeaders = testkit::Millis(tc.delayMs),
                        .delayBetweenPieces = testkit::Millis(tc.delayMs)};
  });
  Request request;
  request.url = server.Url("/data");
  const auto result = Fetch(request);
  ASSERT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
  EXPECT_EQ(body, result.body);
  EXPECT_TRUE(HasHeaderLine(result.headers, tc.expectedHeader)) << result.headers;
}

INSTANTIATE_TEST_SUITE_P(
    TestKit, AnswerShape,
    ::testing::Values(ShapeCase{"plain", false, 0, 0, "Content-Length: 3000"},
                      ShapeCase{"chunked_one", true, 0, 0, "Transfer-Encoding: chunked"},
                      ShapeCase{"chunked_pieces", true, 700, 0, "Transfer-Encoding: chunked"},
                      ShapeCase{"slow_pieces", false, 1000, 15, "Content-Length: 3000"},
                      ShapeCase{"slow_chunks", true, 1000, 15, "Transfer-Encoding: chunked"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a raw socket because curl would strip the chunk framing. The 11 bytes in pieces of 5 give
// chunks of 5, 5 and 1, then the zero chunk that ends the body. Closing after the answer is what
// lets ReadToEnd reach end of file.
TEST(HttpServer, ChunkedAnswerIsFramedOnTheWire) {
  HttpServer server;
  server.Route("GET", "/c", [](const HttpRequest&) {
    return HttpResponse{.body = "hello world", .chunked = true, .pieceSize = 5, .close = true};
  });
  testclient::asio::io_context io;
  auto socket = testclient::Connect(io, server.Port());
  testclient::asio::write(socket, testclient::asio::buffer(std::string("GET /c HTTP/1.1\r\nHost: t\r\n\r\n")));
  std::string received;
  EXPECT_EQ(testclient::asio::error::eof, testclient::ReadToEnd(socket, &received));
  const std::size_t split = received.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, split);
  EXPECT_EQ("5\r\nhello\r\n5\r\n worl\r\n1\r\nd\r\n0\r\n\r\n", received.substr(split + 4));
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  HttpServer server;
  server.Route("PUT", "/upload", [](const HttpRequest& r) { return HttpResponse{.body = "got " + r.body}; });
  testclient::asio::io_context io;
  auto socket = testclient::Connect(io, server.Port());
  // Sends the headers alone and holds back the five body bytes. A server that waited for the body
  // before sending its 100 answer would leave both sides waiting.
  testclient::asio::write(socket, testclient::asio::buffer(std::string(
                                      "PUT /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                                      "Content-Length: 5\r\nConnection: close\r\n\r\n")));
  std::string buffer;
  EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", testclient::ReadUntil(socket, buffer, "\r\n\r\n"));
  testclient::asio::write(socket, testclient::asio::buffer(std::string("12345")));
  EXPECT_EQ(testclient::asio::error::eof, testclient::ReadToEnd(socket, &buffer));
  EXPECT_EQ(0u, buffer.find("HTTP/1.1 200 OK\r\n")) << buffer;
  // "got 12345" is nine characters, so this compares the end of the answer, whatever headers come
  // before it.
  EXPECT_EQ("got 12345", buffer.substr(buffer.size() - 9));
}

TEST(HttpServer, StalledAnswerSendsOnlyItsFirstBytes) {
  testclient::asio::io_context io;
  // Declared outside the inner block so that the client's socket outlives the server, and what is
  // left on the connection can be read after the server is gone.
  testclient::tcp::socket socket(io);
  std::string received;
  {
    HttpServer server;
    server.Route("GET", "/poll", [](const HttpRequest&) {
      return HttpResponse{.body = "0123456789", .stallAfter = 4};
    });
    socket = testclient::Connect(io, server.Port());
    testclient::asio::write(socket, testclient::asio::buffer(std::string("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n")));
    std::string head = testclient::ReadUntil(socket, received, "\r\n\r\n");
    // The header announces all 10 bytes although only 4 are sent, so the client sees an unfinished
    // answer and not a short one.
    EXPECT_NE(std::string::npos, head.find("Content-Length: 10\r\n"));
    EXPECT_EQ("0123", testclient::ReadExactly(socket, received, 4));
  }
  testclient::ReadToEnd(socket, &received);
  // The reads above took the head and "0123" out of the buffer, so it must still be empty here:
  // stopping the server does not send the other six bytes.
  EXPECT_EQ("", received);
}

// A way to end the connection without an answer, and curl's view of it: an orderly close with no
// bytes gives CURLE_GOT_NOTHING, a reset gives CURLE_RECV_ERROR.
struct DropCase {
  const char* name;
  HttpResponse::Drop drop;
  CURLcode expected;
};

class DroppedAnswer : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedAnswer, ClientSeesNoAnswer) {
  HttpServer server;
  server.Route("GET", "/", [&](const HttpRequest&) { return HttpResponse{.drop = GetParam().drop}; });
  Request request;
  request.url = server.Url("/");
  EXPECT_EQ(GetParam().expected, Fetch(request).code);
  // The request is recorded even though it gets no answer, and a count of one also shows that curl
  // did not send it again.
  EXPECT_EQ(1u, server.Requests().size());
}

INSTANTIATE_TEST_SUITE_P(TestKit, DroppedAnswer,
                         ::testing::Values(DropCase{"close", HttpResponse::Drop::Close, CURLE_GOT_NOTHING},
                                           DropCase{"reset", HttpResponse::Drop::Reset, CURLE_RECV_ERROR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServer, HandlerExceptionAnswers500AndIsRecorded) {
  HttpServer server;
  // The return type must be spelled out: a lambda that only throws would be deduced to return void
  // and would not fit a route handler.
  server.Route("GET", "/boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("bad script"); });
  Request request;
  request.url = server.Url("/boom");
  const auto result = Fetch(request);
  EXPECT_EQ(500, result.status);
  EXPECT_EQ("bad script", result.body);
  const auto errors = server.Errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::string::npos, errors[0].find("GET /boom"));
}

TEST(HttpServer, MalformedRequestGets400) {
  HttpServer server;
  testclient::asio::io_context io;
  auto socket = testclient::Connect(io, server.Port());
  // The version cannot be parsed, so no handler is chosen: the failure is listed in Errors() and
  // nothing is added to Requests().
  testclient::asio::write(socket, testclient::asio::buffer(std::string("GET / HTTP/9.Z\r\n\r\n")));
  std::string received;
  testclient::ReadToEnd(socket, &received);
  EXPECT_EQ(0u, received.find("HTTP/1.1 400 Bad Request\r\n")) << received;
  EXPECT_EQ(1u, server.Errors().size());
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpServer, ConnectionRouteTakesOverWithBytesThatFollowedTheRequest) {
  HttpServer server(Secure(true));
  // The handler owns the conversation from here and writes its own status line. "early!" was sent
  // in the same write as the request, so ReadUntil has to return bytes the server may have read
  // along with the headers.
  server.RouteConnection("GET", "/ws", [](testkit::Connection& c, const HttpRequest& r) {
    c.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + r.Header("Upgrade") + "\r\n\r\n");
    auto frame = c.ReadUntil("!");
    c.Write("got:" + frame.value_or("nothing"));
  });
  testclient::asio::io_context io;
  testclient::ssl::context ctx = testclient::VerifyingContext(TestCA::Shared().CaPemPath());
  testclient::ssl::stream<testclient::tcp::socket> stream(testclient::Connect(io, server.Port()), ctx);
  ASSERT_FALSE(testclient::Handshake(stream, "localhost"));
  testclient::asio::write(stream, testclient::asio::buffer(std::string(
                                      "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n\r\nearly!")));
  std::string buffer;
  EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
            testclient::ReadUntil(stream, buffer, "\r\n\r\n"));
  // "got:early!" is ten bytes; "nothing" in its place would mean that the early bytes were lost.
  EXPECT_EQ("got:early!", testclient::ReadExactly(stream, buffer, 10));
}

// A WebSocket server over TLS, as a transport's test peer would run it: Beast's WebSocket
// stream on a taken-over connection.
TEST(HttpServer, WebSocketRunsOnATakenOverConnection) {
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  namespace websocket = boost::beast::websocket;
  HttpServer server(Secure(true));
  server.RouteConnection("GET", "/ws", [](testkit::Connection& c, const HttpRequest& r) {
    // The server has already read the upgrade request off the connection, so it is rebuilt for
    // Beast and passed to accept; an accept without it would wait for a handshake that has already
    // gone by. insert keeps repeated header names, where set would replace them.
    http::request<http::empty_body> upgrade;
    upgrade.method_string(r.method);
    upgrade.target(r.target);
    upgrade.version(r.version);
    for (const auto& [name, value] : r.headers) upgrade.insert(name, value);
    // The stream holds a reference, so it runs on the server's connection without owning it.
    websocket::stream<testkit::Connection&> ws(c);
    ws.accept(upgrade);
    beast::flat_buffer frame;
    ws.read(frame);
    ws.text(true);
    ws.write(testclient::asio::buffer("re:" + beast::buffers_to_string(frame.data())));
    boost::system::error_code closed;
    // This read is needed for a clean end: Beast answers the client's close frame inside it and
    // then reports error::closed. The client's close() below waits for that answer.
    ws.read(frame, closed);  // the client's close
    EXPECT_EQ(websocket::error::closed, closed);
  });

  testclient::asio::io_context io;
  testclient::ssl::context ctx = testclient::VerifyingContext(TestCA::Shared().CaPemPath());
  websocket::stream<testclient::ssl::stream<testclient::tcp::socket>> ws(testclient::Connect(io, server.Port()), ctx);
  // The layers come up in order: TCP in the constructor argument, TLS here, then the WebSocket
  // handshake over the encrypted stream.
  ASSERT_FALSE(testclient::Handshake(ws.next_layer(), "localhost"));
  ws.handshake("localhost", "/ws");
  ws.write(testclient::asio::buffer(std::string("<open/>")));
  beast::flat_buffer frame;
  ws.read(frame);
  EXPECT_EQ("re:<open/>", beast::buffers_to_string(frame.data()));
  ws.close(websocket::close_code::normal);
  const auto seen = server.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("websocket", seen[0].Header("Upgrade"));
  EXPECT_TRUE(server.Errors().empty());
}

}  // namespace
