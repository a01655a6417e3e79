// A file server that lies about what it sends, for the bounds of the file receivers. Every
// download ("/serv/<id>?action=download", any method) is answered from the asked offset
// ("RANGE:bytes=N-") with the file's bytes, but what it declares, what it sends and the range
// it names disagree in the one way it was made with.
//
//   testkit::LyingFileServer server(bytes, testkit::SizeLie::SendsBeyond, 1 << 20);
//   StartDownload(server.Host());  // the receiver must take the file's bytes and no more
//   EXPECT_LE(ReadFile(local).size(), bytes.size());
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "testkit/HttpServer.h"

namespace testkit {

enum class SizeLie {
  // Declares the rest of the file but sends `extra` bytes less of it, then closes.
  DeclaresMore,
  // Declares `extra` bytes less than the rest of the file and sends all of it.
  DeclaresLess,
  // Declares and sends the rest of the file followed by `extra` bytes that are not the file's.
  SendsBeyond,
  // Declares no length: the rest of the file, then bytes without end (`extra` at most) until
  // the client goes away.
  Endless,
  // The content type of the file server's refusals, and a body without end (`extra` at most).
  EndlessJson,
  // 206 with a Content-Range that begins `extra` bytes after the asked byte.
  RangeElsewhere,
};

class LyingFileServer {
 public:
  LyingFileServer(std::string bytes, SizeLie lie, std::uint64_t extra, bool tls = true);
  LyingFileServer(const LyingFileServer&) = delete;
  LyingFileServer& operator=(const LyingFileServer&) = delete;

  // "127.0.0.1:<port>", the host text a start answer gives.
  std::string Host() const;
  std::string BaseUrl() const { return http_.BaseUrl(); }
  HttpServer& http() { return http_; }
  // The downloads answered and the body bytes written to clients, over all downloads.
  std::size_t Downloads() const { return downloads_.load(); }
  std::uint64_t BytesSent() const { return sent_.load(); }

 private:
  void Answer(Connection& connection, const HttpRequest& request);

  const std::string bytes_;
  const SizeLie lie_;
  const std::uint64_t extra_;
  std::atomic<std::size_t> downloads_{0};
  std::atomic<std::uint64_t> sent_{0};
  HttpServer http_;  // last: its threads use the members above
};

}  // namespace testkit
