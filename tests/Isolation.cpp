// Every test program refuses to run its tests outside the private network namespace that
// scripts/isolated makes, so a plain `ctest` or a test program started by hand can never send
// anything beyond this machine. The namespace is told by what the program sees, not only by
// the QV_TEST_NETNS=1 that scripts/isolated sets there: a variable carried into the host's
// network would otherwise let the tests out. QV_TEST_SHARED_NETWORK=1 is the explicit way to
// run on the host's network, as scripts/isolated offers it.
//
// Several tests share a process (cmake/TestGroups.cmake), so ctest's time-out would cut a
// group, not a test: each test has an alarm of its own instead (QV_TEST_TIMEOUT seconds, 300
// by default), which names the test that hung and ends the process.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// Written before the alarm is set, read only by the signal handler.
char g_running[512];
size_t g_runningLength = 0;
unsigned g_timeoutSeconds = 300;

void OnAlarm(int) {
  static const char before[] = "\n[ TIMEOUT  ] ";
  static const char after[] = " did not end within its time (QV_TEST_TIMEOUT); the process is ended\n";
  [[maybe_unused]] ssize_t n = write(2, before, sizeof before - 1);
  n = write(2, g_running, g_runningLength);
  n = write(2, after, sizeof after - 1);
  _exit(124);
}

class TestAlarm : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    const int length = std::snprintf(g_running, sizeof g_running, "%s.%s", info.test_suite_name(), info.name());
    g_runningLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof g_running - 1);
    alarm(g_timeoutSeconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { alarm(0); }
};

struct AlarmInstaller {
  AlarmInstaller() {
    if (const char* seconds = std::getenv("QV_TEST_TIMEOUT")) {
      const long value = std::strtol(seconds, nullptr, 10);
      if (value > 0) g_timeoutSeconds = static_cast<unsigned>(value);
    }
    struct sigaction action = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestAlarm);
  }
} g_alarmInstaller;

}  // namespace
