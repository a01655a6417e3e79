// Copying the NUL-terminated texts expat hands over (names, attribute values) into the
// parser's pool. Most are a few bytes long, where measuring them first and copying them
// after costs more than the bytes: with SSE2 one 16-byte load both finds the end of a text
// of up to 15 bytes and copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wirelane {

#if defined(__SSE2__)
// Copies `from` with its NUL to `to` and returns the byte after the copied NUL, or null when
// the copy would pass `limit` (some of it may then be written). The caller sees to it that
// the first 16 bytes fit (`limit - to >= 16`): texts of up to 15 bytes, most of them, then
// take one load, one store and no bounds check. Up to 15 bytes after the copied NUL, below
// `limit`, may change. It also loads up to 15 bytes past the NUL, though never across a
// page end (a page holding the NUL is readable to its end); the sanitizers, which see the
// allocation's end, are kept out of it.
__attribute__((no_sanitize("address", "thread"))) inline char* CopyText(char* to, const char* from,
                                                                       const char* limit) {
  constexpr uintptr_t kPage = 4096;
  const __m128i zero = _mm_setzero_si128();
  for (;;) {
    const uintptr_t in_page = reinterpret_cast<uintptr_t>(from) & (kPage - 1);
    if (__builtin_expect(in_page > kPage - 16, 0)) {
      // Up to the page end one byte at a time: fewer than 16 bytes.
      for (uintptr_t n = kPage - in_page; n > 0; --n) {
        if ((*to++ = *from++) == '\0') return to;
      }
    } else {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      const unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
      if (__builtin_expect(nuls != 0, 1)) return to + __builtin_ctz(nuls) + 1;
      to += 16;
      from += 16;
    }
    if (limit - to < 16) return nullptr;
  }
}
#else
inline char* CopyText(char* to, const char* from, const char* limit) {
  while (to < limit) {
    if ((*to++ = *from++) == '\0') return to;
  }
  return nullptr;
}
#endif

// Copies `n` bytes: up to 16 with two overlapping moves of the largest word that fits (a
// text's pieces are mostly short, where a library call costs more than the bytes), longer
// ones with memcpy.
template <class Word> inline void CopyTwice(char* to, const char* from, size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &head, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
}

inline void CopyBytes(char* to, const char* from, size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    CopyTwice<uint64_t>(to, from, n);
  } else if (n >= 4) {
    CopyTwice<uint32_t>(to, from, n);
  } else if (n >= 2) {
    CopyTwice<uint16_t>(to, from, n);
  } else if (n == 1) {
    *to = *from;
  }
}

}  // namespace wirelane
