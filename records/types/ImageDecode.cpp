/*
 * Decodes Base64 into a temporary buffer, then copies the bytes into a block from NWO_alloc, so
 * that the record's data can be released with NWO_free.
 */
#include "records/types/ImageDecode.h"

#include <cstring>

#include "basewell/basewell.h"
#include "heapwell/heapwell.h"
#include "journo/journo.h"

namespace wirelane::records {

bool DecodeBase64Block(const char* text, BYTE** data, uint32_t* length) {
  if (!text || !*text || !data || !length) return false;
  BYTE* decoded = nullptr;
  INT count = 0;
  const bool ok = PALA_Base64Decode1(text, &count, &decoded) == 0 && decoded && count > 0;
  // The two extra bytes are not counted in the length: 3 decoded bytes take a 5-byte block, zeroed
  // at indexes 3 and 4, and *length becomes 3.
  BYTE* block = ok ? static_cast<BYTE*>(NWO_alloc(static_cast<uint32_t>(count) + 2)) : nullptr;
  if (block) {
    std::memcpy(block, decoded, static_cast<size_t>(count));
    block[count] = 0;
    block[count + 1] = 0;
    // The readers call this on fresh records; a block already there would otherwise leak.
    NWO_free(*data);
    *data = block;
    *length = static_cast<uint32_t>(count);
  }
  // Reached on failure too, since a buffer may exist when the count is zero or NWO_alloc gave
  // nothing.
  if (decoded) PALA_FreeMemory(decoded);
  return block != nullptr;
}

}  // namespace wirelane::records

void NWOS_ImageBuffer2_DecodeFromBase64(const char* text, NWOS_ImageBuffer2* image) {
  if (!text || !*text || !image) return;
  // A failed allocation logs this same message; the image then keeps its former bytes and length.
  if (!wirelane::records::DecodeBase64Block(text, &image->imageData, &image->length))
    LOGA_logA("Wirelane", "NWO_Struct_API", __LINE__, "NWOS_ImageBuffer2_DecodeFromBase64", "nontrace", "client_debug", 0,
              "base64 decode failed");
}
