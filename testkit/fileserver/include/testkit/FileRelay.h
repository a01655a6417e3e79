// The TCP file relay on loopback: peers introduce themselves with a greeting shaped like
// SOCKS5 (05 01 M, answered 05 00 or 05 01 for TLS) and a 47-byte request carrying a
// 40-character digest and their role; an uploading peer's bytes are stored and
// acknowledged (type 1, length 4, big-endian count), a downloading peer is sent the
// relay's file from an offset.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/TcpServer.h"

namespace testkit {

struct FileRelayOptions {
  bool offerTls = false;      // answer the greeting with 05 01 even when the peer asked 00
  bool refuse = false;        // answer the request with byte 1 = 05
  bool silentReply = false;   // never answer the request (the peer waits 5 s)
  std::uint32_t ackEvery = 8192;
  std::optional<std::uint64_t> ackUntil;  // no acknowledgement once it holds this many bytes
  bool holdOpen = false;  // no time limit: a connection stays until the peer closes it
  std::uint64_t uploadSize = 0;     // the relay closes an upload once it holds this many bytes
  std::uint64_t ackBase = 0;        // the count the first acknowledgement builds on
  std::string download;             // what a downloading peer is sent
  std::uint64_t downloadOffset = 0; // from where
  std::optional<std::size_t> cutDownloadAfter;  // drop the download after this many bytes
};

struct RelayPeer {
  std::vector<unsigned char> greeting;
  std::string digest;
  bool receiver = false;
  bool tls = false;
};

class FileRelay {
 public:
  explicit FileRelay(FileRelayOptions options = {});
  ~FileRelay();
  std::uint16_t Port() const { return server_.Port(); }
  std::string Uploaded() const;
  std::vector<RelayPeer> Peers() const;
  bool WaitForUpload(std::size_t bytes, Millis wait = kDefaultLimit) const;

 private:
  void Handle(Connection& connection);

  FileRelayOptions options_;
  mutable std::mutex mutex_;
  std::string uploaded_;
  std::vector<RelayPeer> peers_;
  TcpServer server_;
};

}  // namespace testkit
