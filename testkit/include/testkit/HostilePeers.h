// Peers that misbehave on purpose, for the tests that prove a client bounds every wait and
// every buffer: a server that accepts and then says nothing, one that answers a request
// with a reply that never ends, and a relay in front of a real server that hands the
// server's bytes over one at a time or stops reading the client. All on loopback, on
// ephemeral ports; each closes its connections and joins its threads when it goes.
//
//   testkit::SilentServer silent;                          // a client connects to silent.Port()
//   testkit::HostileRelay relay(server.Port(), {.trickle = testkit::Millis(1000)});
//   relay.StopReading();                                   // the clients' sends pile up from now
//   const std::size_t before = testkit::HeapBytesInUse();  // the process's live heap
#pragma once

#include "testkit/TcpServer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace testkit {

struct SilentServerOptions {
  // The TLS handshake first (the server's side of it), then silence.
  bool tls = false;
};

// Accepts every connection and never writes a byte; it reads and drops whatever the client
// sends, so the client's own sends never block, until the client or the server closes.
class SilentServer {
 public:
  explicit SilentServer(SilentServerOptions options = {});
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t Port() const;
  std::uint64_t AcceptedCount() const;
  bool WaitAccepted(std::uint64_t count, Millis wait = kDefaultLimit) const;
  // Connections whose client has closed (or reset) them so far.
  std::uint64_t ClosedByClient() const;
  bool WaitClosedByClient(std::uint64_t count, Millis wait = kDefaultLimit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct EndlessReplyOptions {
  bool tls = false;
  // What the client's request ends with; the reply starts once it has arrived.
  std::string requestEnd = "\r\n\r\n";
  // The start of the reply (an HTTP head and the opening of an element, say) and the text
  // repeated after it for ever.
  std::string head;
  std::string filler = std::string(65536, 'a');
  // A guard against a client that never stops reading: the reply ends after this many bytes.
  std::uint64_t limit = std::uint64_t(1) << 30;
  // At `limit` the reply stops without ending: the connection stays open and silent (a server
  // gone quiet in the middle of a body) until the client closes it or the server goes.
  bool stallAtLimit = false;
  // Called on the connection's thread after each piece of filler (to sample the client's
  // memory meanwhile, say).
  std::function<void()> eachPiece;
};

// Answers each request with a reply that never ends: `head`, then `filler` again and again
// until the client closes the connection (or `limit` bytes went out).
class EndlessReplyServer {
 public:
  explicit EndlessReplyServer(EndlessReplyOptions options);
  ~EndlessReplyServer();
  EndlessReplyServer(const EndlessReplyServer&) = delete;
  EndlessReplyServer& operator=(const EndlessReplyServer&) = delete;

  std::uint16_t Port() const;
  // Bytes of replies written so far.
  std::uint64_t BytesSent() const;
  // Waits until at least one reply began and the client hung up on every reply begun.
  bool WaitClientClosed(Millis wait = kDefaultLimit) const;
  // Waits until `count` replies have gone silent at their limit (stallAtLimit); a silent
  // reply is still read from, so WaitClientClosed sees its client hang up.
  bool WaitStalled(int count = 1, Millis wait = kDefaultLimit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct HostileRelayOptions {
  // The server's bytes reach the client one at a time, this far apart (0: as they come).
  Millis trickle{0};
  // Of each connection, this many of the server's bytes go as they come before the trickle
  // starts (a TLS handshake and an answer's head, say).
  std::uint64_t trickleAfter = 0;
  // SO_RCVBUF of the client's side: small, so that once the relay stops reading, the
  // client's sends fill the buffers and block soon.
  int receiveBufferBytes = 4096;
  // Each client is read this many bytes (its request and the start of an upload, say), and
  // then no more, as by StopReading for that client alone (0: no such limit).
  std::uint64_t stopReadingAfter = 0;
};

// Relays every connection to a server on loopback (the real one behind), misbehaving as
// told: trickling the server's bytes, or no longer reading the client.
class HostileRelay {
 public:
  explicit HostileRelay(std::uint16_t targetPort, HostileRelayOptions options = {});
  ~HostileRelay();
  HostileRelay(const HostileRelay&) = delete;
  HostileRelay& operator=(const HostileRelay&) = delete;

  std::uint16_t Port() const;
  // From now on nothing more is read from any client (current or later); what the server
  // sends still reaches them.
  void StopReading();
  // Bytes taken from the clients so far (relayed, or read just before a stop).
  std::uint64_t BytesFromClients() const;
  bool WaitBytesFromClients(std::uint64_t count, Millis wait = kDefaultLimit) const;
  // Waits until `count` clients ended their connections (while the relay still read them).
  bool WaitClientsGone(std::uint64_t count, Millis wait = kDefaultLimit) const;
  // Waits until `count` clients are no longer read (StopReading or stopReadingAfter).
  bool WaitClientsUnread(std::uint64_t count, Millis wait = kDefaultLimit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

enum class Stall {
  NoAnswer,  // accepts, reads the request and never writes a byte
  MidBody,   // answers 200 with a body of `declared` bytes and goes silent after 64 KiB of it
};

// A server that stalls a client's request in one of the two ways, until the client gives up
// or the server goes: the file server of a transfer on a dropped network.
class StalledServer {
 public:
  explicit StalledServer(Stall how, std::uint64_t declared = std::uint64_t(1) << 20);
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path) const;
  // A client now waits on the server (its connection accepted, or the silence begun).
  bool WaitStalled(Millis wait = kDefaultLimit) const;
  // The client that waited has closed its connection.
  bool WaitClientClosed(Millis wait = kDefaultLimit) const;
  // Closes the connections now (what a client still blocked on them waited for ends).
  void Release();

 private:
  std::unique_ptr<SilentServer> silent_;
  std::unique_ptr<EndlessReplyServer> stalling_;
  std::uint16_t port_ = 0;
};

// Bytes of heap this process holds now (the sanitizers' count under ASan and TSan, else
// malloc's): what a test compares before, during and after a flood.
std::size_t HeapBytesInUse();

// An `eachPiece` callback that raises `peak` to the heap in use at that moment: the peak of
// a client's memory while it reads an endless reply.
std::function<void()> RaisePeakHeap(std::atomic<std::size_t>* peak);

}  // namespace testkit
