// QuorvelLauncher: starts the client, Quorvel.exe, from the launcher's own folder with the
// launcher's own command line, and reports a failed start to the statistics library. It
// shows nothing and does not wait for the client.
#include <string>
#include <vector>

#include "win32/module.h"
#include "win32/process.h"
#include "win32/textconv.h"

namespace launcher {
namespace {

constexpr const char* kClientFile = "Quorvel.exe";
constexpr const WCHAR* kStatisticsLibrary = u"Metrix.dll";
constexpr const char* kCheckLog = "METRIXA_CheckLog";

using CheckLogFunction = INT(WINAPI*)(const char* location, const char* function, const char* content);

// Loaded on the first failure and kept for the life of the process.
HMODULE g_statistics = nullptr;

// The launcher's full path, cut before its last separator; empty when it has none.
std::string OwnFolder() {
  // Windows programs read this into 256 characters; a longer path cut there would name
  // another (parent) folder, so the buffer grows until the whole path fits.
  std::u16string path(256, u'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::string narrow = qv::Utf16ToUtf8(path);
  const size_t separator = narrow.rfind('/');
  return separator == std::string::npos ? std::string() : narrow.substr(0, separator);
}

void ReportStartFailure() {
  if (!g_statistics) g_statistics = LoadLibraryW(kStatisticsLibrary);
  if (!g_statistics) return;
  auto checkLog = reinterpret_cast<CheckLogFunction>(GetProcAddress(g_statistics, kCheckLog));
  if (checkLog) checkLog("launcher", "start_main_exe", nullptr);
}

}  // namespace

INT Run(LPCWSTR commandLine) {
  const std::u16string client = qv::Utf8ToUtf16(OwnFolder() + "/" + kClientFile);
  const HINSTANCE started =
      ShellExecuteW(nullptr, u"open", client.c_str(), commandLine, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<intptr_t>(started) <= 32) ReportStartFailure();
  return 0;
}

}  // namespace launcher

INT WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, INT) {
  try {
    return launcher::Run(commandLine);
  } catch (...) {
    return 0;
  }
}

// The program's command line without the program, as Windows hands it to wWinMain.
int main(int argc, char** argv) {
  std::vector<std::u16string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(qv::Utf8ToUtf16(argv[i]));
  std::u16string commandLine = qv::JoinCommandLine(arguments);
  return wWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), SW_SHOWNORMAL);
}
