// The application folder and its test settings file, from the Windows stand-in so that
// tests can move them (QV_APP_DIR).
#include "Output.h"
#include "win32/module.h"
#include "win32/textconv.h"

extern "C" {

INT PALA_GetAppDir(WCHAR* out, INT chars) {
  return basewell::Guard<INT>(basewell::kFailed, [&] {
    return basewell::CopyWhole(qv::Utf8ToUtf16(qv::ApplicationFolder()), out, chars);
  });
}

INT PALA_GetConfigFilePath(WCHAR* out, INT chars) {
  return basewell::Guard<INT>(basewell::kFailed, [&] {
    return basewell::CopyWhole(qv::Utf8ToUtf16(qv::JoinPath(qv::ApplicationFolder(), "eimtest.ini")), out, chars);
  });
}

}  // extern "C"
