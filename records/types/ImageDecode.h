// Picture bytes that arrive as Base64 text in the readers' elements.
#pragma once

#include "records/NWOS.h"

namespace wirelane::records {

// Decodes text into a new record-allocator block of the decoded length plus two zero
// bytes, replacing (and releasing) what *data held. False, with *data and *length
// untouched, for null or empty text, text that does not decode, or no memory.
bool DecodeBase64Block(const char* text, BYTE** data, uint32_t* length);

}  // namespace wirelane::records

// The photo and logo readers' form: decodes into image->imageData and image->length,
// logging "base64 decode failed" when the text does not decode. Internal to Wirelane.
void NWOS_ImageBuffer2_DecodeFromBase64(const char* text, NWOS_ImageBuffer2* image);
