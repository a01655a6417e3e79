// Modules and the application folder. A library is loaded by its Windows name
// ("Cratepack.dll" -> libCratepack.so), looked up in the application folder, then next to
// the running program, then on the loader's path; a missing one fails as on Windows
// (null, ERROR_MOD_NOT_FOUND).
#pragma once

#include <string>

#include "win32/error.h"
#include "win32/wintypes.h"

// A library whose functions callers bind by ordinal lists them in a table of this name,
// ended by an entry with ordinal 0:
//   QV_ORDINAL_TABLE = {{12, "Fn"}, {0, nullptr}};
struct QV_ORDINAL {
  WORD ordinal;
  const char* name;
};
// Every such library exports a table of the same name, so each binds its own inside itself
// (protected): a second library, or a second copy of one, never takes the first one's.
#define QV_ORDINAL_TABLE extern "C" __attribute__((visibility("protected"))) const QV_ORDINAL qv_ordinal_table[]
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

extern "C" {
HMODULE LoadLibraryW(const WCHAR* name);
HMODULE LoadLibraryA(const char* name);
// Only the module's own exports are found (ERROR_PROC_NOT_FOUND otherwise); a name below
// 0x10000 is an ordinal, looked up in the module's ordinal table.
void* GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
// Null: the running program. Otherwise a module that is loaded already, without taking a
// reference; null with ERROR_MOD_NOT_FOUND when it is not loaded.
HMODULE GetModuleHandleW(LPCWSTR name);
HMODULE GetModuleHandleA(LPCSTR name);
// The full path of a module (null: the running program). A path that does not fit is cut
// and terminated; the result is then `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
}

namespace qv {
// The folder of the running program without a trailing separator, or the folder named by
// the environment variable QV_APP_DIR when it is set (tests point it at a temp folder).
std::string ApplicationFolder();
// The full path of the running program.
std::string ProgramPath();
// Joins two path pieces with this platform's separator.
std::string JoinPath(const std::string& folder, const std::string& name);
// The file name a Windows library name maps to: "Name.dll" -> "libName.so".
std::string SharedObjectName(const std::string& windowsName);
// The loader's message for this thread's last failed LoadLibrary, for diagnostics.
std::string LastLoadError();
// Keeps the module that holds `address` loaded until the process ends, as a pinning
// GetModuleHandleEx does on Windows: a later FreeLibrary or dlclose leaves its code in place.
// False when no loaded module holds that address.
bool PinModuleOf(const void* address);
}  // namespace qv
