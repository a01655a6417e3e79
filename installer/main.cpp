#include "installer/MainDlg.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/textconv.h"

int main() {
  // The command line without the program name, as the Windows entry receives it.
  const std::vector<std::u16string> arguments = qv::SplitCommandLine(qv::WideView(GetCommandLineW()), true);
  std::vector<std::u16string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  return installer::InstallerMain(GetModuleHandleW(nullptr), qv::JoinCommandLine(rest));
}
