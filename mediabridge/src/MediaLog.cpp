/*
 * Passes formatted text to the log library, with Log and LogConnect sharing one path and differing
 * only in the log name, while DebugLine calls the library directly.
 */
#include "MediaLog.h"

#include <cstdarg>
#include <cstdio>

#include "journo/journo.h"

namespace mediabridge {

int WriteLog(const char* logName, const char* text) {
  if (!text) return 1;
  // File, line and function recorded are those of this helper, not of its caller.
  return LOGA_AddLogA(logName, __FILE__, __LINE__, __func__, "nontrace", logName, 1, text);
}

namespace {
void WriteFormatted(const char* logName, const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  WriteLog(logName, line);
}
}  // namespace

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted("Mediabridge", format, args);
  va_end(args);
}

void LogConnect(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted("MediaConnect", format, args);
  va_end(args);
}

void DebugLine(const char* text) {
  if (text) LOGA_AddLogA("Mediabridge", __FILE__, __LINE__, __func__, "nontrace", "debug", 0, text);
}

}  // namespace mediabridge
