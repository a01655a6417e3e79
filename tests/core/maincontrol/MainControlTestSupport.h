// What the location-query tests share besides the application folder and the HTTP kit's
// test helpers: a clean world, a port nothing listens on, the log lines of a kind.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "journo/journo.h"
#include "tests/core/http/HttpTestSupport.h"
#include "tests/services/support/TestFolder.h"
#include "urlatlas/urlatlas.h"

namespace mc_test {

inline void ResetWorld() {
  http_test::TrustTestCa();
  urlatlas::Reset();
  journo::ClearRecent();
}

// A loopback port that nothing listens on (bound once, then closed).
inline uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The log lines whose text starts with the prefix, oldest first.
inline std::vector<std::string> LinesStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const journo::Line& line : journo::RecentLines())
    if (line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
  return out;
}

}  // namespace mc_test
