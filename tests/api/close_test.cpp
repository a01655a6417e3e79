// The close of the library ends the session's threads before it returns: an application
// that closes and then ends its process leaves none of them behind.
#include <gtest/gtest.h>

#include "tests/api/LoggedInSession.h"

namespace wirelane {
namespace {

using testing::LoginEnvironment;

struct CloseCase {
  const char* name;
  // Waits for the reconnection's log-in to end before the close.
  bool reconnected;
};

class LibraryCloseTest : public testing::LoggedInSession, public ::testing::WithParamInterface<CloseCase> {};

// A lost connection brings the reconnection's task, a second log-in thread and the new
// connection's threads; the close comes after they are done, or while they run.
TEST_P(LibraryCloseTest, TheCloseJoinsEveryThreadOfTheSession) {
  Session().Reset();
  if (GetParam().reconnected) {
    ASSERT_TRUE(WaitFor(NWM_LOGIN_RESULT, 1).has_value());
    ASSERT_TRUE(LoginEnvironment::WaitForLoginThread());
  }
  CNetworkProcMgr* manager = CNetworkProcMgr::Instance();
  ASSERT_EQ(NWOA_CloseAPI(), 0);
  EXPECT_EQ(manager->Current(), nullptr);
  EXPECT_EQ(manager->RetiredCount(), 0);  // counted without a sweep of its own
}

INSTANTIATE_TEST_SUITE_P(Moments, LibraryCloseTest,
                         ::testing::Values(CloseCase{"AfterTheReconnection", true},
                                           CloseCase{"DuringTheReconnection", false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace wirelane
