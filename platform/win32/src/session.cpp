/*
 * Chooses the folder that holds a session's runtime files and creates it on demand. QV_RUNTIME_DIR
 * wins, then XDG_RUNTIME_DIR, then a per-user folder under the temporary one. In a test run a
 * load-time constructor sets QV_RUNTIME_DIR to a folder named after the process, so later calls
 * pick it up. An empty string reports failure.
 */
#include "win32/session.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace {

std::string& MadeHere() {
  static std::string* folder = new std::string;
  return *folder;
}

std::string TempFolder() {
  std::error_code ignored;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
  return temp.empty() ? std::string("/tmp") : temp.string();
}

// Runs while the process is still single-threaded, before anything reads the environment
// on another thread. The folder is removed when the test process ends.
__attribute__((constructor)) void IsolateTestSession() {
  const char* test = getenv("QV_TEST");
  const char* chosen = getenv("QV_RUNTIME_DIR");
  // Child processes inherit the variable set below, so they stop here: they share the first
  // process's folder and do not remove it.
  if (!test || !*test || (chosen && *chosen)) return;
  const std::string folder = TempFolder() + "/qv-session-" + std::to_string(getpid());
  setenv("QV_RUNTIME_DIR", folder.c_str(), 1);
  MadeHere() = folder;
  static const pid_t maker = getpid();
  atexit([] {
    if (getpid() != maker) return;  // a forked child leaves it to its parent
    std::error_code ignored;
    std::filesystem::remove_all(MadeHere(), ignored);
  });
}

// Creates one level only, so the parent must exist. A folder that is already there counts as
// success; a plain file of that name does not.
bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  struct stat info{};
  return errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

namespace qv::win32 {

std::string SessionFolder() {
  std::string folder;
  if (const char* chosen = getenv("QV_RUNTIME_DIR"); chosen && *chosen) {
    folder = chosen;
  } else if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = std::string(runtime) + "/Quorvel";
  } else {
    folder = TempFolder() + "/Quorvel-" + std::to_string(getuid());
  }
  return MakeFolder(folder) ? folder : std::string();
}

std::string SessionSubFolder(const char* name) {
  const std::string session = SessionFolder();
  if (session.empty()) return {};
  const std::string folder = session + "/" + name;
  return MakeFolder(folder) ? folder : std::string();
}

}  // namespace qv::win32
