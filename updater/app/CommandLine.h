// The updater's command line ("key=value|key=value...") and the application object's
// start-up values; the lines it writes when it starts itself or a copy of itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rnv {

// The fixed text the client and every updater put into `auth=` and into hand-over records.
extern const char kCallerProof[];
extern const char kInstanceName[];  // "quorvel-client-update-instance"

struct ComLineInfo {
  std::string key;    // without "="
  std::string value;
};

// The keys found, in the order of the key table; each value is the text after the first
// occurrence of "key=" up to the next "|".
std::vector<ComLineInfo> ParseCommandLine(const std::string& line);

struct StartValues {
  std::string clientProgramName = "Quorvel.exe";
  int32_t updateMode = 1;
  int32_t startMode = 0;
  std::string clientWindowName;
  int64_t clientWindow = 0;
  std::string auth = kCallerProof;
  std::string clientFolder;
  std::string configFile;
  int64_t selfWindow = 0;
  std::string newestVersion;
};
// Applies the parsed keys onto the defaults.
StartValues ApplyCommandLine(const std::vector<ComLineInfo>& keys);

// The client folder, or the updater's own folder when none is known.
std::string GetClientFolder(const StartValues& values);
std::string GetClientProgramPath(const StartValues& values);
// The file version "%d.%d.%d.%d" of QuorvelVersion.dll in the client folder; empty when the
// file or its version block is missing.
std::string GetInstalledClientVersion(const StartValues& values);
// "%d.%d.%d.%d" from the file's fixed version block; empty when it has none.
std::string FileVersion(const std::string& path);
// "auth=%s|path=%s|wnd=%s|handle=%ld|mode=%d|ver=%s", and with "|self=%ld|updatemode=%d".
std::string SixKeyLine(const StartValues& values);
std::string EightKeyLine(const StartValues& values, int mode, int64_t selfWindow);

// The 72-byte hand-over record (dwData 200, 201, 202).
std::vector<uint8_t> UpdateCopyDataInfo(int32_t startMode, int32_t updateMode);
// dwData of a hand-over for the sender's mode; 0 when none is sent.
int HandOverKind(int32_t startMode);

}  // namespace rnv

namespace rnv {
// Ends every process whose program file name equals the given one (any case); how many.
int TerminateProcessesByName(const std::string& programName);
}  // namespace rnv
