// The log library every module writes through. Each line carries the module, the
// source file, line and function of the caller, a trace flag, a category and a level.
// A nonzero answer asks the caller to stop in the debugger; this stand-in returns 0.
#pragma once

#include <string>
#include <vector>

#include "win32/wintypes.h"

extern "C" {
int LOGA_logA(const char* module, const char* file, int line, const char* function, const char* trace,
              const char* category, int level, const char* format, ...) __attribute__((format(printf, 8, 9)));
// Wide form: the format and %s arguments are UTF-16 texts (as wide printf on Windows);
// %S takes a narrow text.
int LOGA_logW(const WCHAR* module, const WCHAR* file, int line, const WCHAR* function, const WCHAR* trace,
              const WCHAR* category, int level, const WCHAR* format, ...);
// A line whose text the caller already formatted.
int LOGA_AddLogA(const char* module, const char* file, int line, const char* function, const char* trace,
                 const char* category, int level, const char* text);
BOOL LOGA_IsLogTypeEnabled(const char* category);
}

namespace journo {

struct Line {
  std::string module;
  std::string file;
  int line = 0;
  std::string function;
  std::string trace;
  std::string category;
  int level = 0;
  std::string text;
};

// What tests read: the most recent lines (a bounded ring), oldest first.
std::vector<Line> RecentLines();
// True when a kept line's text contains the given piece (and, when given, matches the category).
bool Contains(const std::string& piece, const std::string& category = {});
void ClearRecent();
// Keeps every line of `category` from now on, beyond the ring, until TakeKept takes them: a
// record a long test reads at its end.
void KeepCategory(const std::string& category);
// The texts kept for `category`, oldest first; the keeping ends.
std::vector<std::string> TakeKept(const std::string& category);
// Also append every line to this file (empty: stop writing).
void SetLogFile(const std::string& path);
// Switch a category off (LOGA_IsLogTypeEnabled answers 0 and its lines are dropped).
void SetCategoryEnabled(const std::string& category, bool enabled);

}  // namespace journo
