// The LAN exchange against peers that misbehave, all on loopback: a datagram larger than any
// packet, and peers that stop in the middle of a request or of a file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "LanPeer.h"
#include "testkit/TempFolder.h"
#include "updater/common/Helpers.h"
#include "updater/common/Log.h"
#include "updater/lan/Exchange.h"
#include "updater/lan/Packets.h"

namespace {

using namespace rnv::lan;
namespace fs = std::filesystem;

struct Codes {
  std::mutex lock;
  std::vector<int32_t> seen;
  static void Callback(void* context, int32_t code, void*) {
    auto* self = static_cast<Codes*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->seen.push_back(code);
  }
  bool Saw(int32_t code) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(seen.begin(), seen.end(), code) != seen.end();
  }
};

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ExchangeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback only: the group is no multicast address, so no membership is announced on
    // any interface, and an exchange on 127.0.0.1 sends no queries.
    setenv("QV_LAN_HOST", "127.0.0.1", 1);
    setenv("QV_LAN_GROUP", "127.0.0.1", 1);
    groupPort_ = rnv::testing::FreeUdpPort();
    setenv("QV_LAN_GROUP_PORT", std::to_string(groupPort_).c_str(), 1);
    setenv("QV_LAN_UDP_PORTS", "20000-60000", 1);
    setenv("QV_LAN_TCP_PORTS", "20000-60000", 1);
    rnv::CurrentLog().SetFileName((temp_.path() / "test.log").string());
    rnv::CurrentLog().SetLevel(5);
    Switch_SetEventCallback(&Codes::Callback, &codes_);
    ASSERT_EQ(Switch_Start(), 0);
    ASSERT_TRUE(WaitUntil([] { return Switch_UdpPort() != 0 && Switch_TcpPort() != 0; }, 30));
  }
  void TearDown() override {
    Switch_Stop();
    rnv::CurrentLog().SetLevel(0);
    for (const char* name : {"QV_LAN_HOST", "QV_LAN_GROUP", "QV_LAN_GROUP_PORT", "QV_LAN_UDP_PORTS", "QV_LAN_TCP_PORTS"})
      unsetenv(name);
  }
  fs::path MakeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 253);
    std::ofstream(temp_.path() / name, std::ios::binary) << bytes;
    return temp_.path() / name;
  }
  // The listener listens once its thread runs: connecting is tried until it is taken.
  int ConnectTcp() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int s = TryConnectTcp();
      if (s >= 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  int TryConnectTcp() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Switch_TcpPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  }

  std::string Log() {
    std::ifstream in(temp_.path() / "test.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testkit::TempFolder temp_;
  uint16_t groupPort_ = 0;
  Codes codes_;
};

void SendDatagram(uint16_t port, size_t size) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<uint8_t> bytes(size, 0x5A);
  ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(s);
}


// Anyone may send a datagram of any size: the one too large for a packet is dropped alone,
// and the files the exchange shares and the sockets it listens on stay as they were.
TEST_F(ExchangeFaultTest, ADatagramOverTheLimitLeavesTheExchangeIntact) {
  const fs::path source = MakeFile("kept.zip", 1000);
  int32_t id = 0;
  ASSERT_EQ(Switch_AddLocalFile(source.string(), &id), 0);
  for (const uint16_t port : {groupPort_, Switch_UdpPort()}) {
    SendDatagram(port, kMaxDatagram + 1);
    SendDatagram(port, 4000);
  }
  // Wait for the drops to be seen by both receiving threads.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(temp_.path() / "test.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t count = 0;
        for (size_t at = text.find("dropped a datagram"); at != std::string::npos;
             at = text.find("dropped a datagram", at + 1))
          ++count;
        return count >= 4;
      },
      60))
      << Log();
  EXPECT_FALSE(codes_.Saw(kEventInitFail));
  const EntryView view = Switch_Inspect(id);
  EXPECT_TRUE(view.found);
  EXPECT_EQ(view.path, source.string());
  EXPECT_NE(Switch_UdpPort(), 0);
  // The serving side still takes connections.
  const int s = ConnectTcp();
  EXPECT_GE(s, 0);
  if (s >= 0) ::close(s);
}

// A peer that sends part of its request and then nothing is dropped within the bound,
// instead of holding its serving thread for ever.
TEST_F(ExchangeFaultTest, APeerThatStopsMidRequestIsDroppedWithinTheBound) {
  const int s = ConnectTcp();
  ASSERT_GE(s, 0);
  const uint8_t part[3] = {0x80, 0x01, 0x00};
  ASSERT_EQ(::send(s, part, sizeof part, 0), 3);
  pollfd entry{s, POLLIN, 0};
  const int ready = ::poll(&entry, 1, 60000);
  char byte = 0;
  const ssize_t got = ready > 0 ? ::recv(s, &byte, 1, 0) : 1;
  ::close(s);  // also frees a serving thread that is (wrongly) still blocked
  EXPECT_EQ(ready, 1);
  EXPECT_LE(got, 0);  // closed by the exchange
}

// A peer that asks for a file and then stops reading (and sends no heartbeat) ends that
// transfer within the bound: its serving connection is dropped from the entry.
TEST_F(ExchangeFaultTest, APeerThatStopsMidFileEndsTheTransferWithinTheBound) {
  const fs::path source = MakeFile("big.zip", 48u << 20);
  int32_t id = 0;
  ASSERT_EQ(Switch_AddLocalFile(source.string(), &id), 0);
  const int s = ConnectTcp();
  ASSERT_GE(s, 0);
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  RequestPayload request;
  request.file = {"big.zip", static_cast<int64_t>(48u << 20), rnv::FileMd5(source.string())};
  request.key = rnv::GuidText();
  const Packet packet = BuildRequestSendFile(request);
  ASSERT_EQ(::send(s, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  const bool started = WaitUntil([&] { return Switch_Inspect(id).serving == 1; }, 60);
  const bool ended = started && WaitUntil([&] { return Switch_Inspect(id).serving == 0; }, 90);
  ::close(s);  // also frees a serving thread that is (wrongly) still blocked
  EXPECT_TRUE(started);
  EXPECT_TRUE(ended);
}

}  // namespace
