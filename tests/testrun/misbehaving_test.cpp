// A test program that misbehaves on request (QV_TESTRUN_CASE), in the ways that a test program
// may fail outside its tests' own assertions; testrun_test.py runs it through ctest as the test
// command does and checks that the run fails and names it. Its tests pass otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/Sanitizers.h"

namespace {

bool Case(const char* name) {
  const char* value = std::getenv("QV_TESTRUN_CASE");
  return value && std::strcmp(value, name) == 0;
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

// Hangs that ThreadSanitizer holds a signal back through: its handler runs only when the thread
// enters a call the sanitizer intercepts, and neither a spin nor a wait for a mutex does.
// (Volatile: a loop without a side effect may be taken away.)
volatile bool g_spinning = true;

[[noreturn]] void Spin() {
  while (g_spinning) {
  }
  std::abort();
}

// The mutex is held by a thread of its own, which spins: neither thread ever makes a call that
// would let a held-back signal in.
[[noreturn]] void HangOnMutex() {
  static std::mutex held;
  static std::atomic<bool> locked{false};
  std::thread([] {
    held.lock();
    locked = true;
    Spin();
  }).detach();
  while (!locked) {
  }
  held.lock();
  std::abort();
}

// A program that a test starts: this program again, running one test with a case of its own,
// its results not counted among the parent's (its standard output goes nowhere, and its standard
// error too where `unread`: a test that reads it itself). Its end status; with `reaped` false,
// nobody waits for it (it may outlive the test).
int RunChild(const char* test, const char* childCase, bool unread = false, bool reaped = true) {
  std::string filter = std::string("--gtest_filter=") + test;
  char self[] = "/proc/self/exe";
  char* const argv[] = {program_invocation_name, filter.data(), nullptr};
  std::vector<std::string> variables = {std::string("QV_TESTRUN_CASE=") + childCase};
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "QV_TESTRUN_CASE=", 16) != 0) variables.emplace_back(*entry);
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (unread) posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self, &quiet, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&quiet);
  int status = -1;
  if (spawned == 0 && reaped) waitpid(child, &status, 0);
  return status;
}

// A file of the case's folder (beside QV_TESTRUN_MARKER), by which the case's driver and a
// program that outlives its test take turns.
std::string CaseFile(const char* name) {
  const char* marker = std::getenv("QV_TESTRUN_MARKER");
  std::string folder = marker ? marker : "";
  return folder.substr(0, folder.rfind('/') + 1) + name;
}

// Waits (bounded) until the driver has made the file.
void WaitForCaseFile(const char* name) {
  const std::string path = CaseFile(name);
  for (int i = 0; i < 10000 && access(path.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
}

// A program whose listing prints nothing, as one whose tests are all compiled out would.
struct ListsNothing {
  ListsNothing() {
    if (!Case("lists-nothing")) return;
    std::FILE* file = std::fopen("/proc/self/cmdline", "r");
    if (!file) return;
    char arguments[4096] = {};
    const size_t length = std::fread(arguments, 1, sizeof arguments - 1, file);
    std::fclose(file);
    for (size_t at = 0; at < length; at += std::strlen(arguments + at) + 1) {
      if (std::strcmp(arguments + at, "--gtest_list_tests") == 0) _exit(0);
    }
  }
} g_listsNothing;

// GoogleTest's variables (its flags' GTEST_<flag>, and those it reads for Bazel), which the test
// run keeps from the programs it starts: each that reaches a test fails it. A share's own two
// are set by the run.
void CheckNoGoogleTestVariable() {
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    const bool share = name == "GTEST_SHARD_INDEX" || name == "GTEST_TOTAL_SHARDS";
    if ((name.rfind("GTEST_", 0) == 0 && !share) || name.rfind("TESTBRIDGE_", 0) == 0 ||
        name == "XML_OUTPUT_FILE" || name == "TEST_PREMATURE_EXIT_FILE" || name == "TEST_TMPDIR") {
      ADD_FAILURE() << name << " reached the test program";
    }
  }
}

// A file in GoogleTest's temporary folder, as the tests that keep files there write one.
void WriteInTemporaryFolder() {
  const std::string path = ::testing::TempDir() + "misbehaving_" + std::to_string(getpid());
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file) << path << ": " << std::strerror(errno);
  std::fclose(file);
  std::remove(path.c_str());
}

// A failure's text of many lines, as a sanitizer's report with long stacks may be: more than
// a pipe holds.
std::string LongText() {
  std::string text;
  for (int line = 0; line < 20000; ++line) {
    text += "line " + std::to_string(line) + " of a long report after the run had ended\n";
  }
  return text;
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
    if (Case("spin-at-exit") && g_testRan) Spin();
    // Code under test that ends the process with 0 after the framework said that a test failed.
    if (Case("failure-then-exit-0") && g_testRan) _exit(0);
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
  void SetUp() override {
    if (Case("gtest-variables") || Case("gtest-temporary-folder")) CheckNoGoogleTestVariable();
    if (Case("gtest-temporary-folder")) WriteInTemporaryFolder();
  }
  static void SetUpTestSuite() {
    if (Case("hang-in-suite-set-up")) Hang();
  }
  static void TearDownTestSuite() {
    if (Case("hang-in-suite-tear-down")) Hang();
    if (Case("spin-in-suite-tear-down")) Spin();
  }
};

// A global set-up that skips: the framework then runs no test, and still prints the full count.
class SkippingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Case("environment-skips") || Case("share-environment-skips"))
      GTEST_SKIP() << "the environment is not there";
  }
};

[[maybe_unused]] ::testing::Environment* const skipping =
    ::testing::AddGlobalTestEnvironment(new SkippingEnvironment);

TEST_F(Misbehaving, First) { g_testRan = true; }

TEST_F(Misbehaving, Second) {
  if (Case("second-fails")) ADD_FAILURE() << "a test made to fail";
  if (Case("exit-early")) std::exit(0);
  if (Case("hang-on-mutex")) HangOnMutex();
  if (Case("failure-then-exit-0")) ADD_FAILURE() << "a failure that the exit status hides";
  if (Case("count-printed")) {
    // A program that prints what looks like the framework's last line, and ends.
    std::printf("[==========] 3 tests from 1 test suite ran. (0 ms total)\n");
    std::fflush(stdout);
    std::exit(0);
  }
  if (Case("stopped")) raise(SIGSTOP);
  // A program that the test starts reports, and the test looks no further than its output.
  if (Case("child-reports")) RunChild("Misbehaving.Second", "report-after-pass");
  // A program that the code under test starts and never reaps ends by a signal that the
  // sanitizers leave to the system.
  if (Case("child-aborts")) RunChild("Misbehaving.Second", "abort");
  if (Case("child-traps")) RunChild("Misbehaving.Second", "trap");
  // A failed check in a death test's child, which then ends as the test expects.
  if (Case("failure-in-death-test-child")) {
    EXPECT_EXIT(
        {
          ADD_FAILURE() << "a check in a death test's child";
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // A program that the test starts fails a check that no test counts, on an output that the test
  // reads itself (here: nobody).
  if (Case("failure-in-unread-child")) EXPECT_EQ(0, RunChild("Misbehaving.Second", "failure-at-exit", true));
  // A program that the test starts outlives it, and fails a check after the test run had ended.
  if (Case("failure-after-the-run")) RunChild("Misbehaving.Second", "fail-after-the-run", true, false);
  if (Case("long-failure-after-the-run")) RunChild("Misbehaving.Second", "fail-long-after-the-run", true, false);
  if (Case("fail-after-the-run") || Case("fail-long-after-the-run")) {
    std::atexit([] {
      WaitForCaseFile("run-ended");
      if (Case("fail-long-after-the-run")) {
        ADD_FAILURE() << "a long check after the test run had ended\n" << LongText();
      } else {
        ADD_FAILURE() << "a check after the test run had ended";
      }
      if (std::FILE* file = std::fopen(CaseFile("failed-after-the-run").c_str(), "w")) std::fclose(file);
    });
  }
  if (Case("abort")) std::abort();
  if (Case("trap")) __builtin_trap();
  // Checks that the framework no longer counts: at the program's end, and in a child that
  // then exits with 0 (its parent sees a clean end).
  if (Case("failure-at-exit")) std::atexit([] { ADD_FAILURE() << "a check at the program's end"; });
  if (Case("failure-in-forked-child")) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      ADD_FAILURE() << "a check in a forked child";
      _exit(0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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

// Runs only when GoogleTest is asked to run disabled tests, which the test run never asks.
TEST_F(Misbehaving, DISABLED_LeftOut) { ADD_FAILURE() << "a disabled test ran"; }

}  // namespace
