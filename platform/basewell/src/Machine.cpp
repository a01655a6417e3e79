// Facts about the machine and the application: system, language, region, time zone,
// device id, GUIDs, picture types.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "Output.h"
#include "win32/textconv.h"

using namespace basewell;
using namespace basewell::detail;

namespace basewell::detail {
std::string HexDigest(const EVP_MD* kind, std::string_view bytes);
}

namespace {

// Guards g_appVersion, which SetAppVersion may replace while another thread reads it. AppVersion
// returns a copy, so its result stays valid after the lock is released.
std::mutex g_versionLock;
std::u16string g_appVersion;

std::u16string AppVersion() {
  std::lock_guard<std::mutex> hold(g_versionLock);
  // A version that was set wins over the environment. Setting an empty one brings the fallback
  // back.
  if (!g_appVersion.empty()) return g_appVersion;
  const char* fromEnvironment = std::getenv("QV_APP_VERSION");
  return qv::Utf8ToUtf16(fromEnvironment && *fromEnvironment ? fromEnvironment : "1.0.0.0");
}

std::string OsVersion() {
  utsname name{};
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

// The locale the user runs under, as the C library would choose it for messages.
std::string_view LocaleName() {
  // The first variable that is set and not empty decides, LC_ALL before the others. The returned
  // view points into the environment, so it must be used before that variable changes.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return {};
}

struct LocaleParts {
  std::string language = "en";
  std::string region = "US";
  std::string charset = "UTF-8";
};

// "zh_CN.GB18030@modifier" -> zh, CN, GB18030. "C" and "POSIX" mean the defaults.
LocaleParts SplitLocale(std::string_view name) {
  LocaleParts parts;
  // The modifier goes first, so that it cannot end up in the charset or the region.
  name = name.substr(0, name.find('@'));
  if (name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0) return parts;
  if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
    // A name that ends in a bare dot keeps the default charset.
    if (dot + 1 < name.size()) parts.charset = std::string(name.substr(dot + 1));
    name = name.substr(0, dot);
  }
  const size_t underscore = name.find('_');
  parts.language = std::string(name.substr(0, underscore));
  // A name without '_' gets an empty region, not the default "US": "de" must not become "de-US" in
  // PALA_GetOSLang.
  parts.region = underscore == std::string_view::npos ? std::string() : std::string(name.substr(underscore + 1));
  return parts;
}

// A file that cannot be opened gives an empty line, which DeviceId takes as the sign to try its
// next source.
std::string ReadFirstLine(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A stable id of this machine: 32 lower-case hex digits, derived from the system's
// machine id so that the raw id does not leave the machine.
std::string DeviceId() {
  // Computed once, on the first call, and kept for the life of the process; the language makes
  // this initialization safe across threads.
  static const std::string id = [] {
    std::string machine = ReadFirstLine("/etc/machine-id");
    if (machine.empty()) machine = ReadFirstLine("/var/lib/dbus/machine-id");
    if (machine.empty()) {
      char host[256] = {};
      // The last byte of the zeroed array is held back, so the name is terminated even when it is
      // cut to fit.
      gethostname(host, sizeof host - 1);
      machine = host;
    }
    return HexDigest(EVP_md5(), "Quorvel device " + machine);
  }();
  return id;
}

std::string NewGuid() {
  unsigned char bytes[16];
  // Without random bytes the result is empty, which PALA_CreateGUID reports as a failure.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  // The masks overwrite only the version and variant bits and leave the other 122 random: 0xFF
  // becomes 0x4F here and 0xBF in bytes[8].
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the NUL make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Judges by the leading bytes, not by the file name. A file that cannot be read gives a count of
// 0, matches no signature and returns empty text.
std::string ImageType(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char head[16] = {};
  file.read(reinterpret_cast<char*>(head), sizeof head);
  const auto count = static_cast<size_t>(file.gcount());
  auto starts = [&](std::string_view magic, size_t at = 0) {
    // The count keeps a short file from being matched against the zero filling of head. The cast
    // is needed where char is signed: there '\x89' is negative and would never equal the byte
    // 0x89.
    return count >= at + magic.size() && std::equal(magic.begin(), magic.end(), head + at,
                                                    [](char m, unsigned char h) { return static_cast<unsigned char>(m) == h; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  // RIFF is a container shared with other formats, so the form name at byte 8 must match too.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The length is given because the signature contains NUL bytes, at which a view built from the
  // plain literal would end.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(std::string_view("II*\x00", 4)) || starts(std::string_view("MM\x00*", 4))) return "image/tiff";
  return {};
}

}  // namespace

namespace basewell {

void SetAppVersion(std::u16string version) {
  std::lock_guard<std::mutex> hold(g_versionLock);
  g_appVersion = std::move(version);
}

}  // namespace basewell

extern "C" {

INT PALA_GetAppVersion(WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] { return CopyWide(AppVersion(), out, chars); });
}

INT PALA_GetUpgradeFileVersion(WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] { return CopyWide(AppVersion(), out, chars); });
}

INT PALA_GetOSVersion(char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] { return CopyNarrow(OsVersion(), out, bytes); });
}

INT PALA_GetOSVersionW(WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] { return CopyWide(qv::Utf8ToUtf16(OsVersion()), out, chars); });
}

INT PALA_GetOSLang(char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] {
    const LocaleParts parts = SplitLocale(LocaleName());
    return CopyNarrow(parts.region.empty() ? parts.language : parts.language + "-" + parts.region, out, bytes);
  });
}

INT PALA_GetRegion(char* region, INT regionBytes, char* charset, INT charsetBytes) {
  return Guard<INT>(kFailed, [&] {
    const LocaleParts parts = SplitLocale(LocaleName());
    const INT first = CopyNarrow(parts.region, region, regionBytes);
    const INT second = CopyNarrow(parts.charset, charset, charsetBytes);
    // Both buffers are filled even when the region was cut or failed; the region's code is
    // reported first.
    return first != kOk ? first : second;
  });
}

LONG PALA_GetTimeZone() {
  return Guard<LONG>(0, [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return LONG(0);
    // Seconds east of UTC with daylight saving included, so 28800 for +08:00. The 0 returned on
    // failure looks the same as UTC.
    return static_cast<LONG>(local.tm_gmtoff);
  });
}

INT PALA_GetDeviceId(char* out, INT bytes) {
  // A shortened id would pass for a different one, so a buffer too small for the 32 digits and the
  // NUL gets empty text and a failure.
  return Guard<INT>(kFailed, [&] { return CopyWhole(DeviceId(), out, bytes); });
}

INT PALA_GetSysID(char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] { return CopyWhole(DeviceId(), out, bytes); });
}

INT PALA_CreateGUID(char* out, INT bytes) {
  return Guard<INT>(kFailed, [&] {
    const std::string guid = NewGuid();
    return guid.empty() ? Fail(out, bytes) : CopyWhole(guid, out, bytes);
  });
}

INT PALA_GetImageType(const WCHAR* path, WCHAR* out, INT chars) {
  return Guard<INT>(kFailed, [&] {
    // A null path, an unreadable file and an unknown signature all end as empty text, and so as
    // one failure.
    const std::string type = path ? ImageType(qv::Utf16ToUtf8(qv::WideView(path))) : std::string();
    return type.empty() ? Fail(out, chars) : CopyWhole(qv::Utf8ToUtf16(type), out, chars);
  });
}

}  // extern "C"
