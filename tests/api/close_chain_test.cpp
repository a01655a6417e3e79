// A callback that closes or opens the library while the application's thread closes, on a
// thread that some other engine thread waits for: the close waits neither for the callback's
// thread nor for the thread that waits for it (it counts as behind the close's turn too), and
// neither call waits its bound out.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "core/switch/SwitchHttpPro.h"
#include "core/util/NetworkUtil.h"
#include "testkit/HttpServer.h"
#include "tests/api/LoggedInSession.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Less than the close's total, so that a close that waits its bound out fails.
constexpr auto kChainCloseTotal = std::chrono::milliseconds(3000);
constexpr auto kChainGuard = std::chrono::seconds(30);

// The query of the switch service's answer (the service refuses it: the report is a
// failure) comes on the query's worker, "qv-http-tasks", which the session's task waits for.
class SwitchAnswerWhileTheApplicationCloses : public testing::LoggedInSession,
                                              public ::testing::WithParamInterface<bool> {
 protected:
  std::string ExtraTestIni() const override {
    return "[TEST]\nclose_wait_ms=" + std::to_string(kChainCloseTotal.count()) + "\n";
  }
  void SetUp() override {
    LoggedInSession::SetUp();
    if (HasFatalFailure()) return;
    urlatlas::SetServiceUrls(u"switch_info", {qv::Utf8ToUtf16(switch_.Url("/switch"))});
  }
  void TearDown() override {
    LoggedInSession::TearDown();
    urlatlas::SetServiceUrls(u"switch_info", {});
  }

  // Once the application's close holds its turn, closes (or opens another account).
  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (kind != kSwitchInfoKind || acted_.exchange(true)) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_ = name;
    came_.set_value();
    for (const auto end = std::chrono::steady_clock::now() + kChainGuard;
         !NWO_IsApiClosed() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    if (GetParam()) {
      NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
      CopyWideFit(info.stAccount.szAccount, u"bob@corp");
      result_ = NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr);
    } else {
      result_ = NWOA_CloseAPI();
    }
    took_ = std::chrono::steady_clock::now() - start;
    done_.set_value();
  }

  testkit::HttpServer switch_;  // answers 404 to every query
  std::atomic<bool> acted_{false};
  std::promise<void> came_;
  std::promise<void> done_;
  std::string thread_;
  int32_t result_ = -1;
  std::chrono::steady_clock::duration took_{};
};

TEST_P(SwitchAnswerWhileTheApplicationCloses, NeitherWaitsItsBoundOut) {
  std::future<void> came = came_.get_future();
  std::future<std::optional<std::chrono::steady_clock::duration>> closing =
      std::async(std::launch::async, [&came]() -> std::optional<std::chrono::steady_clock::duration> {
        if (came.wait_for(kChainGuard) != std::future_status::ready) return std::nullopt;
        const auto start = std::chrono::steady_clock::now();
        NWOA_CloseAPI();
        return std::chrono::steady_clock::now() - start;
      });
  ASSERT_EQ(NWOA_GetSwitch(u"1.0.0", u"1", u"1"), NWOA_RESULT_OK);
  const std::optional<std::chrono::steady_clock::duration> applicationClose = closing.get();
  ASSERT_TRUE(applicationClose.has_value()) << "the switch query's answer never came";
  std::future<void> done = done_.get_future();
  ASSERT_EQ(done.wait_for(kChainGuard), std::future_status::ready) << "the callback's call never returned";
  EXPECT_EQ(thread_, "qv-http-tasks");
  EXPECT_EQ(result_, NWOA_RESULT_OK);
  EXPECT_LT(*applicationClose, kChainCloseTotal) << "the close waited its bound out for the task behind the callback";
  EXPECT_LT(took_, kChainCloseTotal) << "the callback's call waited out the close's bound";
  EXPECT_TRUE(WaitUntil([] {
    NWOA_IsAuthReady();
    return CNetworkProcMgr::Instance()->RetiredCount() == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(SwitchWorker, SwitchAnswerWhileTheApplicationCloses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "open" : "close");
                         });

}  // namespace
}  // namespace wirelane
