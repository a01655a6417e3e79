// Log lines of Mediabridge: "Mediabridge" for almost everything, "MediaConnect" for the
// results of outbound TCP connections; debug-output lines go to their own category.
#pragma once

namespace mediabridge {

// One line to the named log; 1 for a null text, else the log library's answer.
int WriteLog(const char* logName, const char* text);
// printf-formatted into a 1024-byte line.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogConnect(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What the Windows build writes to the debugger's output.
void DebugLine(const char* text);

}  // namespace mediabridge
