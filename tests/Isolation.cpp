// Every test program refuses to run its tests outside the private network namespace that
// scripts/isolated makes (it sets QV_TEST_NETNS=1 there), so a plain `ctest` or a test
// program started by hand can never send anything beyond this machine. QV_TEST_SHARED_NETWORK=1
// is the explicit way to run on the host's network, as scripts/isolated offers it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Set("QV_TEST_NETNS") || Set("QV_TEST_SHARED_NETWORK")) return;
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

}  // namespace
