// What every installer test shares: the registry, the shell folders and the process list
// of the test alone, the toolkit set up as the program does it, and a fake client archive.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileFaults.h"
#include "installer/MainDlg.h"
#include "installer/Registry.h"
#include "soui/soui.h"
#include "testkit/TempFolder.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/resource.h"
#include "win32/textconv.h"
#include "winui/winui.h"
#include "ZipFixture.h"

namespace installer_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::u16string W(const fs::path& path) { return qv::Utf8ToUtf16(path.string()); }

// Every file, folder and link under `root` with its contents (large files by size and hash, so
// a difference reads in a line).
inline std::map<std::string, std::string> SnapshotOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "folder";
    } else {
      const std::string bytes = ReadFile(entry.path());
      tree[name] = bytes.size() <= 256 ? bytes
                                       : std::to_string(bytes.size()) + " bytes, hash " +
                                             std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return tree;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::registry::SetRoot((temp_.path() / "registry").string());
    setenv("QV_SHELL_ROOT", (temp_.path() / "shell").c_str(), 1);
    setenv("QV_PROCESS_SCOPE", std::to_string(getpid()).c_str(), 1);
    setenv("QV_FAKE_COM_LOG", (temp_.path() / "com.log").c_str(), 1);
    fs::create_directories(Shell("CommonAppData"));  // there on every Windows machine
    installer::AddInstallerResources();
    app_ = std::make_unique<SOUI::SApplication>(u"SOUIHOST", nullptr);
    installer::SetUpToolkit(*app_);
    SOUI::TakeMessageBoxLog();
    SOUI::ClearMessageBoxAnswers();
  }
  void TearDown() override {
    ResetFileFaults();
    app_.reset();
    unsetenv("QV_SHELL_ROOT");
    unsetenv("QV_PROCESS_SCOPE");
    unsetenv("QV_FAKE_COM_LOG");
  }

  fs::path Shell(const char* folder) const { return temp_.path() / "shell" / folder; }

  // The bytes of the fake COM server, to ship in an archive as the client's servers.
  static std::string FakeComServer() {
    return ReadFile(fs::path(qv::ProgramPath()).parent_path() / "libinstaller_fake_com.so");
  }

  // The client archive the program carries, as resource ZIPRES 115.
  void ShipArchive(const std::vector<ZipItem>& items) {
    qv::resources::Add(nullptr, u"ZIPRES", u"#115", BuildZip(temp_.path(), items));
  }
  std::vector<ZipItem> ClientFiles() {
    return {{"Quorvel.exe", "client program"},
            {"uninst.exe", "uninstaller"},
            {"libPicpaint.so", FakeComServer()},
            {"libSoundcue.so", FakeComServer()},
            {"setup_logo.ico", "icon"},
            {"Skins/", ""},
            {"Skins/Default/face.png", "png"}};
  }
  std::string ComLog() const { return ReadFile(temp_.path() / "com.log"); }

  testkit::TempFolder temp_;
  std::unique_ptr<SOUI::SApplication> app_;
};

// Runs the calling thread's messages until `done` or about 20 s.
template <typename Done>
bool PumpUntil(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

}  // namespace installer_test
