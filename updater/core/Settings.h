// zedizurid.ini beside the updater, and the fallbacks of every value the update check
// reports (the client's databases, its installed files, built-in defaults).
#pragma once

#include <cstdint>
#include <string>

namespace rnv {

std::string SettingsPath();
// A value of section "UPDATE" (empty when missing).
std::string ReadSetting(const std::string& key);
// False only when `auto` is exactly "0".
bool AutoUpdateOn();

struct LogSettings {
  std::string fileName;
  int level = 0;
};
LogSettings ReadLogSettings();

// A bound of the downloads in milliseconds: `bound`, or less when [TEST] `key` of
// zedizurid.ini (in seconds) shortens it for tests that wait it out.
uint64_t TestBoundMs(const char* key, uint64_t bound);

// "http://<configuration server>/mobileconf/pc/win-im-update.json"
extern const char kDefaultDescriptorUrl[];

// The values of an update check, each the INI value when present, else its fallback.
struct UpdateRequestValues {
  std::string configFile;
  std::string url;
  std::string version;
  std::string uid;
  std::string cid;
  std::string clientConfigVer;
  std::string productConfigVer;
  std::string lang;
};
// commandLineConfigFile: `config_file=` of the command line; installedVersion: the client's
// installed version; language: the UI language code.
UpdateRequestValues ResolveUpdateValues(const std::string& commandLineConfigFile, const std::string& installedVersion,
                                        const std::string& language);

}  // namespace rnv
