// Processes with Windows call shapes, over posix_spawn. Command lines are Windows
// command lines: one text that the started program splits by the C runtime's rules
// (qv::SplitCommandLine), so a program sees the arguments its starter meant.
// A process handle is signaled when the process ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/kernel.h"
#include "win32/wintypes.h"

#ifndef ERROR_BAD_FORMAT
#define ERROR_BAD_FORMAT 11u
#endif

// Show commands; windows have no meaning for the programs started here.
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5

// ShellExecute's failures (results of 32 and below).
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u
#define STARTF_USESHOWWINDOW 0x00000001u

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_NOASYNC 0x00000100u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155u
#endif

typedef struct _SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HANDLE hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

extern "C" {
// Starts a program. Without an application name the command line's first argument names
// it (looked up on PATH when it holds no separator). The environment block is inherited
// when null; otherwise "name=value" texts ended by an empty one, wide with
// CREATE_UNICODE_ENVIRONMENT. hThread is a second handle to the same process object.
// Handles and windows are not passed on. Errors: ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,
// ERROR_BAD_FORMAT, ERROR_DIRECTORY for a working folder that does not exist.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// STILL_ACTIVE while the process runs; a process ended by a signal reports 128 + the signal,
// one ended by TerminateProcess the code it was given.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
// The verb "open" (or none) on a program starts it with the parameters as its command
// line (the program's own path first) and leaves it running; nobody waits for it. The verb
// "runas" starts it elevated (win32/elevation.h), or gives SE_ERR_ACCESSDENIED when the
// prompt is refused. Returns a value above 32 when it started, else SE_ERR_FNF,
// SE_ERR_PNF, SE_ERR_ACCESSDENIED, ERROR_BAD_FORMAT, or SE_ERR_NOASSOC for another verb or a
// file that is no program. An address ("http://...") goes to the address opener
// (qv::SetAddressOpener, below).
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);
// The same start with its failure in the last error (ERROR_CANCELLED for a refused
// prompt); with SEE_MASK_NOCLOSEPROCESS, hProcess is the started process.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
// The process list. EnumProcesses lists /proc (only the descendants of the process named
// by QV_PROCESS_SCOPE when that is set). OpenProcess gives a handle that TerminateProcess
// ends; a process started here shares the object of its CreateProcessW handle. As between
// integrity levels on Windows, a process that is not elevated cannot open an elevated one
// (win32/elevation.h) for more than PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE: the
// open fails with ERROR_ACCESS_DENIED. GetModuleBaseNameW answers the file name of the
// process's program.
#define PROCESS_TERMINATE 0x0001u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
BOOL EnumProcesses(DWORD* ids, DWORD bytes, DWORD* bytesReturned);
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR name, DWORD capacity);

// A snapshot of the same process list, taken at once (TH32CS_SNAPPROCESS only; the process id
// is ignored), read with Process32FirstW and Process32NextW (ERROR_NO_MORE_FILES after the
// last; ERROR_BAD_LENGTH when dwSize is not set) and closed with CloseHandle. szExeFile is
// the file name of the process's program, known without opening the process.
#define TH32CS_SNAPPROCESS 0x00000002u
#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18u
#endif
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24u
#endif
typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[260];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
// This process's command line, program first, as Windows would hand it over.
LPWSTR GetCommandLineW();
}

#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267u
#endif

namespace qv {
// What ShellExecuteW does with an address ("scheme:...", naming no file) and the verb "open":
// the opener answers as ShellExecuteW does (the shell stand-in records the address);
// without an opener, or with another verb, the answer is SE_ERR_NOASSOC.
using AddressOpener = intptr_t (*)(std::u16string_view verb, std::u16string_view address, int showCommand);
void SetAddressOpener(AddressOpener opener);
// True when `file` is such an address; `result` is then the answer.
bool OpenShellAddress(LPCWSTR verb, LPCWSTR file, int showCommand, intptr_t* result);

// Splits a command line as the C runtime does: white space separates arguments; a quote
// starts or ends a quoted run; 2n backslashes before a quote give n backslashes and the
// quote acts, 2n+1 give n backslashes and a literal quote; "" inside a quoted run is a
// literal quote. The first argument (the program) ends at white space or its closing
// quote and keeps its backslashes.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine, bool firstIsProgram = false);
// The inverse of SplitCommandLine for the arguments: each is written so that splitting
// gives it back unchanged.
std::u16string JoinCommandLine(const std::vector<std::u16string>& arguments);
}  // namespace qv
