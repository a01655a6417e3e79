/*
 * Implements a string that owns one NUL-terminated buffer or none, for char and char16_t. A null
 * string (no buffer) and an empty one are different states, and several methods treat them
 * differently. The length is not stored: it is found by scanning for the NUL, so every path that
 * builds a buffer must terminate it. Buffers come from the Kit allocator and are released with
 * KitFree, also when they pass through Adopt or detach. Wrong use is mostly logged and answered
 * with -1, a null string or no change; nothing here throws on purpose.
 */
#include "core/kit/KTString.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/kit/KitMemory.h"
#include "journo/journo.h"
#include "win32/wideformat.h"

namespace wirelane {
namespace {

constexpr const char* kKitModule = "__KT_MODLE_NAME__";

template <typename T>
const char* TypeName();
template <>
const char* TypeName<char>() { return "CKTStringT<char>"; }
template <>
const char* TypeName<char16_t>() { return "CKTStringT<WCHAR>"; }

template <typename T>
std::string Function(const char* operation) {
  return std::string(TypeName<T>()) + "::" + operation;
}

// A macro and not a function, so that __FILE__ and __LINE__ name the place of the misuse.
#define KT_MISUSE(function, ...)                                                                          \
  LOGA_logA(kKitModule, __FILE__, __LINE__, (function).c_str(), "nontrace", "unkown_error", 0, __VA_ARGS__)

template <typename T>
int32_t Length(const T* text) {
  if (!text) return 0;
  return static_cast<int32_t>(std::basic_string_view<T>(text).size());
}

// Length of text, reading at most limit units.
template <typename T>
int32_t BoundedLength(const T* text, int32_t limit) {
  // The limit is tested before the unit is read, so the text needs no NUL within its first limit
  // units.
  int32_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

// A new buffer holding count units of text and a NUL; null on failure.
template <typename T>
T* Duplicate(const T* text, int32_t count) {
  // The count is widened before the addition and the multiplication, so neither can overflow 32
  // bits. It must not be negative. Three char16_t units take (3 + 1) * 2 = 8 bytes.
  T* copy = static_cast<T*>(KitAlloc((static_cast<size_t>(count) + 1) * sizeof(T)));
  if (!copy) return nullptr;
  if (count > 0) std::memcpy(copy, text, static_cast<size_t>(count) * sizeof(T));
  copy[count] = 0;
  return copy;
}

}  // namespace

// Differs from the internal Length only in logging a null argument.
int32_t string_len(const char* text) {
  if (!text) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, "string_len", "nontrace", "unkown_error", 0, "Parameter is invalid");
    return 0;
  }
  return Length(text);
}

int32_t string_len(const char16_t* text) {
  if (!text) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, "string_len", "nontrace", "unkown_error", 0, "Parameter is invalid");
    return 0;
  }
  return Length(text);
}

template <typename T>
CKTStringT<T>::CKTStringT(const T* text) {
  // Null text gives a null string, while "" gives a buffer that holds just the NUL.
  if (text) m_buffer = Duplicate(text, Length(text));
}

template <typename T>
CKTStringT<T>::CKTStringT(const T* text, int32_t count) {
  // Copies up to count units but stops at an earlier NUL: "abcdef" with 3 gives "abc". A count of
  // zero or less gives an empty string, not a null one.
  if (text) m_buffer = Duplicate(text, count > 0 ? BoundedLength(text, count) : 0);
}

template <typename T>
CKTStringT<T>::CKTStringT(const CKTStringT& other) {
  if (other.m_buffer) m_buffer = Duplicate(other.m_buffer, Length(other.m_buffer));
}

template <typename T>
CKTStringT<T>::~CKTStringT() {
  freeBuffer();
}

template <typename T>
void CKTStringT<T>::freeBuffer() {
  KitFree(m_buffer);
  m_buffer = nullptr;
}

template <typename T>
CKTStringT<T>& CKTStringT<T>::operator=(const CKTStringT& other) {
  // Equal pointers mean the same object or two null strings; either way there is nothing to copy,
  // and freeing first would destroy the source.
  if (m_buffer == other.m_buffer) {
    KT_MISUSE(Function<T>("operator ="), "set string to self");
    return *this;
  }
  T* copy = other.m_buffer ? Duplicate(other.m_buffer, Length(other.m_buffer)) : nullptr;
  freeBuffer();
  m_buffer = copy;
  return *this;
}

template <typename T>
CKTStringT<T>& CKTStringT<T>::operator=(CKTStringT&& other) noexcept {
  if (m_buffer == other.m_buffer) {
    KT_MISUSE(Function<T>("operator ="), "set string to self");
    return *this;
  }
  freeBuffer();
  m_buffer = other.m_buffer;
  // The source gives its buffer up and becomes null, so its destructor cannot free it a second
  // time.
  other.m_buffer = nullptr;
  return *this;
}

template <typename T>
int32_t CKTStringT<T>::allocString(int32_t n) {
  // The old text is dropped even when the size is then refused. n counts units including the NUL,
  // so 8 leaves room for 7 characters.
  freeBuffer();
  if (n < 0) {
    KT_MISUSE(Function<T>("allocString"), "paramerter is invalid %d", n);
    return -1;
  }
  // A zero-length request still gets room for the terminating NUL.
  m_buffer = static_cast<T*>(KitAllocZero(static_cast<size_t>(n > 0 ? n : 1) * sizeof(T)));
  return 0;
}

template <typename T>
int32_t CKTStringT<T>::reallocString(int32_t n) {
  // n is the new total in units, NUL included, so it must exceed the length: with "abc" 3 is
  // refused and 4 is accepted.
  const int32_t oldLength = length();
  // Shrinking below the text would leave it without its NUL.
  if (n < 0 || n <= oldLength) {
    KT_MISUSE(Function<T>("reallocString"), "paramerter is invalid %d", n);
    return -1;
  }
  T* grown = static_cast<T*>(KitRealloc(m_buffer, static_cast<size_t>(n) * sizeof(T)));
  if (!grown) return -1;
  // Clears everything behind the old text, which also puts its NUL back.
  std::memset(grown + oldLength, 0, static_cast<size_t>(n - oldLength) * sizeof(T));
  m_buffer = grown;
  return 0;
}

template <typename T>
void CKTStringT<T>::assign(const T* text) {
  if (text == m_buffer) return;
  // Copied before the old buffer is freed, because the text may point into it: assigning c_str() +
  // 2 of "abcd" gives "cd".
  T* copy = text ? Duplicate(text, Length(text)) : nullptr;
  freeBuffer();
  m_buffer = copy;
}

template <typename T>
void CKTStringT<T>::appendCount(const T* text, int32_t count, const char* function) {
  // Appending the string to itself is logged but still carried out, so "ab" becomes "abab". The
  // count is not checked against a NUL here: the text must really hold that many units.
  if (text && text == m_buffer) KT_MISUSE(Function<T>(function), "append self string");
  if (!m_buffer) {
    if (!text) {
      KT_MISUSE(Function<T>(function), "append empty string to empty string");
      return;
    }
    m_buffer = Duplicate(text, count > 0 ? count : 0);
    return;
  }
  if (!text || count <= 0) return;
  const int32_t oldLength = Length(m_buffer);
  // The text may lie inside the buffer that is about to move.
  const bool inside = text >= m_buffer && text <= m_buffer + oldLength;
  T* source = inside ? Duplicate(text, count) : nullptr;
  if (inside && !source) return;
  // "abc" and 2 more units need 3 + 2 + 1 = 6. The buffer may move, so pointers obtained from
  // c_str() before an append must not be used after it. If the allocation fails, the string keeps
  // its old text.
  T* grown = static_cast<T*>(KitRealloc(m_buffer, (static_cast<size_t>(oldLength) + count + 1) * sizeof(T)));
  if (grown) {
    std::memcpy(grown + oldLength, inside ? source : text, static_cast<size_t>(count) * sizeof(T));
    grown[oldLength + count] = 0;
    m_buffer = grown;
  }
  KitFree(source);
}

template <typename T>
void CKTStringT<T>::append(const T* text) {
  appendCount(text, text ? Length(text) : 0, "append");
}

template <typename T>
void CKTStringT<T>::append(const T* text, int32_t count) {
  appendCount(text, count, "append");
}

template <typename T>
void CKTStringT<T>::append(T c) {
  if (!m_buffer) {
    if (c == 0) {
      KT_MISUSE(Function<T>("append"), "append empty string to empty string");
      return;
    }
    // The single character has no NUL behind it, so its length is given instead of scanned for.
    m_buffer = Duplicate(&c, 1);
    return;
  }
  // A NUL would add nothing to the text.
  if (c == 0) return;
  appendCount(&c, 1, "append");
}

template <typename T>
void CKTStringT<T>::appendManyV(const T* first, va_list args) {
  // The list must end with a null pointer, otherwise va_arg reads beyond the arguments. A null
  // first argument ends it at once, and whatever follows is ignored.
  if (!first) return;
  append(first);
  while (const T* next = va_arg(args, const T*)) append(next);
}

template <typename T>
void CKTStringT<T>::appendMany(const T* first, ...) {
  va_list args;
  va_start(args, first);
  appendManyV(first, args);
  va_end(args);
}

// Formats in two passes, one to measure and one to write; the first uses up its argument list,
// hence the va_copy. The old buffer is freed before either pass, so no argument may point into
// this string. A result without characters counts as a failure: it is logged and leaves the string
// null.
template <typename T>
void CKTStringT<T>::format(const char* fmt, ...) requires std::same_as<T, char> {
  freeBuffer();
  const std::string function = Function<T>("format");
  if (!fmt) {
    KT_MISUSE(function, "format failed :%s", "(null)");
    return;
  }
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 1) {
    va_end(args);
    KT_MISUSE(function, "format failed :%s", fmt);
    return;
  }
  m_buffer = static_cast<T*>(KitAllocZero(static_cast<size_t>(n) + 2));
  if (!m_buffer) {
    va_end(args);
    KT_MISUSE(function, "format failed :%s", fmt);
    return;
  }
  // Written for char only; the cast keeps compilers that instantiate constrained-out
  // members on explicit instantiation (clang 14) from rejecting the wide copy.
  const int written = std::vsnprintf(reinterpret_cast<char*>(m_buffer), static_cast<size_t>(n) + 1, fmt, args);
  va_end(args);
  if (written < 1) {
    freeBuffer();
    KT_MISUSE(function, "format failed :%s", fmt);
  }
}

// Returns a new string. A null format or a result without characters gives a null string, and
// neither is logged.
template <typename T>
CKTStringT<T> CKTStringT<T>::format(const char16_t* fmt, ...) requires std::same_as<T, char16_t> {
  CKTStringT result;
  if (!fmt) return result;
  va_list args;
  va_start(args, fmt);
  const std::u16string text = qv::FormatWideV(fmt, args);
  va_end(args);
  if (!text.empty()) {
    result.m_buffer = reinterpret_cast<T*>(Duplicate(text.data(), static_cast<int32_t>(text.size())));
  }
  return result;
}

template <typename T>
int32_t CKTStringT<T>::find(const T* pattern, int32_t start) const {
  const std::string function = Function<T>("find");
  if (!m_buffer) {
    KT_MISUSE(function, "The string is null");
    return -1;
  }
  const int32_t len = Length(m_buffer);
  // The unsigned comparison catches negative starts as well: -1 becomes 4294967295. A start equal
  // to the length is refused too, so a search in an empty string gives -1.
  if (static_cast<uint32_t>(start) >= static_cast<uint32_t>(len)) {
    KT_MISUSE(function, "Find start is invalid (%d / %d)", start, len);
    return -1;
  }
  if (!pattern) {
    KT_MISUSE(function, "The string to find is null");
    return -1;
  }
  // The index returned counts from the beginning of the string and not from start: "bc" in
  // "abcabc" from 2 is found at 4.
  const size_t at = std::basic_string_view<T>(m_buffer, static_cast<size_t>(len)).find(pattern, start);
  return at == std::basic_string_view<T>::npos ? -1 : static_cast<int32_t>(at);
}

template <typename T>
CKTStringT<T> CKTStringT<T>::mid(int32_t start, int32_t count) const {
  CKTStringT result;
  const std::string function = Function<T>("mid");
  if (!m_buffer) {
    KT_MISUSE(function, "The string is null");
    return result;
  }
  if (count <= 0) {
    KT_MISUSE(function, "count is invalid %d", count);
    return result;
  }
  const int32_t len = Length(m_buffer);
  if (static_cast<uint32_t>(start) >= static_cast<uint32_t>(len)) {
    KT_MISUSE(function, "Mid start is out or range (%d / %d)", start, len);
    return result;
  }
  // Clips the count to what is left: "abcdef" from 4 with 10 takes 2 and gives "ef". Comparing
  // with len - start avoids the sum start + count, which could overflow.
  const int32_t take = count > len - start ? len - start : count;
  result.m_buffer = Duplicate(m_buffer + start, take);
  return result;
}

template <typename T>
CKTStringT<T> CKTStringT<T>::right(int32_t count) const {
  CKTStringT result;
  const int32_t len = length();
  // A count of the whole length or more gives a null string, not the full text, and zero gives an
  // empty one. "abcdef" with 2 copies from index 4, "ef".
  if (!m_buffer || count < 0 || count >= len) return result;
  result.m_buffer = Duplicate(m_buffer + (len - count), count);
  return result;
}

template <typename T>
int32_t CKTStringT<T>::reverseFind(T ch) const {
  // In "a/b/" the search for '/' gives 1, not 3; CFilePathW depends on this for paths that end in
  // a separator.
  if (!m_buffer) {
    KT_MISUSE(Function<T>("reverseFind"), "The string is null");
    return -1;
  }
  // The final character is never examined.
  for (int32_t i = Length(m_buffer) - 2; i >= 0; --i)
    if (m_buffer[i] == ch) return i;
  return -1;
}

template <typename T>
bool CKTStringT<T>::equals(const T* text) const {
  // A null string equals nothing, not even a null pointer or "".
  if (!m_buffer) return false;
  if (text == m_buffer) return true;
  if (!text) return false;
  return std::basic_string_view<T>(m_buffer) == std::basic_string_view<T>(text);
}

template <typename T>
void CKTStringT<T>::makeLower() {
  if (!m_buffer) return;
  // Only A to Z change; letters outside ASCII stay as they are.
  for (T* p = m_buffer; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<T>(*p - 'A' + 'a');
}

template <typename T>
void CKTStringT<T>::replace(T from, T to) {
  if (!m_buffer) return;
  // With a `to` of zero the text ends at the first match, since the other methods stop at that
  // NUL.
  for (T* p = m_buffer; *p; ++p)
    if (*p == from) *p = to;
}

template <typename T>
void CKTStringT<T>::replaceSlashes() {
  replace('/', '\\');
}

template <typename T>
bool CKTStringT<T>::isEmpty() const {
  return !m_buffer || m_buffer[0] == 0;
}

template <typename T>
const T* CKTStringT<T>::c_str() const {
  // Callers get a valid pointer even from a null string. Otherwise it points into the buffer and
  // lasts only until the string changes or is destroyed.
  static const T kEmpty[1] = {0};
  return m_buffer ? m_buffer : kEmpty;
}

template <typename T>
CKTStringT<T> CKTStringT<T>::Adopt(T* buffer) {
  // Takes ownership without copying: the buffer must be NUL-terminated and come from the Kit
  // allocator, because the destructor hands it to KitFree.
  CKTStringT result;
  result.m_buffer = buffer;
  return result;
}

template <typename T>
T* CKTStringT<T>::detach() {
  // Ownership passes to the caller, who must release the buffer with KitFree; the string is null
  // afterwards.
  T* buffer = m_buffer;
  m_buffer = nullptr;
  return buffer;
}

// The member definitions live in this source file, so other sources can link only against the two
// types instantiated here.
template class CKTStringT<char>;
template class CKTStringT<char16_t>;

// The arguments must end with a null pointer, as for appendMany.
CKTStringA string_concat(const char* first, ...) {
  CKTStringA result;
  va_list args;
  va_start(args, first);
  result.appendManyV(first, args);
  va_end(args);
  return result;
}

CKTStringA string_formatV(const char* format, va_list args) {
  CKTStringA result;
  if (!format) return result;
  va_list measure;
  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the writing pass.
  // For "%d-%d" with 10 and 20 it finds 5, allocates 7 zeroed bytes and writes 5 characters and a
  // NUL. Each failure returns a null string without a log line.
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 1) return result;
  char* buffer = static_cast<char*>(KitAllocZero(static_cast<size_t>(n) + 2));
  if (!buffer) return result;
  if (std::vsnprintf(buffer, static_cast<size_t>(n) + 1, format, args) < 1) {
    KitFree(buffer);
    return result;
  }
  return CKTStringA::Adopt(buffer);
}

CKTStringA string_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  CKTStringA result = string_formatV(format, args);
  va_end(args);
  return result;
}

}  // namespace wirelane

// This file's own macros end with it (a unity build compiles the next file after it).
#undef KT_MISUSE
