// Conversions between wide (UTF-16) text and UTF-8, and percent-encoding. Buffers handed
// out belong to the caller, who frees them with the record allocator.
#pragma once

#include "core/kit/KTString.h"

namespace wirelane {

// A new NUL-terminated UTF-8 text, or null (logged) for a null text.
char* kt_unicode_to_utf8(const char16_t* text);
// A new NUL-terminated wide text, or null (logged) for a null text.
char16_t* kt_utf8_to_unicode(const char* text);

// Holds the UTF-8 form of a wide text (null for a null text, without a log line).
class CUnicodeToUtf8 {
 public:
  explicit CUnicodeToUtf8(const char16_t* text);
  ~CUnicodeToUtf8();
  CUnicodeToUtf8(const CUnicodeToUtf8&) = delete;
  CUnicodeToUtf8& operator=(const CUnicodeToUtf8&) = delete;
  const char* get() const { return m_text; }

 private:
  char* m_text = nullptr;
};

// Holds the wide form of a UTF-8 text (null for a null text, without a log line).
class CUtf8ToUnicode {
 public:
  explicit CUtf8ToUnicode(const char* text);
  ~CUtf8ToUnicode();
  CUtf8ToUnicode(const CUtf8ToUnicode&) = delete;
  CUtf8ToUnicode& operator=(const CUtf8ToUnicode&) = delete;
  const char16_t* get() const { return m_text; }

 private:
  char16_t* m_text = nullptr;
};

// Percent-encoded UTF-8 of a wide text; no buffer for a null or empty text.
CKTStringA url_encode_w(const char16_t* text);

}  // namespace wirelane
