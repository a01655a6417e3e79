// Servers of another make (Debian's tinyproxy, microsocks, nginx, a Python WebSocket
// bridge) started for one test: the launcher writes the server's configuration into a
// fresh temporary folder, starts it on a free loopback port, waits until the port accepts,
// and at the end stops it with every process it started. When the test has failed, the
// server's output is printed, so a failure shows what the peer saw.
//
// A test that needs a program first asks TESTKIT_NEED_SERVER(setup): under CI (environment
// variable CI set) a missing program fails the test, since scripts/setup installs them all;
// elsewhere the test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/TempFolder.h"

namespace testkit {

struct ServerSetup {
  std::string name;                  // for messages: "tinyproxy"
  std::vector<std::string> needs;    // absolute paths of the programs it needs
  std::string probe;                 // a further check run by /bin/sh; missing when it fails
  // Writes the configuration into `folder` for `port` and returns the command line; its
  // first item is the program's absolute path.
  std::function<std::vector<std::string>(const std::filesystem::path& folder, std::uint16_t port)> prepare;
  std::vector<std::string> extraLogs;  // files in the folder shown with the output
};

// Empty when everything the setup needs is there; otherwise what is missing.
std::string MissingFor(const ServerSetup& setup);
bool UnderCI();

class RealServer {
 public:
  // Starts the server; on failure Started() is false and Error() says why.
  explicit RealServer(ServerSetup setup);
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Folder() const { return folder_.path(); }
  // The server's output and extra log files so far.
  std::string Log() const;
  // Stops it now (the destructor does too); idempotent.
  void Stop();
  // A file's whole text (e.g. a log in Folder()); empty when it cannot be read.
  static std::string ReadText(const std::filesystem::path& path);

 private:
  bool Launch(std::uint16_t port);
  bool WaitAccepting();

  ServerSetup setup_;
  TempFolder folder_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::string error_;
};

// Ready-made servers. Credentials are demanded when given.
struct Login {
  std::string user;
  std::string password;
};
// An HTTP proxy; CONNECT is allowed to `connectPort` only when set (others get 403).
ServerSetup TinyproxySetup(std::optional<Login> login = std::nullopt, std::optional<std::uint16_t> connectPort = {});
// A SOCKS5 proxy.
ServerSetup MicrosocksSetup(std::optional<Login> login = std::nullopt);
// nginx serving `root` over HTTPS with this certificate and key (PEM files).
ServerSetup NginxTlsSetup(std::filesystem::path root, std::filesystem::path certPem, std::filesystem::path keyPem);
// The Python WebSocket server that bridges each connection to a TCP server on 127.0.0.1.
struct BridgeOptions {
  std::uint16_t targetPort = 0;
  double pingInterval = 0;   // seconds between the bridge's pings; 0 for none
  double pongTimeout = 10;   // seconds a ping may wait for its pong before the bridge closes
  std::size_t fragment = 0;  // messages from the target go out in frames of this many bytes
  int closeCode = 1000;      // sent when the target ends its connection
  std::optional<std::filesystem::path> certPem, keyPem;  // TLS when both are set
};
ServerSetup WebSocketBridgeSetup(BridgeOptions options);

}  // namespace testkit

// In a test body or SetUp: skips (or fails under CI) when the server cannot be run here.
#define TESTKIT_NEED_SERVER(setup)                                  \
  do {                                                             \
    const std::string testkitMissing = ::testkit::MissingFor(setup); \
    if (!testkitMissing.empty()) {                                 \
      if (::testkit::UnderCI()) FAIL() << testkitMissing;          \
      GTEST_SKIP() << testkitMissing;                              \
    }                                                              \
  } while (0)

// Starts `var` from `setup` and stops the test when it does not come up.
#define TESTKIT_START_SERVER(var, setup)                                  \
  TESTKIT_NEED_SERVER(setup);                                             \
  ::testkit::RealServer var(setup);                                       \
  ASSERT_TRUE(var.Started()) << var.Error() << "\n" << var.Log()
