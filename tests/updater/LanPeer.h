// A second updater on the network for tests of the LAN exchange: the interface address the
// exchange may use, a free UDP port, and the peer program run as a child process.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/ChildProcess.h"
#include "updater/common/Helpers.h"
#include "win32/module.h"

namespace rnv::testing {

namespace fs = std::filesystem;

// The address of the test LAN that scripts/isolated makes inside a private network
// namespace (interface qvlan0), or "" outside it: queries from 127.0.0.1 are refused by
// design and multicast needs an interface besides loopback, but the exchange's datagrams
// must never reach a real network, so no other interface is ever used.
inline std::string InterfaceAddress() {
  const char* isolated = std::getenv("QV_TEST_NETNS");
  if (!isolated || std::string(isolated) != "1") return {};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* at = list; at && found.empty(); at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || !at->ifa_name) continue;
    if (std::string(at->ifa_name) != "qvlan0") continue;
    found = rnv::AddressText(ntohl(reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return found;
}

// Why the LAN tests cannot run here.
inline const char* kNoTestLan =
    "no test LAN: the LAN exchange tests run only inside the private network namespace that "
    "scripts/isolated makes (scripts/test uses it), never on a real interface";

inline uint16_t FreeUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// A second updater as a child process.
class Peer {
 public:
  Peer(const fs::path& folder, const std::string& arguments) : stop_(folder / "peer.stop") {
    const std::string program = (fs::path(qv::ProgramPath()).parent_path() / "rnv_lan_peer").string();
    pipe_ = popen(("'" + program + "' '" + stop_.string() + "' " + arguments).c_str(), "r");
    char line[128] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) std::sscanf(line, "READY %hu %hu", &udp_, &tcp_);
  }
  // The peer must end as it was asked to: a crash or a sanitizer's report fails the test.
  ~Peer() {
    std::ofstream(stop_) << "stop";
    if (pipe_) EXPECT_TRUE(testkit::EndedCleanly(pclose(pipe_))) << "the LAN peer (rnv_lan_peer)";
  }
  bool Ready() const { return tcp_ != 0; }
  uint16_t Udp() const { return udp_; }

 private:
  fs::path stop_;
  FILE* pipe_ = nullptr;
  uint16_t udp_ = 0, tcp_ = 0;
};

}  // namespace rnv::testing
