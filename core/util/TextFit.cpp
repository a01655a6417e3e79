#include "core/util/TextFit.h"

#include <cstring>

namespace wirelane {

void CopyWideFit(WCHAR* out, size_t capacity, std::u16string_view text) {
  if (!out || capacity == 0) return;
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  // A high surrogate as the last unit kept would leave half a character.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(out, text.data(), n * sizeof(WCHAR));
  out[n] = u'\0';
}

}  // namespace wirelane
