/*
 * Runs local TCP peers that misbehave on purpose: one stays silent, one sends an endless or
 * stalled reply, and a relay stops reading or trickles bytes. A TcpServer hands a connection to
 * the peer's Serve(), which plays out the misbehaviour and raises counters; tests block on those
 * counters through the Wait methods. Handlers and test threads share the counters, so a mutex
 * guards them. Options must be set before the TcpServer is made, and the server must stop before
 * the state its handlers use goes away. Two helpers at the end measure heap use.
 */
#include "testkit/HostilePeers.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TESTKIT_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test sits in an #if of its own because a preprocessor without __has_feature cannot parse
// the call, even behind a defined() check on the same line.
#define QV_TESTKIT_SANITIZED_HEAP 1
#endif
#endif
#ifdef QV_TESTKIT_SANITIZED_HEAP
// The sanitizers' runtimes export it; the header that declares it is not always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testkit {

namespace {

// A count that tests can wait on.
class Counter {
 public:
  // Notifies after the lock is released, so that a woken waiter does not run straight into a held
  // mutex.
  void Add(std::uint64_t n) {
    {
      std::lock_guard lock(mutex_);
      value_ += n;
    }
    changed_.notify_all();
  }
  std::uint64_t Value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Returns true at once when the count is already there, so an event that came before the wait is
  // not missed. False means that the time ran out first.
  bool WaitFor(std::uint64_t at_least, Millis wait) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return value_ >= at_least; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;
};

TcpServerOptions ServerOptions(bool tls, int receiveBufferBytes = 0) {
  TcpServerOptions options;
  options.tls = tls;
  options.receiveBufferBytes = receiveBufferBytes;
  return options;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SilentServer

struct SilentServer::Impl {
  Counter closedByClient;
  // Last, so that it stops (and joins its handlers) before the counts go.
  std::unique_ptr<TcpServer> tcp;

  // Writes nothing at all. Without a time limit it is the client that has to give up, and only a
  // WaitClosed() that reports true is counted.
  void Serve(Connection& c) {
    c.SetTimeLimit(kNoLimit);
    if (c.WaitClosed()) closedByClient.Add(1);
  }
};

SilentServer::SilentServer(SilentServerOptions options) : impl_(std::make_shared<Impl>()) {
  // The handler holds a plain pointer: a shared one would make Impl own the server, the server own
  // the handler and the handler own Impl, and none would be freed.
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); },
                                           ServerOptions(options.tls));
}

SilentServer::~SilentServer() { impl_->tcp.reset(); }

std::uint16_t SilentServer::Port() const { return impl_->tcp->Port(); }
std::uint64_t SilentServer::AcceptedCount() const { return impl_->tcp->AcceptedCount(); }
bool SilentServer::WaitAccepted(std::uint64_t count, Millis wait) const { return impl_->tcp->WaitAccepted(count, wait); }
std::uint64_t SilentServer::ClosedByClient() const { return impl_->closedByClient.Value(); }
bool SilentServer::WaitClosedByClient(std::uint64_t count, Millis wait) const {
  return impl_->closedByClient.WaitFor(count, wait);
}

// ---------------------------------------------------------------------------------------
// EndlessReplyServer

struct EndlessReplyServer::Impl {
  EndlessReplyOptions options;
  // Filler bytes only; the head counts towards options.limit but not here.
  Counter sent;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // These three are guarded by mutex and change through Count(), which also wakes the waiters. A
  // connection raises begun once its request has been read, and later at most one each of stalled
  // and hungUp.
  int begun = 0;
  int hungUp = 0;
  int stalled = 0;
  std::unique_ptr<TcpServer> tcp;

  void Count(int Impl::*which) {
    {
      std::lock_guard lock(mutex);
      ++(this->*which);
    }
    changed.notify_all();
  }

  // Sends the head, then filler until the limit or a failed write. The limit covers the head too:
  // with a head of 100 bytes, a filler of 4096 and a limit of 10000, the pieces are 4096, 4096 and
  // 1708 bytes.
  void Serve(Connection& c) {
    c.SetTimeLimit(kNoLimit);
    if (!c.ReadUntil(options.requestEnd)) return;
    Count(&Impl::begun);
    std::uint64_t total = 0;
    bool open = c.Write(options.head);
    if (open) total += options.head.size();
    while (open && total < options.limit) {
      const std::string_view piece(options.filler.data(),
                                   std::min<std::uint64_t>(options.filler.size(), options.limit - total));
      open = c.Write(piece);
      if (open) {
        total += piece.size();
        sent.Add(piece.size());
        if (options.eachPiece) options.eachPiece();
      }
    }
    if (open && options.stallAtLimit) {
      Count(&Impl::stalled);
      // Discards whatever the client still sends and ends when reading fails, so a stalled
      // connection counts as hung up from then on.
      while (c.ReadSome()) {
      }
      open = false;
    }
    if (!open) Count(&Impl::hungUp);
  }
};

EndlessReplyServer::EndlessReplyServer(EndlessReplyOptions options) : impl_(std::make_shared<Impl>()) {
  // Moved in before the server starts, because handlers read it; from here on the parameter is
  // empty-handed, which is why the tls flag is taken from impl_.
  impl_->options = std::move(options);
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); },
                                           ServerOptions(impl_->options.tls));
}

EndlessReplyServer::~EndlessReplyServer() { impl_->tcp.reset(); }

std::uint16_t EndlessReplyServer::Port() const { return impl_->tcp->Port(); }
std::uint64_t EndlessReplyServer::BytesSent() const { return impl_->sent.Value(); }
bool EndlessReplyServer::WaitStalled(int count, Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, wait, [&] { return impl_->stalled >= count; });
}

bool EndlessReplyServer::WaitClientClosed(Millis wait) const {
  std::unique_lock lock(impl_->mutex);
  // Without begun > 0, the wait would succeed at 0 == 0 before any request came. A reply that
  // reaches its limit without stalling is not counted in hungUp, so this suits replies that stall
  // or that the client cuts off.
  return impl_->changed.wait_for(lock, wait, [this] { return impl_->begun > 0 && impl_->hungUp == impl_->begun; });
}

// ---------------------------------------------------------------------------------------
// StalledServer

StalledServer::StalledServer(Stall how, std::uint64_t declared) {
  // For NoAnswer a silent server does the work; otherwise an EndlessReplyServer does, so just one
  // of the two pointers is set.
  if (how == Stall::NoAnswer) {
    silent_ = std::make_unique<SilentServer>();
    port_ = silent_->Port();
    return;
  }
  EndlessReplyOptions options;
  options.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(declared) + "\r\n\r\n";
  options.filler = std::string(4096, 'b');
  // Stops partway through the declared body, after half of it or 64 KiB, whichever is less:
  // declaring 1000 bytes sends 500. The head must be built first, as its size is part of the
  // limit.
  options.limit = options.head.size() + std::min<std::uint64_t>(declared / 2, 65536);
  options.stallAtLimit = true;
  stalling_ = std::make_unique<EndlessReplyServer>(options);
  port_ = stalling_->Port();
}

StalledServer::~StalledServer() = default;

std::uint16_t StalledServer::Port() const { return port_; }

std::string StalledServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool StalledServer::WaitStalled(Millis wait) const {
  // A silent server stalls from the moment it accepts, so an accepted connection is enough here.
  if (silent_) return silent_->WaitAccepted(1, wait);
  return stalling_ && stalling_->WaitStalled(1, wait);
}

bool StalledServer::WaitClientClosed(Millis wait) const {
  if (silent_) return silent_->WaitClosedByClient(1, wait);
  return stalling_ && stalling_->WaitClientClosed(wait);
}

// Ends the connections by destroying the server. Port() and Url() still work afterwards, since
// port_ is a copy, while both waits return false.
void StalledServer::Release() {
  silent_.reset();
  stalling_.reset();
}

// ---------------------------------------------------------------------------------------
// HostileRelay

struct HostileRelay::Impl {
  std::uint16_t targetPort = 0;
  HostileRelayOptions options;
  std::atomic<bool> stopReading{false};
  Counter fromClients;
  Counter clientsGone;
  Counter clientsUnread;
  std::unique_ptr<TcpServer> tcp;

  // The server's bytes to the client, as they come or one at a time.
  void ToClient(Connection& target, Connection& client) {
    std::uint64_t untrickled = options.trickleAfter;
    while (auto data = target.ReadSome()) {
      std::string_view rest(*data);
      // Splits a block into a part sent whole and a part sent byte by byte. With trickleAfter 10
      // and a first block of 16 bytes, 10 go out at once and 6 singly with a pause after each;
      // later blocks are trickled entirely. A zero trickle sends everything whole.
      const std::size_t whole = options.trickle.count() == 0 ? rest.size() : std::min<std::uint64_t>(untrickled, rest.size());
      bool open = whole == 0 || client.Write(rest.substr(0, whole));
      untrickled -= std::min<std::uint64_t>(untrickled, whole);
      rest.remove_prefix(whole);
      for (std::size_t i = 0; open && i < rest.size(); ++i)
        open = client.Write(rest.substr(i, 1)) && client.Pause(options.trickle);
      if (!open) break;
    }
    // Either side ending closes both, so the loop in Serve() does not go on with half a relay.
    client.Close();
    target.Close();
  }

  // This thread carries client bytes to the server while a second one runs ToClient(). Both use
  // the two connections by reference, so the second must be joined before they go out of scope.
  void Serve(Connection& client) {
    client.SetTimeLimit(kNoLimit);
    auto target = tcp->Dial("127.0.0.1", targetPort);
    if (!target) return;
    target->SetTimeLimit(kNoLimit);
    std::thread back([&] { ToClient(*target, client); });
    std::uint64_t read = 0;
    bool unread = false;
    while (!stopReading) {
      auto data = client.ReadSome();
      if (!data) {
        clientsGone.Add(1);
        break;
      }
      fromClients.Add(data->size());
      read += data->size();
      const std::uint64_t limit = options.stopReadingAfter;
      // With a limit of 100 and 90 bytes read, a block of 30 brings read to 120; the last 20 are
      // cut off and 10 are passed on. fromClients still counts all 120.
      unread = limit > 0 && read >= limit;
      // Only what lies within the limit goes on to the server.
      if (unread) data->resize(data->size() - static_cast<std::size_t>(read - limit));
      // The flag is looked at again because it may have been set while the read was waiting; that
      // block is then counted but not forwarded.
      if (stopReading || !target->Write(*data) || unread) break;
    }
    // No longer read: the connection stays until the server side or the relay ends it.
    if (stopReading || unread) {
      clientsUnread.Add(1);
      client.Stall();
    }
    // Closed before the join, as the other thread may still be waiting to read from the target.
    target->Close();
    client.Close();
    back.join();
  }
};

HostileRelay::HostileRelay(std::uint16_t targetPort, HostileRelayOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->targetPort = targetPort;
  impl_->options = options;
  impl_->tcp = std::make_unique<TcpServer>([impl = impl_.get()](Connection& c) { impl->Serve(c); },
                                           ServerOptions(false, options.receiveBufferBytes));
}

HostileRelay::~HostileRelay() {
  // The handlers dial through the server: it joins them before its pointer is cleared.
  delete impl_->tcp.get();
  // reset() would null the pointer before the destructor runs, and handlers still use it to dial.
  // After the delete, release() keeps it from being freed twice.
  impl_->tcp.release();
}

std::uint16_t HostileRelay::Port() const { return impl_->tcp->Port(); }
// Takes effect between reads: a handler already waiting for data notices once that read returns.
void HostileRelay::StopReading() { impl_->stopReading = true; }
std::uint64_t HostileRelay::BytesFromClients() const { return impl_->fromClients.Value(); }
bool HostileRelay::WaitBytesFromClients(std::uint64_t count, Millis wait) const {
  return impl_->fromClients.WaitFor(count, wait);
}
bool HostileRelay::WaitClientsGone(std::uint64_t count, Millis wait) const {
  return impl_->clientsGone.WaitFor(count, wait);
}
bool HostileRelay::WaitClientsUnread(std::uint64_t count, Millis wait) const {
  return impl_->clientsUnread.WaitFor(count, wait);
}

// ---------------------------------------------------------------------------------------

std::size_t HeapBytesInUse() {
#ifdef QV_TESTKIT_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks leaves out blocks that malloc took straight from mmap, which is where large buffers
  // go, so hblkhd is added.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The returned function keeps the pointer, so the peak must outlive it. It may run on several
// threads at once.
std::function<void()> RaisePeakHeap(std::atomic<std::size_t>* peak) {
  return [peak] {
    const std::size_t now = HeapBytesInUse();
    std::size_t seen = peak->load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a value at
    // least as high. With now at 500 and a peak raised from 300 to 600 meanwhile, nothing is
    // stored.
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
  };
}

}  // namespace testkit

// This file's own macros end with it (a unity build compiles the next file after it).
#undef QV_TESTKIT_SANITIZED_HEAP
