// A loopback HTTP(S) server whose answers tests script route by route. It records every
// request, keeps HTTP/1.1 connections alive, answers "Expect: 100-continue", and can
// answer chunked, slowly, partly, or not at all.
#pragma once

#include "testkit/TcpServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x%20y" into decoded pairs ('+' is a blank, as in forms).
HeaderList ParseQuery(std::string_view query);

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, or an absolute URL when sent to a proxy
  std::string path;    // the target up to '?'
  std::string query;   // the raw text after '?'
  HeaderList queryParams;
  HeaderList headers;  // in the order and spelling they arrived
  std::string body;
  unsigned version = 11;  // 10 or 11
  std::uint64_t connectionId = 0;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first decoded value of a query parameter, or "".
  std::string Query(std::string_view name) const;
};

struct HttpResponse {
  enum class Drop { None, Close, Reset };

  int status = 200;
  HeaderList headers{};  // a Content-Length or Transfer-Encoding given here is sent as given
  std::string body{};
  std::string reason{};  // the standard reason phrase when empty
  // Transfer-Encoding: chunked, one chunk per piece.
  bool chunked = false;
  // The body goes out in pieces of this many bytes (0: one piece).
  std::size_t pieceSize = 0;
  Millis delayBeforeHeaders{0};
  Millis delayBetweenPieces{0};
  // Sends the headers and this many body bytes, then holds the connection open without a
  // word until the client goes away or the server stops.
  std::optional<std::size_t> stallAfter{};
  // Connection: close, and the server closes after the answer.
  bool close = false;
  // Ends the connection instead of answering.
  Drop drop = Drop::None;
};

struct HttpServerOptions {
  std::uint16_t port = 0;  // 0: ephemeral
  bool tls = false;
  std::optional<ServerCert> cert;  // the shared test CA's localhost certificate when empty
  std::size_t bodyLimit = 64 * 1024 * 1024;
  // SO_RCVBUF of accepted connections when above 0 (TcpServerOptions::receiveBufferBytes).
  int receiveBufferBytes = 0;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Takes the connection over after the request was read (WebSocket upgrades and the
  // like); bytes that arrived behind the request are still there to read.
  using ConnectionHandler = std::function<void(Connection&, const HttpRequest&)>;
  // Says from a request's head (its body not read) whether to take the connection over then.
  using HeadCheck = std::function<bool(const HttpRequest&)>;

  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `method` "*" matches any method; a `path` that ends in '*' matches every path that
  // starts with what precedes it. The query is not part of the match. Of the routes that
  // match, the one added last answers.
  void Route(std::string method, std::string path, Handler handler);
  void RouteConnection(std::string method, std::string path, ConnectionHandler handler);
  // Takes the connection over right after a request's head, before "100 Continue" and before
  // any of the body is consumed, when `wanted` says so (a server that stops reading midway);
  // the request is recorded with an empty body, and the body is there to read or to leave.
  // Otherwise the request goes on to the routes as usual.
  void RouteBeforeBody(std::string method, std::string path, HeadCheck wanted, ConnectionHandler handler);
  // Answers requests that no route matches (404 without a fallback).
  void SetFallback(Handler handler);

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string BaseUrl() const;
  std::string Url(std::string_view pathAndQuery) const;

  // Every request received, in arrival order; recorded before its handler runs.
  std::vector<HttpRequest> Requests() const;
  void ClearRequests();
  bool WaitForRequests(std::size_t count, Millis wait = kDefaultLimit) const;
  std::uint64_t ConnectionCount() const;
  // Failed handshakes, unreadable requests and exceptions thrown by handlers.
  std::vector<std::string> Errors() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit
