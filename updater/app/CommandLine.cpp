/*
 * Turns a line of key=value pairs into start-up values and builds such lines, or a fixed binary
 * record, for another updater instance. ParseCommandLine cuts the text into pairs without
 * interpreting them, and ApplyCommandLine lays them over the defaults of StartValues, so an absent
 * key keeps its default. The path helpers and line builders then work from those values, and a
 * line they build can be read back by the same parser. The last functions ask Windows for a file's
 * version and end processes by program name.
 */
#include "updater/app/CommandLine.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "updater/common/Log.h"
#include "updater/core/Folders.h"
#include "win32/module.h"
#include "win32/version.h"

namespace rnv {

const char kCallerProof[] = "qv-renovo-7d1c5b92e40a8f36b1e0c";
const char kInstanceName[] = "quorvel-client-update-instance";
// UpdateCopyDataInfo copies these 31 characters without the terminator, so a text of another
// length would move the point where the record's zero bytes begin. The build stops instead.
static_assert(sizeof kCallerProof - 1 == 31);

namespace {

// Each entry includes its "=", because the parser searches for the whole entry and strips the last
// character to get the key's name.
constexpr const char* kKeys[] = {"auth=", "path=",        "wnd=",       "handle=",     "mode=",
                                 "ver=",  "self=", "updatemode=", "config_file="};
constexpr size_t kValueLimit = 1023;

// Reads decimal digits up to the first character that does not fit, so "12x" gives 12 and a text
// without a number gives 0.
long Number(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

std::vector<ComLineInfo> ParseCommandLine(const std::string& line) {
  WriteLog("CommandLine：%s", line.c_str());
  WriteLog("NEW CommandLine BEGIN:%s", line.c_str());
  std::vector<ComLineInfo> keys;
  if (line.empty()) return keys;
  for (const char* key : kKeys) {
    // The search is not tied to a bar, and "mode=" is also the tail of "updatemode=". A line must
    // therefore carry mode= ahead of updatemode=, as EightKeyLine writes it, for both to be read
    // correctly.
    const size_t at = line.find(key);
    if (at == std::string::npos) {
      WriteLog("解析CommdLine:%s not found", key);
      continue;
    }
    const size_t start = at + std::strlen(key);
    const size_t bar = line.find('|', at);
    // The last pair has no bar after it and runs to the end of the line. In "mode=1|ver=2.5" the
    // value of mode is "1" and that of ver is "2.5".
    std::string value = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // A value longer than its buffer is cut there.
    if (value.size() > kValueLimit) value.resize(kValueLimit);
    WriteLog("解析CommdLine:-----------%s:%s ------", key, value.c_str());
    keys.push_back({std::string(key, std::strlen(key) - 1), value});
  }
  WriteLog("NEW CommandLine END");
  return keys;
}

StartValues ApplyCommandLine(const std::vector<ComLineInfo>& keys) {
  StartValues values;
  if (keys.empty()) return values;
  WriteLog("New CommandLine 解析成功");
  for (const ComLineInfo& info : keys) {
    const char* key = info.key.c_str();
    if (!strcasecmp(key, "auth")) {
      values.auth = info.value;
      WriteLog("验证码:%s", values.auth.c_str());
    } else if (!strcasecmp(key, "path")) {
      std::string path = info.value;
      // A path may carry its spaces as asterisks. "C:\My*Apps\Quorvel.exe" becomes the folder
      // "C:\My Apps" and the program "Quorvel.exe".
      std::replace(path.begin(), path.end(), '*', ' ');
      WriteLog("路径+主程序名称:%s", path.c_str());
      const size_t last = path.find_last_of("\\/");
      // Without a separator, or with one only at the very start, there is no folder to split off,
      // and both fields keep their defaults.
      if (last != std::string::npos && last != 0) {
        values.clientFolder = path.substr(0, last);
        values.clientProgramName = path.substr(last + 1);
      }
      WriteLog("路径:%s", values.clientFolder.c_str());
      WriteLog("主程序名称:%s", values.clientProgramName.c_str());
    } else if (!strcasecmp(key, "wnd")) {
      values.clientWindowName = info.value;
      WriteLog("主程序窗口名称:%s", info.value.c_str());
    } else if (!strcasecmp(key, "handle")) {
      values.clientWindow = Number(info.value);
      WriteLog("启动程序窗口句柄:%ld", static_cast<long>(values.clientWindow));
    } else if (!strcasecmp(key, "mode")) {
      values.startMode = static_cast<int32_t>(Number(info.value));
      WriteLog("启动方式:%d", values.startMode);
    } else if (!strcasecmp(key, "updatemode")) {
      values.updateMode = static_cast<int32_t>(Number(info.value));
      WriteLog("更新方式:%d", values.updateMode);
    } else if (!strcasecmp(key, "ver")) {
      // "0" means that the caller knows no version. The field then stays empty, and InitInstance
      // looks for a stored one.
      if (info.value != "0") values.newestVersion = info.value;
      WriteLog("主程序的最新版本版本:%s", info.value.c_str());
    } else if (!strcasecmp(key, "self")) {
      values.selfWindow = Number(info.value);
      WriteLog("自启动程序窗口句柄:%ld", static_cast<long>(values.selfWindow));
    } else if (!strcasecmp(key, "config_file")) {
      values.configFile = info.value;
      WriteLog("更新配置文件路径:%s", info.value.c_str());
    }
  }
  return values;
}

std::string GetClientFolder(const StartValues& values) {
  // A start without path= thus treats the updater's own folder as the client's.
  return values.clientFolder.empty() ? OwnFolder() : values.clientFolder;
}

std::string GetClientProgramPath(const StartValues& values) {
  return qv::JoinPath(GetClientFolder(values), values.clientProgramName);
}

std::string SixKeyLine(const StartValues& values) {
  // The fixed text goes out here, not the auth value this instance was given. The keys self,
  // updatemode and config_file are left out, so the receiver works with their defaults.
  return "auth=" + std::string(kCallerProof) + "|path=" + GetClientProgramPath(values) +
         "|wnd=" + values.clientWindowName + "|handle=" + std::to_string(values.clientWindow) +
         "|mode=" + std::to_string(values.startMode) + "|ver=" + values.newestVersion;
}

std::string EightKeyLine(const StartValues& values, int mode, int64_t selfWindow) {
  // The mode is changed in a copy, so the caller's values keep their own start mode while the
  // started instance sees the new one.
  StartValues withMode = values;
  withMode.startMode = mode;
  return SixKeyLine(withMode) + "|self=" + std::to_string(selfWindow) +
         "|updatemode=" + std::to_string(values.updateMode);
}

std::vector<uint8_t> UpdateCopyDataInfo(int32_t startMode, int32_t updateMode) {
  // The zero fill also ends the text: it takes bytes 0 to 30, and bytes 31 to 63 stay zero. The
  // two modes follow at 64 and 68.
  std::vector<uint8_t> record(72, 0);
  std::memcpy(record.data(), kCallerProof, sizeof kCallerProof - 1);
  for (int i = 0; i < 4; ++i) {
    // Writes the lowest byte first whatever the machine's byte order, so mode 1 becomes 01 00 00
    // 00. The unsigned cast gives a negative mode a well-defined bit pattern to shift.
    record[64 + i] = static_cast<uint8_t>(static_cast<uint32_t>(startMode) >> (8 * i));
    record[68 + i] = static_cast<uint8_t>(static_cast<uint32_t>(updateMode) >> (8 * i));
  }
  return record;
}

int HandOverKind(int32_t startMode) {
  switch (startMode) {
    case 0:
    case 2: return 200;
    case 1: return 201;
    case 3: return 202;
    // The install instance's mode 5 ends here as well, so it has no hand-over kind.
    default: return 0;
  }
}

}  // namespace rnv

#include "win32/process.h"
#include "win32/textconv.h"

namespace rnv {

std::string GetInstalledClientVersion(const StartValues& values) {
  return FileVersion(qv::JoinPath(GetClientFolder(values), "QuorvelVersion.dll"));
}

std::string FileVersion(const std::string& file) {
  const std::u16string path = qv::Utf8ToUtf16(file);
  DWORD handle = 0;
  // The size has to be asked for first, since the block's length differs from file to file. Zero
  // means that there is no version block to read.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<uint8_t> block(size);
  void* fixed = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()) ||
      !VerQueryValueW(block.data(), u"\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return {};
  // The pointer leads into block, so the text must be built while block still exists.
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(info->dwFileVersionMS >> 16),
                static_cast<int>(info->dwFileVersionMS & 0xFFFF), static_cast<int>(info->dwFileVersionLS >> 16),
                static_cast<int>(info->dwFileVersionLS & 0xFFFF));
  return text;
}

int TerminateProcessesByName(const std::string& programName) {
  std::vector<DWORD> ids(1024);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return 0;
  // The call reports bytes, not entries: 400 bytes are 100 ids.
  ids.resize(bytes / sizeof(DWORD));
  int ended = 0;
  for (DWORD id : ids) {
    // The updater may carry the given name itself and must not end its own process.
    if (id == GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, id);
    if (!process) continue;
    WCHAR base[260] = {};
    // When the name cannot be read, base stays empty and the process is left alone.
    GetModuleBaseNameW(process, nullptr, base, 260);
    // Only that very program: a name that is merely part of the client's name is another
    // program and stays running.
    if (base[0] && !strcasecmp(qv::Utf16ToUtf8(base).c_str(), programName.c_str()) &&
        TerminateProcess(process, 0))
      ++ended;
    CloseHandle(process);
  }
  // Counts the accepted requests. Windows ends a process asynchronously, so one counted here may
  // still exist for a moment.
  return ended;
}

}  // namespace rnv
