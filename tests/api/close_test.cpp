// The close of the library ends the session's threads before it returns: an application
// that closes and then ends its process leaves none of them behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

void IgnoreCallback(int32_t, int32_t, void*, void*, void*, void*) {}

// Application threads call operations while two others open and close the library: the
// object an operation has taken (or an open has just made) stays alive until the operation
// returns, though another thread's close retires and releases it meanwhile.
TEST(CloseWhileOperating, AnOperationKeepsTheObjectItUses) {
  LoginEnvironment environment{"close-while-operating"};
  environment.Open("wirelane-close-operating");
  const NWOS_StartLoginInfo info = LoginEnvironment::AliceOverTcp(1);
  std::atomic<bool> running{true};
  std::thread operations([&] {
    NWOS_AccountInfo account{};
    CopyWideFit(account.szUserName, u"Alice");
    char address[64] = {};
    while (running) {
      NWOA_SetCurrentUserAccountInfo(&account);
      NWOA_GetConnectedIP(address, sizeof address);
    }
  });
  auto openAndClose = [&info] {
    for (int i = 0; i < 200; ++i) {
      NWOA_OpenAPI(&info, &IgnoreCallback, nullptr);
      NWOA_CloseAPI();
    }
  };
  std::thread other(openAndClose);
  openAndClose();
  other.join();
  running = false;
  operations.join();
  LoginEnvironment::CloseLibrary();
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0);
  environment.Close();
}

// The main client closes the library from inside a file-transfer report, which comes on the
// transmitter's own thread, and calls an export there: the close does not wait for that
// thread (which the object's release joins), and the object goes once the callback is over.
class CloseInTransferReport : public testing::LoggedInSession {
 protected:
  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (kind != FT_SENDFILE || closed_.exchange(true)) return;
    EXPECT_EQ(NWOA_CloseAPI(), 0);
    NWOA_IsAuthReady();
  }
  std::atomic<bool> closed_{false};
};

TEST_F(CloseInTransferReport, TheObjectOutlivesTheCallbackOnTheTransmittersThread) {
  const std::filesystem::path local = std::filesystem::temp_directory_path() / ("close-in-transfer-" + std::to_string(getpid()));
  ASSERT_TRUE(StartARefusedUpload(local, u"close-inside"));
  // Recorded once the callback has returned.
  ASSERT_TRUE(WaitFor(FT_SENDFILE).has_value());
  EXPECT_EQ(CNetworkProcMgr::Instance()->Current(), nullptr);
  bool released = false;
  for (int i = 0; i < 2000 && !released; ++i) {
    released = CNetworkProcMgr::Instance()->RetiredCount() == 0;
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released) << "the closed object was never released";
  std::filesystem::remove(local);
}

}  // namespace
}  // namespace wirelane
