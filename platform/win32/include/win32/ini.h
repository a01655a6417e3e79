// INI files with Windows semantics: sections and keys match without regard to case,
// values are trimmed and lose one pair of enclosing quotes, a missing file or key gives
// the default, numbers are read from their leading digits ("12abc" -> 12, "abc" -> 0).
// Files are UTF-8 (a UTF-8 or UTF-16LE byte-order mark is honoured and kept). Writing
// creates the file, section or key and keeps every other byte of the file; a null value
// deletes the key, a null key deletes the section. A file name without a folder is
// taken from the application folder.
#pragma once

#include "win32/wintypes.h"

extern "C" {
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
// Returns the characters copied without the terminating null. A null section lists the
// section names, a null key the section's keys, each null-terminated with one more null
// at the end (a list that does not fit is cut and the result is size - 2).
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer, DWORD size,
                               LPCWSTR fileName);
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer, DWORD size,
                               LPCSTR fileName);
// Line breaks in any argument, '=' in a key or ']' in a section name would change the
// file's structure and are refused with ERROR_INVALID_PARAMETER.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
}
