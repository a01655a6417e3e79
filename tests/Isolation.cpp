// Every test program refuses to run its tests outside the private network namespace that
// scripts/isolated makes, so a plain `ctest` or a test program started by hand can never send
// anything beyond this machine. The namespace is told by what the program sees, not only by
// the QV_TEST_NETNS=1 that scripts/isolated sets there: a variable carried into the host's
// network would otherwise let the tests out. QV_TEST_SHARED_NETWORK=1 is the explicit way to
// run on the host's network, as scripts/isolated offers it.
//
// Several tests share a process (cmake/TestGroups.cmake), so ctest's time-out would cut a
// group, not a test: each test has a time of its own instead (QV_TEST_TIMEOUT seconds, 300
// by default), and so has every stage between tests (a suite's set-up and tear-down, the
// global ones, the program's end with its destructors and the sanitizers' checks at exit);
// a stage that overruns it is named and the process ended. A watchdog thread keeps that time,
// because ThreadSanitizer holds a signal back until the thread it came to enters a call the
// sanitizer intercepts, which a thread waiting for a mutex or spinning never does; the alarm
// signal stays for where the watchdog is stopped with every other thread (LeakSanitizer's
// check at exit). A sanitizer's report names the process and the test or stage during which
// it came, and so does a failed check that no test's result counts (after the tests, in a
// forked child or a death test's child), which is also left in a file where the runner and the
// test command look for reports.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "testkit/Sanitizers.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// The namespace holds loopback and the test LAN's pair alone; any other interface is a way
// out of the machine.
bool OnlyTestInterfaces() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool only = true;
  for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
    const std::string_view name(n->if_name);
    if (name != "lo" && name != "qvlan0" && name != "qvlan1") only = false;
  }
  if_freenameindex(names);
  return only;
}

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Set("QV_TEST_SHARED_NETWORK") || (Set("QV_TEST_NETNS") && OnlyTestInterfaces())) return;
    // Ended at once, not failed through the framework: ctest counts a program whose tests
    // were all skipped by a failed set-up as skipped, and the refusal must show as a failure.
    std::fprintf(stderr,
                 "not inside the tests' private network namespace: run the tests through "
                 "scripts/isolated (scripts/test does), or set QV_TEST_SHARED_NETWORK=1 to run "
                 "them on the host's network\n");
    std::exit(1);
  }
};

[[maybe_unused]] ::testing::Environment* const isolation =
    ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// What the process is doing, for the alarm and for the sanitizers' reports: the running test,
// or the stage between tests (a suite's set-up or tear-down, the program's start or end). Two
// buffers, so that a reader (the signal handler, a report on another thread) never sees one
// half-written; the one in use is published by index.
constexpr size_t kStageSize = 512;
char g_stages[2][kStageSize];
size_t g_stageLengths[2];
std::atomic<int> g_stage{0};
// Moves with every stage, for the watchdog to tell a stage that lasts from a new one.
std::atomic<unsigned long> g_stageNumber{0};
// The last test that started, for the stages after it.
char g_lastTest[kStageSize / 2];
unsigned g_timeoutSeconds = 300;

__attribute__((format(printf, 1, 2))) void SetStage(const char* format, ...) {
  const int next = 1 - g_stage.load(std::memory_order_relaxed);
  va_list parts;
  va_start(parts, format);
  const int length = std::vsnprintf(g_stages[next], kStageSize, format, parts);
  va_end(parts);
  g_stageLengths[next] = length < 0 ? 0 : std::min(static_cast<size_t>(length), kStageSize - 1);
  g_stage.store(next, std::memory_order_release);
  g_stageNumber.fetch_add(1, std::memory_order_release);
}

// Readers run in a signal handler or inside a sanitizer's report, where nothing may allocate
// or take a lock, and where the sanitizer must not look at them itself.
__attribute__((no_sanitize("thread", "address"))) void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    // The system call itself: the sanitizers' wrapper of write() may report, and this runs
    // inside a report.
    const long n = syscall(SYS_write, fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

__attribute__((no_sanitize("thread", "address"))) void WriteText(int fd, const char* text) {
  // Counted here: the sanitizers' strlen() checks what it reads, and may report.
  size_t length = 0;
  while (text[length] != '\0') ++length;
  WriteAll(fd, text, length);
}

__attribute__((no_sanitize("thread", "address"))) void WriteStage(int fd) {
  const int stage = g_stage.load(std::memory_order_acquire);
  WriteAll(fd, g_stages[stage], g_stageLengths[stage]);
}

// For a failure on any thread: the buffer may be rewritten meanwhile two stages later, which
// at worst garbles the stage's name.
__attribute__((no_sanitize("thread", "address"))) void CopyStage(char (&to)[kStageSize]) {
  const int stage = g_stage.load(std::memory_order_acquire);
  const size_t length = g_stageLengths[stage];
  // Byte by byte: a call to memcpy would be the sanitizers' own, which checks what it reads.
  const volatile char* from = g_stages[stage];
  for (size_t i = 0; i < length; ++i) to[i] = from[i];
  to[length] = '\0';
}

// The system call itself: ThreadSanitizer's _exit() first finishes its own work (and may
// take a lock of its own or change the status), which a hung process must not wait for.
[[noreturn]] __attribute__((no_sanitize("thread", "address"))) void EndHungStage() {
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    WriteText(2, "\n[ TIMEOUT  ] ");
    WriteStage(2);
    WriteText(2, " did not end within its time (QV_TEST_TIMEOUT); the process is ended\n");
    syscall(SYS_exit_group, 124);
  }
  // The other of the alarm and the watchdog is already ending the process.
  for (;;) pause();
}

void OnAlarm(int) { EndHungStage(); }

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What the watchdog keeps across a fork's pause (below): the stage it saw, and since when.
unsigned long g_watchedStage = 0;
double g_watchedSince = 0;
std::atomic<bool> g_watchStop{false};
pthread_t g_watchdog;
bool g_watching = false;

// It lives as long as the process (the process's end is one of its stages), but for forks.
void* Watch(void*) {
  while (!g_watchStop.load(std::memory_order_acquire)) {
    const timespec step{0, 250 * 1000 * 1000};
    nanosleep(&step, nullptr);
    const unsigned long stage = g_stageNumber.load(std::memory_order_acquire);
    if (stage != g_watchedStage) {
      g_watchedStage = stage;
      g_watchedSince = Now();
    } else if (Now() - g_watchedSince >= g_timeoutSeconds) {
      EndHungStage();
    }
  }
  return nullptr;
}

void StartWatchdog() {
  // Every signal blocked on it, so that none the tests or the code under test expect comes to it.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  g_watchStop = false;
  g_watching = pthread_create(&g_watchdog, nullptr, Watch, nullptr) == 0;
  if (g_watching) pthread_setname_np(g_watchdog, "qv-test-watch");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A test that forks (a child that runs the process's exit handlers) gets a child of a process
// with no thread of the harness's: LeakSanitizer's check at the child's exit would otherwise
// report the watchdog, which it cannot find there, as not suspended. Under ThreadSanitizer,
// whose own fork handling holds its locks around the fork, it keeps running.
#ifdef QV_THREAD_SANITIZER
void WatchAcrossForks() {}
#else
void PauseWatchdog() {
  if (!g_watching) return;
  g_watchStop = true;
  pthread_join(g_watchdog, nullptr);
  g_watching = false;
}

void WatchAcrossForks() { pthread_atfork(PauseWatchdog, StartWatchdog, nullptr); }
#endif

// Every stage has the alarm's whole time, the program's end included: a hang in a suite's
// tear-down, a global destructor or the leak check at exit is cut and named like a test's.
class TestAlarm : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    SetStage("the global set-up (before any test)");
    alarm(g_timeoutSeconds);
  }
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    SetStage("the set-up of suite %s", suite.name());
    alarm(g_timeoutSeconds);
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::snprintf(g_lastTest, sizeof g_lastTest, "%s.%s", info.test_suite_name(), info.name());
    SetStage("%s", g_lastTest);
    alarm(g_timeoutSeconds);
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    SetStage("the tear-down of suite %s (after %s)", info.test_suite_name(), g_lastTest);
    alarm(g_timeoutSeconds);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    SetStage("the time after suite %s (after %s)", suite.name(), g_lastTest);
    alarm(g_timeoutSeconds);
  }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override {
    SetStage("the global tear-down (after %s)", g_lastTest);
    alarm(g_timeoutSeconds);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    SetStage("the program's end: global destructors and the sanitizers' checks at exit (after %s)",
             g_lastTest[0] ? g_lastTest : "no test");
    alarm(g_timeoutSeconds);
  }
};

// The process that runs the tests; a failure in any other (a child a test forked) is
// counted by no test.
pid_t g_programPid = 0;
std::atomic<bool> g_testsEnded{false};
// A death test's child (the program started again to run one death test's statement): the
// framework counts nothing there and tells no listener, and the parent looks only at how the
// child ended and at its output.
pid_t g_deathTestParent = 0;

// The failure, also left as a file in the folder the runner gives the process and every program
// it starts (QV_TEST_FAILURES, beside the sanitizers' reports): the output may go where nobody
// reads it, to a test that reads a child's output itself, or come after the runner stopped
// reading, from a program that outlived its test. The test command looks there after the stage.
void LeaveFailure(const char* text, size_t length) {
  const char* folder = std::getenv("QV_TEST_FAILURES");
  if (!folder || !folder[0]) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/failure.%ld", folder, static_cast<long>(getpid()));
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text, length);
  close(fd);
}

// One failure that no test's result counts: its line (`[ FAILURE  ] in <program> (process N...)
// during <stage>`, on which the runner fails the process) on the standard error, and with the
// failure itself in the failure file.
void ReportUncounted(const ::testing::TestPartResult& result, bool afterTests) {
  const pid_t pid = getpid();
  char stage[kStageSize];
  CopyStage(stage);
  char line[2 * kStageSize];
  if (g_deathTestParent != 0) {
    std::snprintf(line, sizeof line, "\n[ FAILURE  ] in %s (process %ld, a death test's child of process %ld) during %s\n",
                  program_invocation_short_name, static_cast<long>(pid), static_cast<long>(g_deathTestParent), stage);
  } else if (pid != g_programPid) {
    std::snprintf(line, sizeof line, "\n[ FAILURE  ] in %s (process %ld, a child forked from process %ld) during %s\n",
                  program_invocation_short_name, static_cast<long>(pid), static_cast<long>(g_programPid), stage);
  } else {
    std::snprintf(line, sizeof line, "\n[ FAILURE  ] in %s (process %ld) during %s%s\n", program_invocation_short_name,
                  static_cast<long>(pid), stage, afterTests ? ", after the tests had ended" : "");
  }
  // One write, so that the line stays whole beside other threads' output.
  WriteText(2, line);
  std::string text = line + 1;
  text += std::string(result.file_name() ? result.file_name() : "unknown file") + ":" +
          std::to_string(result.line_number()) + ": Failure\n" + result.message() + "\n";
  LeaveFailure(text.data(), text.size());
}

// The framework fixes the program's status when its tests end, and counts a failure only in
// the process that runs them: a check at the program's end (a function given to atexit, a
// global object's destructor, a thread still running) or in a forked child that then exits
// with 0 would be printed and change nothing. Every failure outside a test's own run is named
// here with its stage, and the runner (cmake/RunTestGroup.py) fails the process on that line.
// A failure in a suite's or the environment's set-up or tear-down also fails the status.
class UncountedFailures : public ::testing::EmptyTestEventListener {
 public:
  // Its own record of a running test: the framework reports a failure under the lock that
  // current_test_info() takes.
  void OnTestStart(const ::testing::TestInfo&) override { inTest_.store(true, std::memory_order_release); }
  void OnTestEnd(const ::testing::TestInfo&) override { inTest_.store(false, std::memory_order_release); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    g_testsEnded.store(true, std::memory_order_release);
  }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const bool forked = getpid() != g_programPid;
    if (!forked && inTest_.load(std::memory_order_acquire)) return;  // the running test's own
    ReportUncounted(result, g_testsEnded.load(std::memory_order_acquire));
  }

 private:
  std::atomic<bool> inTest_{false};
};

// In a death test's child every failure goes here instead of to the framework, which would
// keep it where nothing looks: so a check that fails in the statement fails the run even when
// the child then ends as the test expects. (The child's own HasFailure() does not see it.)
class DeathTestChildFailures : public ::testing::ScopedFakeTestPartResultReporter {
 public:
  DeathTestChildFailures() : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, &unused_) {}
  void ReportTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) ReportUncounted(result, false);
  }

 private:
  ::testing::TestPartResultArray unused_;
};

// Runs in every process of the program, a death test's child among them (which tells no
// listener anything). Death tests run in the threadsafe style: the child is the program started
// again, whose failures are caught here; a forked child of the fast style would lose them.
class DeathTests : public ::testing::Environment {
 public:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    g_deathTestParent = getppid();
    SetStage("%s", GTEST_FLAG_GET(filter).c_str());
    // Kept to the process's end: a check at the child's end is caught too.
    static DeathTestChildFailures* const failures = new DeathTestChildFailures;
    (void)failures;
  }
};

[[maybe_unused]] ::testing::Environment* const deathTests = ::testing::AddGlobalTestEnvironment(new DeathTests);

struct AlarmInstaller {
  AlarmInstaller() {
    g_programPid = getpid();
    if (const char* seconds = std::getenv("QV_TEST_TIMEOUT")) {
      const long value = std::strtol(seconds, nullptr, 10);
      if (value > 0) g_timeoutSeconds = static_cast<unsigned>(value);
    }
    SetStage("the program's start");
    alarm(g_timeoutSeconds);
    struct sigaction action = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    g_watchedSince = Now();
    StartWatchdog();
    WatchAcrossForks();
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestAlarm);
    ::testing::UnitTest::GetInstance()->listeners().Append(new UncountedFailures);
  }
} g_alarmInstaller;

// The descriptor of the sanitizer's report file when its reports go to one (log_path), so that
// the line naming the test lands inside the report, not after what the sanitizer writes next.
__attribute__((no_sanitize("thread", "address"))) int ReportDescriptor(const char* path) {
  if (!path || !path[0]) return 2;
  struct stat file;
  if (syscall(SYS_stat, path, &file) != 0) return 2;
  for (int fd = 3; fd < 4096; ++fd) {
    struct stat opened;
    if (syscall(SYS_fstat, fd, &opened) == 0 && opened.st_dev == file.st_dev &&
        opened.st_ino == file.st_ino)
      return fd;
  }
  return 2;
}

__attribute__((no_sanitize("thread", "address"))) void WriteNumber(int fd, long value) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > 0);
  WriteAll(fd, digits + at, sizeof digits - at);
}

__attribute__((no_sanitize("thread", "address"))) void WriteReportOwner(int fd) {
  WriteText(fd, "[ REPORT   ] in ");
  WriteText(fd, program_invocation_short_name);
  WriteText(fd, " (process ");
  WriteNumber(fd, static_cast<long>(syscall(SYS_getpid)));
  WriteText(fd, ") during ");
  WriteStage(fd);
  WriteText(fd, "\n");
}

}  // namespace

extern "C" const char* __sanitizer_get_report_path() __attribute__((weak));

// Called by every sanitizer (AddressSanitizer, LeakSanitizer, ThreadSanitizer,
// UndefinedBehaviorSanitizer) at the end of each report, in place of printing the summary line:
// the report then says in which process and during which test it came, also when it goes to a
// file, or comes at the program's end.
extern "C" __attribute__((no_sanitize("thread", "address"))) void __sanitizer_report_error_summary(
    const char* summary) {
  const int fd = ReportDescriptor(__sanitizer_get_report_path ? __sanitizer_get_report_path() : nullptr);
  WriteText(fd, summary);
  WriteText(fd, "\n");
  WriteReportOwner(fd);
  if (fd != 2) WriteReportOwner(2);
}
