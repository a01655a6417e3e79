// The inside of a test-kit connection: an Asio socket (optionally under TLS) on the server's
// io_context thread, driven by blocking calls from handler threads.
#pragma once

#include "testkit/TcpServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace testkit {

// One asynchronous operation, waited for by the calling thread.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
  std::size_t count = 0;

  void Set(const boost::system::error_code& result, std::size_t n) {
    std::lock_guard lock(mutex);
    ec = result;
    count = n;
    done = true;
    cv.notify_all();
  }
  bool Wait(Millis limit) {
    std::unique_lock lock(mutex);
    if (limit == kNoLimit) {
      cv.wait(lock, [this] { return done; });
      return true;
    }
    return cv.wait_for(lock, limit, [this] { return done; });
  }
};

// A time limit shared by the several reads of one scripted step.
class Deadline {
 public:
  explicit Deadline(Millis limit) : unlimited_(limit == kNoLimit), end_(std::chrono::steady_clock::now() + limit) {}
  // The time left, kNoLimit when unlimited, nullopt when it has run out.
  std::optional<Millis> Remaining() const {
    if (unlimited_) return kNoLimit;
    const auto left = std::chrono::duration_cast<Millis>(end_ - std::chrono::steady_clock::now());
    if (left <= Millis(0)) return std::nullopt;
    return left;
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Impl(std::shared_ptr<boost::asio::io_context> ioContext, std::shared_ptr<boost::asio::ssl::context> context,
       std::uint64_t connectionId, Millis limit);

  // Declared first so that the socket goes before the io_context it was made on.
  std::shared_ptr<boost::asio::io_context> io;
  std::shared_ptr<boost::asio::ssl::context> ctx;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  const std::uint64_t id;
  std::atomic<bool> tls{false};

  // One reader and one writer at a time; `pending` belongs to the reader.
  std::mutex readMutex;
  std::string pending;
  std::mutex writeMutex;

  mutable std::mutex stateMutex;
  std::condition_variable stateCv;
  bool closed = false;  // closed by this side or by the server's shutdown
  bool readsStalled = false;  // StallReads
  boost::system::error_code lastError;
  Millis timeLimit;

  std::uint16_t peerPort = 0;
  std::uint16_t localPort = 0;
  std::string localAddress;

  // Starts `start(*this, handler)` on the io thread and waits for the handler. A run past
  // the limit cancels the socket's operations and reports timed_out. Nothing is started on
  // a connection that was closed on this side, so nothing waits on a stopped io thread.
  template <class Start>
  std::pair<boost::system::error_code, std::size_t> Run(Start start, Millis limit) {
    auto done = std::make_shared<Completion>();
    {
      std::lock_guard lock(stateMutex);
      if (closed) return {boost::asio::error::bad_descriptor, 0};
      boost::asio::post(*io, [self = shared_from_this(), done, start]() mutable {
        start(*self, [done](const boost::system::error_code& ec, std::size_t n) { done->Set(ec, n); });
      });
    }
    if (!done->Wait(limit)) {
      {
        std::lock_guard lock(stateMutex);
        if (!closed) {
          boost::asio::post(*io, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->stream.lowest_layer().cancel(ignored);
          });
        }
      }
      done->Wait(kNoLimit);
      if (done->ec == boost::asio::error::operation_aborted) return {boost::asio::error::timed_out, done->count};
    }
    return {done->ec, done->count};
  }

  // Runs `fn(*this)` on the io thread and waits, unless the connection is already closed.
  template <class Fn>
  void OnSocket(Fn fn) {
    auto done = std::make_shared<Completion>();
    {
      std::lock_guard lock(stateMutex);
      if (closed) return;
      boost::asio::post(*io, [self = shared_from_this(), done, fn]() mutable {
        fn(*self);
        done->Set({}, 0);
      });
    }
    done->Wait(kNoLimit);
  }

  Millis Limit() const;
  void Note(const boost::system::error_code& ec);
  void NoteEndpoints();
  std::size_t ReadRaw(void* data, std::size_t size, Millis limit, boost::system::error_code& ec);
  // Appends the next bytes to `pending`; false on error or when the deadline passed.
  bool ReadMore(const Deadline& deadline);
  // Reads until `pending` holds at least `count` bytes, within the connection's limit.
  bool FillTo(std::size_t count);
  void CloseSocket(bool reset);
  // Marks the connection closed on this side and closes the socket on the io thread.
  void Shut(bool reset, bool wait);
  void CloseOnIoThread();
};

}  // namespace testkit
