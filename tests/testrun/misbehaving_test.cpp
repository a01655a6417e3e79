// A test program that misbehaves on request (QV_TESTRUN_CASE), in the ways that a test program
// may fail outside its tests' own assertions; testrun_test.py runs it through ctest as the test
// command does and checks that the run fails and names it. Its tests pass otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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

// Written by a thread that a test leaves behind, and read at the program's end without any
// order between the two.
int g_leftBehind = 0;
std::atomic<bool> g_written{false};
bool g_threadStarted = false;
char* volatile g_lost = nullptr;

struct ReadAtExit {
  ~ReadAtExit() {
    if (!g_threadStarted) return;
    while (!g_written.load(std::memory_order_relaxed)) std::this_thread::yield();
    std::printf("left behind: %d\n", g_leftBehind);
  }
} g_readAtExit;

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
#if defined(__SANITIZE_THREAD__)
    g_threadStarted = true;
    std::thread([] {
      g_leftBehind = 1;
      g_written.store(true, std::memory_order_relaxed);
    }).detach();
#else
    // Lost for good: the leak check at the program's end finds it.
    g_lost = new char[64];
    g_lost = nullptr;
#endif
  }
}

TEST_F(Misbehaving, Third) { SUCCEED(); }

}  // namespace
