#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "installer/Processes.h"
#include "installer/Staging.h"
#include "installer/WorkerThread.h"
#include "InstallerFixture.h"
#include "testkit/FileSizeLimit.h"
#include "WaitingProgram.h"
#include "win32/ini.h"

namespace {

using namespace installer;
using namespace installer_test;

TEST(Channel, TheNumberAfterTheLastDotOfTheTitleNamesTheChannel) {
  const struct {
    const char16_t* file;
    const char16_t* id;
    const char16_t* name;
  } cases[] = {
      {u"Installer.exe", u"", u""},          {u"Installer.7.exe", u"7", u"crm02dlPC"},
      {u"Installer.1.exe", u"1", u"baidudlpc"}, {u"Installer.10.exe", u"10", u"crm05dlPC"},
      {u"Installer.11.exe", u"11", u""},     {u"Installer.x.exe", u"0", u""},
      {u"Installer", u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string id, name;
    ChannelOf(c.file, &id, &name);
    EXPECT_EQ(id, c.id) << qv::Utf16ToUtf8(c.file);
    EXPECT_EQ(name, c.name) << qv::Utf16ToUtf8(c.file);
  }
}

TEST(ProductFolder, TheLastComponentDecidesIgnoringCase) {
  const struct {
    const char16_t* folder;
    bool product;
  } cases[] = {
      {u"C:\\Program Files\\Quorvel", true}, {u"D:\\Apps\\quorvel\\", true}, {u"/opt/Quorvel/", true},
      {u"  /opt/QUORVEL  ", true},           {u"D:\\Tools", false},           {u"Quorvel", true},
      {u" Quorvel", false},  // without a separator the untrimmed text counts
      {u"/opt/Quorvel2", false},             {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsProductFolder(c.folder), c.product) << qv::Utf16ToUtf8(c.folder);
}

class WorkerTest : public InstallerTest {};

TEST_F(WorkerTest, DeleteDirectoryRemovesTreesButNotReadOnlyFilesNorLinkTargets) {
  const fs::path old = temp_.path() / "old";
  fs::create_directories(old / "a" / "b");
  std::ofstream(old / "a" / "b" / "f.txt") << "x";
  fs::create_directories(temp_.path() / "keep");
  std::ofstream(temp_.path() / "keep" / "precious.txt") << "keep me";
  fs::create_directory_symlink(temp_.path() / "keep", old / "link");
  EXPECT_TRUE(DeleteDirectory(W(old)));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadFile(temp_.path() / "keep" / "precious.txt"), "keep me");

  fs::create_directories(old);
  std::ofstream(old / "ro.txt") << "r";
  chmod((old / "ro.txt").c_str(), 0444);
  EXPECT_FALSE(DeleteDirectory(W(old)));
  EXPECT_TRUE(fs::exists(old / "ro.txt"));
  EXPECT_FALSE(DeleteDirectory(W(temp_.path() / "missing")));
}

TEST_F(WorkerTest, ComServersAreCalledFromTheGivenFolderAndMissingOnesSkipped) {
  const fs::path folder = temp_.path() / "servers";
  fs::create_directories(folder);
  std::ofstream(folder / "libPicpaint.so", std::ios::binary) << FakeComServer();
  RegisterComServers(W(folder) + u"/");
  UnregisterComServers(W(folder));
  const std::string log = ComLog();
  EXPECT_NE(log.find("register " + (folder / "libPicpaint.so").string()), std::string::npos) << log;
  EXPECT_NE(log.find("unregister " + (folder / "libPicpaint.so").string()), std::string::npos) << log;
  EXPECT_EQ(log.find("Soundcue"), std::string::npos);
  EXPECT_FALSE(CallDllRegistration(W(folder / "Soundcue.dll"), false));
  EXPECT_TRUE(CallDllRegistration(W(folder / "Picpaint.dll"), false));
}

// A window that records what the worker posts.
struct Recorder {
  static std::vector<std::pair<UINT, std::pair<WPARAM, LPARAM>>>& Seen() {
    static std::vector<std::pair<UINT, std::pair<WPARAM, LPARAM>>> seen;
    return seen;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= kMsgRemovingOld && message <= kMsgFailed) Seen().push_back({message, {wParam, lParam}});
    return DefWindowProcW(window, message, wParam, lParam);
  }
  Recorder() {
    Seen().clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"InstallRecorder";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"InstallRecorder", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  ~Recorder() {
    DestroyWindow(window);
    UnregisterClassW(u"InstallRecorder", nullptr);
  }
  bool Ended() const {
    for (auto& [message, params] : Seen())
      if (message == kMsgFinished || message == kMsgFailed) return true;
    return false;
  }
  std::vector<UINT> Messages() const {
    std::vector<UINT> messages;
    for (auto& entry : Seen()) messages.push_back(entry.first);
    return messages;
  }
  HWND window;
};

// Runs one installation of the shipped archive into `folder` (removing `old` when given)
// and gives the messages the window got, up to the last one.
std::vector<UINT> Install(const fs::path& folder, const std::u16string* old = nullptr) {
  Recorder recorder;
  CUnzipFileThread worker;
  worker.SetTarget(recorder.window);
  worker.SetInstallDir(W(folder));
  worker.SetOldDir(old, old != nullptr);
  EXPECT_TRUE(worker.Start());
  EXPECT_TRUE(PumpUntil([&] { return recorder.Ended(); }));
  return recorder.Messages();
}

TEST_F(WorkerTest, InstallsTheArchiveRegistersAndReportsEachStage) {
  ShipArchive(ClientFiles());
  const fs::path old = temp_.path() / "old" / "Quorvel";
  fs::create_directories(old);
  std::ofstream(old / "stale.dll") << "old";
  fs::create_directories(Shell("CommonPrograms") / "澜岫程");
  std::ofstream(Shell("CommonDesktop") / "澜岫程.lnk") << "old link";

  Recorder recorder;
  CUnzipFileThread worker;
  worker.SetTarget(recorder.window);
  const fs::path target = temp_.path() / "Apps" / "Quorvel";
  fs::create_directories(target.parent_path());
  worker.SetInstallDir(W(target));
  const std::u16string oldText = W(old) + u"/";
  worker.SetOldDir(&oldText, true);
  EXPECT_EQ(worker.InstallDir(), W(target) + u"/");
  EXPECT_EQ(worker.OldDir(), W(old));
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(PumpUntil([&] { return recorder.Ended(); }));

  const std::vector<UINT> expected = {kMsgRemovingOld,    kMsgEntryUnpacked, kMsgEntryUnpacked, kMsgEntryUnpacked,
                                      kMsgEntryUnpacked,  kMsgEntryUnpacked, kMsgEntryUnpacked, kMsgEntryUnpacked,
                                      kMsgUnpacked,       kMsgRegistryWritten, kMsgFinished};
  EXPECT_EQ(recorder.Messages(), expected);
  EXPECT_EQ(Recorder::Seen()[0].second.second, 10);
  EXPECT_EQ(Recorder::Seen()[7].second, std::make_pair(WPARAM{7}, LPARAM{6}));
  EXPECT_EQ(worker.CurrentEntryName(), u"Skins/Default/face.png");

  EXPECT_FALSE(fs::exists(old));  // its last component is the product folder
  EXPECT_FALSE(fs::exists(Shell("CommonPrograms") / "澜岫程"));
  EXPECT_FALSE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk"));
  EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program");
  EXPECT_EQ(ReadFile(target / "Skins" / "Default" / "face.png"), "png");

  const std::u16string dir = W(target) + u"/";
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr), dir + u"Quorvel.exe");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"UninstallString"), dir + u"uninst.exe");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayVersion"), u"10.3.0.253");
  EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, u"Quorvel\\shell\\open\\command", nullptr),
            u"\"" + dir + u"Quorvel.exe\" \"%1\"");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Quorvel", 0, KEY_READ, &key), 0);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"URL Protocol", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, 2u);  // REG_EXPAND_SZ
  RegCloseKey(key);
  EXPECT_EQ(ReadRegistryString(HKEY_CLASSES_ROOT, u"Quorvel.zqe\\shell\\open\\command", nullptr),
            dir + u"ZARB.exe %1");

  const std::string log = ComLog();
  EXPECT_NE(log.find("register " + (target / "libPicpaint.so").string()), std::string::npos) << log;
  EXPECT_NE(log.find("register " + (target / "libSoundcue.so").string()), std::string::npos) << log;

  // The test program's own name has no channel suffix: both values empty.
  const std::u16string ini = W(Shell("CommonAppData") / "Quorvel" / "Config.ini");
  WCHAR value[64] = u"unset";
  GetPrivateProfileStringW(u"CHANNEL", u"id", u"unset", value, 64, ini.c_str());
  EXPECT_EQ(std::u16string(value), u"");
}

TEST_F(WorkerTest, AnEmptyArchiveStillRegistersAndADamagedOneFails) {
  ShipArchive({});
  EXPECT_EQ(Install(temp_.path() / "empty"), (std::vector<UINT>{kMsgUnpacked, kMsgRegistryWritten, kMsgFinished}));
  std::string damaged = BuildZip(temp_.path(), {{"a.bin", std::string(4000, 'a')}, {"b.bin", "b"}});
  for (size_t i = 40; i < 50; ++i) damaged[i] = static_cast<char>(0xFF);
  qv::resources::Add(nullptr, u"ZIPRES", u"#115", damaged);
  Recorder recorder;
  CUnzipFileThread worker;
  worker.SetTarget(recorder.window);
  worker.SetInstallDir(W(temp_.path() / "broken"));
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(PumpUntil([&] { return recorder.Ended(); }));
  EXPECT_EQ(recorder.Messages(), std::vector<UINT>{kMsgFailed});
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr),
            W(temp_.path() / "empty") + u"/Quorvel.exe");  // still the empty installation's
  EXPECT_FALSE(fs::exists(temp_.path() / "broken" / "b.bin"));  // nothing after the failing entry
}

// An archive resource that is empty (or missing: the resource table of a test starts without
// one) is a failure the window hears of, never a worker that ends without a word.
TEST_F(WorkerTest, AnEmptyArchiveResourceIsReportedAsAFailure) {
  qv::resources::Add(nullptr, u"ZIPRES", u"#115", std::string());
  Recorder recorder;
  CUnzipFileThread worker;
  worker.SetTarget(recorder.window);
  worker.SetInstallDir(W(temp_.path() / "nothing"));
  worker.SetOldDir(nullptr, false);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(PumpUntil([&] { return recorder.Ended(); }));
  EXPECT_EQ(recorder.Messages(), std::vector<UINT>{kMsgFailed});
  EXPECT_FALSE(ReadRegistryString(HKEY_LOCAL_MACHINE, kAppPathsKey, nullptr).has_value());
}

// An installer whose archive is missing, empty, no archive at all, or one that opens but
// whose data is damaged changes nothing: the client keeps running, and the earlier
// installation, its shortcuts and its COM servers stay; the window hears of the failure alone.
TEST_F(WorkerTest, ABrokenArchiveLeavesTheEarlierInstallationAlone) {
  const fs::path old = temp_.path() / "old" / "Quorvel";
  fs::create_directories(old);
  std::ofstream(old / "stale.dll") << "old";
  std::ofstream(old / "libPicpaint.so", std::ios::binary) << FakeComServer();
  fs::create_directories(Shell("CommonDesktop"));
  std::ofstream(Shell("CommonDesktop") / "澜岫程.lnk") << "old link";
  fs::create_directories(temp_.path() / "running");
  HANDLE client = StartWaitingProgramAs(temp_.path() / "running", "Quorvel.exe");
  // The client shows under its name once the child has replaced its image.
  ASSERT_TRUE(PumpUntil([] { return CountProcesses(u"Quorvel.exe", false) == 1; }));

  std::string noise(20000, '\0');
  uint32_t seed = 12345;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::vector<ZipItem> files = ClientFiles();
  files.emplace_back("Skins/Default/last.bin", noise);
  const std::string whole = BuildZip(temp_.path(), files);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no archive", "this is not a zip archive, only text"},
      {"the last entry's data damaged", DamageEntryData(whole, "Skins/Default/last.bin")},
      {"the last entry's checksum wrong", ChangeEntryChecksum(whole, "Skins/Default/last.bin")},
  };
  for (const auto& c : cases) {
    qv::resources::Add(nullptr, u"ZIPRES", u"#115", c.bytes);
    const std::u16string oldText = W(old);
    EXPECT_EQ(Install(temp_.path() / "new", &oldText), std::vector<UINT>{kMsgFailed}) << c.what;
    EXPECT_EQ(ReadFile(old / "stale.dll"), "old") << c.what;
    EXPECT_TRUE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk")) << c.what;
    EXPECT_EQ(ComLog().find("unregister"), std::string::npos) << c.what;
    EXPECT_FALSE(fs::exists(temp_.path() / "new")) << c.what;
    EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_TIMEOUT) << c.what << ": the client was ended";
  }
  TerminateProcess(client, 0);
  WaitForSingleObject(client, 5000);
  CloseHandle(client);

  // The same archive undamaged installs.
  qv::resources::Add(nullptr, u"ZIPRES", u"#115", whole);
  const std::vector<UINT> messages = Install(temp_.path() / "new");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kMsgFinished);
  EXPECT_EQ(ReadFile(temp_.path() / "new" / "Skins" / "Default" / "last.bin"), noise);
}

// Where the new installation goes relative to the earlier one, which the worker removes.
struct Placement {
  const char* what;
  bool inPlace;      // the install folder is the earlier installation's own
  bool targetStays;  // the install folder is there already, with a file of the user's in it
};
const Placement kPlacements[] = {{"a new folder beside the earlier one", false, false},
                                 {"an upgrade in place", true, false},
                                 {"a folder of the user's beside the earlier one", false, true}};

class ReplaceTest : public WorkerTest {
 protected:
  // An earlier installation in `folder`: its files, registry entries, shortcuts and COM servers.
  // The earlier installation and the install folder of a case, made on disk: the earlier
  // one, and the target's parent (with a file of the user's in it where the target stays).
  std::pair<fs::path, fs::path> Place(const Placement& c, const std::string& under = {}) {
    const fs::path old = temp_.path() / under / c.what / "old" / "Quorvel";
    const fs::path target = c.inPlace ? old : temp_.path() / under / c.what / "Apps" / "Quorvel";
    InstallOld(old);
    fs::create_directories(target.parent_path());
    if (c.targetStays) {
      fs::create_directories(target / "Skins");
      std::ofstream(target / "Skins" / "mine.txt") << "the user's";
    }
    return {old, target};
  }

  void InstallOld(const fs::path& folder) {
    fs::create_directories(folder / "Skins");
    std::ofstream(folder / "Quorvel.exe") << "old client";
    std::ofstream(folder / "stale.dll") << "old";
    std::ofstream(folder / "Skins" / "old.png") << "old png";
    std::ofstream(folder / "libPicpaint.so", std::ios::binary) << FakeComServer();
    WriteClientRegistry(W(folder) + u"/");
    RegisterComServers(W(folder));
    fs::create_directories(Shell("CommonPrograms") / "澜岫程");
    std::ofstream(Shell("CommonPrograms") / "澜岫程" / "澜岫程.lnk") << "old link";
    fs::create_directories(Shell("CommonDesktop"));
    std::ofstream(Shell("CommonDesktop") / "澜岫程.lnk") << "old link";
  }
  // Every file, folder and link under the test's folder with its contents: the installations,
  // the staging folders, the shortcuts, the registry and the COM servers' log alike.
  std::map<std::string, std::string> Snapshot() const { return SnapshotOf(temp_.path()); }
};

// A write that fails half-way through the unpacking (the disk takes no more, or a file's flush
// fails: the data did not reach the disk) leaves the earlier installation, its shortcuts,
// registry entries and COM servers exactly as they were, and no half-written folder anywhere;
// the window hears of the failure as before.
TEST_F(ReplaceTest, AWriteThatFailsHalfWayLeavesTheEarlierInstallationAsItWas) {
  const size_t limit = FakeComServer().size() + 4096;
  std::vector<ZipItem> files = ClientFiles();
  files.insert(files.begin() + 3, ZipItem("Skins/huge.bin", std::string(2 * limit, 'q')));
  ShipArchive(files);
  const struct {
    const char* what;
    bool diskFull;
    int unpacked;  // entries written before the failing one
  } faults[] = {{"the disk takes no more", true, 3}, {"the first file's flush fails", false, 0}};
  for (const auto& fault : faults) {
    for (const Placement& c : kPlacements) {
      const auto [old, target] = Place(c, fault.what);
      const auto before = Snapshot();

      const std::u16string oldText = W(old);
      std::vector<UINT> messages;
      {
        std::optional<testkit::FileSizeLimit> full;
        if (fault.diskFull) full.emplace(limit);
        if (!fault.diskFull) FailFlushOf((target.parent_path() / ".Quorvel.new" / "Quorvel.exe").string());
        messages = Install(target, &oldText);
        ResetFileFaults();
      }
      ASSERT_FALSE(messages.empty()) << fault.what << ", " << c.what;
      EXPECT_EQ(messages.front(), kMsgRemovingOld) << fault.what << ", " << c.what;
      EXPECT_EQ(messages.back(), kMsgFailed) << fault.what << ", " << c.what;
      EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgEntryUnpacked), fault.unpacked)
          << fault.what << ", " << c.what;
      EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgUnpacked), 0) << fault.what << ", " << c.what;
      EXPECT_EQ(Snapshot(), before) << fault.what << ", " << c.what;
    }
  }
}

// Moving the new files over an install folder that stays (not the earlier installation) can
// fail half-way, as a file held open refuses to be replaced: the files moved by then go back,
// the ones they replaced with them, and the earlier installation is put back where it was.
TEST_F(ReplaceTest, AMoveThatFailsHalfWayThroughAMergeIsUndone) {
  ShipArchive(ClientFiles());
  const Placement& stays = kPlacements[2];
  ASSERT_TRUE(stays.targetStays && !stays.inPlace);
  const auto [old, target] = Place(stays);
  std::ofstream(target / "Quorvel.exe") << "the user's copy";  // merged first, replaced
  // Nothing may be written into the folder's Skins: its new subfolder is refused.
  setenv("QV_ADMIN_FOLDERS", (target / "Skins").c_str(), 1);
  // The earlier installation's COM servers are registered again once it is back: the log of
  // those calls is the only thing that may differ.
  auto before = Snapshot();
  before.erase("com.log");

  const std::u16string oldText = W(old);
  const std::vector<UINT> messages = Install(target, &oldText);
  unsetenv("QV_ADMIN_FOLDERS");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kMsgFailed);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgUnpacked), 0);
  auto after = Snapshot();
  after.erase("com.log");
  EXPECT_EQ(after, before);
  const std::string log = ComLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "register " + (old / "libPicpaint.so").string() + "\n")
      << log;
}

// The folder (under `root`) that holds a whole copy of the earlier installation as InstallOld
// made it, or an empty path.
fs::path WholeOldCopyUnder(const fs::path& root) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path folder = entry.path();
    if (!entry.is_directory() || ReadFile(folder / "Quorvel.exe") != "old client") continue;
    if (ReadFile(folder / "stale.dll") == "old" && ReadFile(folder / "Skins" / "old.png") == "old png") return folder;
  }
  return {};
}

// The new files cannot be moved back out of a merge that failed half-way (their staging refuses
// them): the files of the folder they displaced cannot go back either, and are kept beside it,
// never deleted; the earlier installation is kept whole too. The next run finishes the merge.
TEST_F(ReplaceTest, AMergeThatCannotBeUndoneKeepsWhatItDisplaced) {
  ShipArchive(ClientFiles());
  const Placement& stays = kPlacements[2];
  const auto [old, target] = Place(stays);
  std::ofstream(target / "Quorvel.exe") << "the user's copy";  // merged first, displaced
  setenv("QV_ADMIN_FOLDERS", (target / "Skins").c_str(), 1);   // the merge fails there
  RefuseMovesInto((target.parent_path() / ".Quorvel.new").string());

  const std::u16string oldText = W(old);
  const std::vector<UINT> messages = Install(target, &oldText);
  unsetenv("QV_ADMIN_FOLDERS");
  ResetFileFaults();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kMsgFailed);
  const auto kept = SnapshotOf(temp_.path() / stays.what);
  EXPECT_NE(std::find_if(kept.begin(), kept.end(), [](const auto& entry) { return entry.second == "the user's copy"; }),
            kept.end())
      << "the displaced file was deleted";
  EXPECT_FALSE(WholeOldCopyUnder(old.parent_path()).empty()) << "the earlier installation was lost";

  // The next run, for the install folder and the registered one.
  RecoverInterruptedSwap(W(target));
  RecoverInterruptedSwap(W(old));
  EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program");
  EXPECT_EQ(ReadFile(target / "Skins" / "Default" / "face.png"), "png");
  EXPECT_EQ(ReadFile(target / "Skins" / "mine.txt"), "the user's");
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"Quorvel"});
  EXPECT_EQ(WholeOldCopyUnder(old.parent_path()), old);
}

// The moves that put the new files in place are flushed before anything old is removed: when
// that flush fails, the failure is said and the earlier installation (and what a merge
// displaced) is kept whole; the next run finishes the swap.
TEST_F(ReplaceTest, NothingOldGoesBeforeTheMovesAreFlushed) {
  ShipArchive(ClientFiles());
  for (const Placement& c : kPlacements) {
    const auto [old, target] = Place(c);
    if (c.targetStays) std::ofstream(target / "Quorvel.exe") << "the user's copy";
    // Renamed in whole, the new folder's name is flushed in its parent; merged, in the folder.
    FailFlushOf((c.targetStays ? target : target.parent_path()).string());

    const std::u16string oldText = W(old);
    const std::vector<UINT> messages = Install(target, &oldText);
    ResetFileFaults();
    ASSERT_FALSE(messages.empty()) << c.what;
    EXPECT_EQ(messages.back(), kMsgFailed) << c.what;
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kMsgUnpacked), 0) << c.what;
    const fs::path root = temp_.path() / c.what;
    EXPECT_FALSE(WholeOldCopyUnder(root).empty()) << c.what << ": the earlier installation went";
    if (c.targetStays) {
      const auto kept = SnapshotOf(root);
      EXPECT_NE(std::find_if(kept.begin(), kept.end(),
                             [](const auto& entry) { return entry.second == "the user's copy"; }),
                kept.end())
          << c.what;
    }

    RecoverInterruptedSwap(W(target));
    RecoverInterruptedSwap(W(old));
    EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program") << c.what;
    EXPECT_EQ(ReadFile(target / "Skins" / "Default" / "face.png"), "png") << c.what;
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"Quorvel"}) << c.what;
    if (!c.inPlace) {
      EXPECT_EQ(WholeOldCopyUnder(old.parent_path()), old) << c.what;
    }
  }
}

// A run cut off (a power loss) while it deletes the earlier installation it set aside, after
// an upgrade into another folder: the next run never takes the half-deleted copy for the
// client, and finds the new one where it was put.
TEST_F(ReplaceTest, ASetAsideCopyCutOffWhileBeingDeletedIsNeverPutBack) {
  ShipArchive(ClientFiles());
  const Placement& beside = kPlacements[0];
  ASSERT_FALSE(beside.inPlace || beside.targetStays);
  const auto [old, target] = Place(beside);
  CutOffAtRemoval(old.parent_path().string(), 2);  // one file of it gone, then the power

  Recorder recorder;
  CUnzipFileThread worker;
  worker.SetTarget(recorder.window);
  worker.SetInstallDir(W(target));
  const std::u16string oldText = W(old);
  worker.SetOldDir(&oldText, true);
  // However the test ends, the stopped worker goes on before it is waited for.
  struct Release {
    ~Release() { ResetFileFaults(); }
  } release;
  ASSERT_TRUE(worker.Start());
  const bool cutOff = WaitForCutOff();
  if (cutOff) {
    // The next run: its window puts right what it finds, before anything else.
    CMainDlg next;
    ASSERT_NE(next.Create(nullptr), nullptr);
    SendMessageW(next.m_hWnd, WM_INITDIALOG, 0, 0);
    EXPECT_TRUE(!fs::exists(old) || WholeOldCopyUnder(old.parent_path()) == old)
        << "a half-deleted copy stands at the registered path";
    EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program");
    EXPECT_EQ(ReadFile(target / "Skins" / "Default" / "face.png"), "png");
    next.DestroyWindow();
  }
  ResetFileFaults();  // the cut-off run goes on, and nothing it does reaches the disk
  ASSERT_TRUE(cutOff);
  ASSERT_TRUE(PumpUntil([&] { return recorder.Ended(); }));
}

// Folders of the user's that merely have the names the installer gives the folders beside an
// installation (read-only files in them) are never touched, by an install or by recovery.
TEST_F(ReplaceTest, FoldersOfTheUsersWithTheInstallersNamesAreLeftAlone) {
  ShipArchive(ClientFiles());
  const Placement& inPlace = kPlacements[1];
  const auto [old, target] = Place(inPlace);
  for (const char* name : {".Quorvel.new", ".Quorvel.old", ".Quorvel.del"}) {
    fs::create_directories(old.parent_path() / name / "notes");
    std::ofstream(old.parent_path() / name / "notes" / "mine.txt") << "the user's";
    chmod((old.parent_path() / name / "notes" / "mine.txt").c_str(), 0444);
  }
  const fs::path apps = old.parent_path();
  auto users = [&apps] {
    std::map<std::string, std::map<std::string, std::string>> folders;
    for (const char* name : {".Quorvel.new", ".Quorvel.old", ".Quorvel.del"})
      folders[name] = fs::exists(apps / name) ? SnapshotOf(apps / name) : std::map<std::string, std::string>{};
    return folders;
  };
  const auto before = users();

  const std::u16string oldText = W(old);
  const std::vector<UINT> messages = Install(target, &oldText);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kMsgFinished);
  EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program");
  RecoverInterruptedSwap(W(target));  // as the next run does
  EXPECT_EQ(users(), before);
  EXPECT_EQ(Names(old.parent_path()), (std::vector<std::string>{".Quorvel.del", ".Quorvel.new", ".Quorvel.old", "Quorvel"}));
}

// A good archive still ends with the new files in place and the earlier installation gone,
// with nothing left beside them; the earlier one goes only after the last new file is
// written (the folder it was in changed after that file did).
TEST_F(ReplaceTest, ASuccessfulInstallReplacesTheEarlierOneOnlyOnceEveryFileIsWritten) {
  ShipArchive(ClientFiles());
  for (const Placement& c : kPlacements) {
    const auto [old, target] = Place(c);

    const std::u16string oldText = W(old);
    const std::vector<UINT> messages = Install(target, &oldText);
    ASSERT_FALSE(messages.empty()) << c.what;
    EXPECT_EQ(messages.back(), kMsgFinished) << c.what;
    EXPECT_EQ(ReadFile(target / "Quorvel.exe"), "client program") << c.what;
    EXPECT_EQ(ReadFile(target / "Skins" / "Default" / "face.png"), "png") << c.what;
    EXPECT_FALSE(fs::exists(target / "stale.dll")) << c.what;
    EXPECT_FALSE(fs::exists(target / "Skins" / "old.png")) << c.what;
    EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"Quorvel"}) << c.what;
    if (c.targetStays) {
      EXPECT_EQ(ReadFile(target / "Skins" / "mine.txt"), "the user's") << c.what;  // as unpacking over it did
    }
    if (!c.inPlace) {
      EXPECT_TRUE(Names(old.parent_path()).empty()) << c.what;
    }
    EXPECT_FALSE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk")) << c.what;
    EXPECT_FALSE(fs::exists(Shell("CommonPrograms") / "澜岫程")) << c.what;
    const std::string log = ComLog();
    EXPECT_NE(log.find("unregister " + (old / "libPicpaint.so").string()), std::string::npos) << c.what;
    EXPECT_NE(log.find("register " + (target / "libSoundcue.so").string()), std::string::npos) << c.what;

    struct stat removedFrom {};
    ASSERT_EQ(stat(old.parent_path().c_str(), &removedFrom), 0);
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      struct stat written {};
      ASSERT_EQ(lstat(entry.path().c_str(), &written), 0);
      EXPECT_LE(std::make_pair(written.st_ctim.tv_sec, written.st_ctim.tv_nsec),
                std::make_pair(removedFrom.st_mtim.tv_sec, removedFrom.st_mtim.tv_nsec))
          << c.what << ": " << entry.path() << " was written after the earlier installation went";
    }
  }
}

}  // namespace
