// For tests that load a library by its path and unload it: where it lies beside the test
// program, and whether the process still maps its code (a library that dlclose truly
// unloaded has no executable mapping left in /proc/self/maps).
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace testkit {

// The real path of `file` in the test program's folder (by its full path: under the
// sanitizers the loader would search from the sanitizer's runtime).
inline std::string BesideProgram(const std::string& file) {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string folder = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  char real[PATH_MAX] = {};
  return realpath((folder + file).c_str(), real) ? std::string(real) : folder + file;
}

// Whether the process maps code of the file at `path` (a real path) to run: the loader's
// executable mapping of a library. A read-only view of the file may outlive its unload: the
// sanitizers' symbolizer reads the debug information of each library in a stack it
// symbolizes (a suppressed report's too) through views of the file that it keeps for good.
inline bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode path"
    const size_t perms = line.find(' ');
    const bool code = perms != std::string::npos && line.size() > perms + 3 && line[perms + 3] == 'x';
    if (code && line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

// Whether the file at `path` is unmapped within `bound`: a thread that the library handed
// over holds it until that thread has wholly ended, a moment after the unload.
inline bool UnmappedWithin(const std::string& path, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Mapped(path)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The files the process maps now, each with the permissions of its mappings ("/lib/x.so
// r--p r-xp rw-p").
inline std::set<std::string> MappedFiles() {
  std::map<std::string, std::string> perms;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t path = line.find('/');
    const size_t at = line.find(' ');
    if (path == std::string::npos || at == std::string::npos) continue;
    std::string& seen = perms[line.substr(path)];
    const std::string these = line.substr(at + 1, 4);
    if (seen.find(these) == std::string::npos) seen += " " + these;
  }
  std::set<std::string> files;
  for (const auto& [path, kinds] : perms) files.insert(path + kinds);
  return files;
}

// The process's threads by name, with their counts ("qv-writer x2, ..."): for a failure that
// a thread still running explains.
inline std::string ThreadNames() {
  std::map<std::string, int> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) ++names[name];
  }
  std::string text;
  for (const auto& [name, count] : names)
    text += (text.empty() ? "" : ", ") + name + (count > 1 ? " x" + std::to_string(count) : "");
  return text;
}

}  // namespace testkit
