// File version blocks. A file's version block is its resource of type 16 (RT_VERSION), name 1,
// in the resource section appended to the file (see resource.h); its bytes are the fixed
// version record below. Only the fixed record ("\\") can be queried.
#pragma once

#include <string>
#include <vector>

#include "win32/resource.h"
#include "win32/wintypes.h"

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" {
// 0 when the file has no version block.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD length, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
}

namespace qv::resources {
// The resources appended to another file (as a program reads a library's version block
// without loading it); empty when the file has none.
std::vector<Entry> ReadFromFile(const std::string& path);
}  // namespace qv::resources

namespace qv::version {
// The resource bytes of a version block for the file version a.b.c.d (what a build step
// appends to a library with qv::resources::AppendToFile, type u"#16", name u"#1").
std::string FixedInfoBytes(WORD a, WORD b, WORD c, WORD d);
}  // namespace qv::version
