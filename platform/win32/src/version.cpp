/*
 * Answers the Win32 file-version calls from the version resource of a file. VersionBlock reads the
 * file anew on each call and keeps just the fixed-info structure, so the size and data calls agree
 * as long as the file stays the same. VerQueryValueW then points into the buffer the caller
 * filled.
 */
#include "win32/version.h"

#include <cstring>

#include "win32/error.h"
#include "win32/resource.h"
#include "win32/textconv.h"

namespace {

constexpr DWORD kSignature = 0xFEEF04BD;

// The version block of a file, or empty.
std::string VersionBlock(LPCWSTR file) {
  if (!file) return {};
  for (auto& entry : qv::resources::ReadFromFile(qv::Utf16ToUtf8(qv::WideView(file))))
    if (entry.type == u"#16" && entry.name == u"#1" && entry.bytes.size() >= sizeof(VS_FIXEDFILEINFO)) {
      VS_FIXEDFILEINFO info;
      // Copied out because the string's bytes need not be aligned for the structure.
      std::memcpy(&info, entry.bytes.data(), sizeof info);
      if (info.dwSignature == kSignature) return entry.bytes.substr(0, sizeof info);
    }
  return {};
}

}  // namespace

extern "C" DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
  if (handle) *handle = 0;
  const std::string block = VersionBlock(file);
  if (block.empty()) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return static_cast<DWORD>(block.size());
}

extern "C" BOOL GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD length, LPVOID data) {
  const std::string block = VersionBlock(file);
  if (block.empty() || !data || length < block.size()) {
    // A missing block takes precedence; a null data pointer is reported as a buffer that is too
    // small.
    SetLastError(block.empty() ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

extern "C" BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  // Only the root path is answered, since the block holds nothing but the fixed info.
  if (!block || !subBlock || !buffer || std::u16string(qv::WideView(subBlock)) != u"\\") return FALSE;
  *buffer = const_cast<void*>(block);
  if (length) *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

namespace qv::version {

std::string FixedInfoBytes(WORD a, WORD b, WORD c, WORD d) {
  VS_FIXEDFILEINFO info{};
  info.dwSignature = kSignature;
  info.dwStrucVersion = 0x10000;
  info.dwFileVersionMS = info.dwProductVersionMS = (static_cast<DWORD>(a) << 16) | b;
  info.dwFileVersionLS = info.dwProductVersionLS = (static_cast<DWORD>(c) << 16) | d;
  return std::string(reinterpret_cast<const char*>(&info), sizeof info);
}

}  // namespace qv::version
