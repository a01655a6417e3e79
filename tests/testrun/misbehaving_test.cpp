// A test program that misbehaves on request (QV_TESTRUN_CASE), in the ways that a test program
// may fail outside its tests' own assertions; testrun_test.py runs it through ctest as the test
// command does and checks that the run fails and names it. Its tests pass otherwise.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// GCC and clang tell a ThreadSanitizer build apart differently.
#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

namespace {

bool Case(const char* name) {
  const char* value = std::getenv("QV_TESTRUN_CASE");
  return value && std::strcmp(value, name) == 0;
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

// A program that crashes at its start once: the listing when ctest starts fails, a second one
// would not.
struct CrashAtStartOnce {
  CrashAtStartOnce() {
    const char* marker = std::getenv("QV_TESTRUN_MARKER");
    if (!Case("crash-at-start-once") || !marker) return;
    if (std::FILE* file = std::fopen(marker, "r")) {
      std::fclose(file);
      return;
    }
    if (std::FILE* file = std::fopen(marker, "w")) std::fclose(file);
    std::abort();
  }
} g_crashAtStartOnce;

// Only once a test ran: the listing ends through the same destructors.
bool g_testRan = false;

struct HangAtExit {
  ~HangAtExit() {
    if (Case("hang-at-exit") && g_testRan) Hang();
  }
} g_hangAtExit;

#ifdef QV_THREAD_SANITIZER
// A mutex left locked by a test and destroyed later, which ThreadSanitizer reports: at the
// program's end, or by a later test (the report then comes only when both share a process).
// Deterministic, unlike a race, whose report needs the history of both accesses.
pthread_mutex_t g_heldAtExit = PTHREAD_MUTEX_INITIALIZER;
bool g_heldAtExitLocked = false;
pthread_mutex_t g_heldForALaterTest = PTHREAD_MUTEX_INITIALIZER;

struct DestroyAtExit {
  ~DestroyAtExit() {
    if (g_heldAtExitLocked) pthread_mutex_destroy(&g_heldAtExit);
  }
} g_destroyAtExit;
#else
// LeakSanitizer's counterparts: a block lost by a test, and one that a test holds and a later
// test drops.
char* volatile g_lost = nullptr;
char* volatile g_kept = nullptr;
#endif

class Misbehaving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Case("hang-in-suite-set-up")) Hang();
  }
  static void TearDownTestSuite() {
    if (Case("hang-in-suite-tear-down")) Hang();
  }
};

TEST_F(Misbehaving, First) { g_testRan = true; }

TEST_F(Misbehaving, Second) {
  if (Case("exit-early")) std::exit(0);
  if (Case("report-after-pass")) {
#ifdef QV_THREAD_SANITIZER
    pthread_mutex_lock(&g_heldAtExit);
    g_heldAtExitLocked = true;
#else
    // Lost for good: the leak check at the program's end finds it.
    g_lost = new char[64];
    g_lost = nullptr;
#endif
  }
  if (Case("report-only-when-shared")) {
#ifdef QV_THREAD_SANITIZER
    pthread_mutex_lock(&g_heldForALaterTest);
#else
    g_kept = new char[64];
#endif
  }
}

TEST_F(Misbehaving, Third) {
  if (Case("report-only-when-shared")) {
#ifdef QV_THREAD_SANITIZER
    pthread_mutex_destroy(&g_heldForALaterTest);
#else
    g_kept = nullptr;
#endif
  }
}

}  // namespace
