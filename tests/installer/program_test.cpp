#include <gtest/gtest.h>

#include "InstallerFixture.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/ini.h"
#include "win32/sync.h"

namespace {

using namespace installer;
using namespace installer_test;

// The built program, carrying its archive as an appended resource, run silently as its own
// process; its exit code. Installs into the folder the (test) registry names, under a channel
// taken from its file name.
DWORD RunProgram(const fs::path& folder, const std::string& archive) {
  const fs::path program = folder / "Installer.7.exe";
  if (!fs::exists(program)) {
    fs::copy_file(fs::path(qv::ProgramPath()).parent_path() / "Installer", program);
    qv::resources::AppendToFile(program.string(), {{u"ZIPRES", u"#115", archive}});
  }
  const fs::path programs = folder / "ProgramFiles";
  fs::create_directories(programs);
  WriteRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                      W(programs), false);

  setenv("QV_REGISTRY_ROOT", (folder / "registry").c_str(), 1);
  std::u16string command = u"\"" + W(program) + u"\" -install_slience";
  PROCESS_INFORMATION info{};
  STARTUPINFOW startup{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
  unsetenv("QV_REGISTRY_ROOT");
  if (!started) return 1000;
  DWORD code = 1001;
  if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return code;
}

TEST_F(InstallerTest, TheProgramInstallsSilentlyFromItsOwnResource) {
  app_.reset();
  EXPECT_EQ(RunProgram(temp_.path(), BuildZip(temp_.path(), ClientFiles())), 0u);

  const fs::path programs = temp_.path() / "ProgramFiles";
  EXPECT_EQ(ReadFile(programs / "Quorvel" / "Quorvel.exe"), "client program");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName"), u"澜岫程");
  EXPECT_TRUE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk"));
  const std::u16string ini = W(Shell("CommonAppData") / "Quorvel" / "Config.ini");
  WCHAR value[64] = {};
  GetPrivateProfileStringW(u"CHANNEL", u"name", u"", value, 64, ini.c_str());
  EXPECT_EQ(std::u16string(value), u"crm02dlPC");
}

// The single-instance gate holds across processes: while another process (here the test)
// holds the installer's mutex, the program is refused and installs nothing; once that
// process lets the mutex go, it installs.
TEST_F(InstallerTest, TheProgramIsRefusedWhileAnotherProcessHoldsTheInstallersMutex) {
  app_.reset();
  HANDLE first = CreateMutexW(nullptr, FALSE, u"Quorvel_Install");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(RunProgram(temp_.path(), BuildZip(temp_.path(), ClientFiles())), 0u);
  EXPECT_FALSE(fs::exists(temp_.path() / "ProgramFiles" / "Quorvel" / "Quorvel.exe"));
  CloseHandle(first);
  EXPECT_EQ(RunProgram(temp_.path(), BuildZip(temp_.path(), ClientFiles())), 0u);
  EXPECT_EQ(ReadFile(temp_.path() / "ProgramFiles" / "Quorvel" / "Quorvel.exe"), "client program");
}

}  // namespace
