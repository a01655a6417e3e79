/*
 * Serves a byte string under /serv/ with replies whose size or range misstates the content, in the
 * way lie_ selects. Answer takes the connection over and writes the HTTP reply by hand: it
 * composes head and body for the lie, sends the body in pieces, then the filler of the endless
 * kinds, and closes.
 */
#include "testkit/LyingFileServer.h"

#include <algorithm>
#include <cstdlib>

#include "FileRange.h"

namespace testkit {
namespace {

HttpServerOptions Options(bool tls) {
  HttpServerOptions options;
  options.tls = tls;
  return options;
}

}  // namespace

LyingFileServer::LyingFileServer(std::string bytes, SizeLie lie, std::uint64_t extra, bool tls)
    : bytes_(std::move(bytes)), lie_(lie), extra_(extra), http_(Options(tls)) {
  http_.RouteConnection("*", "/serv/*",
                        [this](Connection& connection, const HttpRequest& request) { Answer(connection, request); });
}

std::string LyingFileServer::Host() const { return "127.0.0.1:" + std::to_string(http_.Port()); }

void LyingFileServer::Answer(Connection& connection, const HttpRequest& request) {
  ++downloads_;
  // A start beyond the end is cut to the size, which leaves rest empty; substr would throw on a
  // larger offset.
  const std::uint64_t from = std::min<std::uint64_t>(RangeStart(request), bytes_.size());
  const std::string rest = bytes_.substr(from);
  const bool json = lie_ == SizeLie::EndlessJson;
  std::string head = lie_ == SizeLie::RangeElsewhere ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += json ? "Content-Type: application/json;charset=UTF-8\r\n" : "Content-Type: application/octet-stream\r\n";
  std::string body;
  bool endless = false;
  switch (lie_) {
    case SizeLie::DeclaresMore:
      head += "Content-Length: " + std::to_string(rest.size()) + "\r\n";
      // With 100 bytes left and extra_ 30, 100 are declared and 70 sent. The min keeps the
      // unsigned subtraction from wrapping when extra_ is larger.
      body = rest.substr(0, rest.size() - std::min<std::uint64_t>(extra_, rest.size()));
      break;
    case SizeLie::DeclaresLess:
      // The same numbers the other way round: 70 declared, all 100 sent.
      head += "Content-Length: " + std::to_string(rest.size() - std::min<std::uint64_t>(extra_, rest.size())) + "\r\n";
      body = rest;
      break;
    case SizeLie::SendsBeyond:
      // Built in place: the lie's bytes are held once, as the tests that count memory expect.
      body.reserve(rest.size() + extra_);
      body.append(rest).append(extra_, '\x5a');
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      break;
    case SizeLie::Endless:
      body = rest;
      // No Content-Length is sent, so only the closing of the connection ends the body.
      endless = true;
      break;
    case SizeLie::EndlessJson:
      endless = true;
      break;
    case SizeLie::RangeElsewhere: {
      // For a request from byte 10 of 100 with extra_ 5, the head claims 15-99/100 while the bytes
      // sent start at 10.
      const std::uint64_t first = from + extra_;
      head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(bytes_.size() - 1) + "/" +
              std::to_string(bytes_.size()) + "\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n";
      body = rest;
      break;
    }
  }
  head += "Connection: close\r\n\r\n";
  if (!connection.Write(head)) return;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t piece = std::min<std::size_t>(64 * 1024, body.size() - at);
    if (!connection.Write(std::string_view(body).substr(at, piece))) return;
    // Counted only after a successful write, and without the head.
    sent_ += piece;
    at += piece;
  }
  if (endless) {
    // What no file is: JSON-looking text, or a filler, until the client stops reading or
    // goes away (each write has the connection's time limit).
    const std::string filler = json ? std::string(64 * 1024, ' ') : std::string(64 * 1024, '\x5a');
    // Opens a string that is never closed, so the blanks that follow keep extending it; these
    // opening bytes are not added to sent_.
    if (json && !connection.Write("{\"code\":1,\"pad\":\"")) return;
    // extra_ bounds the filler, rounded up to whole pieces: 100000 sends two, 131072 bytes.
    for (std::uint64_t written = 0; written < extra_; written += filler.size()) {
      if (!connection.Write(filler)) return;
      sent_ += filler.size();
    }
  }
  connection.Close();
}

}  // namespace testkit
