/*
 * Reads whole numbers from an ini file in the application folder; both public functions only
 * choose the section and share one lookup.
 */
#include "TestSettings.h"

#include <cstdlib>

#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace metrix {

namespace {

long ReadSetting(const WCHAR* section, const WCHAR* key) {
  const std::u16string path = qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini"));
  WCHAR value[128] = {};
  // A missing key yields the empty default, which strtol turns into 0.
  GetPrivateProfileStringW(section, key, u"", value, 128, path.c_str());
  return std::strtol(qv::Utf16ToUtf8(qv::WideView(value)).c_str(), nullptr, 10);
}

}  // namespace

long ReadMetrixSetting(const WCHAR* key) { return ReadSetting(u"METRIX", key); }

long ReadTestSetting(const WCHAR* key) { return ReadSetting(u"TEST", key); }

}  // namespace metrix
