// The launcher itself: a missing program is named, a server that ends before accepting is
// reported with its exit, and stopping a server ends the processes it started too.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/RealServer.h"

namespace {

TEST(RealServerTest, MissingProgramIsNamed) {
  testkit::ServerSetup setup;
  setup.name = "nothing";
  setup.needs = {"/nonexistent/peer-server"};
  EXPECT_NE(std::string::npos, testkit::MissingFor(setup).find("/nonexistent/peer-server"));
  setup.needs = {"/bin/sh"};
  EXPECT_EQ("", testkit::MissingFor(setup));
  setup.probe = "exit 3";
  EXPECT_NE(std::string::npos, testkit::MissingFor(setup).find("exit 3"));
}

TEST(RealServerTest, ServerThatEndsBeforeAcceptingIsReported) {
  testkit::ServerSetup setup;
  setup.name = "quitter";
  setup.prepare = [](const std::filesystem::path&, std::uint16_t) {
    return std::vector<std::string>{"/bin/sh", "-c", "echo giving up; exit 7"};
  };
  testkit::RealServer server(setup);
  EXPECT_FALSE(server.Started());
  EXPECT_NE(std::string::npos, server.Error().find("exit 7")) << server.Error();
  EXPECT_NE(std::string::npos, server.Log().find("giving up"));
}

// The server's shell starts a helper in the background, writes its process id, and then
// becomes a listener; stopping the server must end the helper as well.
TEST(RealServerTest, StopEndsTheChildrenToo) {
  testkit::ServerSetup setup;
  setup.name = "parent";
  setup.needs = {"/usr/bin/python3"};
  TESTKIT_NEED_SERVER(setup);
  setup.prepare = [](const std::filesystem::path& folder, std::uint16_t port) {
    const std::string script = "sleep 600 & echo $! > '" + (folder / "child.pid").string() +
                               "'; exec /usr/bin/python3 -m http.server --bind 127.0.0.1 " + std::to_string(port);
    return std::vector<std::string>{"/bin/sh", "-c", script};
  };
  testkit::RealServer server(setup);
  ASSERT_TRUE(server.Started()) << server.Error() << "\n" << server.Log();
  pid_t child = 0;
  std::ifstream(server.Folder() / "child.pid") >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, ::kill(child, 0));
  server.Stop();
  // The helper was reparented when its shell went, so it is not ours to reap; wait until
  // the system has it gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
