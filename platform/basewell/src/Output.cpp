/*
 * Hands result texts to callers in two ways: as new blocks on the tracked heap, or copied into a
 * buffer the caller supplies. Every allocation goes through one helper that tags the block with
 * this module. Copies into buffers either cut the text at a character boundary and report kCut, or
 * refuse a text that does not fit and leave the buffer empty. Sizes of caller buffers count the
 * terminating NUL.
 */
#include "Output.h"

#include <cstring>

#include "heapwell/heapwell.h"

namespace {
constexpr const char* kModule = "Basewell";

void* Allocate(size_t size, const char* function) {
  void* block = nullptr;
  if (!PALA_MallocMemory2(&block, size, "basewell/Output.cpp", __LINE__, function, kModule)) return nullptr;
  return block;
}

// Length of the longest prefix of at most `limit` bytes that ends on a UTF-8 character
// boundary.
size_t Utf8Boundary(std::string_view text, size_t limit) {
  // Past this check text[limit] exists, so the loop may look at the first byte left out. For "a€"
  // (61 E2 82 AC) and limit 3 it steps back over AC and 82 to E2 and returns 1.
  if (limit >= text.size()) return text.size();
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

size_t Utf16Boundary(std::u16string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  // Do not keep the high half of a surrogate pair without its low half.
  if (limit > 0 && text[limit - 1] >= 0xD800 && text[limit - 1] <= 0xDBFF) return limit - 1;
  return limit;
}
}  // namespace

namespace basewell::detail {

char* NewNarrow(std::string_view text) {
  auto* block = static_cast<char*>(Allocate(text.size() + 1, "NewNarrow"));
  if (!block) return nullptr;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

WCHAR* NewWide(std::u16string_view text) {
  // Allocate counts bytes, so the units, NUL included, are multiplied by their size.
  auto* block = static_cast<WCHAR*>(Allocate((text.size() + 1) * sizeof(WCHAR), "NewWide"));
  if (!block) return nullptr;
  if (!text.empty()) std::memcpy(block, text.data(), text.size() * sizeof(WCHAR));
  block[text.size()] = u'\0';
  return block;
}

BYTE* NewBlock(size_t size) {
  // Never ask for zero bytes, so that a block always comes back as a distinct pointer.
  return static_cast<BYTE*>(Allocate(size ? size : 1, "NewBlock"));
}

bool StoreNarrow(char** out, std::string_view text) {
  if (!out) return false;
  *out = NewNarrow(text);
  return *out != nullptr;
}

bool StoreWide(WCHAR** out, std::u16string_view text) {
  if (!out) return false;
  *out = NewWide(text);
  return *out != nullptr;
}

}  // namespace basewell::detail

namespace basewell {

INT CopyNarrow(std::string_view utf8, char* out, INT bytes) {
  if (!out || bytes <= 0) return kFailed;
  // One byte is kept for the NUL. The check above ensures bytes is at least 1, so the subtraction
  // cannot wrap.
  const size_t keep = Utf8Boundary(utf8, static_cast<size_t>(bytes) - 1);
  if (keep) std::memcpy(out, utf8.data(), keep);
  out[keep] = '\0';
  return keep == utf8.size() ? kOk : kCut;
}

INT CopyWide(std::u16string_view text, WCHAR* out, INT chars) {
  if (!out || chars <= 0) return kFailed;
  const size_t keep = Utf16Boundary(text, static_cast<size_t>(chars) - 1);
  if (keep) std::memcpy(out, text.data(), keep * sizeof(WCHAR));
  out[keep] = u'\0';
  return keep == text.size() ? kOk : kCut;
}

// Empties the buffer, so that a caller who ignores the code does not read stale content.
INT Fail(char* out, INT bytes) {
  if (out && bytes > 0) out[0] = '\0';
  return kFailed;
}

INT Fail(WCHAR* out, INT chars) {
  if (out && chars > 0) out[0] = u'\0';
  return kFailed;
}

INT CopyWhole(std::string_view utf8, char* out, INT bytes) {
  // The size must stay below bytes to leave room for the NUL: a text of 36 bytes needs 37.
  // CopyNarrow therefore never cuts here.
  if (!out || bytes <= 0 || utf8.size() >= static_cast<size_t>(bytes)) return Fail(out, bytes);
  return CopyNarrow(utf8, out, bytes);
}

INT CopyWhole(std::u16string_view text, WCHAR* out, INT chars) {
  if (!out || chars <= 0 || text.size() >= static_cast<size_t>(chars)) return Fail(out, chars);
  return CopyWide(text, out, chars);
}

}  // namespace basewell
