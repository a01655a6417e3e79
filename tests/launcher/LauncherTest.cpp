// The launcher installed in a folder of its own beside a stand-in client (and a stand-in
// statistics library, or none): what the client was started with, where, and what the
// statistics library was told when the start failed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TempFolder.h"
#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"

namespace launchertest {
namespace {

namespace fs = std::filesystem;

using testkit::TempFolder;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Client { kProgram, kMissing, kNoProgram };
enum class Statistics { kRecording, kMissing, kLackingFunction };

// One installation: the launcher and what stands beside it.
class Installation {
 public:
  Installation(Client client, Statistics statistics) {
    fs::copy_file(LAUNCHER_PROGRAM, folder_.path() / "QuorvelLauncher.exe");
    if (client == Client::kProgram) fs::copy_file(CLIENT_DOUBLE, folder_.path() / "Quorvel.exe");
    if (client == Client::kNoProgram) {
      std::ofstream(folder_.path() / "Quorvel.exe") << "MZ not a program here";
      fs::permissions(folder_.path() / "Quorvel.exe", fs::perms::owner_all);
    }
    if (statistics == Statistics::kRecording) fs::copy_file(METRIX_DOUBLE, folder_.path() / "libMetrix.so");
    if (statistics == Statistics::kLackingFunction) fs::copy_file(METRIX_LACKING, folder_.path() / "libMetrix.so");
  }

  // Runs the launcher with these arguments from another working folder; its exit code.
  DWORD Launch(const std::vector<std::u16string>& arguments) {
    std::vector<std::u16string> line{qv::Utf8ToUtf16((folder_.path() / "QuorvelLauncher.exe").string())};
    line.insert(line.end(), arguments.begin(), arguments.end());
    std::u16string commandLine = qv::JoinCommandLine(line);
    const std::u16string directory = qv::Utf8ToUtf16(work_.path().string());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                        &startup, &info)) {
      ADD_FAILURE() << "launcher not started: " << GetLastError();
      return 0xFFFFFFFF;
    }
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
  }

  // The client runs on after the launcher ended: waits (bounded) for its record.
  std::string ClientRecord() const {
    const fs::path record = folder_.path() / "client-record.txt";
    for (int i = 0; i < 2000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Read(record);
  }
  std::string CheckLog() const { return Read(folder_.path() / "checklog.txt"); }
  bool ClientStarted() const { return fs::exists(folder_.path() / "client-record.txt"); }
  const fs::path& work() const { return work_.path(); }

 private:
  TempFolder folder_;
  TempFolder work_;
};

class Launcher : public ::testing::Test {
 protected:
  // Libraries are looked for in the launcher's folder, not one a test environment names.
  void SetUp() override { unsetenv("QV_APP_DIR"); }
};

TEST_F(Launcher, StartsTheClientWithItsOwnCommandLine) {
  const struct {
    const char* what;
    std::vector<std::u16string> arguments;
    std::string expected;
  } cases[] = {
      {"one argument", {u"-start"}, "arg -start\n"},
      {"no arguments", {}, ""},
      {"quoted and spaced", {u"a b", u"c\"d", u"", u"x\\"}, "arg a b\narg c\"d\narg \narg x\\\n"},
      {"wide text", {u"-user=张三", u"k=v|w"}, "arg -user=张三\narg k=v|w\n"},
  };
  for (const auto& c : cases) {
    Installation installation(Client::kProgram, Statistics::kRecording);
    EXPECT_EQ(installation.Launch(c.arguments), 0u) << c.what;
    // The client keeps the launcher's working folder; nobody is told of a good start.
    EXPECT_EQ(installation.ClientRecord(), "cwd " + installation.work().string() + "\n" + c.expected) << c.what;
    EXPECT_EQ(installation.CheckLog(), "") << c.what;
  }
}

TEST_F(Launcher, AFailedStartIsReportedWhenTheStatisticsLibraryCanTakeIt) {
  const struct {
    const char* what;
    Client client;
    Statistics statistics;
    std::string checkLog;
  } cases[] = {
      {"client missing", Client::kMissing, Statistics::kRecording, "launcher|start_main_exe|(null)\n"},
      {"client no program", Client::kNoProgram, Statistics::kRecording, "launcher|start_main_exe|(null)\n"},
      {"no statistics library", Client::kMissing, Statistics::kMissing, ""},
      {"library without the function", Client::kMissing, Statistics::kLackingFunction, ""},
  };
  for (const auto& c : cases) {
    Installation installation(c.client, c.statistics);
    EXPECT_EQ(installation.Launch({u"-start"}), 0u) << c.what;
    EXPECT_EQ(installation.CheckLog(), c.checkLog) << c.what;
    EXPECT_FALSE(installation.ClientStarted()) << c.what;
  }
}

}  // namespace
}  // namespace launchertest
