// The few file calls the code needs, on native paths. Errors come back through
// GetLastError with the Windows codes (ERROR_FILE_NOT_FOUND, ERROR_ALREADY_EXISTS, ...).
// Writes into admin-only folders are refused to processes that are not elevated
// (win32/elevation.h).
#pragma once

#include "win32/module.h"  // GetModuleFileNameW
#include "win32/wintypes.h"

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

extern "C" {
// A folder is FILE_ATTRIBUTE_DIRECTORY, a file FILE_ATTRIBUTE_ARCHIVE, plus
// FILE_ATTRIBUTE_READONLY when its owner may not write it and FILE_ATTRIBUTE_HIDDEN when
// SetFileAttributesW gave it that.
DWORD GetFileAttributesW(LPCWSTR path);
DWORD GetFileAttributesA(LPCSTR path);
// Keeps FILE_ATTRIBUTE_HIDDEN (in the extended attribute "user.qv.attributes"; a file system
// without them fails with ERROR_NOT_SUPPORTED) and, for a file, FILE_ATTRIBUTE_READONLY as
// its owner's write bit; the other attributes are the file system's own and are left alone.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);
BOOL DeleteFileW(LPCWSTR path);
BOOL DeleteFileA(LPCSTR path);
// Moving onto an existing file needs MOVEFILE_REPLACE_EXISTING; another file system needs
// MOVEFILE_COPY_ALLOWED. Nothing is deferred to a reboot here (ERROR_NOT_SUPPORTED).
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags);
// Copies a file with its permissions; ERROR_FILE_EXISTS when failIfExists meets one.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
// The temp folder ($TMPDIR or /tmp) with a trailing separator. Returns its length, or
// the size needed (with the null) when the buffer is too small.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
}
