// The application may free what its callback uses as soon as the close has returned: from then
// on no engine thread starts a callback, whatever it was doing when the close began. The
// reconnection's countdown is the thread that most often is: it sleeps between its reports.
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "core/dispatch/AppCall.h"
#include "core/maincontrol/MainControlRequest.h"
#include "core/util/LibraryThreads.h"
#include "testkit/HostilePeers.h"
#include "testkit/RefusingPort.h"
#include "tests/api/LoggedInSession.h"
#include "win32/joiner.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Name;

class CallbacksAfterCloseTest : public testing::LoggedInSession {
 protected:
  // The countdown to the next attempt lasts an hour: it is under way for the whole test.
  static constexpr const char* kCountdownIni = "[SERVER]\nwaitlogin_time=3600\n";
  // The close waits out its bounds for the countdown that sleeps through it: 2 s each instead
  // of 5 s or 10 s, still far above what a thread that ends takes to end.
  std::string ExtraTestIni() const override { return std::string(kCountdownIni) + "[TEST]\nclose_wait_ms=2000\n"; }

  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (closeReturned_.load()) {
      std::lock_guard<std::mutex> lock(lateLock_);
      late_.push_back(kind);
    }
  }

  // The server drops the session and refuses every later one: the library counts down to its
  // next attempt on its reconnection task.
  bool CountingDown() {
    Server().Expect({Name("starttls"), {testkit::xmpp::act::Reset()}, 0});
    Session().Reset();
    return WaitFor(NWM_OFFLINE).has_value();
  }

  std::vector<int32_t> Late() {
    std::lock_guard<std::mutex> lock(lateLock_);
    return late_;
  }

  std::atomic<bool> closeReturned_{false};
  std::mutex lateLock_;
  std::vector<int32_t> late_;
};

TEST_F(CallbacksAfterCloseTest, TheCountdownReportsNothingOnceTheCloseHasReturned) {
  ASSERT_TRUE(CountingDown());
  // From here the countdown sleeps until the test moves the clock: it sleeps through the close.
  UseVirtualClock();
  const size_t reported = CountOf(NWM_OFFLINE_WAITING);
  AdvanceSeconds(1);
  ASSERT_TRUE(WaitFor(NWM_OFFLINE_WAITING, reported).has_value());

  // The close cannot end the countdown's sleep: it returns at its bound, the task still there.
  auto closing = std::async(std::launch::async, [] { return NWOA_CloseAPI(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  ASSERT_EQ(closing.get(), NWOA_RESULT_OK);
  closeReturned_ = true;

  // The countdown wakes past its next report and ends.
  AdvanceSeconds(2);
  EXPECT_TRUE(WaitUntil([] { return CNetworkProcMgr::Instance()->RetiredCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(30)));
  EXPECT_EQ(Late(), std::vector<int32_t>{});
}

// An application whose callbacks are slow: the countdown is inside one when an ending call
// begins. The call waits for that callback within its bound, and nothing starts after it
// returns.
class SlowCallbackTest : public CallbacksAfterCloseTest {
 protected:
  // The callback ends once the ending call has begun: it waits for it within its own bound.
  std::string ExtraTestIni() const override { return kCountdownIni; }
  void TearDown() override {
    NetSetAppCallsWaitBegins({});
    LetGo();
    CallbacksAfterCloseTest::TearDown();
  }

  void OnApplicationCallback(int32_t kind, int32_t code, void* input, void* result) override {
    CallbacksAfterCloseTest::OnApplicationCallback(kind, code, input, result);
    if (kind != NWM_OFFLINE_WAITING || !hold_.exchange(false)) return;
    entered_.set_value();
    leave_.get_future().wait();
    left_ = true;
  }

  // The countdown's next callback is held until LetGo(), which the ending call's wait for the
  // calls in progress makes as it begins: a call that does not wait returns with the
  // callback still held (the test then lets it go).
  bool HoldTheCallbackUntilTheWait() {
    NetSetAppCallsWaitBegins([this] { LetGo(); });
    hold_ = true;
    return entered_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void LetGo() {
    std::call_once(letGo_, [this] { leave_.set_value(); });
  }

  std::atomic<bool> hold_{false};
  std::atomic<bool> left_{false};
  std::promise<void> entered_;
  std::promise<void> leave_;
  std::once_flag letGo_;
};

TEST_F(SlowCallbackTest, TheCloseWaitsForTheCallbackInProgressAndNoneStartsAfterIt) {
  ASSERT_TRUE(CountingDown());
  ASSERT_TRUE(HoldTheCallbackUntilTheWait());

  auto closing = std::async(std::launch::async, [] { return NWOA_CloseAPI(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  ASSERT_EQ(closing.get(), NWOA_RESULT_OK);
  closeReturned_ = true;
  // The callback had returned before the close did.
  EXPECT_TRUE(left_);
  LetGo();

  EXPECT_TRUE(WaitUntil([] { return CNetworkProcMgr::Instance()->RetiredCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(30)));
  EXPECT_EQ(Late(), std::vector<int32_t>{});
}

// An open of another account replaces the session while its countdown is inside a callback:
// the open returns only once that callback has, since the application frees the replaced
// session's context then.
TEST_F(SlowCallbackTest, AnOpenThatReplacesTheSessionWaitsForItsCallbackInProgress) {
  ASSERT_TRUE(CountingDown());
  ASSERT_TRUE(HoldTheCallbackUntilTheWait());

  NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
  CopyWideFit(info.stAccount.szAccount, u"carol@corp");
  const NWOA_CALLBACK next = [](int32_t, int32_t, void*, void*, void*, void*) {};
  auto opening = std::async(std::launch::async, [&info, next] { return NWOA_OpenAPI(&info, next, nullptr); });
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  ASSERT_EQ(opening.get(), NWOA_RESULT_OK);
  // The replaced session's callback had returned before the open did.
  EXPECT_TRUE(left_);
  LetGo();
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

// The application's own location query (without a log-in) ends with the library's close: an
// attempt waiting for a silent service is cut, so the close need not wait for it, and its
// callback is not made once the close has begun.
TEST(RetrievalAtTheClose, TheCloseCutsTheQueryAndNoCallbackComesAfterIt) {
  testing::LoginEnvironment environment("retrieval-salt");
  environment.Open("wirelane-retrieval-close");
  testkit::SilentServer silent(testkit::SilentServerOptions{.tls = true});
  environment.WriteTestIni("[SERVER]\nmc_salt_string=retrieval-salt\nmain_control=https://127.0.0.1:" +
                           std::to_string(silent.Port()) + "\n");
  struct Calls {
    std::atomic<int> made{0};
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> late{false};
  } calls;
  NWOS_MaincontrolQuery query = {};
  std::memcpy(query.szAccount, u"bob", sizeof(u"bob"));
  std::memcpy(query.szPassword, u"secret", sizeof(u"secret"));
  const NWO_MaincontrolCallback count = [](int32_t, NWOS_MaincontrolQuery*, NWOS_MainControlResult*, void* data) {
    auto* seen = static_cast<Calls*>(data);
    ++seen->made;
    if (seen->closeReturned) seen->late = true;
  };
  ASSERT_EQ(NWOA_RetrieveMaincontrol(&query, count, &calls), 0);
  // The attempt waits for the service's first byte, which never comes.
  ASSERT_TRUE(silent.WaitAccepted(1));
  ASSERT_EQ(NWOA_CloseAPI(), NWOA_RESULT_OK);
  calls.closeReturned = true;
  // The close waited for the query's threads, which had ended: none was left running.
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::milliseconds(0)));
  EXPECT_EQ(calls.made.load(), 0);
  EXPECT_FALSE(calls.late.load());

  // A query started after the close is the application's next one: it calls back as ever
  // (here at once, refused by the service's port).
  testkit::RefusingPort refusing;
  environment.WriteTestIni("[SERVER]\nmc_salt_string=retrieval-salt\nmain_control=https://127.0.0.1:" +
                           std::to_string(refusing.Port()) + "\n");
  Calls next;
  ASSERT_EQ(NWOA_RetrieveMaincontrol(&query, count, &next), 0);
  // Polled: the limit only keeps a fault from hanging the test.
  for (int i = 0; i < 6000 && next.made.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), std::chrono::seconds(30)));
  EXPECT_EQ(next.made.load(), 1);
  environment.Close();
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

// Once the close has marked the library closed, only the thread of an exported operation and
// the library's tasks call the application. A push that arrives while the close still lets a
// stalled connection drain, its session not yet retired, makes no callback on the receive
// thread, though the session would let it through.
class PushDuringTheCloseTest : public testing::LoggedInSession {
 protected:
  std::string ExtraTestIni() const override { return "[TEST]\nsend_buffer_bytes=4194304\n"; }
  void ServerOptions(testkit::xmpp::XmppServerOptions& options) override { options.receiveBufferBytes = 4096; }

  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (!NWO_IsApiClosed()) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != "qv-receive") return;
    std::lock_guard<std::mutex> lock(lock_);
    duringTheClose_.push_back(kind);
  }

  std::mutex lock_;
  std::vector<int32_t> duringTheClose_;
};

TEST_F(PushDuringTheCloseTest, MakesNoCallbackOnTheReceiveThread) {
  // A message in doubt holds the close in its drain, the session still standing.
  Session().Stall();
  const std::u16string body(256u << 10, u'p');
  ASSERT_EQ(SendChat(u"bob@corp", body.c_str(), u"in-doubt"), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitUntil([] { return Proc()->queue()->Count() == 0; })) << "the writer took nothing";
  std::thread closer([] { NWOA_CloseAPI(); });
  const bool closing = WaitUntil([] { return NWO_IsApiClosed(); });
  const bool pushed = closing && Push("<message type='chat' from='bob@corp/pc' to='alice@corp/PC' id='late'>"
                                      "<body>during the close</body></message>");
  closer.join();
  ASSERT_TRUE(closing);
  ASSERT_TRUE(pushed);
  std::lock_guard<std::mutex> lock(lock_);
  EXPECT_EQ(duringTheClose_, std::vector<int32_t>{}) << "the receive thread called the application after the mark";
}

}  // namespace
}  // namespace wirelane
