// The updater's one log: a file whose name and level come from the settings, with the
// older logs of a name moved aside once when the log is first switched on.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

namespace rnv {

class CEMLog {
 public:
  virtual ~CEMLog() = default;
  virtual void Write(int level, const std::string& text) = 0;
};

class CEMFileLog : public CEMLog {
 public:
  ~CEMFileLog() override;
  void Write(int level, const std::string& text) override;
  // Replaces the file name (native path); the current level is applied again.
  void SetFileName(const std::string& path);
  // 0..9: 0 no file; 1-3 the file is open and empty of lines; 4-9 every line is written.
  void SetLevel(int level);
  int Level();
  const std::string& FileName() const { return fileName_; }

 private:
  void ApplyLevelLocked();
  std::mutex lock_;
  FILE* file_ = nullptr;
  bool rotationPending_ = true;
  bool rotationDone_ = false;
  std::string fileName_;
  int level_ = 0;
};

// The process's log, made on first use.
CEMFileLog& CurrentLog();

// One line "[thread] yyyy-mm-dd hh:mm:ss text\r\n" at level 4. The format is printf's
// with UTF-8 texts; a line longer than 1023 characters is cut.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The name a log takes at `depth` when it is moved aside ("update.0.log", "update.0.1.log"...).
std::string NumberedLogName(const std::string& path, int depth);

}  // namespace rnv
