// A callback that closes or opens the library while the application's thread closes, on a
// thread that some other engine thread waits for: the close waits neither for the callback's
// thread nor for the thread that waits for it (it counts as behind the close's turn too), and
// neither call waits its bound out. And the reconnection's leave of a socket session lost
// while its writer is blocked in a send: the leave does not wait for the send watch's cut.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "core/switch/SwitchHttpPro.h"
#include "journo/journo.h"
#include "core/util/NetworkUtil.h"
#include "testkit/HttpServer.h"
#include "tests/api/CloseMeanwhile.h"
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
    if (kind != kSwitchInfoKind || callback_.acted.exchange(true)) return;
    callback_.Act(GetParam(), kChainGuard);
  }

  testkit::HttpServer switch_;  // answers 404 to every query
  testing::CallbackThatActs callback_;
};

TEST_P(SwitchAnswerWhileTheApplicationCloses, NeitherWaitsItsBoundOut) {
  std::future<std::optional<std::chrono::steady_clock::duration>> closing =
      testing::CloseOnceCame(callback_.came.get_future(), kChainGuard);
  ASSERT_EQ(NWOA_GetSwitch(u"1.0.0", u"1", u"1"), NWOA_RESULT_OK);
  const std::optional<std::chrono::steady_clock::duration> applicationClose = closing.get();
  ASSERT_TRUE(applicationClose.has_value()) << "the switch query's answer never came";
  std::future<void> done = callback_.done.get_future();
  ASSERT_EQ(done.wait_for(kChainGuard), std::future_status::ready) << "the callback's call never returned";
  EXPECT_EQ(callback_.thread, "qv-http-tasks");
  EXPECT_EQ(callback_.result, NWOA_RESULT_OK);
  EXPECT_LT(*applicationClose, kChainCloseTotal) << "the close waited its bound out for the task behind the callback";
  EXPECT_LT(callback_.took, kChainCloseTotal) << "the callback's call waited out the close's bound";
  EXPECT_TRUE(WaitUntil([] {
    NWOA_IsAuthReady();
    return CNetworkProcMgr::Instance()->RetiredCount() == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(SwitchWorker, SwitchAnswerWhileTheApplicationCloses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "open" : "close");
                         });

// Over the HTTP binding a push comes on the long poll's thread, inside the poll's gate. No
// network reported meanwhile: the reconnection's task resets the connection, which stops the
// poll and waits at its gate for that thread, whose callback closes once the application's
// own close has the turn. The task waits for a thread behind the close's turn, so it counts
// as behind it too: the close does not wait its total for it.
class PollResetWhileTheApplicationCloses : public testing::LoggedInSession {
 protected:
  int32_t ConnectType() const override { return CONNECT_HTTPS; }
  std::string ExtraTestIni() const override {
    return "[TEST]\nclose_wait_ms=" + std::to_string(kChainCloseTotal.count()) + "\n";
  }
  void TearDown() override {
    LoggedInSession::TearDown();
    NWOA_SetInternetReachability(1);
  }

  void OnApplicationCallback(int32_t kind, int32_t, void*, void* result) override {
    if (kind != SC_RECVSESSION || !result || callback_.acted.exchange(true)) return;
    callback_.Act(false, kChainGuard);
  }

  testing::CallbackThatActs callback_;
};

TEST_F(PollResetWhileTheApplicationCloses, TheCloseDoesNotWaitForTheResetsGateWait) {
  std::future<void> came = callback_.came.get_future();
  ASSERT_TRUE(Push("<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='chain'><body>one</body></message>"));
  ASSERT_EQ(came.wait_for(kChainGuard), std::future_status::ready) << "the push never came";
  ASSERT_EQ(callback_.thread, "qv-poll");
  journo::ClearRecent();
  NWOA_SetInternetReachability(0);
  // The reconnection's reset has begun to stop the transport, with the poll's thread inside.
  ASSERT_TRUE(WaitUntil([] { return journo::Contains("CWirelaneCurl::Close : beging", "client2es"); }, kChainGuard))
      << "the lost connection was not reset";
  const auto start = std::chrono::steady_clock::now();
  NWOA_CloseAPI();
  const auto applicationClose = std::chrono::steady_clock::now() - start;
  std::future<void> done = callback_.done.get_future();
  ASSERT_EQ(done.wait_for(kChainGuard), std::future_status::ready) << "the callback's close never returned";
  EXPECT_EQ(callback_.result, NWOA_RESULT_OK);
  EXPECT_LT(applicationClose, kChainCloseTotal) << "the close waited its bound out for the reset behind the callback";
  EXPECT_LT(callback_.took, kChainCloseTotal) << "the callback's close waited out the other's bound";
  EXPECT_TRUE(WaitUntil([] {
    NWOA_IsAuthReady();
    return CNetworkProcMgr::Instance()->RetiredCount() == 0;
  }));
}

// A socket session lost while its writer is blocked in a send to a server that stopped
// reading. The virtual clock holds off the send watch's cut, so a leave that waited for the
// writer before shutting its socket would hold the reconnection, and its offline report, for
// good.
class LostWhileTheWriterIsBlocked : public testing::LoggedInSession, public ::testing::WithParamInterface<int32_t> {
 protected:
  int32_t ConnectType() const override { return GetParam(); }
  std::string ExtraTestIni() const override { return "[TEST]\nsend_buffer_bytes=65536\n"; }
};

TEST_P(LostWhileTheWriterIsBlocked, TheOfflineReportDoesNotWaitForTheSendWatch) {
  UseVirtualClock();
  ASSERT_TRUE(BlockTheWriter()) << "the writer never blocked";
  // Not well-formed: the receive thread ends the session, and a log-in thread leaves it.
  ASSERT_TRUE(Push("<message></presence>"));
  const std::optional<testing::Callback> offline = WaitFor(NWM_OFFLINEBRIEF, 0, kChainGuard);
  ASSERT_TRUE(offline) << "the reconnection's leave waited for the blocked writer";
  EXPECT_FALSE(journo::Contains("the connection is lost", "client_debug")) << "the send watch cut the send";
}

INSTANTIATE_TEST_SUITE_P(SocketTransports, LostWhileTheWriterIsBlocked, ::testing::Values(CONNECT_TCP, CONNECT_WS),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == CONNECT_TCP ? "tcp" : "ws");
                         });

}  // namespace
}  // namespace wirelane
