// printf-style formatting of UTF-16 formats, as the wide printf family behaves on Windows:
// %s and %c take wide arguments, %S, %hs and %hc narrow ones, %I64 is a 64-bit length.
// Every other conversion is handed to the narrow formatter.
#pragma once

#include <cstdarg>
#include <string>

#include "win32/wintypes.h"

namespace qv {

// The formatted text as UTF-8 (empty for a null format).
std::string FormatWideToUtf8V(const WCHAR* format, va_list args);
// The formatted text as UTF-16.
std::u16string FormatWideV(const WCHAR* format, va_list args);
std::u16string FormatWide(const WCHAR* format, ...);

}  // namespace qv
