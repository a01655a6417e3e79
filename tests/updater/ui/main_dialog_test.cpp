// The main dialog's update flow end to end against a loopback update service: the check,
// the decision on its answer, the package download placed byte for byte, the retry rule,
// the close question and the records of other instances.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "UpdaterFixture.h"
#include "shell/notify.h"
#include "testkit/Bytes.h"
#include "testkit/HttpServer.h"
#include "updater/app/ClientNotice.h"
#include "updater/app/Texts.h"
#include "updater/common/Helpers.h"
#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "updater/core/UpdateDescriptor.h"
#include "updater/ui/DlgMain.h"
#include "updater/ui/Startup.h"
#include "win32/clock.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/resource.h"
#include "win32/textconv.h"
#include "win32/version.h"
#include "winui/dialog.h"
#include "winui/session.h"
#include "winui/menu.h"
#include <unistd.h>

namespace fs = std::filesystem;

namespace rnv {
namespace {

std::string Payload(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + i / 251) & 0xFF);
  return bytes;
}

class MainDialogTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    std::ofstream(fs::path(own) / "zedizurid.ini") << "[UPDATE]\nurl=" << server.Url("/check") << "\n";
    server.Route("POST", "/check", [this](const testkit::HttpRequest&) {
      ++checks;
      return testkit::HttpResponse{checkStatus.load(), {}, Answer()};
    });
    server.Route("GET", "/pkg/setup.exe", [this](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, {}, package};
    });
  }
  void TearDown() override {
    dialog.reset();
    if (otherWindow) DestroyWindow(otherWindow);
    UpdateDescriptor::Instance().Reset();
    Drain();
    UpdaterFixture::TearDown();
  }
  // A quit posted by one flow must not end the next one's pump.
  static void Drain() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }

  std::string Answer() {
    std::lock_guard<std::mutex> lock(answerLock);
    return answer;
  }
  void SetAnswer(const std::string& text) {
    std::lock_guard<std::mutex> lock(answerLock);
    answer = text;
  }
  // An answer with one package of the given kind ("cab" or "patch").
  void OfferPackage(const std::string& type, bool silent, const std::string& hash = "") {
    const std::string digest = hash.empty() ? FileMd5(root.Write("pkg", package)) : hash;
    SetAnswer("{\"client_update\":{\"last\":\"0\",\"silence\":\"" + std::string(silent ? "1" : "0") +
              "\",\"version\":\"8.1.0.2\",\"file\":{\"type\":\"" + type +
              "\",\"name\":\"setup.exe\",\"size\":\"" + std::to_string(package.size()) + "\",\"hash\":\"" +
              digest + "\",\"download_url\":\"" + server.Url("/pkg/setup.exe") +
              "\"},\"description\":[{\"content\":\"Faster sign-in\",\"format\":\"\"},"
              "{\"content\":\"Fixes\",\"format\":\"\"}]}}");
  }

  CDlgMain& Open(int startMode, int updateMode, const std::string& clientFolder = "", bool ownInstall = false) {
    StartValues values;
    values.clientFolder = clientFolder;
    values.startMode = startMode;
    values.updateMode = updateMode;
    CDlgMain::Options options;
    options.installedVersion = "8.0.0.1";
    options.lanExchange = false;
    dialog = std::make_unique<CDlgMain>(values, options);
    if (!ownInstall) dialog->install = [this](CDlgMain&, bool startClient) { installs.push_back(startClient); };
    EXPECT_TRUE(dialog->Create());
    return *dialog;
  }
  // Runs the dialog's messages until the condition holds or the flow quits.
  void PumpUntil(const std::function<bool()>& done) {
    MSG message;
    while (!done() && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }
  void PumpWhileChecking() {
    PumpUntil([this] { return dialog->State() != CDlgMain::kChecking || dialog->QuitPosted(); });
  }
  // The patch of the given version, as the flow would have it after its download.
  static void StartPatchMove(CDlgMain& dlg, const std::string& version) {
    dlg.SetNewestVersion(version);
    dlg.StartPatchMove();
  }
  void FireTimer(UINT id) { SendMessageW(dialog->Window(), WM_TIMER, id, 0); }
  // Another window of the session is put in front, so that bringing the dialog up shows.
  HWND OtherWindowInFront() {
    if (!otherWindow) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DefWindowProcW;
      wc.lpszClassName = u"QvOtherProgram";
      RegisterClassExW(&wc);
      otherWindow = CreateWindowExW(0, u"QvOtherProgram", u"", WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_TRUE(SetForegroundWindow(otherWindow));
    return otherWindow;
  }

  testkit::HttpServer server;
  std::mutex answerLock;
  std::string answer = "{\"client_update\":{\"last\":\"1\"}}";
  std::atomic<int> checkStatus{200};
  std::atomic<int> checks{0};
  std::string package = Payload(70000);
  std::vector<bool> installs;
  std::unique_ptr<CDlgMain> dialog;
  HWND otherWindow = nullptr;
};

TEST_F(MainDialogTest, NoUpdateQuitsWithoutShowingAnything) {
  for (int mode : {0, 1, 4}) {
    SCOPED_TRACE(mode);
    CDlgMain& dlg = Open(mode, 0);
    EXPECT_EQ(dlg.Visible(), mode == 0);  // the hidden modes stay hidden
    PumpWhileChecking();
    EXPECT_TRUE(dlg.QuitPosted());
    EXPECT_EQ(dlg.Visible(), mode == 0);
    EXPECT_TRUE(dlg.MessageBoxes().empty());
    dialog.reset();
    Drain();
  }
  EXPECT_EQ(checks.load(), 3);
}

TEST_F(MainDialogTest, UserStartsTheDownloadAndThePackageIsPlaced) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);
  EXPECT_EQ(dlg.Control(kIdAction).text, GetText(5));
  EXPECT_TRUE(dlg.Control(kIdAction).enabled);
  EXPECT_EQ(dlg.Control(kIdNotes).text, GetText(12) + ":\r\n    *Faster sign-in\r\n    *Fixes\r\n");
  EXPECT_EQ(dlg.Balloon(), GetText(31));
  ASSERT_EQ(dlg.Entries().size(), 1u);
  EXPECT_EQ(dlg.Entries().begin()->second.fullPackage, 1);

  dlg.ClickAction();
  EXPECT_EQ(dlg.State(), CDlgMain::kDownloading);
  EXPECT_TRUE(dlg.Control(kIdProgress).visible);
  PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; });
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloaded);
  EXPECT_EQ(testkit::ReadFile(fs::path(VersionFolder("8.1.0.2")) / "setup.exe"), package);
  EXPECT_EQ(dlg.Control(kIdProgress).position, 100);
  EXPECT_EQ(dlg.Control(kIdStatus).text, GetText(25));
  EXPECT_EQ(dlg.Control(kIdAction).text, GetText(7));
  EXPECT_EQ(dlg.DownloadSource(), "127.0.0.1");
  EXPECT_TRUE(installs.empty());  // a full package waits for the user
  dlg.ClickAction();
  EXPECT_EQ(installs, std::vector<bool>{false});
}

TEST_F(MainDialogTest, SilentPatchForARunningClientInstallsAtOnce) {
  OfferPackage("patch", true);
  CDlgMain& dlg = Open(1, 0);
  PumpWhileChecking();
  EXPECT_EQ(dlg.Values().updateMode, 2);
  EXPECT_EQ(dlg.State(), CDlgMain::kDownloading);  // no question first
  PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; });
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloaded);
  EXPECT_EQ(testkit::ReadFile(fs::path(PatchFolder("8.1.0.2")) / "setup.exe"), package);
  EXPECT_EQ(installs, std::vector<bool>{false});
  EXPECT_FALSE(dlg.Visible());
}

TEST_F(MainDialogTest, FailedCheckIsRetriedFourTimesThenFinal) {
  checkStatus = 500;
  struct Case {
    int mode;
    bool quits;
  } cases[] = {{0, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    checks = 0;
    CDlgMain& dlg = Open(c.mode, 0);
    PumpWhileChecking();
    for (int attempt = 1; attempt <= 4; ++attempt) {
      ASSERT_EQ(dlg.State(), CDlgMain::kCheckFailed);
      EXPECT_EQ(dlg.Control(kIdStatus).text, GetText(47));
      EXPECT_FALSE(dlg.Control(kIdAction).enabled);
      EXPECT_EQ(dlg.Visible(), c.mode == 0);
      ASSERT_TRUE(dlg.TimerRunning(kTimerRetry));
      FireTimer(kTimerRetry);
      EXPECT_EQ(dlg.RetryCount(), attempt);
      PumpWhileChecking();
    }
    EXPECT_EQ(checks.load(), 5);
    EXPECT_FALSE(dlg.TimerRunning(kTimerRetry));
    EXPECT_EQ(dlg.RetryCount(), 0);
    EXPECT_EQ(dlg.QuitPosted(), c.quits);
    if (!c.quits) {
      ASSERT_EQ(dlg.MessageBoxes().size(), 1u);
      EXPECT_EQ(dlg.MessageBoxes()[0].text, GetText(30));
      EXPECT_EQ(dlg.Control(kIdAction).text, GetText(6));
      EXPECT_TRUE(dlg.Control(kIdAction).enabled);
    }
    dialog.reset();
    Drain();
  }
}

TEST_F(MainDialogTest, UnreadableAnswerOffersRetry) {
  SetAnswer("not json");
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kCheckFailed);
  EXPECT_TRUE(dlg.Visible());
  ASSERT_EQ(dlg.MessageBoxes().size(), 1u);
  EXPECT_EQ(dlg.MessageBoxes()[0].text, GetText(30) + "!");
  EXPECT_EQ(dlg.MessageBoxes()[0].style, kMbIconError);
  EXPECT_FALSE(dlg.TimerRunning(kTimerRetry));
  // Retry with a service that now knows of no update: the updater ends.
  SetAnswer("{\"client_update\":{\"last\":\"1\"}}");
  dlg.ClickAction();
  PumpWhileChecking();
  EXPECT_TRUE(dlg.QuitPosted());
}

TEST_F(MainDialogTest, CorruptDownloadIsRetriedThenListed) {
  OfferPackage("cab", false, FileMd5(root.Write("other", "other bytes")));
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  dlg.ClickAction();
  auto waitDownload = [&] { PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; }); };
  waitDownload();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_EQ(dlg.State(), CDlgMain::kDownloadFailed);
    EXPECT_EQ(dlg.Control(kIdStatus).text, GetText(46));
    FireTimer(kTimerRetry);
    waitDownload();
  }
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloadFailed);
  ASSERT_EQ(dlg.MessageBoxes().size(), 1u);
  EXPECT_EQ(dlg.MessageBoxes()[0].text, GetText(27) + "：\r\n    setup.exe\r\n");
  EXPECT_EQ(dlg.Control(kIdAction).text, GetText(6));
  EXPECT_FALSE(fs::exists(fs::path(VersionFolder("8.1.0.2")) / "setup.exe"));
}

TEST_F(MainDialogTest, CloseAsksWhileTheFlowRuns) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  dlg.QueueMessageBoxAnswer(kIdCancel);
  dlg.ClickClose();
  ASSERT_EQ(dlg.MessageBoxes().size(), 1u);
  EXPECT_EQ(dlg.MessageBoxes()[0].text, GetText(9));
  EXPECT_EQ(dlg.MessageBoxes()[0].style, kMbIconQuestion | kMbOkCancel);
  EXPECT_FALSE(dlg.Ended());
  dlg.ClickClose();  // default answer OK
  EXPECT_TRUE(dlg.Ended());
  EXPECT_FALSE(dlg.Visible());
  EXPECT_TRUE(dlg.Entries().empty());
}

TEST_F(MainDialogTest, HandOverRecordsOfOtherInstances) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(4, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);
  auto send = [&](ULONG_PTR kind, std::vector<uint8_t> record) {
    COPYDATASTRUCT copy{kind, static_cast<DWORD>(record.size()), record.data()};
    return SendMessageW(dlg.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
  };
  std::vector<uint8_t> forged = UpdateCopyDataInfo(0, 0);
  forged[0] ^= 1;
  EXPECT_EQ(send(200, forged), 0);
  std::vector<uint8_t> shortRecord = UpdateCopyDataInfo(0, 0);
  shortRecord.resize(71);
  EXPECT_EQ(send(200, shortRecord), 0);
  // Progress records outside a patch install are taken and ignored.
  EXPECT_EQ(send(300, UpdateCopyDataInfo(0, 0)), 1);
  EXPECT_EQ(send(300, UpdateProgressInfo(0, 0, 0, 3, 0, 0)), 1);
  EXPECT_EQ(dlg.State(), CDlgMain::kFound);

  // A second start while hidden in state 2 runs a new check and shows the dialog.
  EXPECT_FALSE(dlg.Visible());
  EXPECT_EQ(send(200, UpdateCopyDataInfo(2, 0)), 1);
  EXPECT_EQ(dlg.Values().startMode, 2);
  EXPECT_TRUE(dlg.Visible());
  EXPECT_EQ(dlg.State(), CDlgMain::kChecking);
  PumpWhileChecking();
  EXPECT_EQ(checks.load(), 2);

  // While downloading a second start only shows the dialog.
  dlg.ClickAction();
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloading);
  EXPECT_EQ(send(201, UpdateCopyDataInfo(1, 1)), 1);
  EXPECT_EQ(dlg.State(), CDlgMain::kDownloading);
  PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; });
  EXPECT_EQ(checks.load(), 2);
}

// The install instance's last record finishes the install as the dialog's own move does:
// the client's windows learn the outcome (start mode 1), the texts follow it, and the
// dialog closes, starting the client only when the files are in place.
TEST_F(MainDialogTest, TheInstallInstancesOutcomeFinishesTheInstall) {
  struct ClientWindow {
    static std::vector<ULONG_PTR>& Notices() {
      static std::vector<ULONG_PTR> notices;
      return notices;
    }
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == WM_COPYDATA) {
        Notices().push_back(reinterpret_cast<const COPYDATASTRUCT*>(lParam)->dwData);
        return 1;
      }
      return DefWindowProcW(window, message, wParam, lParam);
    }
  };
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ClientWindow::Proc;
  wc.lpszClassName = u"RnvTestClient";
  RegisterClassExW(&wc);
  HWND client = CreateWindowExW(0, wc.lpszClassName, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  SetPropW(client, u"vuv_win_instance", reinterpret_cast<HANDLE>(0xE1));
  SetAnswer("{\"client_update\":{\"last\":\"1\"}}");
  const struct {
    int32_t kind;
    int text;
    ULONG_PTR notice;
    bool startClient;
  } cases[] = {{3, 35, kNoticeInstalled, true},
               {4, 38, kNoticeInstalledRestartComputer, false},
               {5, 39, kNoticeInstalledRestartClient, false}};
  for (const auto& c : cases) {
    ClientWindow::Notices().clear();
    CDlgMain& dlg = Open(1, 2);
    PumpWhileChecking();  // no update: the flow itself would quit here
    Drain();
    dlg.BeginPatchInstall();
    std::vector<uint8_t> record = UpdateProgressInfo(5, 2, 0, c.kind, 0, 0);
    COPYDATASTRUCT copy{300, static_cast<DWORD>(record.size()), record.data()};
    EXPECT_EQ(SendMessageW(dlg.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 1);
    EXPECT_EQ(dlg.State(), CDlgMain::kIdle) << c.kind;
    EXPECT_EQ(dlg.Control(kIdStatus).text, GetText(c.text)) << c.kind;
    EXPECT_EQ(ClientWindow::Notices(), std::vector<ULONG_PTR>{c.notice}) << c.kind;
    MSG message;  // the close is posted already
    while (!dlg.Ended() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_TRUE(dlg.Ended()) << c.kind;
    EXPECT_EQ(dlg.StartClient(), c.startClient) << c.kind;
  }
  DestroyWindow(client);
}

TEST_F(MainDialogTest, PatchInstallProgressRecords) {
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  dlg.BeginPatchInstall();
  auto send = [&](std::vector<uint8_t> record) {
    COPYDATASTRUCT copy{300, static_cast<DWORD>(record.size()), record.data()};
    return SendMessageW(dlg.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
  };
  EXPECT_EQ(send(UpdateProgressInfo(0, 0, 0, 1, 200, 50)), 1);
  EXPECT_EQ(dlg.Control(kIdProgress).position, 25);
  EXPECT_EQ(send(UpdateProgressInfo(0, 0, 0, 3, 0, 0)), 1);
  EXPECT_EQ(dlg.State(), CDlgMain::kIdle);
  EXPECT_TRUE(dlg.StartClient());
  EXPECT_EQ(dlg.Control(kIdStatus).text, GetText(35));
  EXPECT_EQ(dlg.Control(kIdClose).text, GetText(3));
}

TEST_F(MainDialogTest, PatchMoveSkipsTopLevelArchivesAndStartsTheClient) {
  const fs::path client = root.path() / "client";
  fs::create_directories(client / "sub");
  std::ofstream(client / "lib.so") << "old";
  const fs::path patch = PatchFolder("8.1.0.2");
  fs::create_directories(patch / "sub");
  for (const char* name : {"a.zip", "b.Z", "lib.so", "sub/c.zip", "sub/d.dat"})
    std::ofstream(patch / name) << "new " << name;
  CDlgMain& dlg = Open(1, 2, client.string());
  PumpWhileChecking();  // no update offered: the flow itself would quit here
  Drain();
  StartPatchMove(dlg, "8.1.0.2");
  ASSERT_NE(dlg.InstallDialog(), nullptr);
  EXPECT_EQ(dlg.InstallDialog()->Label(), GetText(44));
  EXPECT_TRUE(dlg.InstallDialog()->Visible());
  PumpUntil([&] { return dlg.Ended(); });
  EXPECT_TRUE(dlg.StartClient());
  EXPECT_FALSE(dlg.InstallDialog()->Visible());
  EXPECT_EQ(testkit::ReadFile(client / "lib.so"), "new lib.so");
  EXPECT_EQ(testkit::ReadFile(client / "sub/c.zip"), "new sub/c.zip");  // archives below the top stay in the move
  EXPECT_EQ(testkit::ReadFile(client / "sub/d.dat"), "new sub/d.dat");
  EXPECT_FALSE(fs::exists(client / "a.zip"));
  EXPECT_FALSE(fs::exists(client / "b.Z"));
  EXPECT_TRUE(fs::exists(patch / "a.zip"));
}

TEST_F(MainDialogTest, NotificationIconBringsTheHiddenDialogUp) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(1, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);
  EXPECT_TRUE(dlg.TrayShown());
  EXPECT_EQ(dlg.Balloon(), GetText(31));
  struct Case {
    LPARAM event;
    bool shows;
  } cases[] = {{0x0200, false} /* mouse move */, {0x0207, false} /* middle button */,
               {0x0204, true} /* right button */, {0x0405, true} /* balloon */};
  EXPECT_FALSE(IsWindowVisible(dlg.Window()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    const HWND before = OtherWindowInFront();
    SendMessageW(dlg.Window(), kMsgTray, 0, c.event);
    EXPECT_EQ(dlg.Visible(), c.shows);
    EXPECT_EQ(IsWindowVisible(dlg.Window()) != FALSE, c.shows);
    EXPECT_EQ(dlg.ShowPermission(), c.shows);
    EXPECT_EQ(GetForegroundWindow(), c.shows ? dlg.Window() : before);
  }
}

TEST_F(MainDialogTest, SecondStartHandsItsRequestToTheRunningInstance) {
  SingleInstance first;
  StartValues values;
  ASSERT_TRUE(first.Claim(values));  // the first start owns the name

  // Without a running dialog only an install-at-once start goes on.
  struct Alone {
    int mode;
    std::string version;
    bool goesOn;
  } alone[] = {{0, "", false}, {1, "", false}, {3, "", true}, {5, "8.1.0.2", true}, {5, "", false}};
  for (const Alone& c : alone) {
    SCOPED_TRACE(c.mode);
    StartValues second;
    second.startMode = c.mode;
    second.newestVersion = c.version;
    SingleInstance other;
    EXPECT_EQ(other.Claim(second), c.goesOn);
  }

  OfferPackage("cab", false);
  CDlgMain& dlg = Open(1, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);
  ASSERT_FALSE(dlg.Visible());
  // Mode 6 ends silently, mode 4 (and any mode without a record) only brings the running
  // dialog to the front; mode 2 hands it a record.
  struct Handed {
    int mode;
    bool shows;
    bool front;
  } handed[] = {{6, false, false}, {4, false, true}, {9, false, true}, {2, true, true}};
  for (const Handed& c : handed) {
    SCOPED_TRACE(c.mode);
    const HWND before = OtherWindowInFront();
    StartValues second;
    second.startMode = c.mode;
    second.updateMode = 0;
    SingleInstance other;
    EXPECT_FALSE(other.Claim(second));
    EXPECT_EQ(dlg.Visible(), c.shows);
    EXPECT_EQ(GetForegroundWindow(), c.front ? dlg.Window() : before);
  }
  EXPECT_EQ(dlg.Values().startMode, 2);
  EXPECT_EQ(dlg.State(), CDlgMain::kChecking);  // a hidden state-2 dialog checks again

  // A visible dialog only comes to the front, whatever the record: its flow goes on.
  for (int kind : {200, 201}) {
    SCOPED_TRACE(kind);
    OtherWindowInFront();
    std::vector<uint8_t> record = UpdateCopyDataInfo(kind == 200 ? 0 : 1, 0);
    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(kind), static_cast<DWORD>(record.size()), record.data()};
    EXPECT_EQ(SendMessageW(dlg.Window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 1);
    EXPECT_EQ(GetForegroundWindow(), dlg.Window());
    EXPECT_EQ(dlg.State(), CDlgMain::kChecking);
    EXPECT_TRUE(dlg.Visible());
  }
  PumpWhileChecking();
}

// The retry timer is the window's own: on the virtual clock the check is repeated exactly
// when 60 s have passed, four times, and then the failure is final.
TEST_F(MainDialogTest, RetryTimerFiresFourTimesSixtySecondsApartOnTheProcessClock) {
  checkStatus = 500;
  qv::clock::UseVirtual();
  CDlgMain& dlg = Open(0, 0);
  PumpWhileChecking();
  MSG message;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_EQ(dlg.State(), CDlgMain::kCheckFailed);
    ASSERT_TRUE(dlg.TimerRunning(kTimerRetry));
    const int before = checks.load();
    qv::clock::Advance(59999);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(dlg.RetryCount(), attempt - 1);  // not yet
    EXPECT_EQ(checks.load(), before);
    qv::clock::Advance(1);
    PumpUntil([&] { return dlg.RetryCount() == attempt || dlg.QuitPosted(); });
    PumpWhileChecking();
    EXPECT_EQ(checks.load(), before + 1);
  }
  EXPECT_EQ(checks.load(), 5);
  EXPECT_FALSE(dlg.TimerRunning(kTimerRetry));
  ASSERT_EQ(dlg.MessageBoxes().size(), 1u);
  EXPECT_EQ(dlg.MessageBoxes()[0].text, GetText(30));
  dialog.reset();
  qv::clock::UseReal();
}

// The install instance watches the window of the updater that started it (timer 13, every
// 5 s on the process clock) and quits once that window is gone.
TEST_F(MainDialogTest, TheInstallInstanceQuitsOnceTheWindowOfItsStarterIsGone) {
  qv::clock::UseVirtual();
  const HWND starter = OtherWindowInFront();
  StartValues values;
  values.startMode = 5;
  values.newestVersion = "8.1.0.2";
  values.selfWindow = reinterpret_cast<intptr_t>(starter);
  CDlgMain::Options options;
  options.lanExchange = false;
  dialog = std::make_unique<CDlgMain>(values, options);
  ASSERT_TRUE(dialog->Create());
  ASSERT_TRUE(dialog->TimerRunning(kTimerSelfWatch));
  // Only the timer's messages are taken: the instance's own install waits in the queue.
  int ticks = 0;
  auto advance = [&](DWORD ms) {
    qv::clock::Advance(ms);
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      ticks += message.wParam == kTimerSelfWatch;
      DispatchMessageW(&message);
    }
  };
  advance(5000);
  advance(5000);
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(dialog->QuitPosted());
  DestroyWindow(starter);
  otherWindow = nullptr;
  advance(4999);
  EXPECT_FALSE(dialog->QuitPosted());  // not before the next tick
  advance(1);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(dialog->QuitPosted());
  dialog.reset();
  qv::clock::UseReal();
}

// A full package waits for the client's windows to go: the client-exit poll (timer 10) looks
// once a second, sees the client end, then ends what is left of the client by name and
// starts the setup program, and the dialog closes.
TEST_F(MainDialogTest, FullPackageWaitsForTheClientToEndThenStartsTheSetupProgram) {
  setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
  const fs::path marker = root.path() / "setup-ran";
  package = "#!/bin/sh\necho ran > '" + marker.string() + "'\n";
  OfferPackage("cab", false);
  // The client: a program that waits, seen as the owner of the client's windows.
  const fs::path program = root.path() / "Quorvel.exe";
  fs::copy_file("/bin/sleep", program);
  std::u16string command = u"\"" + qv::Utf8ToUtf16(program.string()) + u"\" 60";
  PROCESS_INFORMATION client{};
  STARTUPINFOW startup{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &client));
  CloseHandle(client.hThread);
  const DWORD clientId = client.dwProcessId;
  std::atomic<bool> windowsOpen{true};

  qv::clock::UseVirtual();
  CDlgMain& dlg = Open(0, 0, "", true);
  dlg.collectClientProcesses = [&] { return windowsOpen ? std::vector<DWORD>{clientId} : std::vector<DWORD>{}; };
  PumpWhileChecking();
  dlg.ClickAction();
  PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; });
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloaded);
  dlg.ClickAction();  // "Install"
  ASSERT_TRUE(dlg.TimerRunning(kTimerClientExit));
  MSG message;
  for (int tick = 0; tick < 3; ++tick) {
    qv::clock::Advance(1000);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_TRUE(dlg.TimerRunning(kTimerClientExit));
    EXPECT_FALSE(fs::exists(marker));
  }
  // The client closes its windows; its process is ended with the rest by name.
  windowsOpen = false;
  TerminateProcess(client.hProcess, 0);
  ASSERT_EQ(WaitForSingleObject(client.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(client.hProcess);
  qv::clock::Advance(1000);
  PumpUntil([&] { return dlg.Ended(); });
  EXPECT_FALSE(dlg.TimerRunning(kTimerClientExit));
  EXPECT_EQ(dlg.State(), CDlgMain::kIdle);
  qv::clock::UseReal();
  // The setup program makes its marker before it writes it: the wait is for its text.
  for (int i = 0; i < 3000 && testkit::ReadFile(marker) != "ran\n"; ++i) usleep(10000);
  EXPECT_EQ(testkit::ReadFile(marker), "ran\n");
  unsetenv("QV_PROCESS_SCOPE");
}

std::vector<qv::shell::NotifyIcon> IconsOf(HWND window) {
  std::vector<qv::shell::NotifyIcon> icons;
  for (const qv::shell::NotifyIcon& icon : qv::shell::NotifyIcons())
    if (icon.window == window) icons.push_back(icon);
  return icons;
}

std::u16string Wide(const std::string& text) { return qv::Utf8ToUtf16(text); }

// The notification icon of a normal start: added with the dialog and its tip, carrying the
// balloon of a found update, added again when the shell restarts, and gone with the dialog.
TEST_F(MainDialogTest, NotificationIconComesWithItsTipReturnsWithTheShellAndGoesAtTheEnd) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(0, 0);
  const HWND window = dlg.Window();
  auto icons = IconsOf(window);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, 0u);
  EXPECT_EQ(icons[0].icon, LoadIconW(nullptr, MAKEINTRESOURCEW(131)));
  EXPECT_EQ(icons[0].callbackMessage, kMsgTray);
  EXPECT_EQ(icons[0].tip, Wide(GetText(21)));
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);
  icons = IconsOf(window);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].balloon, Wide(GetText(31)));
  EXPECT_EQ(icons[0].balloonTitle, Wide(GetText(8)));
  EXPECT_EQ(icons[0].balloonTimeout, 300000u);
  EXPECT_EQ(icons[0].balloonFlags, static_cast<DWORD>(NIIF_INFO));

  qv::shell::RestartTaskbar();
  EXPECT_TRUE(IconsOf(window).empty());
  PumpUntil([&] { return !IconsOf(window).empty(); });
  icons = IconsOf(window);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].icon, LoadIconW(nullptr, MAKEINTRESOURCEW(131)));
  EXPECT_EQ(icons[0].tip, Wide(GetText(21)));

  dlg.ClickClose();  // the question is answered OK
  ASSERT_TRUE(dlg.Ended());
  EXPECT_TRUE(IconsOf(window).empty());
}

// A hidden start shows no icon, and a restarted shell gives it none, until the flow wants
// one: here the balloon of a downloaded full package.
TEST_F(MainDialogTest, HiddenStartShowsTheIconOnlyWhenThePackageIsReady) {
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(4, 1);
  const HWND window = dlg.Window();
  EXPECT_TRUE(IconsOf(window).empty());
  qv::shell::RestartTaskbar();
  const UINT taskbarCreated = RegisterWindowMessageW(u"TaskbarCreated");
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, window, taskbarCreated, taskbarCreated, PM_REMOVE));
  DispatchMessageW(&message);
  EXPECT_TRUE(IconsOf(window).empty());
  PumpWhileChecking();
  PumpUntil([&] { return dlg.State() != CDlgMain::kDownloading; });
  ASSERT_EQ(dlg.State(), CDlgMain::kDownloaded);
  const auto icons = IconsOf(window);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, Wide(GetText(32)));
  EXPECT_EQ(icons[0].balloon, Wide(GetText(32)));
  // The dialog's end takes the icon with it.
  dialog.reset();
  EXPECT_TRUE(IconsOf(window).empty());
}

// The system menu carries the about entry; system commands 16 to 31 open the about box
// (modal, answered here by its OK button), other commands do not.
TEST_F(MainDialogTest, SystemMenuAboutEntryOpensTheAboutBoxWithItsTexts) {
  const fs::path program = fs::path(own) / fs::path(qv::ProgramPath()).filename();
  std::ofstream(program, std::ios::binary) << "program";
  ASSERT_TRUE(qv::resources::AppendToFile(program.string(),
                                          {{u"#16", u"#1", qv::version::FixedInfoBytes(8, 1, 0, 7)}}));
  OfferPackage("cab", false);
  CDlgMain& dlg = Open(4, 0);
  PumpWhileChecking();
  ASSERT_EQ(dlg.State(), CDlgMain::kFound);

  HMENU menu = GetSystemMenu(dlg.Window(), FALSE);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  EXPECT_EQ(GetMenuItemID(menu, count - 2), 0u);  // the separator
  const UINT about = GetMenuItemID(menu, count - 1);
  EXPECT_EQ(about, kIdmAboutBox);
  char16_t text[128] = {};
  GetMenuStringW(menu, about, text, 128, MF_BYCOMMAND);
  EXPECT_EQ(std::u16string(text), Wide(GetText(40) + "(&A)..."));

  struct Box {
    int templateId = 0;
    std::u16string title, ok, line;
  };
  std::vector<Box> boxes;
  winui::SetDialogShownHook([&](HWND box, int templateId) {
    Box seen;
    seen.templateId = templateId;
    char16_t buffer[256] = {};
    GetWindowTextW(box, buffer, 256);
    seen.title = buffer;
    GetDlgItemTextW(box, IDOK, buffer, 256);
    seen.ok = buffer;
    GetDlgItemTextW(box, 1006, buffer, 256);
    seen.line = buffer;
    boxes.push_back(seen);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  for (UINT command : {about, about + 15}) {
    const size_t before = boxes.size();
    PostMessageW(dlg.Window(), WM_SYSCOMMAND, command, 0);
    PumpUntil([&] { return boxes.size() > before; });
  }
  SendMessageW(dlg.Window(), WM_SYSCOMMAND, about + 16, 0);
  winui::SetDialogShownHook(nullptr);
  ASSERT_EQ(boxes.size(), 2u);
  for (const Box& box : boxes) {
    EXPECT_EQ(box.templateId, 100);
    EXPECT_EQ(box.title, Wide(GetText(40)));
    EXPECT_EQ(box.ok, Wide(GetText(3)));
    EXPECT_EQ(box.line, Wide(GetText(1) + " " + GetText(42) + " 8.1.0.7"));
  }
  EXPECT_EQ(dlg.State(), CDlgMain::kFound);  // the flow goes on
}

// The links take the client's url_info addresses (the built-in pages without them) and a
// click opens the address through the shell.
TEST_F(MainDialogTest, LinksOpenTheirUrlInfoAddresses) {
  struct Case {
    bool stored;
    std::string home, download;
  } cases[] = {{false, kProductHomePage, kManualDownloadPage},
               {true, "http://home.example/product", "http://down.example/get?x=1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    if (c.stored) {
      const std::string language = UpdateDescriptor::Instance().language;
      ASSERT_EQ(WithAddressDb([&](CppSQLite3DB& db) {
                  db.ExecDML("create table url_info(id text, lang text, url text)");
                  db.ExecDML("insert into url_info values('product-link', '" + language + "', '" + c.home + "')");
                  db.ExecDML("insert into url_info values('winclient-down', '" + language + "', '" + c.download +
                             "')");
                }),
                0);
    }
    qv::shell::ClearOpenedAddresses();
    OfferPackage("cab", false);
    CDlgMain& dlg = Open(4, 0);
    PumpWhileChecking();
    EXPECT_EQ(dlg.Control(kIdHomeLink).text, kProductHomePage);
    EXPECT_EQ(dlg.Link(kIdHomeLink).Url(), c.home);
    EXPECT_EQ(dlg.Link(kIdHomeLink).TooltipText(), c.home);
    EXPECT_EQ(dlg.Control(kIdDownloadLink).text, GetText(50));
    EXPECT_EQ(dlg.Link(kIdDownloadLink).Url(), c.download);
    EXPECT_EQ(dlg.Link(kIdDownloadLink).TextColour(), Rgb(251, 134, 56));
    EXPECT_EQ(dlg.Link(kIdHomeLink).TextColour(), Rgb(0, 0, 238));
    EXPECT_EQ(dlg.Link(kIdDownloadLink).Cursor(), LoadCursorW(nullptr, IDC_HAND));
    PostMessageW(dlg.Window(), WM_COMMAND, kIdHomeLink, 0);
    PostMessageW(dlg.Window(), WM_COMMAND, kIdDownloadLink, 0);
    PumpUntil([&] { return qv::shell::OpenedAddresses().size() >= 2; });
    const auto opened = qv::shell::OpenedAddresses();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].verb, u"open");
    EXPECT_EQ(opened[0].address, Wide(c.home));
    EXPECT_EQ(opened[0].showCommand, SW_SHOW);
    EXPECT_EQ(opened[1].address, Wide(c.download));
    dialog.reset();
    Drain();
  }
  qv::shell::ClearOpenedAddresses();
}

}  // namespace
}  // namespace rnv
