// The support kit's string: one owned, NUL-terminated buffer of narrow (char) or wide
// (UTF-16 char16_t) text, or no buffer at all. Misuse is logged and the operation goes on.
// Lengths are never cached; a buffer may be longer than its text, the rest being zero.
#pragma once

#include <concepts>
#include <cstdarg>
#include <cstdint>

#include "win32/wintypes.h"

namespace wirelane {

// Number of units before the terminating NUL; a null text is logged and counts 0.
int32_t string_len(const char* text);
int32_t string_len(const char16_t* text);

template <typename T>
class CKTStringT {
 public:
  CKTStringT() = default;
  CKTStringT(const T* text);  // NOLINT: converting, as the kit's callers write it
  CKTStringT(const T* text, int32_t count);
  CKTStringT(const CKTStringT& other);
  CKTStringT(CKTStringT&& other) noexcept : m_buffer(other.m_buffer) { other.m_buffer = nullptr; }
  ~CKTStringT();

  CKTStringT& operator=(const CKTStringT& other);
  CKTStringT& operator=(CKTStringT&& other) noexcept;

  // Frees the buffer, then allocates n zeroed units. -1 (and no buffer) for n < 0.
  int32_t allocString(int32_t n);
  // Resizes to n units keeping the text; n must exceed the text's length. -1 otherwise.
  int32_t reallocString(int32_t n);
  void assign(const T* text);
  void append(const T* text);
  void append(const T* text, int32_t count);
  void append(T c);
  // Appends first and every further text argument up to a null one.
  void appendMany(const T* first, ...);
  void appendManyV(const T* first, va_list args);

  // Replaces the text by the printf-style result (narrow).
  void format(const char* fmt, ...) requires std::same_as<T, char>;
  // A new wide string, printf-style with wide rules (%s takes a wide text).
  static CKTStringT format(const char16_t* fmt, ...) requires std::same_as<T, char16_t>;

  int32_t find(const T* pattern, int32_t start) const;
  CKTStringT mid(int32_t start, int32_t count) const;
  CKTStringT right(int32_t count) const;
  int32_t reverseFind(T ch) const;
  bool equals(const T* text) const;
  void makeLower();
  void replace(T from, T to);
  void replaceSlashes();
  bool isEmpty() const;

  // The buffer (null when there is none).
  T* data() const { return m_buffer; }
  // The text, or the empty text when there is no buffer.
  const T* c_str() const;
  int32_t length() const { return m_buffer ? string_len(m_buffer) : 0; }
  // Hands the buffer to the caller, who frees it with the record allocator.
  T* detach();
  // Takes over a buffer from the record allocator.
  static CKTStringT Adopt(T* buffer);

 private:
  void freeBuffer();
  void appendCount(const T* text, int32_t count, const char* function);

  T* m_buffer = nullptr;
};

using CKTStringA = CKTStringT<char>;
using CKTStringW = CKTStringT<char16_t>;

// A new narrow string from the texts up to a null argument.
CKTStringA string_concat(const char* first, ...);
// A new narrow string, printf-style; no buffer when the result is empty.
CKTStringA string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
CKTStringA string_formatV(const char* format, va_list args);

extern template class CKTStringT<char>;
extern template class CKTStringT<char16_t>;

}  // namespace wirelane
