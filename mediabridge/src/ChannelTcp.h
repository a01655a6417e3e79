// The TCP channels: the framing, keep-alive and receive loop they share, the relay channel
// (type 6) that connects through the relay service, the link channel that the conference
// service keeps for a member, and the direct channel that connections close at once.
#pragma once

#include <mutex>
#include <vector>

#include "Channel.h"
#include "UtilThread.h"
#include "winsock/winsock2.h"

namespace mediabridge {

// Sends keep the blocking shape of the channel (Send returns once the socket took the whole
// frame) but never wait without an end: frames go through the channel's backlog, which the
// socket drains as it takes bytes; a backlog that makes no progress for kStalledSendMs
// breaks the channel (its socket is shut down, so the receive loop reports event 4, and
// nothing more arrives, so the keep-alive limit follows).
class CP2PChannelTcp : public CP2PChannelRecords {
 public:
  static constexpr size_t kBufferSize = 65536;
  // As long as the messaging engine lets a send go without progress.
  static constexpr uint64_t kStalledSendMs = 30000;
  // Bytes a channel keeps for a peer that reads slower than frames come; a posted frame
  // that would pass it is dropped, a waiting Send waits for room.
  static constexpr size_t kBacklogLimit = size_t(4) << 20;

  explicit CP2PChannelTcp(int type);
  ~CP2PChannelTcp() override;

  MB_CHANNEL_OPERATIONS;
  int Kind() override { return 1; }
  // Queues the frame behind what waits and writes what the socket takes now; -1 when the
  // channel is broken or the frame does not fit the backlog.
  int Post(const uint8_t* data, int length) override;

  uint32_t LocalFlags() { return CP2PChannelRecords::LocalFlags(type_); }
  uint32_t PeerFlags() { return CP2PChannelRecords::PeerFlags(type_); }

 protected:
  bool Serves(int type) const { return type == type_; }
  ChannelRecord* RecordOf(int type) override { return Serves(type) ? &record_ : nullptr; }
  // The record keeps the peer's candidate.
  void ClearRecords() override;
  int StartKeepAlive() override;
  bool Closed();
  // Reads and raises frames until the socket fails; false then.
  bool ReceiveLoop();
  void KeepAliveLoop();
  void StopThreads(DWORD wait);
  SOCKET DataSocket();
  // A fresh send side for a new socket (or none): nothing waits, not broken. Under sendLock_.
  void ResetSendSideLocked();
  // Under sendLock_: writes what the socket takes now. False when the channel is broken,
  // before or by this call (then *broke is set).
  bool FlushLocked(bool* broke);
  // Under sendLock_: the frame joins the backlog; false when the backlog has no room for it.
  bool QueueLocked(const uint8_t* data, size_t length);
  size_t WaitingLocked() const { return backlog_.size() - backlogHead_; }
  // Writes what waits (the keep-alive loop's turn); logs a break.
  void Flush();
  void LogBroken(bool broke);

  const int type_;
  ChannelRecord record_{};
  SOCKET socket_ = INVALID_SOCKET;
  // The socket of a handshake in progress (under lock_), which a reset shuts down.
  SOCKET handshake_ = INVALID_SOCKET;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  // The send side. Taken before lock_ where both are held; never held while waiting.
  std::mutex sendLock_;
  std::vector<uint8_t> backlog_;
  size_t backlogHead_ = 0;   // the first byte not yet written
  uint64_t queued_ = 0;      // bytes ever queued and written on this socket
  uint64_t written_ = 0;
  uint64_t progressMs_ = 0;  // when the backlog last moved (or began)
  uint32_t epoch_ = 0;       // a new socket, or none: waiting sends of the old one give up
  bool broken_ = false;
  CUtilThread keepAlive_;
  CUtilThread worker_;
};

// Type 6: connects to the relay service, names its session and proves the path by ping.
class CP2PChannelRelayTcp : public CP2PChannelTcp {
 public:
  CP2PChannelRelayTcp() : CP2PChannelTcp(6) {}
  int Gather(int type) override;
  int Test(int type) override;

 private:
  int StartWorker();
  void Work();
  // Connects and runs the client side of the handshake for a candidate; the socket (still
  // the handshake's until the worker makes it the data socket or drops it) or INVALID_SOCKET.
  SOCKET ConnectAndGreet(const Candidate& candidate);
  // Lets go of the handshake's socket and closes it.
  void DropHandshake(SOCKET& socket);
};

// Type 3 on the conference host: a member's link accepted by the link server.
class CP2PChannelTcpLink : public CP2PChannelTcp {
 public:
  CP2PChannelTcpLink() : CP2PChannelTcp(3) {}
  int Gather(int) override { return 1; }
  int Test(int) override { return 1; }
  // The link server hands over an accepted socket that passed the handshake.
  void AttachSocket(SOCKET socket, const std::string& address, uint16_t port);
};

// Type 3 of a one-to-one connection: made and closed at once, it never carries a session.
class CP2PChannelDirectTcp : public CP2PChannelTcp {
 public:
  CP2PChannelDirectTcp() : CP2PChannelTcp(3) {}
};

// Client side of the ping: a random nonce, a request, a matching response within 10 s.
bool PingTest(SOCKET socket);
// Server side: waits up to `seconds` for a request and answers it.
bool AnswerPing(SOCKET socket, int seconds);

}  // namespace mediabridge
