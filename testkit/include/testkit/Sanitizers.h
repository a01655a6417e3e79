// Which sanitizer a build carries, for code that must behave differently under one.
//
//   #include "testkit/Sanitizers.h"
//   #ifdef QV_THREAD_SANITIZER ... #endif
// Header only.
#pragma once

// GCC and clang tell a ThreadSanitizer build apart differently.
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif
