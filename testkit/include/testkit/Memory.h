// The bytes the process's allocator holds right now, for tests that check that a transfer's
// memory stayed bounded: the sanitizers' count where one runs, else glibc's.
//
//   const size_t before = testkit::AllocatedBytes();
//   ... at the result callback: EXPECT_LT(testkit::AllocatedBytes(), before + (16 << 20));
#pragma once

#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace testkit {

inline size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return static_cast<size_t>(mallinfo2().uordblks);
}

}  // namespace testkit
