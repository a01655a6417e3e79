#include "updater/ui/Startup.h"
#include "win32/process.h"
#include "win32/textconv.h"

int main() {
  // The text after the program name, as the Windows entry receives it.
  const std::vector<std::u16string> arguments = qv::SplitCommandLine(qv::WideView(GetCommandLineW()), true);
  std::vector<std::u16string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  return rnv::RunUpdater(qv::Utf16ToUtf8(qv::JoinCommandLine(rest)));
}
