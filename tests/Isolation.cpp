// Every test program refuses to run its tests outside the private network namespace that
// scripts/isolated makes, so a plain `ctest` or a test program started by hand can never send
// anything beyond this machine. The namespace is told by what the program sees, not only by
// the QV_TEST_NETNS=1 that scripts/isolated sets there: a variable carried into the host's
// network would otherwise let the tests out. QV_TEST_SHARED_NETWORK=1 is the explicit way to
// run on the host's network, as scripts/isolated offers it.
#include <gtest/gtest.h>
#include <net/if.h>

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

}  // namespace
