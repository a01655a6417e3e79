// Modules and the application folder. A library is loaded by its Windows name
// ("Cratepack.dll" -> libCratepack.so), looked up in the application folder, then next to
// the running program, then on the loader's path; a missing one fails as on Windows.
#pragma once

#include <string>

#include "win32/error.h"
#include "win32/wintypes.h"

extern "C" {
HMODULE LoadLibraryW(const WCHAR* name);
HMODULE LoadLibraryA(const char* name);
void* GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
}

namespace qv {
// The folder of the running program without a trailing separator, or the folder named by
// the environment variable QV_APP_DIR when it is set (tests point it at a temp folder).
std::string ApplicationFolder();
// Joins two path pieces with this platform's separator.
std::string JoinPath(const std::string& folder, const std::string& name);
}  // namespace qv
