// The shell calls the installer makes: special folders, the folder browser, free space,
// shell links and OLE start-up.
//
// Special folders live under one root ($QV_SHELL_ROOT, else "qv-shell" in the temp
// folder), one subfolder per folder id, made on first use as a real system has them.
// The folder browser has no screen: it answers what a test (or a script) chose with
// qv::shell::SetBrowseAnswer. A shell link is a small text file of "key=value" lines that
// qv::shell::ReadLink reads back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "com/com.h"
#include "win32/wintypes.h"

#define CSIDL_PERSONAL 0x0005
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILES 0x0026
#define SHGFP_TYPE_CURRENT 0
#define BIF_RETURNONLYFSDIRS 0x0001u
#define BIF_NEWDIALOGSTYLE 0x0040u
#define CLSCTX_INPROC_SERVER 0x1u
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef LPITEMIDLIST PIDLIST_ABSOLUTE;

typedef struct _browseinfoW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;
  LPCWSTR lpszTitle;
  UINT ulFlags;
  void* lpfn;
  LPARAM lParam;
  int iImage;
} BROWSEINFOW, *LPBROWSEINFOW;

typedef ULARGE_INTEGER* PULARGE_INTEGER;
typedef const WCHAR* LPCOLESTR;

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkW;
extern const IID IID_IPersistFile;

struct IShellLinkW : IUnknown {
  STDMETHOD(SetPath)(LPCWSTR path) = 0;
  STDMETHOD(SetArguments)(LPCWSTR arguments) = 0;
  STDMETHOD(SetDescription)(LPCWSTR description) = 0;
  STDMETHOD(SetWorkingDirectory)(LPCWSTR folder) = 0;
  STDMETHOD(SetIconLocation)(LPCWSTR path, int index) = 0;
  STDMETHOD(SetShowCmd)(int showCommand) = 0;
};

struct IPersistFile : IUnknown {
  STDMETHOD(Save)(LPCOLESTR fileName, BOOL remember) = 0;
};

extern "C" {
HRESULT OleInitialize(LPVOID reserved);
void OleUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
void CoTaskMemFree(void* block);

// S_OK and the folder's path (MAX_PATH characters) for the folder ids above; E_INVALIDARG
// for others.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info);
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);
// Free space of the volume holding the path; a path that does not exist yet is measured at
// its nearest existing parent ("C:" and the like at the root of the file system).
BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER free);
}

namespace qv::shell {
std::string FolderRoot();
// What the next folder browsers answer: a path, or nullopt for "cancelled".
void SetBrowseAnswer(std::optional<std::u16string> path);
// The title the last folder browser showed.
std::u16string LastBrowseTitle();
// Replaces the measured free space (tests); nullopt measures again.
void SetFreeSpaceOverride(std::optional<uint64_t> bytes);
// The fields of a saved link ("Target", "Arguments", "WorkingDirectory", "Description",
// "IconLocation", "IconIndex", "ShowCommand"); empty when the file is no link.
std::map<std::string, std::string> ReadLink(const std::string& path);
}  // namespace qv::shell
