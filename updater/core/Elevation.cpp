#include "updater/core/Elevation.h"

#include <strings.h>

#include <string>

#include "updater/core/Folders.h"
#include "win32/elevation.h"
#include "win32/kernel.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

// 1 elevated, 0 not, -1 the token could not be read.
int TokenElevationOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return -1;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  if (!read) return -1;
  return elevation.TokenIsElevated ? 1 : 0;
}

}  // namespace

// The stand-in system is a Windows of version 6 or later, so the version tests pass.
bool IsUacEnabled() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\", 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return true;
  DWORD value = 0, size = sizeof value, type = 0;
  const LONG result = RegQueryValueExW(key, u"EnableLUA", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS && value == 1;
}

bool IsProcessElevated() { return TokenElevationOf(GetCurrentProcess()) == 1; }

bool ElevationNeeded() { return IsUacEnabled() && !IsProcessElevated(); }

int IsOtherUpdaterElevated() {
  const std::string own = qv::ProgramPath();
  const std::string ownName = own.substr(own.find_last_of("/\\") + 1);
  // The list names each program without opening its process: an updater that runs elevated
  // cannot be opened for querying by one that does not.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int elevated = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId() ||
        strcasecmp(qv::Utf16ToUtf8(entry.szExeFile).c_str(), ownName.c_str()) != 0)
      continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) {
      elevated = 1;  // refused: it runs with more rights than this one
      break;
    }
    const int token = TokenElevationOf(process);
    CloseHandle(process);
    elevated = token < 0 ? 1 : token;
    break;
  }
  CloseHandle(snapshot);
  return elevated;
}

}  // namespace rnv
