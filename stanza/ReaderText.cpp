/*
 * Passes the answer readers' text and stamp conversions on to the core readers, and decodes Base64
 * into record blocks.
 */
#include "stanza/ReaderText.h"

#include "core/readers/ReaderText.h"
#include "core/util/TextFit.h"

namespace wirelane {

// The message readers' conversions serve the answer readers too.
void CopyDecoded(WCHAR* out, size_t capacity, const char* utf8, int mode) {
  CopyWideFit(out, capacity, readers::Decoded(utf8, mode));
}

int64_t IsoTimeOf(const char* stamp) { return readers::IsoTime(stamp); }

BYTE* DecodedBytes(const char* base64, uint32_t* length) {
  *length = 0;
  if (!base64) return nullptr;
  INT count = 0;
  BYTE* bytes = nullptr;
  if (PALA_Base64Decode1(base64, &count, &bytes) != 0 || !bytes || count <= 0) {
    PALA_FreeMemory(bytes);
    return nullptr;
  }
  // The decoder's buffer belongs to PALA_FreeMemory, so the bytes move to an NWO_alloc block. Its
  // two closing zeros are not counted: 5 bytes take 7.
  auto* block = static_cast<BYTE*>(NWO_alloc(static_cast<uint32_t>(count) + 2));
  if (block) {
    std::memcpy(block, bytes, static_cast<size_t>(count));
    block[count] = block[count + 1] = 0;
    *length = static_cast<uint32_t>(count);
  }
  PALA_FreeMemory(bytes);
  return block;
}

}  // namespace wirelane
