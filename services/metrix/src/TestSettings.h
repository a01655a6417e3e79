// Settings of sections [METRIX] and [TEST] of eimtest.ini in the application folder, read afresh at every
// call so that a changed value applies at once.
#pragma once

#include "win32/wintypes.h"

namespace metrix {

// The key's value read as a leading decimal number (as _wtol); 0 when absent or not a number.
long ReadMetrixSetting(const WCHAR* key);
// The same for a key of section [TEST], where tests shorten the uploader's fixed bounds.
long ReadTestSetting(const WCHAR* key);

}  // namespace metrix
