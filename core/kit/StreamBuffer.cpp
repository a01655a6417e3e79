#include "core/kit/StreamBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/kit/KitMemory.h"
#include "journo/journo.h"

namespace wirelane {
namespace {
constexpr uint32_t kGrowth = 1024;
}

CStreamBuffer::CStreamBuffer() {
  m_data = static_cast<uint8_t*>(KitAlloc(kGrowth));
  if (m_data) {
    m_capacity = kGrowth;
    m_data[0] = 0;
  }
}

CStreamBuffer::~CStreamBuffer() { KitFree(m_data); }

uint8_t* CStreamBuffer::appendBuffer(const void* bytes, uint32_t n) {
  if (!bytes) n = 0;
  const uint64_t needed = static_cast<uint64_t>(m_length) + n;
  if (!m_data || needed >= m_capacity) {
    // At least 1024 bytes beyond the need, and at least half again once the buffer is large:
    // a reply of many megabytes in small pieces must not copy itself at every piece.
    uint64_t grown = needed + kGrowth;
    const uint64_t byHalf = static_cast<uint64_t>(m_capacity) * 3 / 2;
    if (byHalf > grown && byHalf <= std::numeric_limits<uint32_t>::max()) grown = byHalf;
    // Room for the limit and its NUL is all the owner will ever use.
    if (m_limit != 0 && needed <= m_limit) grown = std::min<uint64_t>(grown, static_cast<uint64_t>(m_limit) + 1);
    uint8_t* moved = nullptr;
    if (grown <= std::numeric_limits<uint32_t>::max()) moved = static_cast<uint8_t*>(KitRealloc(m_data, grown));
    if (!moved) {
      // The old block (if any) stays as it was.
      LOGA_logA("Wirelane", __FILE__, __LINE__, "CStreamBuffer::appendBuffer", "nontrace", "unkown_error", 0,
                "memory buffer alloc failed");
      return nullptr;
    }
    m_data = moved;
    m_capacity = static_cast<uint32_t>(grown);
  }
  if (n > 0) std::memcpy(m_data + m_length, bytes, n);
  m_length += n;
  m_data[m_length] = 0;
  return m_data;
}

void CStreamBuffer::appendString(const char* text) {
  if (!text) {
    LOGA_logA("Wirelane", __FILE__, __LINE__, "CStreamBuffer::appendString", "nontrace", "unkown_error", 0,
              "append empty string");
    return;
  }
  appendBuffer(text, static_cast<uint32_t>(std::strlen(text)));
}

void CStreamBuffer::clear() {
  if (m_data) std::memset(m_data, 0, m_capacity);
  m_length = 0;
}

}  // namespace wirelane
