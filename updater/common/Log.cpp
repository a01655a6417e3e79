/*
 * Writes time-stamped lines to one file whose presence depends on the level. WriteLog formats a
 * line and hands it to the process's log, which drops it below level 4. A change of name or level
 * goes through ApplyLevelLocked, which moves older logs aside, then opens or closes the file. One
 * mutex guards the name, the level and the file handle.
 */
#include "updater/common/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "win32/thread.h"

namespace rnv {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Moves `path` to its numbered name at `depth`, moving what is there one step further
// first, so at most five older logs remain.
void MoveAside(const std::string& path, int depth) {
  const std::string numbered = NumberedLogName(path, depth);
  // The oldest is moved first to free each name: update.0.log goes to update.0.1.log, that one to
  // update.0.1.2.log, and so on. At depth 4 the recursion stops and the file there is replaced.
  if (Exists(numbered) && depth + 1 < 5) MoveAside(numbered, depth + 1);
  if (std::rename(path.c_str(), numbered.c_str()) != 0 && Exists(numbered)) {
    std::remove(numbered.c_str());
    std::rename(path.c_str(), numbered.c_str());
  }
}

}  // namespace

std::string NumberedLogName(const std::string& path, int depth) {
  const size_t slash = path.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot is sought in the name alone, so logs.d/update becomes logs.d/update.0 and the folder
  // is not split.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return path + "." + std::to_string(depth);
  const std::string numbered = name.substr(0, dot) + "." + std::to_string(depth) + name.substr(dot);
  return folder.empty() ? numbered : folder + "/" + numbered;
}

CEMFileLog::~CEMFileLog() {
  if (file_) std::fclose(file_);
}

void CEMFileLog::Write(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  if (level_ < level || !file_) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void CEMFileLog::SetFileName(const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  // Setting the same name again must not reopen the file, since opening empties it.
  if (path == fileName_) return;
  fileName_ = path;
  rotationPending_ = true;
  rotationDone_ = false;
  if (file_) std::fclose(file_);
  file_ = nullptr;
  ApplyLevelLocked();
}

void CEMFileLog::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(lock_);
  level_ = level < 0 ? 0 : level > 9 ? 9 : level;
  ApplyLevelLocked();
}

int CEMFileLog::Level() {
  std::lock_guard<std::mutex> lock(lock_);
  return level_;
}

// Callers hold lock_, which is not recursive, so nothing here may call a public method that locks.
void CEMFileLog::ApplyLevelLocked() {
  if (fileName_.empty()) return;
  if (level_ > 0 && rotationPending_ && !rotationDone_) {
    // This must come before the fopen below, whose "wb" would erase the previous log.
    if (Exists(fileName_)) MoveAside(fileName_, 0);
    rotationDone_ = true;
  }
  if (level_ == 0) {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  } else if (!file_) {
    file_ = std::fopen(fileName_.c_str(), "wb");
  }
}

CEMFileLog& CurrentLog() {
  static CEMFileLog* log = new CEMFileLog;  // lives as long as the process
  return *log;
}

void WriteLog(const char* format, ...) {
  CEMFileLog& log = CurrentLog();
  if (log.Level() < 1 || !format) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);  // cut at 1023 characters
  va_end(args);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char line[1100];
  // The prefix takes at most 33 characters with a four-digit year, so 1023 of text, the line end
  // and the terminator fit in 1100.
  std::snprintf(line, sizeof line, "[%4u] %.4d-%.2d-%.2d %.2d:%.2d:%.2d %s\r\n",
                static_cast<unsigned>(GetCurrentThreadId()), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, text);
  log.Write(4, line);
}

}  // namespace rnv
