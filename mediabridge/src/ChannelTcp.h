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

class CP2PChannelTcp : public CP2PChannelRecords {
 public:
  static constexpr size_t kBufferSize = 65536;

  explicit CP2PChannelTcp(int type);
  ~CP2PChannelTcp() override;

  MB_CHANNEL_OPERATIONS;
  int Kind() override { return 1; }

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

  const int type_;
  ChannelRecord record_{};
  SOCKET socket_ = INVALID_SOCKET;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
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
  // Connects and runs the client side of the handshake for a candidate; the socket or
  // INVALID_SOCKET.
  SOCKET ConnectAndGreet(const Candidate& candidate);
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
