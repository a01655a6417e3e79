/*
 * Reads the updater's INI file and resolves the values an update check reports. Each value is
 * looked up in section UPDATE first, and its fallback runs only when that gives nothing. The file
 * is read anew on each call, so an edit takes effect at the next one.
 */
#include "updater/core/Settings.h"

#include <algorithm>

#include "updater/core/ClientDb.h"
#include "updater/core/Folders.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace rnv {

// A reserved name that never resolves: a deployment sets [UPDATE] url, and an updater that
// nobody configured asks no real host.
const char kDefaultDescriptorUrl[] = "http://conf.quorvel.invalid/mobileconf/pc/win-im-update.json";

namespace {

std::string ReadIni(const char* section, const std::string& key) {
  // A missing key yields the empty default; a value longer than 259 characters is cut to fit the
  // buffer.
  WCHAR buffer[260] = {};
  const std::u16string path = qv::Utf8ToUtf16(SettingsPath());
  const std::u16string wideSection = qv::Utf8ToUtf16(section);
  const std::u16string wideKey = qv::Utf8ToUtf16(key);
  GetPrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), u"", buffer, 260, path.c_str());
  return qv::Utf16ToUtf8(buffer);
}

std::string ConfigFileVersion(const char* pattern, const std::string& language) {
  std::string name = pattern;
  // pattern must contain "%s", as replace throws when find returns npos. With language "en" the
  // first pattern used below becomes "quorvel-win-client-config-configver-en.json".
  name.replace(name.find("%s"), 2, language);
  std::string version;
  ReadConfigFileVersion(name, version);
  return version;
}

// The fallback is a callable so that databases and installed files are read only when needed. A
// key present with an empty value counts as missing.
template <class Fallback>
std::string Either(const std::string& key, Fallback fallback) {
  std::string value = ReadSetting(key);
  return value.empty() ? fallback() : value;
}

}  // namespace

// The path follows OwnFolder, so SetOwnFolder also redirects the settings.
std::string SettingsPath() { return qv::JoinPath(OwnFolder(), "zedizurid.ini"); }

std::string ReadSetting(const std::string& key) { return ReadIni("UPDATE", key); }

bool AutoUpdateOn() { return ReadSetting("auto") != "0"; }

uint64_t TestBoundMs(const char* key, uint64_t bound) {
  const std::u16string path = qv::Utf8ToUtf16(SettingsPath());
  const std::u16string wideKey = qv::Utf8ToUtf16(key);
  const uint64_t seconds = GetPrivateProfileIntW(u"TEST", wideKey.c_str(), 0, path.c_str());
  // With a bound of 120000, a setting of 5 gives 5000, while 300 leaves 120000; a missing key or 0
  // keeps the bound. The product is computed in 64 bits, so a large setting cannot wrap to a short
  // one.
  return seconds > 0 ? std::min(bound, seconds * 1000) : bound;
}

LogSettings ReadLogSettings() {
  LogSettings settings;
  settings.fileName = ReadIni("LOG", "filename");
  const std::u16string path = qv::Utf8ToUtf16(SettingsPath());
  settings.level = static_cast<int>(GetPrivateProfileIntW(u"LOG", u"level", 0, path.c_str()));
  return settings;
}

UpdateRequestValues ResolveUpdateValues(const std::string& commandLineConfigFile, const std::string& installedVersion,
                                        const std::string& language) {
  UpdateRequestValues values;
  values.configFile = Either("config_file", [&] { return commandLineConfigFile; });
  values.url = Either("url", [] { return std::string(kDefaultDescriptorUrl); });
  values.version = Either("version", [&] { return installedVersion; });
  values.uid = Either("uid", [] {
    std::string uid;
    // The result is not tested: when the read puts nothing into uid, the value is reported empty.
    // The company id below works the same way.
    ReadLastUserId(uid);
    return uid;
  });
  values.cid = Either("cid", [] {
    std::string cid;
    ReadLastCompanyId(cid);
    return cid;
  });
  values.clientConfigVer = Either("client_config_ver", [&] {
    return ConfigFileVersion("quorvel-win-client-config-configver-%s.json", language);
  });
  values.productConfigVer = Either("product_config_ver", [&] {
    return ConfigFileVersion("quorvel-win-client-config-productver-%s.json", language);
  });
  values.lang = Either("lang", [&] { return language; });
  return values;
}

}  // namespace rnv
