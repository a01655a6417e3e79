/*
 * Clamps wide text to fixed arrays and reads it back without looking past the array's capacity.
 */
#include "core/util/TextFit.h"

#include <cstring>

#include "win32/textconv.h"

namespace wirelane {

void CopyWideFit(WCHAR* out, size_t capacity, std::u16string_view text) {
  if (!out || capacity == 0) return;
  // One unit is kept for the terminator: five units into a capacity of 4 leave n at 3, or 2 if the
  // third is a high surrogate.
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  // A high surrogate as the last unit kept would leave half a character.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  if (n > 0) std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = u'\0';
}

std::u16string_view WideFieldView(const WCHAR* field, size_t capacity) {
  if (!field) return {};
  size_t length = 0;
  while (length < capacity && field[length]) ++length;
  return std::u16string_view(field, length);
}

std::string WideFieldUtf8(std::u16string_view text) { return qv::Utf16ToUtf8(text); }

}  // namespace wirelane
