// Elevation in the updater: User Account Control from the policy key, another updater that
// runs elevated (and the hand-over to it), the copies of the updater beside the client and
// in the Bin folder with the relaunch copy started at exit, and the install instance's
// records to the updater that started it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "UpdaterFixture.h"
#include "testkit/Bytes.h"
#include "updater/app/ClientNotice.h"
#include "updater/app/PatchInstall.h"
#include "updater/app/RenovoApp.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Elevation.h"
#include "updater/core/Folders.h"
#include "win32/elevation.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "winui/winui.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const std::string kOwnName = fs::path(qv::ProgramPath()).filename().string();

class ElevationTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    qv::registry::SetRoot((root.path() / "registry").string());
    // Only this test's own children count as other processes.
    setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
  }
  void TearDown() override {
    for (HANDLE process : started_) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 30000);
      CloseHandle(process);
    }
    for (const char* name : {"QV_PROCESS_SCOPE", "QV_ADMIN_FOLDERS"}) unsetenv(name);
    qv::registry::SetRoot("");
    UpdaterFixture::TearDown();
  }
  void SetEnableLua(DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    RegSetValueExW(key, u"EnableLUA", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // A program of this test program's file name that runs until the test ends, started
  // elevated or not.
  void StartNamesake(bool elevated) {
    const fs::path folder = root.path() / (elevated ? "elevated" : "plain");
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / kOwnName, fs::copy_options::overwrite_existing);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = elevated ? u"runas" : u"open";
    const std::u16string file = qv::Utf8ToUtf16((folder / kOwnName).string());
    info.lpFile = file.c_str();
    info.lpParameters = u"120";
    ASSERT_TRUE(ShellExecuteExW(&info));
    started_.push_back(info.hProcess);
    // Its program file is the copy once the process has started; exec sets the environment
    // (which tells its elevation) a moment after it switches the program.
    const fs::path process = "/proc/" + std::to_string(GetProcessId(info.hProcess));
    for (int i = 0; i < 3000; ++i) {
      std::error_code error;
      if (fs::read_symlink(process / "exe", error).filename() == kOwnName &&
          !testkit::ReadFile(process / "environ").empty())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the namesake did not start";
  }
  std::vector<HANDLE> started_;
};

TEST_F(ElevationTest, UserAccountControlFollowsThePolicyKey) {
  EXPECT_TRUE(IsUacEnabled());  // no key: on
  EXPECT_FALSE(IsProcessElevated());
  EXPECT_TRUE(ElevationNeeded());
  SetEnableLua(0);
  EXPECT_FALSE(IsUacEnabled());
  EXPECT_FALSE(ElevationNeeded());
  SetEnableLua(1);
  EXPECT_TRUE(IsUacEnabled());
}

TEST_F(ElevationTest, AnotherUpdaterRunningElevatedIsSeenAndHandedOver) {
  EXPECT_EQ(IsOtherUpdaterElevated(), 0);
  StartNamesake(false);
  EXPECT_EQ(IsOtherUpdaterElevated(), 0);
  {
    // The running instance's mutex alone does not hand over.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"quorvel-client-update-instance");
    CRenovoApp app;
    EXPECT_TRUE(app.InitInstance("mode=1|ver=8.1.0.2"));
    EXPECT_FALSE(app.ElevatedRelaunch());
    for (HANDLE process : started_) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 30000);
    }
    StartNamesake(true);
    EXPECT_EQ(IsOtherUpdaterElevated(), 1);
    // The updater's program notes how it is started again.
    std::ofstream(fs::path(own) / kOwnName)
        << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s|' \"$QV_ELEVATED\" \"$@\" > \"$d/started.tmp\"\n"
           "mv \"$d/started.tmp\" \"$d/started\"\n";
    fs::permissions(fs::path(own) / kOwnName, fs::perms::owner_all, fs::perm_options::add);
    {
      CRenovoApp second;
      EXPECT_FALSE(second.InitInstance("mode=1|ver=8.1.0.2|wnd=Main"));
      EXPECT_TRUE(second.ElevatedRelaunch());
    }
    // It ends and starts itself elevated with the same six keys.
    ASSERT_TRUE(WaitForFile(fs::path(own) / "started"));
    EXPECT_EQ(testkit::ReadFile(fs::path(own) / "started"), "1|auth=" + std::string(kCallerProof) + "|path=" +
                                                   qv::JoinPath(own, "Quorvel.exe") + "|wnd=Main|handle=0|mode=1|ver=8.1.0.2|");
    CloseHandle(mutex);
  }
  // Without the running instance's mutex there is nobody to hand over to.
  CRenovoApp third;
  EXPECT_TRUE(third.InitInstance("mode=1|ver=8.1.0.2"));
  // With User Account Control off the elevation makes no difference.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"quorvel-client-update-instance");
  SetEnableLua(0);
  CRenovoApp fourth;
  EXPECT_TRUE(fourth.InitInstance("mode=1|ver=8.1.0.2"));
  CloseHandle(mutex);
}

// A plain instance may not open an elevated namesake's process and counts it as elevated for
// that; an elevated instance opens either and reads its token.
TEST_F(ElevationTest, AnElevatedNamesakeIsSeenWhetherItsProcessOpensOrNot) {
  const struct {
    bool selfElevated;
    bool namesakeElevated;
    int expected;
  } cases[] = {{false, false, 0}, {false, true, 1}, {true, false, 0}, {true, true, 1}};
  for (const auto& c : cases) {
    StartNamesake(c.namesakeElevated);
    if (c.selfElevated) setenv("QV_ELEVATED", "1", 1);
    EXPECT_EQ(IsOtherUpdaterElevated(), c.expected) << "self " << c.selfElevated << ", namesake "
                                                    << c.namesakeElevated;
    unsetenv("QV_ELEVATED");
    for (HANDLE process : started_) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 30000);
      CloseHandle(process);
    }
    started_.clear();
  }
}

// The updater's program here is a script that notes how it was started.
class CopiesTest : public ElevationTest {
 protected:
  void SetUp() override {
    ElevationTest::SetUp();
    client = root.path() / "client";
    fs::create_directories(client);
    std::ofstream(client / "libTabrix.so") << "engine";
    // The note appears whole: a reader may look the moment it appears.
    std::ofstream(fs::path(own) / kOwnName) << "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s|' \"$@\" > \"$d/started.tmp\"\n"
                                               "mv \"$d/started.tmp\" \"$d/started\"\n";
    fs::permissions(fs::path(own) / kOwnName, fs::perms::owner_all, fs::perm_options::add);
  }
  fs::path client;
};

TEST_F(CopiesTest, TheClientFolderAndTheBinFolderGetCurrentCopies) {
  CRenovoApp app;
  ASSERT_TRUE(app.InitInstance("mode=1|path=" + (client / "Quorvel.exe").string() + "|ver=8.1.0.2"));
  EXPECT_EQ(testkit::ReadFile(client / kOwnName), testkit::ReadFile(fs::path(own) / kOwnName));
  EXPECT_EQ(testkit::ReadFile(fs::path(BinFolder()) / kOwnName), testkit::ReadFile(fs::path(own) / kOwnName));
  EXPECT_EQ(testkit::ReadFile(fs::path(BinFolder()) / "libTabrix.so"), "engine");
  EXPECT_EQ(app.RelaunchPath(), "");  // it does not run from the client folder
}

TEST_F(CopiesTest, AnUpdaterInTheClientFolderRunsAgainFromACopy) {
  std::ofstream(fs::path(own) / "libTabrix.so") << "engine";
  const std::string viaOwn = "path=" + (fs::path(own) / "Quorvel.exe").string() + "|ver=8.1.0.2";
  const struct {
    const char* what;
    std::string line;
    bool binRefused;
    std::string folder;  // of the relaunch copy
  } cases[] = {
      {"mode 1 from the client folder", "mode=1|" + viaOwn, false, BinFolder()},
      {"mode 0 from anywhere", "mode=0|ver=8.1.0.2", false, BinFolder()},
      {"the Bin folder refused", "mode=1|" + viaOwn, true, DownloadFolder()},
      {"mode 5 never", "mode=5|" + viaOwn, false, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(BinFolder());
    fs::remove(fs::path(DownloadFolder()) / kOwnName);
    if (c.binRefused) setenv("QV_ADMIN_FOLDERS", BinFolder().c_str(), 1);
    {
      CRenovoApp app;
      ASSERT_TRUE(app.InitInstance(c.line)) << c.what;
      if (c.folder.empty()) {
        EXPECT_EQ(app.RelaunchPath(), "") << c.what;
        continue;
      }
      EXPECT_EQ(app.RelaunchPath(), qv::JoinPath(c.folder, kOwnName)) << c.what;
      EXPECT_EQ(app.Values().clientFolder, own) << c.what;
      EXPECT_EQ(testkit::ReadFile(fs::path(c.folder) / "libTabrix.so"), "engine") << c.what;
    }
    unsetenv("QV_ADMIN_FOLDERS");
    // The copy is started when the updater ends, with the six keys.
    ASSERT_TRUE(WaitForFile(fs::path(c.folder) / "started")) << c.what;
    const std::string arguments = testkit::ReadFile(fs::path(c.folder) / "started");
    EXPECT_EQ(arguments.find("auth="), 0u) << arguments;
    EXPECT_NE(arguments.find("|path=" + qv::JoinPath(own, "Quorvel.exe") + "|"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("|ver=8.1.0.2"), std::string::npos) << arguments;
    fs::remove(fs::path(c.folder) / "started");
  }
}

// The updater that started the install instance: a window keeping the records it gets.
struct FirstInstance {
  static std::vector<std::vector<uint8_t>>& Records() {
    static std::vector<std::vector<uint8_t>> records;
    return records;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const auto* bytes = static_cast<const uint8_t*>(copy->lpData);
      if (copy->dwData == 300) Records().emplace_back(bytes, bytes + copy->cbData);
      if (closeAfter > 0 && Records().size() >= static_cast<size_t>(closeAfter)) DestroyWindow(window);
      return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  FirstInstance() {
    Records().clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"RnvFirstInstance";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"RnvFirstInstance", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  ~FirstInstance() {
    if (IsWindow(window)) DestroyWindow(window);
    closeAfter = 0;
  }
  static int32_t Field(const std::vector<uint8_t>& record, size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, record.data() + offset, 4);
    return value;
  }
  static inline int closeAfter = 0;
  HWND window;
};

class InstallInstanceTest : public ElevationTest {
 protected:
  void SetUp() override {
    ElevationTest::SetUp();
    ASSERT_EQ(EnsureGeneralConfig(), 0);
    const fs::path patch = PatchFolder("8.1.0.2");
    client = root.path() / "client";
    fs::create_directories(client);
    std::ofstream(patch / "lib.dat") << "new lib";
    std::ofstream(patch / "Quorvel.exe") << "new exe";
    std::ofstream(patch / "8.1.0.2.zip") << "archive";
    std::ofstream(client / "Quorvel.exe") << "old exe";
    values.startMode = 5;
    values.updateMode = 1;
    values.clientFolder = client.string();
    values.newestVersion = "8.1.0.2";
  }
  fs::path client;
  StartValues values;
};

TEST_F(InstallInstanceTest, ProgressAndTheOutcomeGoToTheFirstInstance) {
  FirstInstance first;
  values.selfWindow = reinterpret_cast<intptr_t>(first.window);
  CPatchInstall install(values, values.newestVersion);
  EXPECT_EQ(install.RunInstallInstance(), CPatchInstall::kFinished);
  EXPECT_EQ(testkit::ReadFile(client / "lib.dat"), "new lib");
  EXPECT_EQ(testkit::ReadFile(client / "Quorvel.exe"), "new exe");  // the client program moves in the second pass
  const auto& records = FirstInstance::Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.size(), 88u);
    EXPECT_EQ(FirstInstance::Field(record, 64), 5);
  }
  EXPECT_EQ(FirstInstance::Field(records[0], 76), 2);
  EXPECT_EQ(FirstInstance::Field(records[0], 80), 3);  // the archive counts in the total
  EXPECT_EQ(FirstInstance::Field(records[0], 84), 1);
  EXPECT_EQ(FirstInstance::Field(records[1], 84), 2);
  EXPECT_EQ(FirstInstance::Field(records[2], 76), 3);  // installed
  EXPECT_FALSE(install.FirstInstanceGone());
}

TEST_F(InstallInstanceTest, OutcomeKindsFollowTheInstall) {
  const int holder = ::open((client / "Quorvel.exe").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  {
    // A busy client in a silent update: deferred to its next start.
    FirstInstance first;
    values.selfWindow = reinterpret_cast<intptr_t>(first.window);
    values.updateMode = 2;
    CPatchInstall install(values, values.newestVersion);
    EXPECT_EQ(install.RunInstallInstance(), CPatchInstall::kFinished);
    ASSERT_EQ(FirstInstance::Records().size(), 1u);
    EXPECT_EQ(FirstInstance::Field(FirstInstance::Records()[0], 76), 5);
    std::string pending;
    ReadGeneralValue(18, pending);
    EXPECT_EQ(pending, "1");
  }
  {
    // The user answers no: deferred as well; both leave the client's files alone.
    FirstInstance first;
    values.selfWindow = reinterpret_cast<intptr_t>(first.window);
    values.updateMode = 1;
    CPatchInstall install(values, values.newestVersion);
    install.askToCloseClient = [] { return false; };
    EXPECT_EQ(install.RunInstallInstance(), CPatchInstall::kFinished);
    EXPECT_EQ(FirstInstance::Field(FirstInstance::Records().back(), 76), 5);
  }
  ::close(holder);
  EXPECT_EQ(testkit::ReadFile(client / "Quorvel.exe"), "old exe");
  {
    // Files this instance may not write: the move fails.
    FirstInstance first;
    values.selfWindow = reinterpret_cast<intptr_t>(first.window);
    setenv("QV_ADMIN_FOLDERS", client.c_str(), 1);
    CPatchInstall install(values, values.newestVersion);
    EXPECT_EQ(install.RunInstallInstance(), CPatchInstall::kFailed);
    ASSERT_FALSE(FirstInstance::Records().empty());
    EXPECT_EQ(FirstInstance::Field(FirstInstance::Records().back(), 76), 6);
    unsetenv("QV_ADMIN_FOLDERS");
  }
}

TEST_F(InstallInstanceTest, AGoneFirstInstanceStopsTheMoves) {
  std::ofstream(fs::path(PatchFolder("8.1.0.2")) / "more.dat") << "more";
  FirstInstance first;
  FirstInstance::closeAfter = 1;  // gone after the first progress record
  values.selfWindow = reinterpret_cast<intptr_t>(first.window);
  CPatchInstall install(values, values.newestVersion);
  EXPECT_EQ(install.RunInstallInstance(), CPatchInstall::kFailed);
  EXPECT_TRUE(install.FirstInstanceGone());
  EXPECT_EQ(FirstInstance::Records().size(), 1u);
  EXPECT_EQ(install.Moved(), 2);                       // the move under way ends, no other starts
  EXPECT_EQ(testkit::ReadFile(client / "Quorvel.exe"), "old exe");  // the second pass never ran
}

}  // namespace
}  // namespace rnv
