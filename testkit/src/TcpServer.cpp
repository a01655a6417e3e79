/*
 * A loopback TCP server for tests that offers blocking reads and writes on top of asynchronous
 * sockets. One thread runs the io_context; callers hand it operations through Run with a time
 * limit and get the result back. An accepted connection goes to a handler on a thread of its own
 * or, without a handler, into a queue for NextConnection, and TLS is negotiated by whoever takes
 * it. Within a connection `readMutex` covers `pending`, the bytes received but not yet consumed,
 * `writeMutex` orders writers, and `stateMutex` covers the closed flag, limit and last error. Code
 * on the io thread must not wait for work posted to that same thread.
 */
#include "testkit/TcpServer.h"

#include "ConnectionImpl.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <deque>
#include <thread>

namespace testkit {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// A `maxTlsVersion` of 0 sets no upper bound; otherwise it is an OpenSSL constant such as
// TLS1_2_VERSION. The certificate is loaded before the key, so OpenSSL can check that they match;
// bad PEM data throws.
std::shared_ptr<ssl::context> MakeServerContext(const ServerCert& cert, int maxTlsVersion) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (maxTlsVersion > 0) SSL_CTX_set_max_proto_version(ctx->native_handle(), maxTlsVersion);
  ctx->use_certificate_chain(asio::buffer(cert.certPem));
  ctx->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Does not wait for the socket to close: the posted task holds a reference to the Impl, which
// therefore outlives this object until the close is done.
Connection::~Connection() { impl_->Shut(false, false); }

// Serves buffered bytes first, so it can be mixed with ReadUntil and Peek without losing or
// reordering data. It may return fewer than `size` bytes: with 3 buffered and 10 asked for, it
// returns 3 and does not touch the socket.
std::size_t Connection::ReadInto(void* data, std::size_t size, error_code& ec) {
  std::lock_guard lock(impl_->readMutex);
  if (!impl_->pending.empty()) {
    const std::size_t n = std::min(size, impl_->pending.size());
    std::memcpy(data, impl_->pending.data(), n);
    impl_->pending.erase(0, n);
    ec = {};
    return n;
  }
  return impl_->ReadRaw(data, size, impl_->Limit(), ec);
}

// Returns after all the bytes are written or on an error; the limit covers the whole write.
// `writeMutex` keeps the bytes of two writers from mixing and keeps StartTls from changing the
// layer in the middle.
std::size_t Connection::WriteFrom(const void* data, std::size_t size, error_code& ec) {
  std::lock_guard lock(impl_->writeMutex);
  auto [result, n] = impl_->Run(
      [data, size](Impl& c, auto done) {
        if (c.tls) {
          asio::async_write(c.stream, asio::buffer(data, size), done);
        } else {
          asio::async_write(c.stream.next_layer(), asio::buffer(data, size), done);
        }
      },
      impl_->Limit());
  impl_->Note(result);
  ec = result;
  return n;
}

// Returns everything up to and including the marker and leaves the rest buffered. On failure the
// bytes received so far also stay buffered for a later read.
std::optional<std::string> Connection::ReadUntil(std::string_view marker) {
  std::lock_guard lock(impl_->readMutex);
  // One deadline covers all rounds, so a peer that sends a byte now and then cannot stretch the
  // wait.
  const Deadline deadline(impl_->Limit());
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t at = impl_->pending.find(marker, searchFrom);
    if (at != std::string::npos) {
      std::string out = impl_->pending.substr(0, at + marker.size());
      impl_->pending.erase(0, at + marker.size());
      return out;
    }
    // The marker may be split between two reads, so the last marker.size() - 1 bytes are searched
    // again. With a 4-byte marker and 10 bytes buffered the next search starts at 7, which covers
    // bytes 7 to 9.
    if (impl_->pending.size() >= marker.size()) searchFrom = impl_->pending.size() - marker.size() + 1;
    if (!impl_->ReadMore(deadline)) return std::nullopt;
  }
}

// All or nothing: when the bytes do not arrive in time, those that did stay in `pending`. A count
// of 0 returns an empty string without reading.
std::optional<std::string> Connection::ReadExactly(std::size_t count) {
  std::lock_guard lock(impl_->readMutex);
  if (!impl_->FillTo(count)) return std::nullopt;
  std::string out = impl_->pending.substr(0, count);
  impl_->pending.erase(0, count);
  return out;
}

// The bytes stay in `pending`, so the next read returns them again.
std::optional<std::string> Connection::Peek(std::size_t count) {
  std::lock_guard lock(impl_->readMutex);
  if (!impl_->FillTo(count)) return std::nullopt;
  return impl_->pending.substr(0, count);
}

// Waits only when nothing is buffered, then hands over all there is. Success means at least what
// one read brought; the end of the stream gives nullopt.
std::optional<std::string> Connection::ReadSome() {
  std::lock_guard lock(impl_->readMutex);
  if (impl_->pending.empty() && !impl_->ReadMore(Deadline(impl_->Limit()))) return std::nullopt;
  return std::exchange(impl_->pending, std::string());
}

// Puts the bytes in front of what is buffered, so several pieces must be given back last piece
// first.
void Connection::Unread(std::string_view bytes) {
  std::lock_guard lock(impl_->readMutex);
  impl_->pending.insert(0, bytes);
}

// Throws away whatever arrives until reading fails, then tells by the error whether the peer
// closed, cleanly or by a reset. Running out of time gives false.
bool Connection::WaitClosed() {
  std::lock_guard lock(impl_->readMutex);
  impl_->pending.clear();
  const Deadline deadline(impl_->Limit());
  while (impl_->ReadMore(deadline)) impl_->pending.clear();
  const error_code ec = LastError();
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

bool Connection::Write(std::string_view bytes) {
  error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = WriteFrom(bytes.data() + done, bytes.size() - done, ec);
    if (ec) return false;
    done += n;
  }
  return true;
}

// Takes the server's side of the handshake. Both locks are held because the switch changes the
// layer for readers and writers alike; scoped_lock takes them without risk of deadlock. Returns
// false if TLS is already on, and after a failed handshake `tls` stays false.
bool Connection::StartTls() {
  std::scoped_lock lock(impl_->readMutex, impl_->writeMutex);
  if (impl_->tls) return false;
  // Whatever the peer sent after its STARTTLS request belongs to the handshake.
  std::string buffered = std::exchange(impl_->pending, std::string());
  auto [ec, used] = impl_->Run(
      [&buffered](Impl& c, auto done) {
        c.stream.async_handshake(ssl::stream_base::server, asio::buffer(buffered), done);
      },
      impl_->Limit());
  impl_->Note(ec);
  if (ec) return false;
  impl_->tls = true;
  return true;
}

bool Connection::IsTls() const { return impl_->tls; }

// Sends the closing alert and waits for the peer's, so it returns false when the peer just drops
// the connection. The TCP socket stays open; Close is still needed.
bool Connection::ShutdownTls() {
  std::scoped_lock lock(impl_->readMutex, impl_->writeMutex);
  if (!impl_->tls) return false;
  auto [ec, unused] = impl_->Run(
      [](Impl& c, auto done) { c.stream.async_shutdown([done](const error_code& e) mutable { done(e, 0); }); },
      impl_->Limit());
  impl_->Note(ec);
  return !ec;
}

// Half-closes the TCP connection: the peer reads the end of the stream, while this side can go on
// reading. With TLS on, no closing alert is sent.
void Connection::ShutdownSend() {
  impl_->OnSocket([](Impl& c) {
    error_code ignored;
    c.stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  });
}

// Waits until the socket is closed, so it must not be called on the io thread. If the connection
// was already marked closed, it returns at once.
void Connection::Close() { impl_->Shut(false, true); }
// Drops the connection with a TCP reset instead of an orderly end.
void Connection::Reset() { impl_->Shut(true, true); }

// Holds the calling thread until some other thread closes the connection, for instance through
// TcpServer's Stop; a handler can use it to leave a peer without an answer.
void Connection::Stall() {
  std::unique_lock lock(impl_->stateMutex);
  impl_->stateCv.wait(lock, [this] { return impl_->closed; });
}

// Takes effect in ReadMore, so bytes already in `pending` are still served, and a read already
// waiting on the socket is not interrupted.
void Connection::StallReads() {
  std::lock_guard lock(impl_->stateMutex);
  impl_->readsStalled = true;
}

// While the filter is on, the peer's data is never acknowledged and the peer keeps retransmitting,
// as on a dead line; the socket itself stays open. Returns whether the kernel accepted the change.
bool Connection::DropIncoming(bool drop) {
  bool ok = false;
  impl_->OnSocket([drop, &ok](Impl& c) {
    const int fd = c.stream.lowest_layer().native_handle();
    if (drop) {
      // A socket filter that keeps nothing: the kernel drops each segment before TCP.
      sock_filter keepNothing[] = {{BPF_RET | BPF_K, 0, 0, 0}};
      const sock_fprog program{1, keepNothing};
      ok = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    } else {
      int unused = 0;
      ok = setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
    }
  });
  return ok;
}

// Sleeps, but wakes early when the connection is closed. True means the full time passed with the
// connection still open.
bool Connection::Pause(Millis duration) {
  std::unique_lock lock(impl_->stateMutex);
  return !impl_->stateCv.wait_for(lock, duration, [this] { return impl_->closed; });
}

bool Connection::IsOpen() const {
  std::lock_guard lock(impl_->stateMutex);
  return !impl_->closed;
}

Connection::executor_type Connection::get_executor() const { return impl_->io->get_executor(); }

// Beast looks this function up by argument type when a WebSocket over a Connection ends. Without
// TLS it sends the end of the stream and drains input until the peer closes, since closing a
// socket with unread data would send a reset. Failures are not passed on: `ec` always ends up
// clear.
void teardown(boost::beast::role_type, Connection& connection, error_code& ec) {
  if (connection.IsTls()) {
    connection.ShutdownTls();
  } else {
    connection.ShutdownSend();
    connection.WaitClosed();
  }
  connection.Close();
  ec = {};
}

std::uint64_t Connection::Id() const { return impl_->id; }
// The ports and the address were stored by NoteEndpoints, so they can still be asked for after the
// socket is closed.
std::uint16_t Connection::PeerPort() const { return impl_->peerPort; }
std::uint16_t Connection::LocalPort() const { return impl_->localPort; }
std::string Connection::LocalAddress() const { return impl_->localAddress; }

// Applies to operations begun afterwards; one already running keeps the limit it started with.
void Connection::SetTimeLimit(Millis limit) {
  std::lock_guard lock(impl_->stateMutex);
  impl_->timeLimit = limit;
}

error_code Connection::LastError() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->lastError;
}

// ---------------------------------------------------------------------------------------
// Connection::Impl

Connection::Impl::Impl(std::shared_ptr<asio::io_context> ioContext, std::shared_ptr<ssl::context> context,
                       std::uint64_t connectionId, Millis limit)
    : io(std::move(ioContext)), ctx(std::move(context)), stream(*io, *ctx), id(connectionId), timeLimit(limit) {}

Millis Connection::Impl::Limit() const {
  std::lock_guard lock(stateMutex);
  return timeLimit;
}

// Called for successes too, so a good operation clears the error of an earlier one. Readers and
// writers share this one slot.
void Connection::Impl::Note(const error_code& ec) {
  std::lock_guard lock(stateMutex);
  lastError = ec;
}

// Needs a connected socket; a failed lookup is ignored and leaves port 0.
void Connection::Impl::NoteEndpoints() {
  error_code ignored;
  const auto& socket = stream.next_layer();
  const auto local = socket.local_endpoint(ignored);
  const auto peer = socket.remote_endpoint(ignored);
  localPort = local.port();
  localAddress = local.address().to_string(ignored);
  peerPort = peer.port();
}

// Goes straight to the socket, past `pending`, so callers must hold `readMutex` and use up the
// buffered bytes first.
std::size_t Connection::Impl::ReadRaw(void* data, std::size_t size, Millis limit, error_code& ec) {
  auto [result, n] = Run(
      [data, size](Impl& c, auto done) {
        if (c.tls) {
          c.stream.async_read_some(asio::buffer(data, size), done);
        } else {
          c.stream.next_layer().async_read_some(asio::buffer(data, size), done);
        }
      },
      limit);
  Note(result);
  ec = result;
  return n;
}

// Adds one chunk of up to 16384 bytes to `pending`; the caller holds `readMutex`. False means
// stalled and closed, out of time, or a read error.
bool Connection::Impl::ReadMore(const Deadline& deadline) {
  {
    // The lock ends with this block, because Note and Limit take `stateMutex` again and would
    // block on it.
    std::unique_lock lock(stateMutex);
    if (readsStalled) {
      stateCv.wait(lock, [this] { return closed; });
      return false;
    }
  }
  const auto limit = deadline.Remaining();
  if (!limit) {
    // No read was started, so the timeout has to be recorded here for LastError to report it.
    Note(asio::error::timed_out);
    return false;
  }
  char chunk[16384];
  error_code ec;
  const std::size_t n = ReadRaw(chunk, sizeof chunk, *limit, ec);
  if (ec) return false;
  pending.append(chunk, n);
  return true;
}

// Returns at once when enough is buffered; it may also buffer more than `count`, which stays for
// later reads.
bool Connection::Impl::FillTo(std::size_t count) {
  const Deadline deadline(Limit());
  while (pending.size() < count) {
    if (!ReadMore(deadline)) return false;
  }
  return true;
}

// Touches the socket directly, so it has to run on the io thread. Lingering for 0 seconds makes
// close drop unsent data and send a reset; otherwise the shutdown ends both directions in order.
void Connection::Impl::CloseSocket(bool reset) {
  error_code ignored;
  auto& socket = stream.lowest_layer();
  if (reset) {
    socket.set_option(tcp::socket::linger(true, 0), ignored);
  } else {
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close(ignored);
}

// Only the first call closes; later ones return at once, even while that close is still on its
// way. With `wait` set it must not run on the io thread, which would then wait for its own task.
void Connection::Impl::Shut(bool reset, bool wait) {
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard lock(stateMutex);
    if (closed) return;
    closed = true;
    // Wakes Stall, Pause and stalled reads, which wait for `closed` and not for the socket.
    stateCv.notify_all();
    asio::post(*io, [self = shared_from_this(), reset, done] {
      self->CloseSocket(reset);
      done->Set({}, 0);
    });
  }
  if (wait) done->Wait(kNoLimit);
}

// For code already on the io thread: closes right here, with no task to post or wait for.
void Connection::Impl::CloseOnIoThread() {
  {
    std::lock_guard lock(stateMutex);
    closed = true;
    stateCv.notify_all();
  }
  CloseSocket(false);
}

// ---------------------------------------------------------------------------------------
// TcpServer

struct TcpServer::Impl {
  // `done` is set when the handler has returned, so ReapWorkers can join without waiting for a
  // handler still at work.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  TcpServerOptions options;
  Handler handler;
  // Shared with each connection, so a Connection kept after the server is gone still has a valid
  // io_context.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  // Keeps run() from returning while no operation is pending; Stop releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::shared_ptr<ssl::context> serverCtx;
  std::shared_ptr<ssl::context> clientCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  tcp::acceptor acceptor{*io};
  std::uint16_t port = 0;
  std::thread ioThread;
  std::atomic<std::uint64_t> nextId{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::uint64_t accepted = 0;
  // Weak references, so this list lets Stop find open connections without keeping any alive.
  std::vector<std::weak_ptr<Connection::Impl>> live;
  std::deque<std::shared_ptr<Connection>> queue;
  std::vector<Worker> workers;
  std::vector<std::string> errors;

  std::shared_ptr<Connection::Impl> NewConnection(const std::shared_ptr<ssl::context>& ctx) {
    // Accepted and dialled connections draw from one counter, and the waiting accept already holds
    // a number: on a fresh server the first accept has 1, so a Dial made before any client arrives
    // gets 2.
    return std::make_shared<Connection::Impl>(io, ctx, ++nextId, options.timeLimit);
  }

  // Called with `mutex` held.
  void Track(const std::shared_ptr<Connection::Impl>& c) {
    // Expired entries are dropped at each addition, so the list does not grow with every
    // connection ever made.
    std::erase_if(live, [](const auto& weak) { return weak.expired(); });
    live.push_back(c);
  }

  void AddError(std::string text) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(text));
  }

  // Called with `mutex` held, on the io thread.
  void ReapWorkers() {
    // Joins the finished threads at each new connection, so a long test does not pile them up.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  // Keeps one accept pending at a time. The connection is created beforehand, because the socket
  // is accepted into it, and the callback's copy keeps it alive until then.
  void StartAccept() {
    auto c = NewConnection(serverCtx);
    acceptor.async_accept(c->stream.next_layer(), [this, c](const error_code& ec) {
      if (ec) {
        // The acceptor was closed, so the chain ends here; after other errors accepting goes on.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      } else {
        OnAccepted(c);
      }
      StartAccept();
    });
  }

  // Runs on the io thread and so must not block. The TLS handshake is left to the handler's thread
  // or to NextConnection, as it waits for this very thread.
  void OnAccepted(const std::shared_ptr<Connection::Impl>& c) {
    error_code ignored;
    c->stream.next_layer().set_option(tcp::no_delay(true), ignored);
    c->NoteEndpoints();
    auto connection = std::make_shared<Connection>(c);
    std::lock_guard lock(mutex);
    // An accept may complete just after Stop has collected the open connections; such a late one
    // is closed here, since nobody else would.
    if (stopping) {
      c->CloseOnIoThread();
      return;
    }
    Track(c);
    ++accepted;
    changed.notify_all();
    ReapWorkers();
    if (!handler) {
      queue.push_back(std::move(connection));
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns a reference to the connection, so it lives at least as long as the handler
    // runs.
    workers.push_back({std::thread([this, connection, done] {
                         RunHandler(*connection);
                         done->store(true);
                       }),
                       done});
  }

  // An exception leaving a thread would end the whole test program, so each one is turned into an
  // entry for Errors. The connection is closed on every path, even if the handler forgot to.
  void RunHandler(Connection& connection) {
    if (options.tls && !connection.StartTls()) {
      AddError("TLS handshake failed: " + connection.LastError().message());
      connection.Close();
      return;
    }
    try {
      handler(connection);
    } catch (const std::exception& e) {
      AddError(std::string("handler failed: ") + e.what());
    } catch (...) {
      AddError("handler failed");
    }
    connection.Close();
  }

  // The order matters. Closing the connections wakes handlers blocked on them, so their threads
  // can be joined; the io thread must still be running then, because each handler's final Close
  // waits for it. Only after that are the work guard released and the io thread joined.
  void Stop() {
    std::vector<std::shared_ptr<Connection::Impl>> open;
    std::vector<Worker> running;
    std::deque<std::shared_ptr<Connection>> unclaimed;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      for (const auto& weak : live) {
        // Strong references are collected under the lock and used after it, so no connection is
        // shut while `mutex` is held.
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
      live.clear();
      changed.notify_all();
    }
    asio::post(*io, [this] {
      error_code ignored;
      acceptor.close(ignored);
    });
    for (const auto& c : open) c->Shut(false, false);
    open.clear();
    // OnAccepted adds no worker once `stopping` is set, so this list is final.
    {
      std::lock_guard lock(mutex);
      running = std::move(workers);
    }
    // Joined without holding `mutex`, since a handler on its way out may need it in AddError.
    for (auto& w : running) w.thread.join();
    running.clear();
    {
      std::lock_guard lock(mutex);
      unclaimed = std::move(queue);
    }
    // Connections nobody claimed are destroyed while the io thread still runs, so the closes they
    // post are carried out.
    unclaimed.clear();
    work.reset();
    ioThread.join();
  }
};

TcpServer::TcpServer(TcpServerOptions options) : TcpServer(Handler(), std::move(options)) {}

TcpServer::TcpServer(Handler handler, TcpServerOptions options) : impl_(std::make_shared<Impl>()) {
  // Options, handler and TLS context are set before the io thread starts and not changed
  // afterwards, so they are read without a lock.
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  impl_->serverCtx = MakeServerContext(impl_->options.cert ? *impl_->options.cert : TestCA::Shared().LocalhostCert(),
                                       impl_->options.maxTlsVersion);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (impl_->options.receiveBufferBytes > 0) {
    // Set before listening, because accepted sockets inherit the size and TCP settles its window
    // scale during the connection handshake.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(impl_->options.receiveBufferBytes));
  }
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 in the options the system has chosen one by now, and this reads it back.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->StartAccept();
  // Started last, when accepting is already set up; if a step above throws, there is no running
  // thread to clean up.
  impl_->ioThread = std::thread([io = impl_->io] { io->run(); });
}

TcpServer::~TcpServer() { impl_->Stop(); }

std::uint16_t TcpServer::Port() const { return impl_->port; }

std::string TcpServer::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// `wait` covers only the time until a connection arrives; the TLS handshake then runs under the
// connection's own limit, outside the lock. Null means timeout, server stopping or a failed
// handshake, and just the last adds to Errors. With a handler set, nothing is ever queued.
std::shared_ptr<Connection> TcpServer::NextConnection(Millis wait) {
  std::shared_ptr<Connection> connection;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, wait, [this] { return !impl_->queue.empty() || impl_->stopping; })) {
      return nullptr;
    }
    if (impl_->queue.empty()) return nullptr;
    connection = std::move(impl_->queue.front());
    impl_->queue.pop_front();
  }
  if (impl_->options.tls && !connection->StartTls()) {
    impl_->AddError("TLS handshake failed: " + connection->LastError().message());
    return nullptr;
  }
  return connection;
}

// Opens an outgoing connection with the same Connection interface and does not negotiate TLS.
// `wait` applies to each address in turn and not to the name lookup: with two addresses and 500
// ms, connecting may take 1 s.
std::shared_ptr<Connection> TcpServer::Dial(const std::string& host, std::uint16_t port, Millis wait) {
  error_code ec;
  tcp::resolver resolver(*impl_->io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return nullptr;
  auto c = impl_->NewConnection(impl_->clientCtx);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return nullptr;
    // Tracked before connecting, so that Stop can also close a connection still being made.
    impl_->Track(c);
  }
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    auto [result, unused] = c->Run(
        [endpoint](Connection::Impl& s, auto done) {
          error_code ignored;
          // A socket whose connect failed is not used again; closing it lets async_connect open a
          // new one of the right address family.
          s.stream.next_layer().close(ignored);
          s.stream.next_layer().async_connect(endpoint, [done](const error_code& e) mutable { done(e, 0); });
        },
        wait);
    if (!result) {
      c->OnSocket([](Connection::Impl& s) {
        error_code ignored;
        s.stream.next_layer().set_option(tcp::no_delay(true), ignored);
        s.NoteEndpoints();
      });
      return std::make_shared<Connection>(c);
    }
  }
  // No address answered; the connection is marked closed and its socket released before returning.
  c->Shut(false, true);
  return nullptr;
}

std::uint64_t TcpServer::AcceptedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Counts from the server's start: after 2 accepted connections, waiting for 3 needs just one more,
// and waiting for 2 returns at once.
bool TcpServer::WaitAccepted(std::uint64_t count, Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return impl_->accepted >= count; });
}

// Returns a copy, since handler threads may add entries at any moment.
std::vector<std::string> TcpServer::Errors() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->errors;
}

}  // namespace testkit
