// The rnv program run as the client runs it, as a child process, against the test kit's HTTP
// server playing the update service: a client folder at version 8.0.0.1 is brought to
// 8.1.0.2 by a patch, byte for byte, with the records written; and while the client holds
// its files the install is left for the client's next start (mode 3), which then places it.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "LanPeer.h"
#include "SessionPeer.h"
#include "UpdaterFixture.h"
#include "testkit/Bytes.h"
#include "testkit/HttpServer.h"
#include "updater/app/ClientNotice.h"
#include "updater/app/CommandLine.h"
#include "updater/app/Texts.h"
#include "updater/common/Helpers.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/lan/Exchange.h"
#include "updater/ui/DlgMain.h"
#include "win32/process.h"
#include "win32/resource.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/version.h"
#include "winui/session.h"
#include "winui/winui.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

// How many 10 ms looks a test takes for what the program does before it gives up: the
// program is a process of its own, which under the sanitizers on a loaded two-core machine
// took over 30 s to show its dialog (its start, the LAN exchange's 5 s query window, the
// download), so the guard is generous; a test ends as soon as what it waits for is there.
constexpr int kPolls = 12000;

// A library file carrying the version block of the given version.
std::string VersionLibrary(const fs::path& scratch, WORD a, WORD b, WORD c, WORD d) {
  const fs::path path = scratch / "QuorvelVersion.dll";
  std::ofstream(path, std::ios::binary) << "version library";
  qv::resources::AppendToFile(path.string(), {{u"#16", u"#1", qv::version::FixedInfoBytes(a, b, c, d)}});
  const std::string bytes = testkit::ReadFile(path);
  fs::remove(path);
  return bytes;
}

std::string ZipOf(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string path = (scratch / "patch-build.zip").string();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
    zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  const std::string bytes = testkit::ReadFile(path);
  fs::remove(path);
  return bytes;
}

class ProgramTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
    // The program's LAN exchange stays on loopback: no multicast group is joined and an
    // exchange on 127.0.0.1 sends no queries, so the package comes over HTTP.
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"QV_LAN_HOST", "127.0.0.1"},
                                      {"QV_LAN_GROUP", "127.0.0.1"},
                                      {"QV_LAN_GROUP_PORT", std::to_string(testing::FreeUdpPort())},
                                      {"QV_LAN_UDP_PORTS", "20000-60000"},
                                      {"QV_LAN_TCP_PORTS", "20000-60000"}})
      setenv(name, value.c_str(), 1);
    // The program runs from the updater's own folder, with its settings beside it.
    program = fs::path(own) / "rnv";
    fs::copy_file(fs::path(qv::ProgramPath()).parent_path() / "rnv", program);
    std::ofstream(fs::path(own) / "zedizurid.ini")
        << "[UPDATE]\nurl=" << server.Url("/check") << "\n[LOG]\nfilename=rnv.log\nlevel=5\n";
    // The client's settings database, as the client keeps it.
    ASSERT_EQ(EnsureGeneralConfig(), 0);
    // The client folder at 8.0.0.1; its program notes that it was started.
    client = root.path() / "client";
    fs::create_directories(client / "data");
    started = root.path() / "client-started";
    std::ofstream(client / "Quorvel.exe") << "#!/bin/sh\necho started > '" << started.string() << "'\n";
    fs::permissions(client / "Quorvel.exe", fs::perms::owner_all, fs::perm_options::add);
    std::ofstream(client / "QuorvelVersion.dll", std::ios::binary) << VersionLibrary(root.path(), 8, 0, 0, 1);
    std::ofstream(client / "lib.dat") << "old library";
    std::ofstream(client / "data" / "face.png") << "old face";
    // The patch to 8.1.0.2.
    newFiles = {{"lib.dat", std::string(70000, 'n') + "new library"},
                {"data/face.png", "new face"},
                {"data/added.txt", "added in 8.1"},
                {"QuorvelVersion.dll", VersionLibrary(root.path(), 8, 1, 0, 2)}};
    patch = ZipOf(root.path(), newFiles);
    const std::string hash = FileMd5(root.Write("patch.zip", patch));
    answer = "{\"client_update\":{\"last\":\"0\",\"silence\":\"1\",\"version\":\"8.1.0.2\",\"file\":{\"type\":\"patch\","
             "\"name\":\"patch.zip\",\"size\":\"" + std::to_string(patch.size()) + "\",\"hash\":\"" + hash +
             "\",\"download_url\":\"" + server.Url("/pkg/patch.zip") + "\"},\"description\":[]}}";
    server.Route("POST", "/check", [this](const testkit::HttpRequest& request) {
      std::lock_guard<std::mutex> lock(bodyLock);
      checkBodies.push_back(request.body);
      return testkit::HttpResponse{200, {}, answer};
    });
    server.Route("GET", "/pkg/patch.zip", [this](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, {}, patch};
    });
  }
  void TearDown() override {
    EndProgramCopies();
    for (const char* name : {"QV_PROCESS_SCOPE", "QV_LAN_HOST", "QV_LAN_GROUP", "QV_LAN_GROUP_PORT", "QV_LAN_UDP_PORTS",
                             "QV_LAN_TCP_PORTS", "QV_ADMIN_FOLDERS", "QV_ELEVATION_PROMPT"})
      unsetenv(name);
    UpdaterFixture::TearDown();
  }

  // Runs rnv with the given keys after auth and path, as the client starts it; its exit code,
  // or kServing when it stays to serve the update's files to the LAN's updaters (it is
  // then ended), or 1000 when it did not start and 1001 when it did neither.
  static constexpr DWORD kServing = 2000;
  DWORD Run(const std::string& keys) {
    ClearLogs();
    HANDLE process = Start(keys);
    if (!process) return 1000;
    DWORD code = 1001;
    for (int i = 0; i < 1800 && code == 1001; ++i) {
      if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
      else if (Log().find("serving ") != std::string::npos) code = kServing;
    }
    if (code == kServing || code == 1001) {
      TerminateProcess(process, 9);
      WaitForSingleObject(process, 30000);
    }
    CloseHandle(process);
    return code;
  }
  // Ends every process that runs this test's copy of rnv, also those whose starter has
  // ended (which no longer count among this test's descendants); how many.
  int EndProgramCopies() {
    int ended = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) != program) continue;
      const pid_t pid = static_cast<pid_t>(std::stoi(name));
      if (::kill(pid, SIGKILL) == 0) ++ended;
      // Its starter is gone, so nobody reaps it here: wait until it has left the list.
      for (int i = 0; i < kPolls && fs::exists(entry.path() / "exe") &&
                      fs::read_symlink(entry.path() / "exe", error) == program;
           ++i)
        usleep(10000);
    }
    return ended;
  }
  // Waits (bounded) until the log holds the text.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 1800; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return false;
  }
  // Starts rnv with the given keys; its process, or null.
  HANDLE Start(const std::string& keys) {
    const std::string line = "auth=" + std::string(kCallerProof) + "|path=" + (client / "Quorvel.exe").string() + "|" + keys;
    std::u16string command = u"\"" + qv::Utf8ToUtf16(program.string()) + u"\" " + qv::Utf8ToUtf16(line);
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
      return nullptr;
    CloseHandle(info.hThread);
    return info.hProcess;
  }
  void ExpectClientAtNewVersion() {
    for (const auto& [name, bytes] : newFiles) EXPECT_TRUE(testkit::ReadFile(client / name) == bytes) << name;
    StartValues values;
    values.clientFolder = client.string();
    EXPECT_EQ(GetInstalledClientVersion(values), "8.1.0.2");
  }
  std::string General(int id) {
    std::string value = "(none)";
    ReadGeneralValue(id, value);
    return value;
  }
  // Every updater started writes rnv.log and moves an older one aside (an instance that
  // still runs goes on writing into the moved file): all of them, oldest first.
  std::vector<fs::path> Logs() {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(temp))
      if (entry.path().filename().string().rfind("rnv", 0) == 0) logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
      return fs::last_write_time(a) < fs::last_write_time(b);
    });
    return logs;
  }
  std::string Log() {
    std::string text;
    for (const fs::path& log : Logs()) text += testkit::ReadFile(log);
    return text;
  }
  void ClearLogs() {
    for (const fs::path& log : Logs()) fs::remove(log);
  }

  fs::path program, client, started;
  std::vector<std::pair<std::string, std::string>> newFiles;
  std::string patch, answer;
  std::mutex bodyLock;
  std::vector<std::string> checkBodies;
  // Declared after what its handlers use, so that it stops (joining them) before that goes.
  testkit::HttpServer server;
};

TEST_F(ProgramTest, ASilentUpdateBringsTheClientFolderToTheNewVersion) {
  EXPECT_EQ(Run("mode=1|updatemode=2"), kServing);
  {
    std::lock_guard<std::mutex> lock(bodyLock);
    ASSERT_EQ(checkBodies.size(), 1u) << Log();
    EXPECT_NE(checkBodies[0].find("\"version\":\"8.0.0.1\""), std::string::npos) << checkBodies[0];
    EXPECT_NE(checkBodies[0].find("\"lang\":\""), std::string::npos) << checkBodies[0];
  }
  ExpectClientAtNewVersion();
  EXPECT_EQ(testkit::ReadFile(client / "Quorvel.exe").rfind("#!/bin/sh", 0), 0u);  // not in the patch: untouched
  EXPECT_FALSE(fs::exists(client / "patch.zip"));                      // the archive itself stays out
  EXPECT_EQ(General(28).find("8.0.0.1"), 0u) << General(28);            // the applied-update record
  EXPECT_NE(General(28).find("8.1.0.2"), std::string::npos);
  EXPECT_NE(Log().find("RESULT_STATUS_SUCCESS"), std::string::npos);
}

TEST_F(ProgramTest, WhileTheClientHoldsItsFilesTheInstallWaitsForItsNextStart) {
  // The running client keeps its library locked (the lock lives as long as the process).
  std::u16string holder = u"sh -c \"exec 9<>'" + qv::Utf8ToUtf16((client / "lib.dat").string()) +
                          u"'; flock -x 9; exec sleep 120\"";
  PROCESS_INFORMATION running{};
  STARTUPINFOW startup{};
  ASSERT_TRUE(CreateProcessW(nullptr, holder.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &running));
  CloseHandle(running.hThread);
  for (int i = 0; i < 500; ++i) {  // the lock is taken once flock runs its command
    const int fd = ::open((client / "lib.dat").c_str(), O_RDONLY);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!locked) ::flock(fd, LOCK_UN);
    ::close(fd);
    if (locked) break;
    usleep(10000);
  }

  EXPECT_EQ(Run("mode=1|updatemode=2"), kServing);
  EXPECT_EQ(testkit::ReadFile(client / "lib.dat"), "old library") << Log();
  EXPECT_EQ(General(18), "1");
  EXPECT_EQ(General(24), "8.1.0.2");
  EXPECT_FALSE(fs::exists(started));

  // The client ends; at its next start it runs the updater in mode 3 first.
  TerminateProcess(running.hProcess, 0);
  WaitForSingleObject(running.hProcess, 30000);
  CloseHandle(running.hProcess);
  EXPECT_EQ(Run("mode=3"), kServing);
  ExpectClientAtNewVersion();
  EXPECT_EQ(General(18), "0");
  EXPECT_EQ(General(24), "");
  for (int i = 0; i < kPolls && !fs::exists(started); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(started)) << Log();  // and the client is started again
  std::lock_guard<std::mutex> lock(bodyLock);
  EXPECT_EQ(checkBodies.size(), 1u);  // the install at once asks nothing
}

// The client's window, marked as the client marks it, on a thread of the test process that
// runs its message loop; it keeps the WM_COPYDATA notices it receives and who sent them.
class ClientWindow {
 public:
  struct Notice {
    ULONG_PTR kind;
    std::string bytes;
    DWORD senderProcess;
    std::u16string senderClass;
  };
  ClientWindow() {
    thread_ = std::thread([this] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &ClientWindow::Proc;
      wc.lpszClassName = u"QvClientMainWindow";
      RegisterClassExW(&wc);
      HWND window = CreateWindowExW(0, wc.lpszClassName, u"Quorvel", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
      SetPropW(window, u"vuv_win_instance", reinterpret_cast<HANDLE>(0xE1));
      made_.set_value(window);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      DestroyWindow(window);
    });
    window_ = made_.get_future().get();
  }
  ~ClientWindow() {
    PostMessageW(window_, WM_USER + 1, 0, 0);
    thread_.join();
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(lock_);
    return notices_;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      return TRUE;
    }
    auto* self = reinterpret_cast<ClientWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const HWND sender = reinterpret_cast<HWND>(wParam);
      Notice notice{copy->dwData, std::string(static_cast<const char*>(copy->lpData), copy->cbData), 0, {}};
      GetWindowThreadProcessId(sender, &notice.senderProcess);
      char16_t name[64] = {};
      GetClassNameW(sender, name, 64);
      notice.senderClass = name;
      std::lock_guard<std::mutex> lock(self->lock_);
      self->notices_.push_back(notice);
      return 1;
    }
    if (message == WM_USER + 1) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  std::promise<HWND> made_;
  HWND window_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::vector<Notice> notices_;
};

TEST_F(ProgramTest, TheClientsWindowInAnotherProcessIsToldOfTheInstall) {
  ClientWindow clientWindow;
  EXPECT_EQ(Run("mode=1|updatemode=2"), kServing);
  ExpectClientAtNewVersion();
  // rnv, a process of its own, found the window by its mark and sent notice 10 (installed)
  // from its main dialog, with the auth text it was started with.
  const std::vector<ClientWindow::Notice> notices = clientWindow.Notices();
  ASSERT_EQ(notices.size(), 1u) << Log();
  EXPECT_EQ(notices[0].kind, kNoticeInstalled);
  EXPECT_EQ(notices[0].bytes, std::string(kCallerProof));
  EXPECT_NE(notices[0].senderProcess, 0u);
  EXPECT_NE(notices[0].senderProcess, static_cast<DWORD>(getpid()));
  EXPECT_EQ(notices[0].senderClass, u"RnvMainDialog");
}

// The client folder can be written only with elevation, as under Program Files: the
// updater, started as a standard user, hands the move to its install instance, started
// "runas" in mode 5, which reports its progress and outcome back to the first updater's
// window in another process.
TEST_F(ProgramTest, FilesThatNeedElevationAreMovedByTheInstallInstance) {
  setenv("QV_ADMIN_FOLDERS", client.c_str(), 1);
  EXPECT_EQ(Run("mode=2|updatemode=2"), kServing);
  ExpectClientAtNewVersion();
  const std::string log = Log();
  EXPECT_NE(log.find("start install instance"), std::string::npos) << log;
  EXPECT_NE(log.find("install instance: moved 4, record 3"), std::string::npos) << log;
  ChooseLanguage();
  EXPECT_NE(log.find("message box: " + GetText(37)), std::string::npos) << log;  // the first instance's finish
  for (int i = 0; i < kPolls && !fs::exists(started); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(started)) << log;
}

TEST_F(ProgramTest, ARefusedElevationPromptEndsInTheInstallFailure) {
  setenv("QV_ADMIN_FOLDERS", client.c_str(), 1);
  setenv("QV_ELEVATION_PROMPT", "refuse", 1);
  ClearLogs();
  HANDLE process = Start("mode=2|updatemode=2");
  ASSERT_NE(process, nullptr);
  ChooseLanguage();
  // The dialog shows the failure and offers "Retry"; it waits for the user.
  const bool failed = WaitForLog("message box: " + GetText(36));
  TerminateProcess(process, 9);
  WaitForSingleObject(process, 30000);
  CloseHandle(process);
  ASSERT_TRUE(failed) << Log();
  EXPECT_NE(Log().find("the elevated start failed: 1223"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("install instance: moved"), std::string::npos);
  EXPECT_EQ(testkit::ReadFile(client / "lib.dat"), "old library");
  EXPECT_FALSE(fs::exists(started));
}

// After the update the updater stays to serve the new version's files: another updater on
// the test LAN (this test process) fetches the package from it.
TEST_F(ProgramTest, AfterTheUpdateALanPeerFetchesTheNewFilesFromThisUpdater) {
  const std::string host = testing::InterfaceAddress();
  if (host.empty()) GTEST_SKIP() << testing::kNoTestLan;
  setenv("QV_LAN_HOST", host.c_str(), 1);
  unsetenv("QV_LAN_GROUP");  // the exchange's own multicast group, routed on the test LAN
  struct Events {
    std::mutex lock;
    std::vector<int32_t> codes;
    static void Callback(void* context, int32_t code, void*) {
      auto* self = static_cast<Events*>(context);
      std::lock_guard<std::mutex> guard(self->lock);
      self->codes.push_back(code);
    }
    bool Has(int32_t code) {
      std::lock_guard<std::mutex> guard(lock);
      return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
  } events;
  lan::Switch_SetEventCallback(&Events::Callback, &events);
  lan::Switch_Start();

  ClearLogs();
  HANDLE process = Start("mode=1|updatemode=2");
  ASSERT_NE(process, nullptr);
  const bool serving = WaitForLog("serving the update files");
  bool fetched = false;
  const fs::path target = root.path() / "fetched" / "patch.zip";
  if (serving) {
    fs::create_directories(target.parent_path());
    int32_t id = 0;
    EXPECT_EQ(lan::Switch_GetSwitchFile(target.string(), &id, "patch.zip", static_cast<int64_t>(patch.size()),
                                        FileMd5((root.path() / "patch.zip").string())),
              0);
    for (int i = 0; i < 600 && !events.Has(lan::kEventRecvDone) && !events.Has(lan::kEventRecvFail); ++i)
      usleep(100000);
    fetched = events.Has(lan::kEventRecvDone);
  }
  lan::Switch_Stop();
  TerminateProcess(process, 9);
  WaitForSingleObject(process, 30000);
  CloseHandle(process);
  ASSERT_TRUE(serving) << Log();
  ExpectClientAtNewVersion();
  ASSERT_TRUE(fetched) << Log();
  EXPECT_TRUE(testkit::ReadFile(target) == patch);
}

// The client folder needs elevation: the client's silent update leaves the patch for the
// client's next start, and there the install at once starts the updater again elevated
// (mode 3), which places it.
TEST_F(ProgramTest, AnInstallAtOnceThatNeedsElevationStartsTheUpdaterElevated) {
  setenv("QV_ADMIN_FOLDERS", client.c_str(), 1);
  EXPECT_EQ(Run("mode=1|updatemode=2"), kServing);
  EXPECT_EQ(testkit::ReadFile(client / "lib.dat"), "old library") << Log();
  EXPECT_EQ(General(18), "1");
  EXPECT_EQ(General(24), "8.1.0.2");

  ClearLogs();
  HANDLE first = Start("mode=3");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 180000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1001;
  GetExitCodeProcess(first, &code);
  CloseHandle(first);
  EXPECT_EQ(code, 0u);  // it ended once the elevated one was started
  const bool placed = WaitForLog("serving the update files");
  EXPECT_EQ(EndProgramCopies(), 1);
  ASSERT_TRUE(placed) << Log();
  EXPECT_NE(Log().find("start admin update program"), std::string::npos);
  ExpectClientAtNewVersion();
  EXPECT_EQ(General(18), "0");
}

// The client runs as a process of its own with its marked window. A silent full package
// waits, downloaded, for the user's "Install"; the click (WM_COMMAND from another process)
// starts the install, which looks the window's process up and waits for it: the client-exit
// poll (timer 10, once a second) sees that process end, and only then is the setup program
// started.
TEST_F(ProgramTest, AFullPackageWaitsUntilTheClientsProcessHasEnded) {
  qvtest::SessionPeer clientProcess;
  ASSERT_TRUE(clientProcess.Running());
  const std::string window = clientProcess.Ask("window QvClientMainWindow Quorvel", "window ");
  ASSERT_EQ(clientProcess.Ask("prop " + window + " vuv_win_instance 225", "prop "), "1");
  const std::string clientId = std::to_string(clientProcess.Pid());

  const fs::path marker = root.path() / "setup-ran";
  // The setup program notes whether the client still ran, then installs version 8.1.0.2.
  const fs::path payload = root.path() / "payload";
  for (const auto& [name, bytes] : newFiles) {
    fs::create_directories((payload / name).parent_path());
    std::ofstream(payload / name, std::ios::binary) << bytes;
  }
  const std::string setup = "#!/bin/sh\nif kill -0 " + clientId +
                            " 2>/dev/null; then echo client-running; else echo client-gone; fi > '" +
                            marker.string() + ".part'\ncp -R '" + payload.string() + "/.' '" + client.string() +
                            "/'\nmv '" + marker.string() + ".part' '" + marker.string() + "'\n";
  answer = "{\"client_update\":{\"last\":\"0\",\"silence\":\"1\",\"version\":\"8.1.0.2\",\"file\":{\"type\":\"cab\","
           "\"name\":\"setup.exe\",\"size\":\"" + std::to_string(setup.size()) + "\",\"hash\":\"" +
           FileMd5(root.Write("setup.exe", setup)) + "\",\"download_url\":\"" + server.Url("/pkg/setup.exe") +
           "\"},\"description\":[]}}";
  // The route outlives this test's frame (the server stops at the fixture's end): it keeps its
  // own copy of the program.
  server.Route("GET", "/pkg/setup.exe", [setup](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, setup}; });

  auto run = std::async(std::launch::async, [this] { return Run("mode=1|updatemode=2"); });
  auto downloaded = [&] { return Log().find("成功：" + (fs::path(temp).parent_path() / "shell").string()) != std::string::npos; };
  for (int i = 0; i < kPolls && !downloaded(); ++i) usleep(10000);
  ASSERT_TRUE(downloaded()) << Log();
  const HWND dialog = FindWindowW(u"RnvMainDialog", nullptr);
  ASSERT_NE(dialog, nullptr);
  DWORD updater = 0;
  GetWindowThreadProcessId(dialog, &updater);
  EXPECT_NE(updater, static_cast<DWORD>(getpid()));
  ASSERT_TRUE(PostMessageW(dialog, WM_COMMAND, kIdAction, 0));  // "Install"

  // rnv asks for the process of the client's window, then waits for that process.
  for (int i = 0; i < kPolls && clientProcess.Ask("asked", "asked ") == "0"; ++i) usleep(10000);
  ASSERT_NE(clientProcess.Ask("asked", "asked "), "0") << Log();
  EXPECT_FALSE(fs::exists(marker));
  clientProcess.Say("exit 0");
  EXPECT_EQ(clientProcess.Reap(), 0);
  EXPECT_EQ(run.get(), kServing) << Log();  // it then stays to serve the package to peers
  for (int i = 0; i < kPolls && (!fs::exists(marker) || testkit::ReadFile(marker).empty()); ++i) usleep(10000);
  EXPECT_EQ(testkit::ReadFile(marker), "client-gone\n") << Log();
  ExpectClientAtNewVersion();
  EXPECT_FALSE(IsWindow(dialog));
}

// A second start while an updater runs finds the first one's dialog in the other process (by
// the instance mutex and the dialog's window property) and, in mode 4, only brings it to the
// front of the session and ends; in mode 6 it ends without a word.
TEST_F(ProgramTest, ASecondStartInMode4BringsTheRunningDialogToTheFront) {
  HANDLE first = Start("mode=0");
  ASSERT_NE(first, nullptr);
  HWND dialog = nullptr;
  const std::u16string instance = qv::Utf8ToUtf16(kInstanceName);
  for (int i = 0; i < kPolls && !(dialog && GetPropW(dialog, instance.c_str())); ++i) {
    usleep(10000);
    dialog = FindWindowW(u"RnvMainDialog", nullptr);
  }
  ASSERT_NE(dialog, nullptr) << Log();
  EXPECT_EQ(GetPropW(dialog, instance.c_str()), reinterpret_cast<HANDLE>(0x79));
  EXPECT_NE(GetForegroundWindow(), dialog);

  EXPECT_EQ(Run("mode=6"), 0u);  // ends without a word
  EXPECT_NE(GetForegroundWindow(), dialog);
  EXPECT_EQ(Run("mode=4"), 0u);
  EXPECT_EQ(GetForegroundWindow(), dialog);
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // the first one goes on
  TerminateProcess(first, 9);
  WaitForSingleObject(first, 30000);
  CloseHandle(first);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

}  // namespace
}  // namespace rnv
