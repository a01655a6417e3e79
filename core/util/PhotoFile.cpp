/*
 * Loads a whole image file into a newly allocated block and reports its type as UTF-8 text. The
 * type is written before the file is opened, so it can be set even when 4 is returned.
 */
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "basewell/basewell.h"
#include "core/util/NetworkUtil.h"
#include "records/NWOS.h"
#include "win32/textconv.h"

namespace wirelane {

int32_t NWO_ReadPhotoFile(const WCHAR* path, char* type, BYTE** data, int32_t* length) {
  if (!type || !data || !length) return 1;
  WCHAR image_type[128] = {};
  PALA_GetImageType(path, image_type, 128);
  const std::string narrow_type = qv::Utf16ToUtf8(image_type);
  // With the terminator, up to 200 bytes are written, which the caller's buffer must hold.
  const size_t n = std::min<size_t>(narrow_type.size(), 199);
  std::memcpy(type, narrow_type.data(), n);
  type[n] = '\0';

  std::ifstream file(qv::Utf16ToUtf8(qv::WideView(path)), std::ios::binary | std::ios::ate);
  if (!path || !file) return 4;
  const std::streamoff size = file.tellg();
  if (size < 0 || size > std::numeric_limits<int32_t>::max()) return 4;
  file.seekg(0);
  // An empty file still gets a one-byte block, so success with length 0 also yields a non-null
  // pointer.
  auto* block = static_cast<BYTE*>(NWO_alloc_ex(static_cast<uint32_t>(size) ? static_cast<uint32_t>(size) : 1, 1));
  if (!block) return 4;
  file.read(reinterpret_cast<char*>(block), size);
  *data = block;
  *length = static_cast<int32_t>(file.gcount());
  return 0;
}

}  // namespace wirelane
