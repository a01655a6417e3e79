/*
 * Serves scripted HTTP replies to a client under test and records what it asked for. Session()
 * loops over one connection: it reads a request's header, offers it to the early routes, reads the
 * body, records the request, then finds a route and either gives the connection away or writes the
 * response with Answer(). Routes, recorded requests and errors are shared with the test's threads
 * under one mutex, which is not held while a test's handler runs. Answer() can also delay, split,
 * stall or drop a reply as the response asks.
 */
#include "testkit/HttpServer.h"

#include "HttpText.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// One of handler and takeover is set: Route() fills the first and RouteConnection() the second.
struct RouteEntry {
  std::string method;
  std::string path;
  HttpServer::Handler handler;
  HttpServer::ConnectionHandler takeover;
};

// Chosen from the request's head alone, before its body is read; wanted can still decline a
// request whose method and path match.
struct EarlyRoute {
  std::string method;
  std::string path;
  HttpServer::HeadCheck wanted;
  HttpServer::ConnectionHandler takeover;
};

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

// These replies end at their header by the rules of HTTP, so a body written after it would be read
// as the start of the next reply.
bool HasNoBody(const HttpRequest& request, int status) {
  return request.method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
}

}  // namespace

// A missing header and an empty one both give ""; HasHeader() tells them apart.
std::string HttpRequest::Header(std::string_view name) const { return FindHeader(headers, name).value_or(""); }

bool HttpRequest::HasHeader(std::string_view name) const { return FindHeader(headers, name).has_value(); }

// The first parameter of that name wins, and a missing one gives an empty string.
std::string HttpRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : queryParams) {
    if (key == name) return value;
  }
  return {};
}

struct HttpServer::Impl {
  HttpServerOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RouteEntry> routes;
  std::vector<EarlyRoute> earlyRoutes;
  Handler fallback;
  // Shared with the session that answers each one: an upload's body is held once, however
  // large, instead of once for the record and once for the handler.
  std::vector<std::shared_ptr<const HttpRequest>> requests;
  std::vector<std::string> errors;
  // Last, so that its shutdown (which waits for the sessions) runs before the rest goes.
  std::unique_ptr<TcpServer> tcp;

  void AddError(std::string text) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(text));
  }

  void AddRoute(RouteEntry entry) {
    std::lock_guard lock(mutex);
    // Registering the same method and path again replaces the old entry and also moves it to the
    // end, where Find() looks first.
    std::erase_if(routes, [&](const RouteEntry& r) { return r.method == entry.method && r.path == entry.path; });
    routes.push_back(std::move(entry));
  }

  // Searches from the newest entry, so a later route overrides an earlier wildcard. It returns a
  // copy, so that the handler runs without the lock and may itself add routes.
  std::optional<RouteEntry> Find(const HttpRequest& request) const {
    std::lock_guard lock(mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((it->method == "*" || it->method == request.method) && PathMatches(it->path, request.path)) return *it;
    }
    return std::nullopt;
  }

  std::optional<EarlyRoute> FindEarly(const HttpRequest& head) const {
    std::vector<EarlyRoute> early;
    {
      std::lock_guard lock(mutex);
      // Copied because wanted() is the test's own code: calling it under the lock would deadlock
      // if it used the server.
      early = earlyRoutes;
    }
    for (auto it = early.rbegin(); it != early.rend(); ++it) {
      if ((it->method == "*" || it->method == head.method) && PathMatches(it->path, head.path) && it->wanted(head))
        return *it;
    }
    return std::nullopt;
  }

  void Record(const std::shared_ptr<HttpRequest>& made) {
    std::lock_guard lock(mutex);
    requests.push_back(made);
    changed.notify_all();
  }

  // Falls from the route's handler to the fallback and then to a 404. A handler that throws a
  // std::exception becomes a 500 and an entry in Errors(), so the session survives it.
  HttpResponse Respond(const std::optional<RouteEntry>& route, const HttpRequest& request) {
    Handler handler = route ? route->handler : Handler();
    if (!handler) {
      std::lock_guard lock(mutex);
      handler = fallback;
    }
    if (!handler) return HttpResponse{.status = 404, .body = "no route for " + request.method + " " + request.path};
    try {
      return handler(request);
    } catch (const std::exception& e) {
      AddError("handler of " + request.method + " " + request.path + " failed: " + e.what());
      return HttpResponse{.status = 500, .body = e.what()};
    }
  }

  // The request's line and headers.
  static void Fill(HttpRequest& request, const http::request<http::string_body>& message, const Connection& c) {
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const std::size_t question = request.target.find('?');
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a '?', find() gives npos and
    // substr() takes the whole target.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.queryParams = ParseQuery(request.query);
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.version = message.version();
    request.connectionId = c.Id();
  }

  void Session(Connection& c) {
    c.SetTimeLimit(kNoLimit);
    // Lives as long as the connection, since it may already hold the start of the next request
    // when one has been parsed.
    beast::flat_buffer buffer;
    // Beast reads no more than the buffer has room for: a roomy buffer takes a large body
    // in a few reads instead of thousands of small ones.
    buffer.reserve(64 * 1024);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.bodyLimit);
      error_code ec;
      // Only the header is read here, so that an early route can act while the body is still on
      // its way. The same parser goes on with the body below.
      http::read_header(c, buffer, parser, ec);
      if (!ec) {
        auto head = std::make_shared<HttpRequest>();
        Fill(*head, parser.get(), c);
        if (const auto early = FindEarly(*head)) {
          // Recorded without a body, as none has been read into it.
          Record(head);
          const auto rest = buffer.data();
          // Body bytes may have arrived along with the header. They are given back so that the
          // takeover reads them from the connection in order.
          c.Unread(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
          early->takeover(c, *head);
          return;
        }
      }
      // Comes after the early routes, so a client that waits for permission to send its body gets
      // none when the connection was taken over.
      if (!ec && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> goOn{http::status::continue_, parser.get().version()};
        http::write(c, goOn, ec);
      }
      if (!ec) http::read(c, buffer, parser, ec);
      if (ec) {
        // Separates requests that break HTTP or exceed the body limit, which are reported and
        // answered with 400, from connections that merely ended. A failing socket reports another
        // category, and the two excluded codes mean a close between requests or in the middle of
        // one.
        if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
          AddError("unreadable request: " + ec.message());
          http::response<http::string_body> bad{http::status::bad_request, 11, ec.message()};
          bad.keep_alive(false);
          bad.prepare_payload();
          http::write(c, bad, ec);
        }
        return;
      }

      auto& message = parser.get();
      auto made = std::make_shared<HttpRequest>();
      HttpRequest& request = *made;
      Fill(request, message, c);
      request.body = std::move(message.body());
      // Recorded before any reply, so a test can wait for a request whose handler is still
      // running.
      Record(made);

      const auto route = Find(request);
      if (route && route->takeover) {
        const auto rest = buffer.data();
        c.Unread(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
        route->takeover(c, request);
        return;
      }
      const HttpResponse response = Respond(route, request);
      // Both sides have a say: the connection is reused only if the client allows it and the
      // response does not ask to close.
      const bool keepAlive = message.keep_alive() && !response.close;
      if (!Answer(c, request, response, keepAlive) || !keepAlive) return;
    }
  }

  // False when the connection is done with.
  static bool Answer(Connection& c, const HttpRequest& request, const HttpResponse& response, bool keepAlive) {
    if (response.drop != HttpResponse::Drop::None) {
      if (response.drop == HttpResponse::Drop::Reset) {
        c.Reset();
      } else {
        c.Close();
      }
      return false;
    }
    if (response.delayBeforeHeaders > Millis(0) && !c.Pause(response.delayBeforeHeaders)) return false;

    const bool noBody = HasNoBody(request, response.status);
    // The header is sent on its own with an empty body type; the real body is written by hand
    // below, which is what allows pauses and stalls between its pieces.
    http::response<http::empty_body> head;
    head.version(request.version);
    head.result(static_cast<unsigned>(response.status));
    if (!response.reason.empty()) head.reason(response.reason);
    // insert() keeps repeated names, so a response can carry several Set-Cookie lines.
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (response.chunked) {
      // Framing given in the response's own headers is left alone, so a test can declare a length
      // that differs from the body. A HEAD reply still announces the body's size.
      if (!FindHeader(response.headers, "Transfer-Encoding")) head.chunked(true);
    } else if (!FindHeader(response.headers, "Content-Length") && response.status / 100 != 1 &&
               response.status != 204 && response.status != 304) {
      head.content_length(response.body.size());
    }
    head.keep_alive(keepAlive);
    error_code ec;
    http::response_serializer<http::empty_body> serializer{head};
    http::write_header(c, serializer, ec);
    if (ec || noBody) return !ec;

    const std::string& body = response.body;
    // With a body of 10 bytes, stallAfter 7 and pieceSize 3, the pieces are 3, 3 and 1 bytes. A
    // pieceSize of 0 sends it all in one piece, and the lower bound of 1 keeps the step from being
    // zero.
    const std::size_t sent = response.stallAfter ? std::min(*response.stallAfter, body.size()) : body.size();
    const std::size_t piece = response.pieceSize > 0 ? response.pieceSize : std::max<std::size_t>(sent, 1);
    for (std::size_t at = 0; at < sent; at += piece) {
      // Pauses only between pieces, not before the first.
      if (at > 0 && response.delayBetweenPieces > Millis(0) && !c.Pause(response.delayBetweenPieces)) return false;
      const auto part = asio::buffer(body.data() + at, std::min(piece, sent - at));
      if (response.chunked) {
        asio::write(c, http::make_chunk(part), ec);
      } else {
        asio::write(c, part, ec);
      }
      if (ec) return false;
    }
    // Holds the connection open until the client leaves. This applies even when stallAfter covers
    // the whole body; a chunked reply then lacks its last chunk.
    if (response.stallAfter) {
      c.WaitClosed();
      return false;
    }
    if (response.chunked) asio::write(c, http::make_chunk_last(), ec);
    return !ec;
  }
};

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  // Set before the server exists, because its sessions read the options without a lock.
  impl_->options = std::move(options);
  TcpServerOptions tcpOptions;
  tcpOptions.port = impl_->options.port;
  tcpOptions.tls = impl_->options.tls;
  tcpOptions.cert = impl_->options.cert;
  tcpOptions.receiveBufferBytes = impl_->options.receiveBufferBytes;
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Session(c); }, tcpOptions);
}

HttpServer::~HttpServer() { impl_->tcp.reset(); }

void HttpServer::Route(std::string method, std::string path, Handler handler) {
  impl_->AddRoute({std::move(method), std::move(path), std::move(handler), {}});
}

void HttpServer::RouteConnection(std::string method, std::string path, ConnectionHandler handler) {
  impl_->AddRoute({std::move(method), std::move(path), {}, std::move(handler)});
}

void HttpServer::RouteBeforeBody(std::string method, std::string path, HeadCheck wanted, ConnectionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // Unlike AddRoute() this keeps earlier entries for the same path, as each may want different
  // heads; the newest is asked first.
  impl_->earlyRoutes.push_back({std::move(method), std::move(path), std::move(wanted), std::move(handler)});
}

void HttpServer::SetFallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

std::uint16_t HttpServer::Port() const { return impl_->tcp->Port(); }

std::string HttpServer::BaseUrl() const {
  return (impl_->options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port());
}

std::string HttpServer::Url(std::string_view pathAndQuery) const { return BaseUrl() + std::string(pathAndQuery); }

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<HttpRequest> copies;
  copies.reserve(impl_->requests.size());
  // Full copies, bodies included, so the result stays unchanged while further requests arrive.
  for (const auto& request : impl_->requests) copies.push_back(*request);
  return copies;
}

void HttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  // A session still answering one of these keeps it alive through its own shared pointer.
  // WaitForRequests() counts afresh from here.
  impl_->requests.clear();
}

bool HttpServer::WaitForRequests(std::size_t count, Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return impl_->requests.size() >= count; });
}

std::uint64_t HttpServer::ConnectionCount() const { return impl_->tcp->AcceptedCount(); }

std::vector<std::string> HttpServer::Errors() const {
  // Connection errors come first, then those of requests and handlers, so the order is not that of
  // time.
  std::vector<std::string> all = impl_->tcp->Errors();
  std::lock_guard lock(impl_->mutex);
  all.insert(all.end(), impl_->errors.begin(), impl_->errors.end());
  return all;
}

}  // namespace testkit
