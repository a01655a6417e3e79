/*
 * Plays Windows elevation with environment variables: a process counts as elevated when its
 * environment holds QV_ELEVATED=1. OpenProcessToken looks this up once and keeps the answer in a
 * TokenObject, which GetTokenInformation reads back through the handle. WriteRefused uses the same
 * flag to guard the folders listed in QV_ADMIN_FOLDERS, and PrepareElevatedStart builds the
 * environment that makes a child process elevated.
 */
#include "win32/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "win32/error.h"
#include "win32/kernel.h"
#include "win32/process.h"

extern char** environ;

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122u
#endif

namespace {

constexpr char kElevatedEntry[] = "QV_ELEVATED=1";
// GetCurrentProcess's pseudo handle, as on Windows.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

class TokenObject : public qv::win32::KernelObject {
 public:
  explicit TokenObject(bool elevated) : elevated(elevated) {}
  const bool elevated;
};

// The folder holds the path, compared by whole path parts.
bool Within(const std::string& path, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // "/opt/app" holds "/opt/app" and "/opt/app/x" but not "/opt/apple", whose next character is no
  // slash; the root folder ends in its own slash and so needs the last test.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

extern "C" HANDLE GetCurrentProcess() { return kCurrentProcess; }

extern "C" BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  bool elevated = false;
  if (process == kCurrentProcess) {
    elevated = qv::elevation::IsElevated();
  } else {
    const DWORD id = GetProcessId(process);
    if (id == 0) return FALSE;  // GetProcessId set the error
    elevated = qv::elevation::IsElevated(id);
  }
  *token = qv::win32::AddHandle(std::make_shared<TokenObject>(elevated));
  return *token != nullptr;
}

extern "C" BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID information, DWORD size,
                                    DWORD* returned) {
  auto object = qv::win32::FindHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (what != TokenElevation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The needed size is given even when the buffer is missing or too small, so a caller can ask for
  // it first.
  if (returned) *returned = sizeof(TOKEN_ELEVATION);
  if (!information || size < sizeof(TOKEN_ELEVATION)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  static_cast<TOKEN_ELEVATION*>(information)->TokenIsElevated = object->elevated ? 1 : 0;
  return TRUE;
}

namespace qv::elevation {

bool IsElevated() {
  const char* value = std::getenv("QV_ELEVATED");
  return value && std::strcmp(value, "1") == 0;
}

bool IsElevated(DWORD processId) {
  // The live environment answers for this process; /proc shows the block it was started with,
  // where later setenv calls would be missed.
  if (processId == static_cast<DWORD>(getpid())) return IsElevated();
  std::ifstream file("/proc/" + std::to_string(processId) + "/environ", std::ios::binary);
  if (!file) return false;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at < bytes.size();) {
    // Entries are parted by null characters, and the whole entry must match, so QV_ELEVATED=10
    // does not count.
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) end = bytes.size();
    if (bytes.compare(at, end - at, kElevatedEntry) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool WriteRefused(const std::string& path) {
  const char* folders = std::getenv("QV_ADMIN_FOLDERS");
  if (!folders || !*folders || IsElevated()) return false;
  const std::string list = folders;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    // Empty list entries, as in "/a::/b", are skipped, and one matching folder is enough to
    // refuse.
    if (end > at && Within(path, list.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

bool PrepareElevatedStart(std::vector<std::string>& environment) {
  const char* prompt = std::getenv("QV_ELEVATION_PROMPT");
  if (prompt && std::strcmp(prompt, "refuse") == 0) {
    SetLastError(ERROR_CANCELLED);
    return false;
  }
  // The caller's list is replaced by this process's environment; an inherited QV_ELEVATED entry is
  // dropped so that the one added at the end is the only one.
  environment.clear();
  for (char** entry = environ; *entry; ++entry)
    if (std::strncmp(*entry, "QV_ELEVATED=", 12) != 0) environment.emplace_back(*entry);
  environment.emplace_back(kElevatedEntry);
  return true;
}

}  // namespace qv::elevation
