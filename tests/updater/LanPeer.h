// A second updater on the network for tests of the LAN exchange: the interface address the
// exchange may use, a free UDP port, and the peer program run as a child process.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "updater/common/Helpers.h"
#include "win32/module.h"

namespace rnv::testing {

namespace fs = std::filesystem;

// The first IPv4 address of an interface other than loopback: queries from 127.0.0.1 are
// refused by design, and multicast needs a real interface.
inline std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* at = list; at && found.empty(); at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) != 127) found = rnv::AddressText(ip);
  }
  freeifaddrs(list);
  return found;
}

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
  ~Peer() {
    std::ofstream(stop_) << "stop";
    if (pipe_) pclose(pipe_);
  }
  bool Ready() const { return tcp_ != 0; }
  uint16_t Udp() const { return udp_; }

 private:
  fs::path stop_;
  FILE* pipe_ = nullptr;
  uint16_t udp_ = 0, tcp_ = 0;
};

}  // namespace rnv::testing
