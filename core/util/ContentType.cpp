/*
 * Finds a path's MIME type by looking up the text from its last dot in the registry's classes
 * root, and falls back to a generic binary type when there is no dot, key or string value.
 */
#include <algorithm>
#include <cstring>

#include "core/util/NetworkUtil.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace wirelane {

namespace {
constexpr char16_t kDefaultType[] = u"application/octet-stream";
constexpr size_t kTypeCapacity = 1024;  // characters of the caller's output
}  // namespace

WCHAR* NWO_GetContentTypeByExt(const WCHAR* path, WCHAR* out) {
  std::u16string type = kDefaultType;
  if (path) {
    const std::u16string text(path);
    const size_t dot = text.rfind(u'.');
    if (dot != std::u16string::npos) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, text.c_str() + dot, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        WCHAR value[kTypeCapacity / sizeof(WCHAR) + 1] = {};
        DWORD size = kTypeCapacity;  // bytes
        DWORD kind = 0;
        if (RegQueryValueExW(key, u"Content Type", nullptr, &kind, reinterpret_cast<BYTE*>(value), &size) ==
                ERROR_SUCCESS &&
            kind == REG_SZ) {
          // The query may fill all 1024 bytes, which is 512 characters, without a terminator; the
          // 513th element is there to end the text before it is read.
          value[kTypeCapacity / sizeof(WCHAR)] = 0;
          type = value;
        }
        RegCloseKey(key);
      }
    }
  }
  if (out) {
    const size_t n = std::min(type.size(), kTypeCapacity - 1);
    std::memcpy(out, type.data(), n * sizeof(WCHAR));
    out[n] = 0;
  }
  return out;
}

}  // namespace wirelane
