// What the location-query tests share: a folder with its own eimtest.ini as the
// application folder, the test CA as the only extra trust, a clean address library, and
// waiting for a worker thread without hanging.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "journo/journo.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "wininet/tlspolicy.h"

namespace mc_test {

class AppFolder {
 public:
  AppFolder() {
    folder_ = std::filesystem::temp_directory_path() /
              ("mc-app-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(folder_);
    setenv("QV_APP_DIR", folder_.c_str(), 1);
  }
  ~AppFolder() {
    unsetenv("QV_APP_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  // Writes eimtest.ini whole.
  void WriteSettings(const std::string& text) const {
    std::ofstream(folder_ / "eimtest.ini", std::ios::binary | std::ios::trunc) << text;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path folder_;
};

// Every peer is checked against the test CA; nothing is relaxed.
inline void TrustTestCa() { qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false}); }

inline void ResetWorld() {
  TrustTestCa();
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

// Waits until done() holds; false after a generous bound. A guard against a hang, not a
// measure of speed.
template <class Done>
bool WaitFor(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The log lines whose text starts with the prefix, oldest first.
inline std::vector<std::string> LinesStartingWith(const std::string& prefix) {
  std::vector<std::string> out;
  for (const journo::Line& line : journo::RecentLines())
    if (line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
  return out;
}

}  // namespace mc_test
