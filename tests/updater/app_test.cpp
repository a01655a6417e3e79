// The command line and start values, relaunch lines and hand-over record, texts, client
// notices, the patch moves and the patch install on temp folders, and ending the client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

#include "UpdaterFixture.h"
#include "testkit/TempFolder.h"
#include "updater/app/ClientNotice.h"
#include "updater/app/CommandLine.h"
#include "updater/app/PatchInstall.h"
#include "updater/app/RenovoApp.h"
#include "updater/app/Texts.h"
#include "updater/app/UpdateFlow.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/PatchMove.h"
#include "win32/process.h"
#include "win32/textconv.h"
#include "win32/windows.h"

namespace fs = std::filesystem;

namespace rnv {
namespace app_test {
namespace {

TEST(CommandLine, KeysAndTheirValues) {
  struct Case {
    const char* line;
    int mode;
    int updateMode;
    const char* folder;
    const char* program;
    const char* version;
    int64_t handle;
  } cases[] = {
      {"", 0, 1, "", "Quorvel.exe", "", 0},
      {"auth=x|path=C:\\Program*Files\\Quorvel\\Q.exe|wnd=W|handle=77|mode=1|ver=7.2.0.0", 1, 1,
       "C:\\Program Files\\Quorvel", "Q.exe", "7.2.0.0", 77},
      // "mode=" is the tail of "updatemode=": the first occurrence counts.
      {"updatemode=2|mode=3", 2, 2, "", "Quorvel.exe", "", 0},
      {"mode=3|updatemode=2|mode=4", 3, 2, "", "Quorvel.exe", "", 0},
      {"ver=0|mode=x", 0, 1, "", "Quorvel.exe", "", 0},
      {"path=\\Q.exe|mode=12abc", 12, 1, "", "Quorvel.exe", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const StartValues values = ApplyCommandLine(ParseCommandLine(c.line));
    EXPECT_EQ(values.startMode, c.mode);
    EXPECT_EQ(values.updateMode, c.updateMode);
    EXPECT_EQ(values.clientFolder, c.folder);
    EXPECT_EQ(values.clientProgramName, c.program);
    EXPECT_EQ(values.newestVersion, c.version);
    EXPECT_EQ(values.clientWindow, c.handle);
  }
}

TEST(CommandLine, ParsedKeysFollowTheKeyTable) {
  const auto keys = ParseCommandLine("config_file=c.json|self=9|auth=a|auth=b");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].key, "auth");
  EXPECT_EQ(keys[0].value, "a");
  EXPECT_EQ(keys[1].key, "self");
  EXPECT_EQ(keys[2].key, "config_file");
  EXPECT_EQ(keys[2].value, "c.json");
  EXPECT_EQ(ParseCommandLine("mode=" + std::string(5000, '1'))[0].value.size(), 1023u);
}

TEST(CommandLine, RelaunchLinesAndHandOverRecord) {
  StartValues values = ApplyCommandLine(ParseCommandLine("path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=1|ver=7"));
  EXPECT_EQ(SixKeyLine(values),
            std::string("auth=") + kCallerProof + "|path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=1|ver=7");
  EXPECT_EQ(EightKeyLine(values, 5, 99),
            std::string("auth=") + kCallerProof + "|path=/opt/q/Quorvel.exe|wnd=Main|handle=5|mode=5|ver=7|self=99|updatemode=1");
  const std::vector<uint8_t> record = UpdateCopyDataInfo(3, 2);
  ASSERT_EQ(record.size(), 72u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), kCallerProof);
  EXPECT_EQ(record[63], 0);
  EXPECT_EQ((std::vector<uint8_t>(record.begin() + 64, record.end())), (std::vector<uint8_t>{3, 0, 0, 0, 2, 0, 0, 0}));
  const std::pair<int, int> kinds[] = {{0, 200}, {2, 200}, {1, 201}, {3, 202}, {4, 0}, {6, 0}};
  for (const auto& [mode, kind] : kinds) EXPECT_EQ(HandOverKind(mode), kind) << mode;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PatchMoveTest : public ::testing::Test {
 protected:
  void Put(const std::string& relative, const std::string& bytes) {
    const fs::path path = folder.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string P(const std::string& relative) { return (folder.path() / relative).string(); }
  testkit::TempFolder folder{"rnv-move"};
};

TEST_F(PatchMoveTest, ArchivesAreSkippedAtTheTopLevelOnly) {
  Put("patch/a.zip", "z");
  Put("patch/b.Z", "z");
  Put("patch/lib.dll", "new-lib");
  Put("patch/sub/inner.zip", "inner");
  Put("client/lib.dll", "old-lib");
  EXPECT_EQ(MoveFolderTree(P("patch"), P("client"), true), kMoveDone);
  EXPECT_EQ(Read(P("client/lib.dll")), "new-lib");
  EXPECT_EQ(Read(P("client/sub/inner.zip")), "inner");
  EXPECT_FALSE(fs::exists(P("client/a.zip")));
  EXPECT_FALSE(fs::exists(P("client/b.Z")));
  EXPECT_TRUE(fs::exists(P("patch/a.zip")));
  fs::create_directories(P("empty"));
  EXPECT_EQ(MoveFolderTree(P("empty"), P("client"), true), kMoveDone);
  EXPECT_EQ(MoveFolderTree(P("missing"), P("client"), true), kMoveFailed);
}

TEST_F(PatchMoveTest, InUseCheckFindsALockedTarget) {
  Put("patch/a.dll", "a");
  Put("patch/sub/b.dll", "b");
  Put("client/a.dll", "old");
  Put("client/sub/b.dll", "old");
  bool elevation = false;
  EXPECT_EQ(IsAnyFileInUse(P("patch"), P("client"), elevation), 0);
  const int holder = ::open(P("client/sub/b.dll").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_EQ(IsAnyFileInUse(P("patch"), P("client"), elevation), 1);
  int error = 0;
  EXPECT_EQ(TryOpenFile(P("client/sub/b.dll"), error), 0);
  EXPECT_EQ(error, 32);
  ::close(holder);
  EXPECT_EQ(TryOpenFile(P("client/sub/b.dll"), error), 2);
  EXPECT_EQ(TryOpenFile(P("client/none.dll"), error), 1);
}

TEST_F(PatchMoveTest, TwoPassesLeaveTheClientProgramForLast) {
  Put("patch/Quorvel.exe", "new-exe");
  Put("patch/x.dll", "x");
  Put("patch/pkg.zip", "zip");
  FileMove move;
  move.clientProgramName = "quorvel.EXE";
  move.total = 2;
  std::vector<std::pair<int, int>> progress;
  move.progress = [&](int total, int moved) {
    progress.emplace_back(total, moved);
    return true;
  };
  EXPECT_EQ(move.Run(P("patch"), P("client"), 1), kMoveDone);
  EXPECT_FALSE(fs::exists(P("client/Quorvel.exe")));
  EXPECT_EQ(Read(P("client/x.dll")), "x");
  EXPECT_EQ(move.Run(P("patch"), P("client"), 2), kMoveDone);
  EXPECT_EQ(Read(P("client/Quorvel.exe")), "new-exe");
  EXPECT_FALSE(fs::exists(P("client/pkg.zip")));
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{2, 1}, {2, 2}}));
  EXPECT_FALSE(move.reboot);
}

TEST_F(PatchMoveTest, AGoneProgressWindowEndsTheMove) {
  Put("patch/a.dll", "a");
  Put("patch/b.dll", "b");
  FileMove move;
  move.total = 2;
  move.progress = [](int, int) { return false; };
  EXPECT_EQ(move.Run(P("patch"), P("client"), 2), kMoveFailed);
  EXPECT_EQ(move.moved, 1);
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

TEST(Texts, LanguageChoosesTheTable) {
  const struct {
    const char* language;
    int id;
    const char* text;
  } cases[] = {
      {"en", 1, "Quorvel update"},
      {"", 44, "Configuring Quorvel client, please wait..."},
      {"CHT", 1, "瀾岫程更新"},
      {"chs", 50, "点击进入下载页面"},
      {"chs", 34, "安装更新需要关闭“澜岫程客户端”。\n您想现在关闭客户端并安装这些更新吗？"},
      {"xx", 3, "Yes"},
      {"en", 51, ""},
      {"chs", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetText(c.id, c.language), c.text) << c.language << " " << c.id;
  for (int id = 1; id <= 50; ++id)
    for (const char* language : {"en", "chs", "cht"}) EXPECT_FALSE(GetText(id, language).empty()) << id;
}

TEST(Texts, LocaleGivesTheLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh_TW.UTF-8", "cht"}, {"zh_CN.UTF-8", "chs"}, {"zh_HK.UTF-8", ""}, {"en_US.UTF-8", "en"},
      {"de_DE", "en"},        {"", "en"},             {"C", "en"}};
  for (const auto& [locale, language] : cases) EXPECT_EQ(LanguageOfLocale(locale), language) << locale;
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

using StartUpTest = testing::UpdaterFixture;

TEST_F(StartUpTest, StoredLanguageAndPendingVersionFillTheStartValues) {
  ASSERT_EQ(EnsureGeneralConfig(), 0);
  WithConfigDb([](CppSQLite3DB& db) {
    db.ExecDML("insert into general_config(id, strval) values(2, ' cht ')");
    db.ExecDML("insert into general_config(id, strval) values(24, '7.3.0.1')");
  });
  CRenovoApp app;
  ASSERT_TRUE(app.InitInstance("mode=1|ver=0"));
  EXPECT_EQ(app.Values().clientWindowName, "瀾岫程");
  EXPECT_EQ(app.Values().newestVersion, "7.3.0.1");
  EXPECT_EQ(GetText(3), "確定");
  CRenovoApp installInstance;
  EXPECT_FALSE(installInstance.InitInstance("mode=5|ver=0"));
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

// A client window that keeps the WM_COPYDATA records it receives.
struct ClientWindow {
  static std::vector<std::pair<ULONG_PTR, std::string>>& Seen() {
    static std::vector<std::pair<ULONG_PTR, std::string>> seen;
    return seen;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COPYDATA) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      Seen().emplace_back(copy->dwData, std::string(static_cast<const char*>(copy->lpData), copy->cbData));
      return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  explicit ClientWindow(uintptr_t mark) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"RnvClientWindow";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"RnvClientWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    SetPropW(window, u"vuv_win_instance", reinterpret_cast<HANDLE>(mark));
  }
  ~ClientWindow() { DestroyWindow(window); }
  HWND window;
};

TEST(ClientNotice, ReachesOnlyTheMarkedWindows) {
  ClientWindow::Seen().clear();
  ClientWindow client(0xE1), other(0x79);
  EXPECT_EQ(CollectClientWindows(), std::vector<HWND>{client.window});
  EXPECT_EQ(NotifyClientWindows(nullptr, kNoticeInstalledRestartClient, "proof"), 1);
  EXPECT_EQ(NotifyClientWindows(nullptr, kNoticeInstalled, std::string(300, 'a')), 1);
  ASSERT_EQ(ClientWindow::Seen().size(), 2u);
  EXPECT_EQ(ClientWindow::Seen()[0], (std::pair<ULONG_PTR, std::string>{12, "proof"}));
  EXPECT_EQ(ClientWindow::Seen()[1].second.size(), 255u);
}

TEST(ClientNotice, ProgressRecordIsByteExact) {
  ClientWindow::Seen().clear();
  ClientWindow first(0);
  const std::vector<uint8_t> record = UpdateProgressInfo(5, 2, 0x1234, 2, 10, 3);
  ASSERT_EQ(record.size(), 88u);
  EXPECT_EQ((std::vector<uint8_t>(record.begin() + 64, record.end())),
            (std::vector<uint8_t>{5, 0, 0, 0, 2, 0, 0, 0, 0x34, 0x12, 0, 0, 2, 0, 0, 0, 10, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_TRUE(SendProgressRecord(first.window, nullptr, record));
  ASSERT_EQ(ClientWindow::Seen().size(), 1u);
  EXPECT_EQ(ClientWindow::Seen()[0].first, 300u);
  EXPECT_EQ(ClientWindow::Seen()[0].second, std::string(record.begin(), record.end()));
  HWND gone = first.window;
  DestroyWindow(gone);
  EXPECT_FALSE(SendProgressRecord(gone, nullptr, record));
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

class PatchInstallTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    ASSERT_EQ(EnsureGeneralConfig(), 0);
    patch = PatchFolder("7.3.0.0");
    client = (root.path() / "client").string();
    fs::create_directories(client);
    std::ofstream(fs::path(patch) / "Quorvel.exe") << "new-exe";
    std::ofstream(fs::path(patch) / "7.3.0.0.zip") << "archive";
    fs::create_directories(fs::path(patch) / "res");
    std::ofstream(fs::path(patch) / "res/skin.dat") << "new-skin";
    std::ofstream(fs::path(client) / "Quorvel.exe") << "old-exe";
    values.clientFolder = client;
  }
  std::string General(int id) {
    std::string value;
    ReadGeneralValue(id, value);
    return value;
  }
  std::string patch, client;
  StartValues values;
};

TEST_F(PatchInstallTest, FreeClientGetsEveryFileButTheArchive) {
  CPatchInstall install(values, "7.3.0.0");
  EXPECT_EQ(install.Run(true), CPatchInstall::kFinished);
  EXPECT_EQ(Read(fs::path(client) / "Quorvel.exe"), "new-exe");
  EXPECT_EQ(Read(fs::path(client) / "res/skin.dat"), "new-skin");
  EXPECT_FALSE(fs::exists(fs::path(client) / "7.3.0.0.zip"));
  EXPECT_EQ(install.Moved(), 2);
  EXPECT_FALSE(install.Reboot());
  EXPECT_FALSE(install.Deferred());
  EXPECT_EQ(install.FinishTextId(), 35);
}

TEST_F(PatchInstallTest, BusyClientInSilentModeIsDeferredToItsNextStart) {
  values.startMode = 1;
  values.updateMode = 2;
  const int holder = ::open((fs::path(client) / "Quorvel.exe").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  CPatchInstall install(values, "7.3.0.0");
  EXPECT_EQ(install.Run(true), CPatchInstall::kFinished);
  ::close(holder);
  EXPECT_TRUE(install.Deferred());
  EXPECT_EQ(General(18), "1");
  EXPECT_EQ(General(24), "7.3.0.0");
  EXPECT_EQ(Read(fs::path(client) / "Quorvel.exe"), "old-exe");
  EXPECT_EQ(install.FinishTextId(), 39);
  EXPECT_FALSE(install.StartClient());  // no client window heard of it
}

TEST_F(PatchInstallTest, BusyClientTheUserClosesMovesAtTheNextSystemStart) {
  const int holder = ::open((fs::path(client) / "Quorvel.exe").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  CPatchInstall install(values, "7.3.0.0");
  bool asked = false;
  install.askToCloseClient = [&] { return asked = true; };
  EXPECT_EQ(install.Run(false), CPatchInstall::kFinished);
  ::close(holder);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(install.Reboot());
  EXPECT_EQ(install.FinishTextId(), 38);
  EXPECT_EQ(Read(fs::path(client) / "Quorvel.exe"), "old-exe");
  EXPECT_EQ(General(18), "");
}

TEST_F(PatchInstallTest, AClientWindowStillOpenMeansWaiting) {
  ClientWindow window(0xE1);
  const int holder = ::open((fs::path(client) / "Quorvel.exe").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  CPatchInstall install(values, "7.3.0.0");
  EXPECT_EQ(install.Run(true), CPatchInstall::kWaitForClient);
  ::close(holder);
  EXPECT_EQ(Read(fs::path(client) / "Quorvel.exe"), "old-exe");
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

TEST(ClientProcesses, OnlyTheClientProgramItselfIsEnded) {
  // Only this test's own children are looked at, so parallel tests are never touched.
  setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
  testkit::TempFolder folder{"rnv-procs"};
  auto start = [&](const std::string& name) {
    const fs::path program = folder.path() / name;
    fs::copy_file("/bin/sleep", program);
    std::u16string command = u"\"" + qv::Utf8ToUtf16(program.string()) + u"\" 60";
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &info));
    CloseHandle(info.hThread);
    return info.hProcess;
  };
  HANDLE client = start("Quorvel.exe");
  HANDLE lookalike = start("vel.exe");
  EXPECT_EQ(TerminateProcessesByName("quorvel.EXE"), 1);
  EXPECT_EQ(WaitForSingleObject(client, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(lookalike, &code);
  EXPECT_EQ(code, STILL_ACTIVE);
  TerminateProcess(lookalike, 0);
  WaitForSingleObject(lookalike, 5000);
  CloseHandle(client);
  CloseHandle(lookalike);
  unsetenv("QV_PROCESS_SCOPE");
}

}  // namespace
}  // namespace app_test
}  // namespace rnv

namespace rnv {
namespace app_test {
namespace {

using UpdateFlowTest = testing::UpdaterFixture;

TEST_F(UpdateFlowTest, PackageTasksFollowTheDescriptor) {
  UpdateDescriptor descriptor;
  descriptor.version = "7.4.0.0";
  descriptor.name = "win/patch-7.4.zip";
  descriptor.size = "2048";
  descriptor.hash = "0123456789abcdef0123456789abcdef";
  descriptor.downloadUrl = "http://h/p.zip";
  const DownloadTask patch = MakePackageTask(descriptor, false);
  EXPECT_EQ(patch.type, DownloadTask::kPatchKeep);
  EXPECT_EQ(patch.fileName, "patch-7.4.zip");
  EXPECT_EQ(patch.targetFolder, qv::JoinPath(PatchFolder("7.4.0.0"), "win"));
  EXPECT_EQ(patch.expectedSize, 2048);
  EXPECT_EQ(patch.packageHash, descriptor.hash);
  EXPECT_EQ(patch.url, "http://h/p.zip");
  descriptor.name = "../../setup.exe";
  const DownloadTask full = MakePackageTask(descriptor, true);
  EXPECT_EQ(full.type, DownloadTask::kFullPackage);
  EXPECT_EQ(full.fileName, "setup.exe");
  EXPECT_EQ(full.targetFolder, VersionFolder("7.4.0.0"));

  UpdateRequestValues values;
  values.url = "http://conf/x.json";
  values.lang = "en";
  const DownloadTask check = MakeCheckTask(values);
  EXPECT_EQ(check.type, DownloadTask::kCheck);
  EXPECT_EQ(check.key, "quorvel-win-client-config.json");
  EXPECT_EQ(check.targetFolder, temp);
  EXPECT_EQ(check.skipExistingCheck, 1);
}

TEST_F(UpdateFlowTest, AppliedUpdateIsRecordedOnlyForARealChange) {
  ASSERT_EQ(EnsureGeneralConfig(), 0);
  std::string value;
  EXPECT_EQ(RecordAppliedUpdate("7.1", "7.1", UpdateDescriptor::kPatch, "h"), 1);
  EXPECT_EQ(RecordAppliedUpdate("", "7.2", UpdateDescriptor::kPatch, "h"), 1);
  EXPECT_EQ(RecordAppliedUpdate("7.1", "7.2", UpdateDescriptor::kLatest, "h"), 1);
  ReadGeneralValue(28, value);
  EXPECT_EQ(value, "");
  EXPECT_EQ(RecordAppliedUpdate("7.1", "7.2", UpdateDescriptor::kPatch, ""), 0);
  ReadGeneralValue(28, value);
  EXPECT_EQ(value, "7.1,7.2,lan,patch");
  EXPECT_EQ(RecordAppliedUpdate("7.1", "7.3", UpdateDescriptor::kFullPackage, "dl.example"), 0);
  ReadGeneralValue(28, value);
  EXPECT_EQ(value, "7.1,7.3,dl.example,cab");
}

TEST(UpdateFlow, CopyDataNeedsTheProofAndTheLength) {
  const std::vector<uint8_t> record = UpdateCopyDataInfo(0, 1);
  EXPECT_TRUE(AcceptCopyData(record.data(), 72));
  EXPECT_TRUE(AcceptCopyData(record.data(), 88 - 16));
  EXPECT_FALSE(AcceptCopyData(record.data(), 71));
  EXPECT_FALSE(AcceptCopyData(nullptr, 72));
  std::vector<uint8_t> forged = record;
  forged[0] ^= 1;
  EXPECT_FALSE(AcceptCopyData(forged.data(), 72));
}

}  // namespace
}  // namespace app_test
}  // namespace rnv
