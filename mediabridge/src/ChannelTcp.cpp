/*
 * Carries length-prefixed frames over one TCP connection per channel, for direct, relayed and
 * attached sockets. Outgoing frames join a backlog that non-blocking writes drain, while a worker
 * thread reads into one buffer, cuts it into frames and raises them to the owner's handler. The
 * relay channel connects and proves its path in that worker; the link channel is given a connected
 * socket. Frames are read only after the record is opened. sendLock_ guards the backlog and its
 * counters, lock_ the record and the descriptors; where both are needed, sendLock_ is taken first,
 * so never ask for it while holding lock_.
 */
#include "ChannelTcp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "MediaLog.h"
#include "Module.h"
#include "TcpConnect.h"
#include "WireFormat.h"
#include "mediabridge/mediabridge.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace mediabridge {

// A keep-alive once nothing was sent for two minutes; the timeout after three without traffic.
CP2PChannelTcp::CP2PChannelTcp(int type)
    : CP2PChannelRecords({.sendMs = 120000, .limitMs = 180000}), type_(type), buffer_(kBufferSize) {
  InitRecord(record_, type, DisplayName(type));
}

CP2PChannelTcp::~CP2PChannelTcp() {
  WakeWorkers();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The worker loops test this state, so it must be set before StopThreads waits for them to
    // end.
    record_.state = kStateClosed;
  }
  StopThreads(100);
  CloseSocket(socket_);
}

// The peer candidate is put back after the record is made new, so an address set before Init is
// still there for the test that follows.
void CP2PChannelTcp::ClearRecords() {
  const Candidate peer = record_.peer.candidate;
  InitRecord(record_, type_, DisplayName(type_));
  record_.peer.candidate = peer;
}

void CP2PChannelTcp::StopThreads(DWORD wait) {
  keepAlive_.Stop(wait);
  worker_.Stop(wait);
}

// Ends the session in a fixed order: mark closed, stop senders, wake blocked reads, stop the
// threads, and only then take the descriptor away. The channel keeps no socket afterwards.
void CP2PChannelTcp::Reset() {
  WakeWorkers();
  SOCKET socket;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Closed comes before the shutdown below: a receive loop woken by it finds the channel closed
    // and raises no socket error for a deliberate reset.
    record_.state = kStateClosed;
    record_.local.flags = record_.peer.flags = kFlagClosed;
    socket = socket_;
    // Under the lock, so that the worker cannot have closed it (it lets go of it here first).
    if (handshake_ != INVALID_SOCKET) shutdown(handshake_, SD_BOTH);
  }
  {
    std::lock_guard<std::mutex> sending(sendLock_);
    broken_ = true;
  }
  // Wakes a blocked read; the descriptor is closed once the workers are gone.
  if (socket != INVALID_SOCKET) shutdown(socket, SD_BOTH);
  StopThreads(3000);
  SOCKET closing;
  {
    // Senders read the descriptor under sendLock_, so none uses it once it is taken here.
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    closing = socket_;
    socket_ = INVALID_SOCKET;
    fill_ = 0;
    // This clears broken_ again, but with socket_ already invalid FlushLocked still refuses to
    // send.
    ResetSendSideLocked();
  }
  // Outside the locks: the close may linger while unsent bytes wait (up to 5 s).
  CloseSocket(closing);
  ForgetSession();
}

// Needs sendLock_. The new epoch tells a Send still waiting for its old bytes that they are gone;
// without it, the counters restarting at 0 could make it wait for a total that belongs to another
// connection.
void CP2PChannelTcp::ResetSendSideLocked() {
  backlog_.clear();
  backlogHead_ = 0;
  queued_ = written_ = 0;
  broken_ = false;
  ++epoch_;
}

bool CP2PChannelTcp::Closed() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return record_.state == kStateClosed;
}

SOCKET CP2PChannelTcp::DataSocket() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return socket_;
}

// The record must be open before this runs, because KeepAliveLoop ends as soon as it finds the
// channel not open. The captured shared pointer keeps the channel alive while the thread runs.
int CP2PChannelTcp::StartKeepAlive() {
  if (!keepAlive_.IsRunning()) {
    auto self = std::static_pointer_cast<CP2PChannelTcp>(shared_from_this());
    keepAlive_.Start([self] {
      self->KeepAliveLoop();
      return 0;
    });
  }
  return keepAlive_.IsRunning() ? 1 : 0;
}

int CP2PChannelTcp::IsOpen(int type) {
  if (!Serves(type)) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return record_.state == kStateOpen;
}

int CP2PChannelTcp::IsConnected(int type) {
  if (!Serves(type)) return 0;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (record_.state == kStateOpen) return 1;
  // Before opening, a passed test on either half is enough; a closed record never counts, whatever
  // its flags.
  return record_.state != kStateClosed && ((record_.local.flags | record_.peer.flags) & kFlagTested);
}

// The direct channel has nothing to gather or test; the relay and link channels answer their own.
int CP2PChannelTcp::Gather(int) { return 0; }

int CP2PChannelTcp::Test(int) { return 0; }

// Appends a whole frame or nothing, so a refusal never leaves half a frame in the stream. Needs
// sendLock_.
bool CP2PChannelTcp::QueueLocked(const uint8_t* data, size_t length) {
  if (WaitingLocked() == 0) {
    backlog_.clear();
    backlogHead_ = 0;
    // The stall clock starts with the first byte that waits.
    progressMs_ = qv::NowMs();
  }
  // The limit applies only while other bytes wait. A single frame larger than kBacklogLimit is
  // still taken by an empty backlog, otherwise it could never be sent.
  if (WaitingLocked() + length > kBacklogLimit && WaitingLocked() > 0) return false;
  // Written bytes are dropped only once they make up half the buffer: with 1000 bytes and the head
  // at 600, the 400 unsent ones move to the front. Erasing after each write would move the
  // remainder far more often.
  if (backlogHead_ >= backlog_.size() / 2) {
    backlog_.erase(backlog_.begin(), backlog_.begin() + ptrdiff_t(backlogHead_));
    backlogHead_ = 0;
  }
  backlog_.insert(backlog_.end(), data, data + length);
  queued_ += length;
  return true;
}

// True means the connection still works, not that the backlog is empty: bytes may remain when the
// socket is full. False means there is no socket or the send side is broken, which lasts until
// ResetSendSideLocked. `broke` is set only by the call that breaks it, so the loss is logged once.
bool CP2PChannelTcp::FlushLocked(bool* broke) {
  *broke = false;
  const SOCKET socket = DataSocket();
  // No socket yet (or any more): nothing can be sent, and nothing is kept for later.
  if (broken_ || socket == INVALID_SOCKET) return false;
  while (WaitingLocked() > 0) {
    const ssize_t sent = send(socket, backlog_.data() + backlogHead_, WaitingLocked(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      backlogHead_ += size_t(sent);
      written_ += uint64_t(sent);
      progressMs_ = qv::NowMs();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Time alone proves nothing (the clock may have jumped): the socket takes no byte now too.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && qv::NowMs() - progressMs_ < kStalledSendMs)
      return true;
    broken_ = true;
    *broke = true;
    backlog_.clear();
    backlogHead_ = 0;
    // Nothing more reaches this peer, so the close need not linger for it; the receive loop
    // sees the end and reports the lost channel.
    const linger abort{1, 0};
    // Linger on with a time of 0 makes the later close drop unsent data and return at once.
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    shutdown(socket, SD_BOTH);
    return false;
  }
  return true;
}

void CP2PChannelTcp::LogBroken(bool broke) {
  if (broke) Log("tcp send failed, channel:%s", DisplayName(type_).c_str());
}

void CP2PChannelTcp::Flush() {
  bool broke = false;
  {
    std::lock_guard<std::mutex> sending(sendLock_);
    FlushLocked(&broke);
  }
  LogBroken(broke);
}

int CP2PChannelTcp::Post(const uint8_t* data, int length) {
  if (!data || length <= 0) return -1;
  bool broke = false;
  bool ok = false;
  {
    std::lock_guard<std::mutex> sending(sendLock_);
    // The first flush makes room and notices a dead path, the second sends what the socket takes
    // now. If the first one breaks, the rest is skipped and `broke` keeps its value for the log.
    ok = FlushLocked(&broke) && QueueLocked(data, size_t(length)) && FlushLocked(&broke);
  }
  LogBroken(broke);
  if (!ok) return -1;
  lastSend_ = qv::NowMs();
  // The full length is returned even if part of the frame still waits; later sends or
  // KeepAliveLoop carry it out.
  return length;
}

// Unlike Post, waits until the frame has been handed to the socket, retrying while the backlog is
// too full to take it. The flags argument is ignored.
int CP2PChannelTcp::Send(const uint8_t* data, int length, int) {
  if (!data || length <= 0 || DataSocket() == INVALID_SOCKET) return -1;
  bool queued = false;
  uint64_t end = 0;
  uint32_t epoch = 0;
  for (;;) {
    bool broke = false;
    bool ok = false;
    bool done = false;
    {
      std::lock_guard<std::mutex> sending(sendLock_);
      // A reset or a newly attached socket has discarded this frame, so waiting on would be
      // pointless.
      if (queued && epoch != epoch_) return -1;
      ok = FlushLocked(&broke);
      if (ok && !queued && QueueLocked(data, size_t(length))) {
        queued = true;
        // Marks the frame's last byte in the running total. With 1000 bytes queued so far, a
        // 300-byte frame ends at 1300; at written_ 1200 the loop goes on, and at 1300 or more it
        // is done, even if other senders have queued more behind it.
        end = queued_;
        epoch = epoch_;
        ok = FlushLocked(&broke);
      }
      done = queued && written_ >= end;
    }
    LogBroken(broke);
    if (!ok) return -1;
    if (done) break;
    if (Closed()) return -1;
    const SOCKET socket = DataSocket();
    if (socket == INVALID_SOCKET) return -1;
    // The wait is short and holds no lock, so other senders get in and a close is noticed by the
    // next round.
    WaitWritable(socket, 50);
  }
  lastSend_ = qv::NowMs();
  return length;
}

void CP2PChannelTcp::KeepAliveLoop() {
  while (IsOpen(type_)) {
    // What the peer could not take at once leaves from here when no other frame follows.
    Flush();
    KeepAliveTurn(type_);
    Nap(50);
  }
}

bool CP2PChannelTcp::ReceiveLoop() {
  const SOCKET socket = DataSocket();
  while (socket != INVALID_SOCKET) {
    ssize_t got = -1;
    // A full buffer without a complete frame leaves got at -1, so a frame longer than kBufferSize
    // ends the connection like a read error.
    if (fill_ < kBufferSize) got = recv(socket, buffer_.data() + fill_, kBufferSize - fill_, 0);
    if (got <= 0) {
      Log("tcp socket error, channel:%s", DisplayName(type_).c_str());
      fill_ = 0;
      if (!Closed()) Raise(-1, kEventSocketError, nullptr);
      return false;
    }
    fill_ += size_t(got);
    // Any bytes count as traffic, so keep-alives hold off the timeout although they are not raised
    // to the owner.
    lastReceive_ = qv::NowMs();
    while (fill_ >= 8) {
      if (!(buffer_[0] & 0x80)) {
        fill_ = 0;  // not a frame start: the whole buffer goes
        break;
      }
      // The length field leaves out the 8-byte header: a field of 12 means a frame of 20 bytes.
      // The sum is 64-bit so that a huge field cannot wrap to a small size.
      const uint64_t frame = uint64_t(Get32(buffer_.data() + 4)) + 8;
      if (frame > uint64_t(INT32_MAX)) return true;
      if (frame > fill_) break;
      const uint8_t packetType = PacketTypeOf(buffer_.data());
      if (packetType != kPacketKeepAlive) {
        // The event points into buffer_, and the memmove below overwrites that memory, so a
        // handler must copy whatever it keeps beyond the call.
        MediaDataEvent event{type_, packetType, static_cast<int32_t>(frame), buffer_.data()};
        Raise(0, kEventData, &event);
      }
      std::memmove(buffer_.data(), buffer_.data() + frame, fill_ - frame);
      fill_ -= size_t(frame);
    }
  }
  return false;
}

// ---- ping ----

bool PingTest(SOCKET socket) {
  srand(static_cast<unsigned>(time(nullptr)));
  // The reply must carry this same number, so an answer to some other ping does not pass the test.
  const uint16_t nonce = static_cast<uint16_t>(rand());
  const Bytes request = PingPacket(kPingRequest, nonce);
  if (!SendAll(socket, request.data(), request.size())) return false;
  uint8_t reply[256];
  const int got = TimedRead(socket, reply, 12, 10);
  uint16_t answered = 0;
  return got >= 12 && IsPing(reply, size_t(got), kPingResponse, &answered) && answered == nonce;
}

// The other side of PingTest: waits up to `seconds` for a 12-byte request and sends its number
// back.
bool AnswerPing(SOCKET socket, int seconds) {
  uint8_t request[256];
  const int got = TimedRead(socket, request, 12, seconds);
  uint16_t nonce = 0;
  if (got < 12 || !IsPing(request, size_t(got), kPingRequest, &nonce)) return false;
  const Bytes response = PingPacket(kPingResponse, nonce);
  return SendAll(socket, response.data(), response.size());
}

// ---- relay ----

int CP2PChannelRelayTcp::Gather(int type) {
  if (!Serves(type) || Closed()) return 0;
  return StartWorker();
}

// Starts the same worker as Gather; role_, not the method called, decides which half Work handles.
// Without a peer address and port there is nothing to connect to.
int CP2PChannelRelayTcp::Test(int type) {
  if (!Serves(type) || Closed()) return 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!record_.peer.candidate.address[0] || !record_.peer.candidate.port) return 0;
  }
  return StartWorker();
}

int CP2PChannelRelayTcp::StartWorker() {
  if (worker_.IsRunning()) return 1;
  auto self = std::static_pointer_cast<CP2PChannelRelayTcp>(shared_from_this());
  return worker_.Start([self] {
    self->Work();
    return 0;
  });
}

// Tries a direct connection first and the configured proxy only if that fails. On success the
// socket is still recorded in handshake_, and the caller must move it to socket_ or drop it.
SOCKET CP2PChannelRelayTcp::ConnectAndGreet(const Candidate& candidate) {
  if (!candidate.address[0]) return INVALID_SOCKET;
  const std::u16string target = qv::Utf8ToUtf16(candidate.address);
  SOCKET socket = INVALID_SOCKET;
  // A reset does not wait for a name server: the look-ups give up once it closed the channel.
  const Abandoned reset = [this] { return Closed(); };
  int result = ConnectTcp(&socket, target, nullptr, candidate.port, reset);
  bool proxied = false;
  const NWOS_ProxyInfo proxy = ProxySettings();
  if ((result != kConnectOk || socket == INVALID_SOCKET) && proxy.nProxyType != 0 && !Closed()) {
    proxied = true;
    result = ConnectTcp(&socket, target, &proxy, candidate.port, reset);
  }
  const bool connected = result == kConnectOk && socket != INVALID_SOCKET;
  LogConnect("tcp connect %s, IP:%s, nPort:%d, %s", connected ? "succeed" : "failed", candidate.address,
             candidate.port, proxied ? "use proxy" : "not use proxy");
  if (!connected) return INVALID_SOCKET;
  {
    // A reset from here on ends the handshake's waits at once.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Checking the state and publishing handshake_ under one lock leaves no gap: either Reset
    // finds the socket and shuts it down, or the closed state is seen here.
    if (record_.state == kStateClosed) {
      CloseSocket(socket);
      return INVALID_SOCKET;
    }
    handshake_ = socket;
  }
  const Bytes greeting = HandshakeGreeting();
  uint8_t reply[256];
  const Bytes request = HandshakeRequest(candidate.sessionId);
  if (!SendAll(socket, greeting.data(), greeting.size()) || TimedRead(socket, reply, 2, 10) < 2 ||
      !SendAll(socket, request.data(), request.size())) {
    DropHandshake(socket);
    return INVALID_SOCKET;
  }
  const int got = TimedRead(socket, reply, 5, 10);
  // The second byte of the 5-byte reply must be 0 for the session to be accepted.
  if (got < 5 || reply[1] != 0) DropHandshake(socket);
  return socket;
}

void CP2PChannelRelayTcp::DropHandshake(SOCKET& socket) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Cleared before the close, since the system may reuse the descriptor number and a reset would
    // then shut down a stranger's socket.
    handshake_ = INVALID_SOCKET;
  }
  CloseSocket(socket);
}

// Role 1 connects to the local candidate and answers a ping; any other role connects to the peer
// candidate and sends one. If that succeeds, the same thread waits for the channel to open and
// becomes its reader.
void CP2PChannelRelayTcp::Work() {
  if (Closed()) return;
  const bool gathering = role_ == 1;
  const std::string name = DisplayName(type_);
  Candidate candidate{};
  bool ok = false;
  if (gathering) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      record_.local.flags |= kFlagGathering;
      candidate = record_.local.candidate;
    }
    Log("start gather relay tcp address, channel:%s", name.c_str());
    SOCKET socket = ConnectAndGreet(candidate);
    if (socket != INVALID_SOCKET && !Closed()) {
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        socket_ = socket;
        handshake_ = INVALID_SOCKET;
        record_.local.flags |= kFlagGathered;
      }
      Log("gather relay tcp address succeed, channel:%s, ip:%s, port:%d", name.c_str(), candidate.address,
          candidate.port);
      HalfRecord half;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        half = record_.local;
      }
      // The handler gets a copy, called without the lock. Flags that began at 0 read 0x03 here
      // (gathering and gathered) and become 0x0A for the ping wait.
      Raise(0, kEventGathered, &half);
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        record_.local.flags = (record_.local.flags & ~kFlagGathering) | kFlagTesting;
      }
      // The peer proves the path through the relay with its ping.
      ok = AnswerPing(socket, 60);
      if (ok) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        record_.local.flags &= ~kFlagTesting;
      }
    } else if (socket != INVALID_SOCKET) {
      DropHandshake(socket);
    }
  } else {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      record_.peer.flags |= kFlagTesting;
      candidate = record_.peer.candidate;
    }
    Log("start connection test, channel:%s, ip:%s, port:%d", name.c_str(), candidate.address, candidate.port);
    SOCKET socket = ConnectAndGreet(candidate);
    // The ping runs before socket_ is set, so no sender can mix frames into the exchange.
    if (socket != INVALID_SOCKET && PingTest(socket) && !Closed()) {
      ok = true;
      HalfRecord half;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        socket_ = socket;
        handshake_ = INVALID_SOCKET;
        record_.peer.flags |= kFlagTested;
        half = record_.peer;
      }
      Log("connection test succeed, channel:%s, ip:%s, port:%d", name.c_str(), candidate.address, candidate.port);
      Raise(0, kEventTested, &half);
      std::lock_guard<std::recursive_mutex> guard(lock_);
      record_.peer.flags &= ~kFlagTesting;
    } else if (socket != INVALID_SOCKET) {
      DropHandshake(socket);
    }
  }
  if (!ok) {
    HalfRecord half;
    int event = -1;
    int result = 0;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // A channel closed or already opened meanwhile reports no failure.
      if (record_.state != kStateInitial) return;
      if (record_.local.flags & (kFlagGathering | kFlagTesting) && gathering) {
        // A ping that never came also counts as a failed gathering: 0x0A becomes 0x06, gathered
        // and gather-failed.
        record_.local.flags = (record_.local.flags | kFlagGatherFailed) & ~(kFlagGathering | kFlagTesting);
        half = record_.local;
        event = kEventGathered;
        result = 6;
      } else if (record_.peer.flags & kFlagTesting) {
        record_.peer.flags = (record_.peer.flags | kFlagTestFailed) & ~kFlagTesting;
        half = record_.peer;
        event = kEventTested;
        result = 7;
      }
    }
    if (event == kEventGathered) {
      Log("gather relay tcp address failed, channel:%s", name.c_str());
    } else if (event == kEventTested) {
      Log("connection test failed, channel:%s, ip:%s, port:%d", name.c_str(), candidate.address, candidate.port);
    }
    if (event >= 0) Raise(result, event, &half);
    return;
  }
  while (!Closed()) {
    if (IsOpen(type_)) {
      // False means the connection is lost, which ends the worker.
      if (!ReceiveLoop()) break;
    } else {
      Nap(5);
    }
  }
}

// ---- link ----

void CP2PChannelTcpLink::AttachSocket(SOCKET socket, const std::string& address, uint16_t port) {
  {
    std::lock_guard<std::mutex> sending(sendLock_);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (record_.state == kStateClosed) {
      CloseSocket(socket);
      return;
    }
    if (!address.empty() && port) {
      CopyText(record_.peer.candidate.address, sizeof record_.peer.candidate.address, address);
      record_.peer.candidate.port = port;
    }
    CloseSocket(socket_);
    socket_ = socket;
    // Bytes meant for the old connection must not reach the new one, where the rest of a half-sent
    // frame would upset the framing.
    ResetSendSideLocked();
  }
  worker_.Stop(3000);
  auto self = std::static_pointer_cast<CP2PChannelTcpLink>(shared_from_this());
  worker_.Start([self] {
    while (!self->Closed()) {
      const uint32_t peer = self->PeerFlags();
      // Reading waits for the open flag of the peer half, so data arriving earlier stays in the
      // socket until then.
      if (peer & kFlagOpen) {
        if (!self->ReceiveLoop()) break;
      } else {
        self->Nap(5);
      }
    }
    return 0;
  });
}

}  // namespace mediabridge
