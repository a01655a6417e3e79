// A loopback TCP server for tests: listens on 127.0.0.1 with an ephemeral port, hands each
// accepted connection to a handler that runs on a thread of its own and scripts the
// conversation with blocking calls (read until a text arrives, write, STARTTLS, close,
// reset, stall). Sockets run on the server's own io_context thread; the destructor closes
// every connection, waits for the handlers and stops the thread.
#pragma once

#include "testkit/TestCA.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

using Millis = std::chrono::milliseconds;
// A time limit of zero waits until the operation completes or the connection is closed.
inline constexpr Millis kNoLimit{0};
inline constexpr Millis kDefaultLimit{10000};

class TcpServer;

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads until `marker` has arrived and returns everything up to and including it; what
  // follows stays for the next read. nullopt on time-out, end of stream or error.
  std::optional<std::string> ReadUntil(std::string_view marker);
  std::optional<std::string> ReadExactly(std::size_t count);
  // What is already buffered, or else the next bytes that arrive.
  std::optional<std::string> ReadSome();
  // The first `count` bytes, waiting for them, without consuming them.
  std::optional<std::string> Peek(std::size_t count);
  // Puts bytes back in front of the input, for a reader that read past what it handles.
  void Unread(std::string_view bytes);
  // Reads and discards until the peer ends the stream (end, TLS truncation or reset): true.
  bool WaitClosed();
  bool Write(std::string_view bytes);

  // The server side of a TLS handshake on this connection, with the server's certificate.
  // Bytes already read but not consumed are fed to the handshake.
  bool StartTls();
  bool IsTls() const;
  // Sends TLS close_notify and waits for the peer's; the TCP connection stays.
  bool ShutdownTls();

  // Half close: the peer reads the end of the stream, this side can still read.
  void ShutdownSend();
  // Orderly close (FIN).
  void Close();
  // Abortive close: SO_LINGER 0, the peer gets a reset.
  void Reset();
  // Neither reads nor writes until the connection is closed by this side or the server stops.
  void Stall();
  // From now on no read takes anything from the socket (a read already waiting takes what
  // arrives first, at most one chunk); a reader waits until the connection is closed. The
  // client's bytes stay in the kernel, unacknowledged once the receive buffer is full.
  void StallReads();
  // Drops every packet the client sends on this connection before TCP sees it, as a link
  // that loses everything does: nothing is acknowledged, and the client's kernel sends
  // again until the drop ends (false when the socket refused the filter).
  bool DropIncoming(bool drop);
  // Waits for the given time; false when the connection was closed meanwhile.
  bool Pause(Millis duration);
  // False once this side (or the server's shutdown) closed the connection.
  bool IsOpen() const;

  std::uint64_t Id() const;
  std::uint16_t PeerPort() const;
  std::uint16_t LocalPort() const;
  std::string LocalAddress() const;
  // The limit of each following read, write or handshake; kNoLimit waits without one.
  void SetTimeLimit(Millis limit);
  boost::system::error_code LastError() const;

  // Synchronous stream interface, so Asio and Beast algorithms (a WebSocket stream
  // included) can run on a connection.
  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() const;
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return ReadInto(buffer.data(), buffer.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() > 0) return WriteFrom(buffer.data(), buffer.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  friend class TcpServer;
  std::size_t ReadInto(void* data, std::size_t size, boost::system::error_code& ec);
  std::size_t WriteFrom(const void* data, std::size_t size, boost::system::error_code& ec);
  std::shared_ptr<Impl> impl_;
};

// Ends a WebSocket stream that runs on a connection: TLS close_notify both ways, or else a
// half close and the peer's end (within the connection's time limit); then close.
void teardown(boost::beast::role_type role, Connection& connection, boost::system::error_code& ec);

struct TcpServerOptions {
  // 0 picks an ephemeral port (what tests use); a standalone server may want a fixed one.
  std::uint16_t port = 0;
  // TLS handshake as soon as a connection is accepted, before the handler runs.
  bool tls = false;
  // The certificate for TLS and STARTTLS; the shared test CA's localhost certificate when empty.
  std::optional<ServerCert> cert;
  // SO_RCVBUF of accepted sockets when above 0; a small buffer makes a stalled server
  // push back on the peer's sends early.
  int receiveBufferBytes = 0;
  // Default time limit of every connection's operations.
  Millis timeLimit = kDefaultLimit;
  // The highest TLS version the server agrees to (OpenSSL's TLS1_2_VERSION, say); 0: the
  // library's highest.
  int maxTlsVersion = 0;
};

class TcpServer {
 public:
  using Handler = std::function<void(Connection&)>;

  // Without a handler, accepted connections queue up for NextConnection.
  explicit TcpServer(TcpServerOptions options = {});
  explicit TcpServer(Handler handler, TcpServerOptions options = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:<port>"
  std::string Address() const;

  // The next accepted connection that no handler took (after the TLS handshake when the
  // server speaks TLS); null when none came within the wait or its handshake failed.
  std::shared_ptr<Connection> NextConnection(Millis wait = kDefaultLimit);
  // An outgoing plain connection that belongs to this server and closes with it (proxies
  // use it to reach their targets). Null when the connect fails.
  std::shared_ptr<Connection> Dial(const std::string& host, std::uint16_t port, Millis wait = kDefaultLimit);

  std::uint64_t AcceptedCount() const;
  // Waits until at least `count` connections were accepted.
  bool WaitAccepted(std::uint64_t count, Millis wait = kDefaultLimit) const;
  // Failed handshakes and exceptions that escaped a handler, in the order they happened.
  std::vector<std::string> Errors() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testkit
