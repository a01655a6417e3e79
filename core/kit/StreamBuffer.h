// A growable byte buffer that keeps a NUL just beyond its used bytes, for replies that
// arrive in many small pieces.
#pragma once

#include <cstdint>

namespace wirelane {

class CStreamBuffer {
 public:
  CStreamBuffer();
  ~CStreamBuffer();
  CStreamBuffer(const CStreamBuffer&) = delete;
  CStreamBuffer& operator=(const CStreamBuffer&) = delete;

  // Adds n bytes and returns the data; null (logged, nothing added) when it cannot grow.
  uint8_t* appendBuffer(const void* bytes, uint32_t n);
  // Adds the bytes of text without its NUL; a null text is logged and adds nothing.
  void appendString(const char* text);
  // Zeroes every byte and empties the buffer.
  void clear();
  // The most its owner ever adds (0: no most): growth stops there, instead of taking half as
  // much again beyond the owner's own cap.
  void setLimit(uint32_t limit) { m_limit = limit; }

  const uint8_t* data() const { return m_data; }
  const char* text() const { return reinterpret_cast<const char*>(m_data); }
  uint32_t capacity() const { return m_capacity; }
  uint32_t length() const { return m_length; }

 private:
  uint8_t* m_data = nullptr;
  uint32_t m_capacity = 0;
  uint32_t m_length = 0;
  uint32_t m_limit = 0;
};

}  // namespace wirelane
