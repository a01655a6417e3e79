// Program resources. A resource is found by module, type and name (a text, matched without
// regard to case, or a number made with MAKEINTRESOURCE). Resources come from two places:
// those a program adds in memory at start-up (qv::resources::Add), and a resource section
// appended to the module's own file (qv::resources::AppendToFile writes one), so a built
// program can carry data such as an archive without a resource compiler.
#pragma once

#include <string>
#include <vector>

#include "win32/module.h"
#include "win32/wintypes.h"

#ifndef MAKEINTRESOURCEW
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#endif
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

typedef HANDLE HRSRC;
typedef HANDLE HGLOBAL;

extern "C" {
// Null (ERROR_RESOURCE_NAME_NOT_FOUND) when the module has no such resource.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// The bytes stay valid as long as the process runs.
LPVOID LockResource(HGLOBAL data);
BOOL FreeResource(HGLOBAL data);
}

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#endif

namespace qv::resources {
struct Entry {
  std::u16string type;  // "#<number>" for a numbered type or name
  std::u16string name;
  std::string bytes;
};
// The key of a type or name as FindResourceW takes it.
std::u16string KeyOf(LPCWSTR typeOrName);
// Adds (or replaces) a resource of a module (null: the program) in memory.
void Add(HMODULE module, const std::u16string& type, const std::u16string& name, std::string bytes);
// Appends a resource section to a file; false when it cannot be written.
bool AppendToFile(const std::string& path, const std::vector<Entry>& entries);
}  // namespace qv::resources
