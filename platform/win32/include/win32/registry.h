// The registry calls the code needs, over plain files: every key is a folder under a
// root folder (one subfolder per predefined root key), its values sit in the file
// "values" of that folder. Tests point the root elsewhere with qv::registry::SetRoot.
#pragma once

#include <string>

#include "win32/wintypes.h"

typedef HANDLE HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003))))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

extern "C" {
// Results are Windows error codes (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA...).
LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// A null or empty name is the key's default value.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// With data null only the size is reported; a buffer too small gives ERROR_MORE_DATA and the size.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some), as Windows does.
LONG RegDeleteKeyW(HKEY parent, LPCWSTR subKey);
LONG RegCloseKey(HKEY key);
}

#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u

namespace qv::registry {
// Root folder of the registry files: $QV_REGISTRY_ROOT, else "registry" in the temp folder.
void SetRoot(const std::string& folder);
std::string Root();
// Deletes a key with all its subkeys (what a registrar does when it replaces a key whole).
LONG DeleteTree(HKEY parent, const std::u16string& subKey);
}  // namespace qv::registry
