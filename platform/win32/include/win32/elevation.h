// Elevation as a standard user on a system with User Account Control meets it, without a
// prompt on the screen. A process is elevated when it was started with the verb "runas"
// (the start marks it with QV_ELEVATED=1 in its environment, which its children inherit);
// the prompt answers yes unless QV_ELEVATION_PROMPT=refuse, and then the start fails with
// ERROR_CANCELLED as when the user says no. Folders listed in QV_ADMIN_FOLDERS (separated
// by ':') can be written only by elevated processes: the stand-in's file calls refuse other
// writers with ERROR_ACCESS_DENIED, as Windows refuses a standard user under Program Files.
//
//   HANDLE token = nullptr;
//   OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
//   TOKEN_ELEVATION elevation{}; DWORD size = 0;
//   GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
#pragma once

#include <string>
#include <vector>

#include "win32/wintypes.h"

#ifndef ERROR_CANCELLED
#define ERROR_CANCELLED 1223
#endif
#define TOKEN_QUERY 0x0008u

typedef enum _TOKEN_INFORMATION_CLASS { TokenElevation = 20 } TOKEN_INFORMATION_CLASS;
typedef struct _TOKEN_ELEVATION {
  DWORD TokenIsElevated;
} TOKEN_ELEVATION, *PTOKEN_ELEVATION;

extern "C" {
// A pseudo handle for this process that OpenProcessToken takes.
HANDLE GetCurrentProcess();
// A token of the process (a handle of OpenProcess, or GetCurrentProcess()); closed with
// CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// TokenElevation only; ERROR_INSUFFICIENT_BUFFER for a buffer too small.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID information, DWORD size,
                         DWORD* returned);
}

namespace qv::elevation {
// This process, and another one by its id (false when its environment cannot be read).
bool IsElevated();
bool IsElevated(DWORD processId);
// Whether a write at the path (a file or folder to make, replace or remove) is refused to
// this process: the path lies in an admin-only folder and the process is not elevated.
bool WriteRefused(const std::string& path);
// The environment of a program started with "runas"; false when the prompt is refused.
bool PrepareElevatedStart(std::vector<std::string>& environment);
}  // namespace qv::elevation
