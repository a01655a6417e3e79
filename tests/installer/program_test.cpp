#include <gtest/gtest.h>

#include "InstallerFixture.h"
#include "win32/kernel.h"
#include "win32/process.h"
#include "win32/ini.h"
#include "win32/sync.h"

namespace {

using namespace installer;
using namespace installer_test;

// The built program, carrying its archive as an appended resource, installs silently
// into the folder the (test) registry names, under a channel taken from its file name.
TEST_F(InstallerTest, TheProgramInstallsSilentlyFromItsOwnResource) {
  app_.reset();
  const fs::path program = temp_.path() / "Installer.7.exe";
  fs::copy_file(fs::path(qv::ProgramPath()).parent_path() / "Installer", program);
  ASSERT_TRUE(qv::resources::AppendToFile(program.string(),
                                          {{u"ZIPRES", u"#115", BuildZip(temp_.path(), ClientFiles())}}));
  const fs::path programs = temp_.path() / "ProgramFiles";
  fs::create_directories(programs);
  WriteRegistryString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir",
                      W(programs), false);

  setenv("QV_REGISTRY_ROOT", (temp_.path() / "registry").c_str(), 1);
  std::u16string command = u"\"" + W(program) + u"\" -install_slience";
  PROCESS_INFORMATION info{};
  STARTUPINFOW startup{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  unsetenv("QV_REGISTRY_ROOT");
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  EXPECT_EQ(code, 0u);

  EXPECT_EQ(ReadFile(programs / "Quorvel" / "Quorvel.exe"), "client program");
  EXPECT_EQ(ReadRegistryString(HKEY_LOCAL_MACHINE, kUninstallKey, u"DisplayName"), u"澜岫程");
  EXPECT_TRUE(fs::exists(Shell("CommonDesktop") / "澜岫程.lnk"));
  const std::u16string ini = W(Shell("CommonAppData") / "Quorvel" / "Config.ini");
  WCHAR value[64] = {};
  GetPrivateProfileStringW(u"CHANNEL", u"name", u"", value, 64, ini.c_str());
  EXPECT_EQ(std::u16string(value), u"crm02dlPC");
}

}  // namespace
