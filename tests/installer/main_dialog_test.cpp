#include <gtest/gtest.h>
#include <sys/stat.h>

#include "installer/MainDlg.h"
#include "installer/Processes.h"
#include "installer/Staging.h"
#include "InstallerFixture.h"
#include "shell/shell.h"
#include "testkit/FileSizeLimit.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace {

using namespace installer;
using namespace installer_test;

class MainDialogTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    programFiles_ = temp_.path() / "ProgramFiles";
    fs::create_directories(programFiles_);
    WriteRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                        W(programFiles_), false);
    qv::shell::SetFreeSpaceOverride(uint64_t{1} << 40);
  }
  void TearDown() override {
    dialog_.reset();
    qv::shell::SetFreeSpaceOverride(std::nullopt);
    qv::shell::SetBrowseAnswer(std::nullopt);
    InstallerTest::TearDown();
  }
  CMainDlg& Open() {
    dialog_ = std::make_unique<CMainDlg>();
    EXPECT_NE(dialog_->Create(nullptr), nullptr);
    SendMessageW(dialog_->m_hWnd, WM_INITDIALOG, 0, 0);
    return *dialog_;
  }
  SOUI::SWindow* Control(const char16_t* name) { return dialog_->FindChildByName(name); }
  int Page() { return dialog_->FindChildByName2<SOUI::STabCtrl>(u"tab_main")->GetCurSel(); }
  bool Alive() { return dialog_ && IsWindow(dialog_->m_hWnd); }

  fs::path programFiles_;
  std::unique_ptr<CMainDlg> dialog_;
};

TEST_F(MainDialogTest, FirstInstallationProposesProgramFilesAndTranslatesTheControls) {
  CMainDlg& dialog = Open();
  EXPECT_EQ(Control(u"editInstallPath")->GetWindowText(), W(programFiles_ / "Quorvel"));
  EXPECT_FALSE(dialog.OldInstall());
  EXPECT_EQ(GetPropW(dialog.m_hWnd, u"install_prop"), reinterpret_cast<HANDLE>(100));
  EXPECT_EQ(Control(u"btnInstall")->GetWindowText(), u"极速安装");
  EXPECT_EQ(Control(u"btnProtocolOK")->GetWindowText(), u"确定");
  EXPECT_EQ(Control(u"checkRunMainExe")->GetWindowText(), u"运行澜岫程");
  EXPECT_EQ(dialog.Focused(), Control(u"btnInstall"));
  EXPECT_EQ(dialog.Title(), u"安装澜岫程");
  EXPECT_EQ(Page(), 0);
}

TEST_F(MainDialogTest, AnEarlierInstallationIsProposedAsItStands) {
  WriteRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, u"D:\\Apps\\Quorvel\\Quorvel.exe", false);
  CMainDlg& dialog = Open();
  EXPECT_EQ(Control(u"editInstallPath")->GetWindowText(), u"D:\\Apps\\Quorvel\\");
  EXPECT_TRUE(dialog.OldInstall());
  EXPECT_EQ(dialog.OldFolder(), u"D:\\Apps\\Quorvel\\");
}

TEST_F(MainDialogTest, TheControlsOfPageZeroDoWhatTheySay) {
  CMainDlg& dialog = Open();
  // The licence box turns the install button off and on.
  ASSERT_TRUE(dialog.Click(u"checkAcceptProtocol"));
  EXPECT_TRUE(Control(u"btnInstall")->IsDisabled());
  EXPECT_FALSE(dialog.Click(u"btnInstall"));
  ASSERT_TRUE(dialog.Click(u"checkAcceptProtocol"));
  EXPECT_FALSE(Control(u"btnInstall")->IsDisabled());

  // Custom installation shows the folder row and makes the window taller.
  EXPECT_FALSE(Control(u"wndInstallPath")->IsVisible());
  ASSERT_TRUE(dialog.Click(u"checkCustomInstall"));
  EXPECT_TRUE(Control(u"wndInstallPath")->IsVisible());
  EXPECT_EQ(dialog.Height(), 446);
  EXPECT_EQ(dialog.MinSize(), u"648,446");
  EXPECT_EQ(Control(u"wndIntallParams")->GetAttribute(u"pos"), u"0,-170,-0,-0");

  // The folder browser: the product folder is added unless it is already the last one.
  const struct {
    const char16_t* chosen;
    std::u16string shown;
  } cases[] = {
      {u"/data/", u"/data/Quorvel"},
      {u"/data/apps/quorvel", u"/data/apps/quorvel"},
      {u"D:\\", u"D:/Quorvel"},
  };
  for (const auto& c : cases) {
    qv::shell::SetBrowseAnswer(std::u16string(c.chosen));
    ASSERT_TRUE(dialog.Click(u"btnSelPath"));
    EXPECT_EQ(Control(u"editInstallPath")->GetWindowText(), c.shown);
  }
  EXPECT_EQ(qv::shell::LastBrowseTitle(), u"选择安装路径");
  qv::shell::SetBrowseAnswer(std::nullopt);  // cancelled: unchanged
  dialog.Click(u"btnSelPath");
  EXPECT_EQ(Control(u"editInstallPath")->GetWindowText(), u"D:/Quorvel");

  ASSERT_TRUE(dialog.Click(u"checkCustomInstall"));
  EXPECT_EQ(dialog.Height(), 408);
  EXPECT_FALSE(Control(u"wndInstallPath")->IsVisible());
}

TEST_F(MainDialogTest, TooLittleSpaceRefusesWithAMessageAndStaysOnPageZero) {
  qv::shell::SetFreeSpaceOverride(209715200);  // exactly 200 MiB is not enough
  CMainDlg& dialog = Open();
  dialog.Click(u"btnInstall");
  const auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"无法在此路径安装, 可用空间不足!");
  EXPECT_EQ(boxes[0].caption, u"提示");
  EXPECT_EQ(boxes[0].owner, dialog.m_hWnd);
  EXPECT_EQ(Page(), 0);
  EXPECT_FALSE(Control(u"btn_close")->IsDisabled());
}

TEST_F(MainDialogTest, QuittingAsksOnPageZeroOnlyThroughTheCloseButtonAndWmClose) {
  CMainDlg& dialog = Open();
  SOUI::QueueMessageBoxAnswer(IDCANCEL);
  dialog.Click(u"btn_close");
  auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"是否退出安装？");
  EXPECT_EQ(boxes[0].caption, u"澜岫程");
  EXPECT_EQ(boxes[0].buttons, (std::vector<std::u16string>{u"确定", u"取消"}));
  EXPECT_TRUE(Alive());

  SendMessageW(dialog.m_hWnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_TRUE(Alive());
  SendMessageW(dialog.m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // Alt+F4: no question
  EXPECT_TRUE(SOUI::TakeMessageBoxLog().empty());
  EXPECT_FALSE(Alive());

  CMainDlg& second = Open();
  SendMessageW(second.m_hWnd, WM_CLOSE, 0, 0);  // answered OK
  EXPECT_EQ(SOUI::TakeMessageBoxLog().size(), 1u);
  EXPECT_FALSE(Alive());
}

TEST_F(MainDialogTest, AFullInstallationRunsThePagesAndTheFinishClickWritesTheRunValue) {
  ShipArchive(ClientFiles());
  CMainDlg& dialog = Open();
  fs::create_directories(temp_.path() / "Target");
  qv::shell::SetBrowseAnswer(W(temp_.path() / "Target"));
  ASSERT_TRUE(dialog.Click(u"checkCustomInstall"));
  ASSERT_TRUE(dialog.Click(u"btnSelPath"));
  dialog.Click(u"btnInstall");
  EXPECT_EQ(Page(), 1);
  EXPECT_TRUE(Control(u"btn_close")->IsDisabled());
  EXPECT_EQ(Control(u"mainLayout")->GetAttribute(u"skin"), u"bgShow1");
  auto* show = dialog.FindChildByName2<SSkinSwitch>(u"skinswitchMain");
  EXPECT_TRUE(show->Running());
  SendMessageW(dialog.m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // ignored while installing
  EXPECT_TRUE(Alive());

  ASSERT_TRUE(PumpUntil([&] { return Page() == 2; }));
  EXPECT_FALSE(show->Running());
  EXPECT_FALSE(Control(u"btn_close")->IsDisabled());
  EXPECT_EQ(Control(u"textStateInfo")->GetWindowText(), u"正在注册组件...");
  EXPECT_EQ(dialog.FindChildByName2<SOUI::SProgress>(u"progInstall")->GetValue(), 100);
  const fs::path target = temp_.path() / "Target" / "Quorvel";
  EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program");

  const auto desktop = qv::shell::ReadLink((Shell("CommonDesktop") / "澜岫程.lnk").string());
  EXPECT_EQ(desktop.at("Target"), (target / "Quorvel.exe").string());
  EXPECT_EQ(desktop.at("WorkingDirectory"), target.string());
  EXPECT_EQ(desktop.at("IconLocation"), (target / "setup_logo.ico").string());
  EXPECT_EQ(desktop.at("ShowCommand"), "5");
  const fs::path group = Shell("CommonPrograms") / "澜岫程";
  EXPECT_EQ(qv::shell::ReadLink((group / "卸载澜岫程.lnk").string()).at("Target"), (target / "uninst.exe").string());
  EXPECT_EQ(qv::shell::ReadLink((group / "卸载澜岫程.lnk").string()).count("IconLocation"), 0u);
  EXPECT_EQ(qv::shell::ReadLink((group / "澜岫程首页.lnk").string()).at("IconLocation"), (target / "web.ico").string());

  dialog.Click(u"checkRunMainExe");  // untick: the client (no program here) is not started
  dialog.Click(u"btnFinished");
  EXPECT_FALSE(Alive());
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Quorvel"),
            u"\"" + W(target / "Quorvel.exe") + u"\" -start");
}

TEST_F(MainDialogTest, AFailedInstallationShowsTheFailureBoxAndCloses) {
  std::string damaged = BuildZip(temp_.path(), {{"a.bin", std::string(4000, 'a')}});
  for (size_t i = 40; i < 50; ++i) damaged[i] = static_cast<char>(0xFF);
  qv::resources::Add(nullptr, u"ZIPRES", u"#115", damaged);
  CMainDlg& dialog = Open();
  dialog.Click(u"btnInstall");
  ASSERT_TRUE(PumpUntil([&] { return !Alive(); }));
  const auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"安装失败，建议您重启系统重新安装!");
  (void)dialog;
}

// What the stand-in for the old version's uninstaller does besides noting its start.
struct OldUninstaller {
  bool removes = true;       // removes the earlier installation and its shortcut
  bool leavesLog = false;    // ...but leaves its folder, with its log in it
  bool removesKeys = false;  // removes its registry entries too
  bool cutOff = false;       // cut off half-way: the rest removed, the client's program not yet
};

// An earlier version newer than 7.3.0.0 whose uninstaller removes it, under `root`: its files,
// its registry entries and its desktop shortcut. Its uninstaller is a script that notes what
// lay in the staging folder beside the installation when it started, does what `does` says
// (or leaves the folder as it is), and last notes its command line in Ran(root).
fs::path InstallOldVersion(const fs::path& root, const OldUninstaller& does, const fs::path& desktop) {
  const fs::path old = root / "OldApps" / "Quorvel";
  fs::create_directories(old);
  std::ofstream(old / "Quorvel.exe") << "old client";
  std::ofstream(old / "stale.dll") << "old";
  const std::string ran = (root / "uninstaller-ran").string();
  std::ofstream script(old / "uninst.exe");
  script << "#!/bin/sh\n"
         << "ls -A '" << (old.parent_path() / ".Quorvel.new").string() << "' > '" << ran << ".staged' 2>&1\n";
  if (does.cutOff) {
    script << "find '" << old.string() << "' -mindepth 1 ! -name Quorvel.exe -delete\n";
  } else if (does.removes) {
    script << "rm -rf '" << old.string() << "' '" << (desktop / "澜岫程.lnk").string() << "'\n";
  }
  if (does.leavesLog) script << "mkdir '" << old.string() << "' && echo removed > '" << (old / "uninst.log").string() << "'\n";
  if (does.removesKeys) {
    const fs::path keys = fs::path(qv::registry::Root()) / "HKEY_LOCAL_MACHINE" / "software" / "microsoft" / "windows" /
                          "currentversion";
    script << "rm -rf '" << (keys / "app paths" / "quorvel.exe").string() << "' '"
           << (keys / "uninstall" / "quorvel").string() << "'\n";
  }
  script << "echo \"$@\" > '" << ran << ".tmp' && mv '" << ran << ".tmp' '" << ran << "'\n";
  script.close();
  chmod((old / "uninst.exe").c_str(), 0755);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr, W(old / "Quorvel.exe"), false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion", u"8.0.0.1", false);
  fs::create_directories(desktop);
  std::ofstream(desktop / "澜岫程.lnk") << "old link";
  return old;
}
fs::path InstallOldVersion(const fs::path& root, bool removes, const fs::path& desktop) {
  OldUninstaller does;
  does.removes = removes;
  return InstallOldVersion(root, does, desktop);
}
fs::path Ran(const fs::path& root) { return root / "uninstaller-ran"; }

// The old version's uninstaller starts only once every new file is unpacked beside the
// installation, and message 4024 (which it sends when done) puts them in place: over nothing
// where it removed the earlier installation, over what it left otherwise.
TEST_F(MainDialogTest, ANewerOldVersionIsHandedToItsUninstallerOnceTheNewFilesAreInAndResumedBy4024) {
  ShipArchive(ClientFiles());
  for (const bool removes : {true, false}) {
    const fs::path root = temp_.path() / (removes ? "removes" : "leaves");
    const fs::path old = InstallOldVersion(root, removes, Shell("CommonDesktop"));
    CMainDlg& dialog = Open();
    dialog.Click(u"btnInstall");
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(Ran(root)); })) << removes;
    EXPECT_EQ(ReadFile(Ran(root)), "-uninstall_slience\n");
    const std::string staged = ReadFile(root / "uninstaller-ran.staged");
    for (const char* name : {"Quorvel.exe", "Skins", "libPicpaint.so", "libSoundcue.so", "setup_logo.ico", "uninst.exe"})
      EXPECT_NE(staged.find(name), std::string::npos) << name << " was not there when the uninstaller started: " << staged;
    EXPECT_EQ(Control(u"textStateInfo")->GetWindowText(), u"正在删除旧版本...");
    EXPECT_EQ(dialog.FindChildByName2<SOUI::SProgress>(u"progInstall")->GetValue(), 10);
    EXPECT_EQ(Page(), 1);
    EXPECT_FALSE(dialog.Worker().IsRunning());

    PostMessageW(dialog.m_hWnd, 4024, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return Page() == 2; })) << removes;
    EXPECT_FALSE(dialog.Worker().RemoveOld());
    EXPECT_EQ(ReadFile(old / "Quorvel.exe"), "client program") << removes;
    EXPECT_EQ(ReadFile(old / "Skins" / "Default" / "face.png"), "png") << removes;
    EXPECT_EQ(fs::exists(old / "stale.dll"), !removes);  // what the uninstaller left stays
    EXPECT_EQ(Names(old.parent_path()), std::vector<std::string>{"Quorvel"}) << removes;
    EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion"), u"10.3.0.253");
    dialog_.reset();
  }
}

// An uninstaller that cannot be started leaves the removal to the installer: the staged files
// replace the earlier installation without waiting for message 4024.
TEST_F(MainDialogTest, AnOldUninstallerThatCannotStartLeavesTheRemovalToTheInstaller) {
  ShipArchive(ClientFiles());
  const fs::path root = temp_.path() / "upgrade";
  const fs::path old = InstallOldVersion(root, true, Shell("CommonDesktop"));
  chmod((old / "uninst.exe").c_str(), 0644);
  CMainDlg& dialog = Open();
  dialog.Click(u"btnInstall");
  ASSERT_TRUE(PumpUntil([&] { return Page() == 2; }));
  EXPECT_TRUE(dialog.Worker().RemoveOld());
  EXPECT_FALSE(fs::exists(Ran(root)));
  EXPECT_EQ(ReadFile(old / "Quorvel.exe"), "client program");
  EXPECT_FALSE(fs::exists(old / "stale.dll"));
  EXPECT_EQ(Names(old.parent_path()), std::vector<std::string>{"Quorvel"});
}

// Once the old version's uninstaller has removed the earlier installation (the whole folder,
// or the client but not its folder, a log left in it), the staged new files are all the user
// has: when they cannot be put in place (nothing beside the folder may be written, as a refused
// rename), the failure is said, they stay beside it, and the next run puts them at the client's
// path, keeping what the uninstaller left.
TEST_F(MainDialogTest, NewFilesThatCannotBePutInPlaceAfterTheUninstallerRanAreKeptForTheNextRun) {
  ShipArchive(ClientFiles());
  for (const bool leavesLog : {false, true}) {
    const fs::path root = temp_.path() / (leavesLog ? "leaves its folder" : "removes its folder");
    OldUninstaller does;
    does.leavesLog = leavesLog;
    const fs::path old = InstallOldVersion(root, does, Shell("CommonDesktop"));
    const fs::path apps = old.parent_path();
    const std::vector<std::string> left =
        leavesLog ? std::vector<std::string>{".Quorvel.new", "Quorvel"} : std::vector<std::string>{".Quorvel.new"};
    CMainDlg& dialog = Open();
    dialog.Click(u"btnInstall");
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(Ran(root)); })) << root;
    ASSERT_EQ(fs::exists(old), leavesLog) << root;
    setenv("QV_ADMIN_FOLDERS", apps.c_str(), 1);
    PostMessageW(dialog.m_hWnd, 4024, 0, 0);
    const bool ended = PumpUntil([&] { return !Alive(); });
    unsetenv("QV_ADMIN_FOLDERS");
    ASSERT_TRUE(ended) << root;
    const auto boxes = SOUI::TakeMessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u) << root;
    EXPECT_EQ(boxes[0].text, u"安装失败，建议您重启系统重新安装!");
    EXPECT_EQ(Names(apps), left) << root;
    EXPECT_EQ(ReadFile(apps / ".Quorvel.new" / "Quorvel.exe"), "client program") << root;

    // A run that cannot move them either keeps them for the one after.
    setenv("QV_ADMIN_FOLDERS", apps.c_str(), 1);
    Open();
    unsetenv("QV_ADMIN_FOLDERS");
    EXPECT_EQ(Names(apps), left) << root;
    dialog_.reset();

    Open();
    EXPECT_EQ(Names(apps), std::vector<std::string>{"Quorvel"}) << root;
    EXPECT_EQ(ReadFile(old / "Quorvel.exe"), "client program") << root;
    EXPECT_EQ(ReadFile(old / "Skins" / "Default" / "face.png"), "png") << root;
    if (leavesLog) {
      EXPECT_EQ(ReadFile(old / "uninst.log"), "removed\n");
    }
    dialog_.reset();
  }
}

// A write that fails half-way through the unpacking (the disk takes no more) comes before the
// old version's uninstaller is started: the earlier installation, its shortcut and registry
// entries stay as they were, and the failure is said.
TEST_F(MainDialogTest, AWriteThatFailsBeforeTheHandOverLeavesTheOldVersionWholeAndItsUninstallerUnstarted) {
  const fs::path root = temp_.path() / "upgrade";
  InstallOldVersion(root, true, Shell("CommonDesktop"));
  const size_t limit = FakeComServer().size() + 4096;
  std::vector<ZipItem> files = ClientFiles();
  files.insert(files.begin() + 3, ZipItem("Skins/huge.bin", std::string(2 * limit, 'q')));
  ShipArchive(files);
  CMainDlg& dialog = Open();
  const auto before = SnapshotOf(temp_.path());
  {
    const testkit::FileSizeLimit full(limit);
    dialog.Click(u"btnInstall");
    ASSERT_TRUE(PumpUntil([&] { return !Alive() || fs::exists(Ran(root)); }));
    if (Alive()) {
      PostMessageW(dialog.m_hWnd, 4024, 0, 0);  // as the uninstaller does when it is done
      ASSERT_TRUE(PumpUntil([&] { return !Alive(); }));
    }
  }
  EXPECT_FALSE(fs::exists(Ran(root))) << "the old version's uninstaller started before the new files were in";
  const auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"安装失败，建议您重启系统重新安装!");
  EXPECT_EQ(SnapshotOf(temp_.path()), before);
}

// A run cut off while replacing the installation (a crash, a power loss) leaves the new files
// beside the folder, the earlier installation set aside beside it, or both. The next run puts
// the complete copy back at the client's path before it shows its first page, and removes
// what is left beside it.
TEST_F(MainDialogTest, ALaterRunPutsTheClientBackFromWhatAnInterruptedReplacementLeft) {
  // The leftovers of a real run: the new files as they were when the old version's uninstaller
  // started (it removes nothing here), and the installation as it was.
  ShipArchive(ClientFiles());
  const fs::path root = temp_.path() / "upgrade";
  const fs::path old = InstallOldVersion(root, false, Shell("CommonDesktop"));
  const fs::path apps = old.parent_path();
  Open().Click(u"btnInstall");
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(Ran(root)); }));
  dialog_.reset();  // the run ends here
  ASSERT_EQ(Names(apps), (std::vector<std::string>{".Quorvel.new", "Quorvel"}));
  const fs::path kept = temp_.path() / "kept";
  fs::create_directories(kept);
  fs::copy(apps, kept, fs::copy_options::recursive);

  const std::vector<std::string> newFiles = {"Quorvel.exe",    "Skins",          "libPicpaint.so",
                                             "libSoundcue.so", "setup_logo.ico", "uninst.exe"};
  const std::vector<std::string> oldFiles = {"Quorvel.exe", "stale.dll", "uninst.exe"};
  std::vector<std::string> mergedFiles = newFiles;
  mergedFiles.insert(mergedFiles.begin() + 5, "stale.dll");
  const std::vector<std::string> leftFiles = {"Quorvel.exe",    "Skins",          "libPicpaint.so", "libSoundcue.so",
                                              "settings.ini",   "setup_logo.ico", "uninst.exe"};
  enum Copy { kNone, kOld, kNew, kMerged, kLeft, kKept };
  enum New { kNoNew, kWhole, kMissingOne };
  const struct {
    const char* what;
    Copy atPath;
    New newBeside;
    bool oldBeside;
    bool mergeCutOff;
    Copy expected;
    bool movedChangedSince = false;
  } cases[] = {
      {"both beside, nothing at the path", kNone, kWhole, true, false, kNew},
      {"the new files alone, the earlier installation removed by its uninstaller", kNone, kWhole, false, false, kNew},
      {"the earlier installation set aside alone", kNone, kNoNew, true, false, kOld},
      // A copy marked complete that has lost a file since is no complete copy.
      {"the new files missing one beside the set-aside earlier installation", kNone, kMissingOne, true, false, kOld},
      // Cut off before the old version's uninstaller finished: what stands at the path cannot
      // be told complete, so the complete new files go over it.
      {"the new files beside the earlier installation", kOld, kWhole, false, false, kMerged},
      {"the earlier installation beside the new one", kNew, kNoNew, true, false, kNew},
      // The new files were being moved over a folder that stays: one is in, the file it
      // replaced kept beside; the rest go in, and what the folder had besides stays.
      {"a merge into the folder cut off half-way", kOld, kWhole, false, true, kMerged},
      // ...and the file it moved in has changed since: the new files can no longer be told
      // complete, and neither they nor the file the merge displaced are removed.
      {"a merge cut off half-way whose moved file changed since", kOld, kWhole, false, true, kKept, true},
      // The uninstaller removed the earlier installation but for a file of the user's.
      {"the new files beside what the uninstaller left of the folder", kLeft, kWhole, false, false, kLeft},
  };
  for (const auto& c : cases) {
    fs::remove_all(apps);
    fs::create_directories(apps);
    const fs::path oldCopy = kept / "Quorvel", newCopy = kept / ".Quorvel.new";
    if (c.atPath == kOld || c.atPath == kNew)
      fs::copy(c.atPath == kOld ? oldCopy : newCopy, old, fs::copy_options::recursive);
    if (c.atPath == kLeft) {
      fs::create_directories(old);
      std::ofstream(old / "settings.ini") << "the user's";
    }
    if (c.newBeside != kNoNew) fs::copy(newCopy, apps / ".Quorvel.new", fs::copy_options::recursive);
    if (c.newBeside == kMissingOne) fs::remove(apps / ".Quorvel.new" / "setup_logo.ico");
    // The earlier installation set aside, and a merge's backup, carry the mark a run gives them.
    if (c.oldBeside) {
      fs::copy(oldCopy, apps / ".Quorvel.old", fs::copy_options::recursive);
      ASSERT_TRUE(WriteOwnMark(W(apps / ".Quorvel.old"), kAsideKind));
    }
    if (c.mergeCutOff) {
      fs::create_directories(apps / ".Quorvel.old");
      ASSERT_TRUE(WriteOwnMark(W(apps / ".Quorvel.old"), kBackupKind));
      fs::rename(old / "Quorvel.exe", apps / ".Quorvel.old" / "Quorvel.exe");
      fs::rename(apps / ".Quorvel.new" / "Quorvel.exe", old / "Quorvel.exe");
      if (c.movedChangedSince) std::ofstream(old / "Quorvel.exe", std::ios::app) << " patched";
    }

    Open();
    if (c.expected == kKept) {
      EXPECT_EQ(Names(apps), (std::vector<std::string>{".Quorvel.new", ".Quorvel.old", "Quorvel"})) << c.what;
      EXPECT_EQ(ReadFile(apps / ".Quorvel.old" / "Quorvel.exe"), "old client") << c.what;
      EXPECT_EQ(ReadFile(apps / ".Quorvel.new" / "setup_logo.ico"), ReadFile(newCopy / "setup_logo.ico")) << c.what;
      dialog_.reset();
      continue;
    }
    EXPECT_EQ(Names(apps), std::vector<std::string>{"Quorvel"}) << c.what;
    EXPECT_EQ(ReadFile(old / "Quorvel.exe"), c.expected == kOld ? "old client" : "client program") << c.what;
    EXPECT_EQ(Names(old), c.expected == kOld      ? oldFiles
                          : c.expected == kNew    ? newFiles
                          : c.expected == kMerged ? mergedFiles
                                                  : leftFiles)
        << c.what;
    if (c.expected == kMerged) {
      EXPECT_EQ(ReadFile(old / "Skins" / "Default" / "face.png"), "png");
    }
    EXPECT_EQ(Control(u"editInstallPath")->GetWindowText(), W(old) + u"/") << c.what;
    dialog_.reset();
  }
}

// The old version's uninstaller starts and the run ends before message 4024: the uninstaller
// is cut off half-way (a power loss: the client's program is still there, the rest is gone),
// or it removes the folder (one the user chose) with its registry entries and the window is
// closed while it waits. The next run finds the staged client where the last one staged it,
// and takes it over what is left, never the broken copy for a client.
TEST_F(MainDialogTest, TheNextRunPutsTheStagedClientInAfterAnUninstallerThatNeverSent4024) {
  ShipArchive(ClientFiles());
  const struct {
    const char* what;
    bool cutOff;
    bool removesKeys;
    std::vector<std::string> left;  // of the folder when the run ended
  } cases[] = {
      {"the uninstaller cut off half-way", true, false, {"Quorvel.exe"}},
      {"the folder and the registry entries removed, the window closed", false, true, {}},
  };
  for (const auto& c : cases) {
    const fs::path root = temp_.path() / c.what;
    OldUninstaller does;
    does.cutOff = c.cutOff;
    does.removesKeys = c.removesKeys;
    const fs::path old = InstallOldVersion(root, does, Shell("CommonDesktop"));
    Open().Click(u"btnInstall");
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(Ran(root)); })) << c.what;
    dialog_.reset();  // the run ends here
    ASSERT_EQ(fs::exists(old) ? Names(old) : std::vector<std::string>{}, c.left) << c.what;
    ASSERT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr).has_value(), !c.removesKeys) << c.what;

    Open();
    EXPECT_EQ(Names(old.parent_path()), std::vector<std::string>{"Quorvel"}) << c.what;
    EXPECT_EQ(ReadFile(old / "Quorvel.exe"), "client program") << c.what;
    EXPECT_EQ(ReadFile(old / "Skins" / "Default" / "face.png"), "png") << c.what;
    EXPECT_EQ(Names(old), (std::vector<std::string>{"Quorvel.exe", "Skins", "libPicpaint.so", "libSoundcue.so",
                                                    "setup_logo.ico", "uninst.exe"}))
        << c.what;
    EXPECT_FALSE(fs::exists(Shell("CommonAppData") / "Quorvel" / "Install.ini")) << c.what;  // nothing left to look for
    dialog_.reset();
  }
}

TEST(ProgressFormula, TruncatesThePercentageOfEntriesDone) {
  EXPECT_EQ(CMainDlg::ProgressOf(3, 0), 33);
  EXPECT_EQ(CMainDlg::ProgressOf(3, 1), 66);
  EXPECT_EQ(CMainDlg::ProgressOf(3, 2), 100);
  EXPECT_EQ(CMainDlg::ProgressOf(7, 6), 100);
  EXPECT_EQ(CMainDlg::ProgressOf(1000, 0), 0);
}

TEST_F(MainDialogTest, TheSlideshowFadesHoldsAndMovesOnFrameByFrame) {
  CMainDlg& dialog = Open();
  dialog.Click(u"btnInstall");  // starts the show (no archive: the worker ends without a word)
  auto* show = dialog.FindChildByName2<SSkinSwitch>(u"skinswitchMain");
  ASSERT_TRUE(show->Running());
  for (int i = 0; i < 79; ++i) dialog.RunAnimationFrame();
  EXPECT_TRUE(show->FadingIn());  // holding at full strength
  EXPECT_EQ(show->Fade(), 255);
  dialog.RunAnimationFrame();
  EXPECT_FALSE(show->FadingIn());
  for (int i = 0; i < 16; ++i) dialog.RunAnimationFrame();
  EXPECT_EQ(show->Slide(), 0);
  EXPECT_EQ(show->Fade(), 15);
  dialog.RunAnimationFrame();
  EXPECT_EQ(show->Slide(), 1);
  EXPECT_EQ(show->Fade(), 0);
  EXPECT_TRUE(show->FadingIn());
  dialog.RunAnimationFrame();
  dialog.Paint();
  bool drewSlide = false;
  for (const auto& op : dialog.PaintLog())
    if (op.control == u"skinswitchMain" && op.skin == u"bgShow2") {
      EXPECT_EQ(op.alpha, 255 * 15 / 256);
      drewSlide = true;
    }
  EXPECT_TRUE(drewSlide);
}

class GatesTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    app_.reset();  // the program makes its own
  }
};

TEST_F(GatesTest, AnInstalledVersionAsNewAsThisOneRefuses) {
  for (const char16_t* installed : {u"10.3", u"10.10", u"10.3.0.253"}) {
    WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion", installed, false);
    EXPECT_EQ(InstallerMain(nullptr, u""), 0);
    const auto boxes = SOUI::TakeMessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"您机器安装的版本已经是最新版,请将其卸载后再继续安装!");
    EXPECT_EQ(boxes[0].caption, u"澜岫程");
    EXPECT_EQ(boxes[0].owner, nullptr);
  }
  EXPECT_EQ(InstallerMain(nullptr, u"-install_slience"), 0);  // silent: refused without a word
  EXPECT_TRUE(SOUI::TakeMessageBoxLog().empty());
}

TEST_F(GatesTest, ASilentInstallationRunsToTheEndWithoutAWindowOrQuestion) {
  const fs::path programs = temp_.path() / "ProgramFiles";
  fs::create_directories(programs);
  WriteRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                      W(programs), false);
  WriteRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion", u"10.2.9.999", false);
  ShipArchive(ClientFiles());
  qv::shell::SetFreeSpaceOverride(uint64_t{1} << 40);
  EXPECT_EQ(InstallerMain(nullptr, u"x -install_slience y"), 0);
  qv::shell::SetFreeSpaceOverride(std::nullopt);
  EXPECT_TRUE(SOUI::TakeMessageBoxLog().empty());
  EXPECT_EQ(ReadFile(programs / "Quorvel" / "Quorvel.exe"), "client program");
  EXPECT_TRUE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk"));
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion"), u"10.3.0.253");
  // Silent mode never writes the start-with-Windows value.
  EXPECT_FALSE(ReadRegistryString(HKEY_CURRENT_USER, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Quorvel")
                   .has_value());
}

// A second installer is refused by the single-instance gate before it ends any process: the
// first one's client, uninstaller and updater are left alone.
TEST_F(GatesTest, ASecondInstallerEndsNoProcessBeforeItIsRefused) {
  HANDLE first = CreateMutexW(nullptr, FALSE, u"Quorvel_Install");
  ASSERT_NE(first, nullptr);
  const fs::path program = temp_.path() / "rnv.exe";
  fs::copy_file("/bin/sleep", program);
  std::u16string command = u"\"" + W(program) + u"\" 60";
  PROCESS_INFORMATION info{};
  STARTUPINFOW startup{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  // The program name shows once the child has replaced its image.
  for (int i = 0; i < 3000 && installer::CountProcesses(u"rnv.exe", false) == 0; ++i) usleep(10000);
  ASSERT_EQ(installer::CountProcesses(u"rnv.exe", false), 1);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);

  EXPECT_EQ(InstallerMain(nullptr, u"-install_slience"), 0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);  // still running
  EXPECT_EQ(InstallerMain(nullptr, u""), 0);
  const auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"安装程序已经在运行!");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);

  TerminateProcess(info.hProcess, 0);
  WaitForSingleObject(info.hProcess, 5000);
  CloseHandle(info.hProcess);
  CloseHandle(first);
}

// A silent install (as the updater starts it) whose archive resource is empty ends, with the
// failure said, instead of waiting on its first page for ever.
TEST_F(GatesTest, ASilentInstallWithoutItsArchiveEnds) {
  const fs::path programs = temp_.path() / "ProgramFiles";
  fs::create_directories(programs);
  WriteRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                      W(programs), false);
  qv::resources::Add(nullptr, u"ZIPRES", u"#115", std::string());
  qv::shell::SetFreeSpaceOverride(uint64_t{1} << 40);
  EXPECT_EQ(InstallerMain(nullptr, u"-install_slience"), 0);
  qv::shell::SetFreeSpaceOverride(std::nullopt);
  const auto boxes = SOUI::TakeMessageBoxLog();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"安装失败，建议您重启系统重新安装!");
  EXPECT_FALSE(fs::exists(programs / "Quorvel" / "Quorvel.exe"));
}

}  // namespace
