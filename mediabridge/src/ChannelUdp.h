// The UDP channel: one socket serving three channel records, local (4), traversal (5) and
// relay UDP (7). It gathers its addresses, tests the peer's with binding requests that
// carry the peer's session id, keeps an open path alive and hands packets to its owner.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Channel.h"
#include "UtilThread.h"
#include "WireFormat.h"
#include "winsock/winsock2.h"

namespace mediabridge {

class CP2PChannelUdp : public CP2PChannelRecords {
 public:
  static constexpr uint64_t kTraversalSlowMs = 5000;
  static constexpr uint64_t kActivateLimitMs = 60000;

  CP2PChannelUdp();
  ~CP2PChannelUdp() override;

  MB_CHANNEL_OPERATIONS;
  int Kind() override { return 3; }

  // Binds the socket on the address (first free port of the local range) and starts the
  // receive thread. 0 for an empty address, 1 when a socket exists already, else whether
  // a port was found.
  int SetupSocket(const std::string& address);
  void SetTraversalServer(const std::string& address, uint16_t port);
  void SetBindingUser(const std::string& user);
  uint16_t BoundPort() const { return port_; }
  int ActiveType() const { return active_; }
  // The handler of one datagram (the channel's Work); false ends the receive loop.
  bool OnDatagram(const uint8_t* data, size_t length, const sockaddr_in& from);

 private:
  static int IndexOf(int type);
  ChannelRecord* RecordOf(int type) override;
  // The relay's record keeps both candidates; the active type is none.
  void ClearRecords() override;
  void OnRecordOpened(int type) override { active_ = type; }
  int StartKeepAlive() override;
  void OnBinding(const BindingMessage& message, const sockaddr_in& from);
  void OnPacket(const uint8_t* data, size_t length, const sockaddr_in& from);
  void SendTo(const Bytes& data, const std::string& address, uint16_t port);
  void ReceiveLoop();
  void LocalGather();
  void TraversalGather();
  void TestRecord(int type);
  void KeepAliveLoop();
  void StartWorker(CUtilThread& thread, std::function<void(CP2PChannelUdp&)> work);
  void StopWorkers(DWORD wait);

  std::array<ChannelRecord, 3> records_{};
  SOCKET socket_ = INVALID_SOCKET;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  CUtilThread receiver_;
  std::atomic<int> active_{0};
  std::string traversalAddress_;
  uint16_t traversalPort_ = 0;
  std::string bindingUser_;
  std::atomic<uint32_t> traversalTransaction_{0};
  // Local, traversal and relay gathering; tests of 4, 5 and 7; keep-alive.
  std::array<CUtilThread, 7> workers_;
};

}  // namespace mediabridge
