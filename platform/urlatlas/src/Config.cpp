// The kit's settings: integer and text keys of eimtest.ini in the application folder.
#include "basewell/buffers.h"
#include "urlatlas/urlatlas.h"
#include "win32/ini.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace {

// Built anew on each call, and widened because the profile functions take UTF-16 file names.
std::u16string SettingsFile() { return qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini")); }

}  // namespace

extern "C" {

INT KT_GetIntegerConfig(const WCHAR* section, const WCHAR* key, INT fallback) {
  return basewell::Guard<INT>(fallback, [&] {
    if (!section || !key) return fallback;
    return static_cast<INT>(GetPrivateProfileIntW(section, key, fallback, SettingsFile().c_str()));
  });
}

INT KT_GetConfigString(const WCHAR* section, const WCHAR* key, WCHAR* out, INT chars) {
  return basewell::Guard<INT>(0, [&] {
    // Checked before the cast to DWORD below, which would turn a negative size into a huge one.
    if (!out || chars <= 0) return 0;
    // Ends the text first, so a null section or key still leaves an empty string in the buffer.
    out[0] = u'\0';
    if (!section || !key) return 0;
    return static_cast<INT>(
        GetPrivateProfileStringW(section, key, u"", out, static_cast<DWORD>(chars), SettingsFile().c_str()));
  });
}

}  // extern "C"
