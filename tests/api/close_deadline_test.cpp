// The close's one deadline, as an application that serialises its callbacks with one plain
// (non-recursive) mutex sees it: it closes while it holds that mutex, and the close returns
// within its total whatever engine threads wait for the mutex meanwhile; the close makes no
// callback on its own thread that would take the mutex again, nor does an open that replaces
// the session; and the application's own queries make no callback once the close has
// returned. What the contract lets the application free, and when, close_contract_test.cpp.
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/dispatch/AppCall.h"
#include "core/net/KeldaHttpPro.h"
#include "core/util/LibraryThreads.h"
#include "testkit/HostilePeers.h"
#include "tests/api/LoggedInSession.h"
#include "urlatlas/urlatlas.h"
#include "win32/joiner.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;
using Clock = std::chrono::steady_clock;

// The close's total ([TEST] close_wait_ms below), and what a loaded machine may add to it:
// less than the total, so that a close that waited out a second bound after the first would
// fail, as would one that gave each of its waits its own.
constexpr auto kCloseWaitTotal = std::chrono::milliseconds(3000);
constexpr auto kLoadMargin = std::chrono::milliseconds(2500);
constexpr auto kGenerous = std::chrono::seconds(120);
// Past the total and the margin, how long more a close may take before the test takes it
// for stuck for good.
constexpr auto kStuck = std::chrono::seconds(30);

// The client: every callback takes its one plain mutex, which its own thread holds while it
// closes. Each callback's kind is noted as it arrives, before it waits for the mutex.
class PlainLockClient : public testing::LoggedInSession {
 protected:
  // No reconnection attempt follows a loss while the test runs.
  std::string ExtraTestIni() const override {
    return "[SERVER]\nwaitlogin_time=3600\n[TEST]\nclose_wait_ms=" + std::to_string(kCloseWaitTotal.count()) + "\n";
  }
  // The session's time query stays unanswered from the start: an answer that came only once
  // the application held its mutex would hold the receive thread in its callback, and the
  // end of the stream would never be read.
  void BeforeLogIn() override { IgnoreIq("get", "eicms:time"); }

  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(arrivalsLock_);
      arrived_.push_back(kind);
      threads_.emplace_back(name);
    }
    arrivalsChanged_.notify_all();
    std::lock_guard<std::mutex> app(appLock_);
  }

  // A callback has come on the engine thread of that name (and waits for the mutex while the
  // closer holds it).
  bool ArrivedOn(const std::string& thread, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(arrivalsLock_);
    return arrivalsChanged_.wait_for(
        lock, limit, [&] { return std::find(threads_.begin(), threads_.end(), thread) != threads_.end(); });
  }
  // Each callback so far, as "kind on thread".
  std::string Arrivals() {
    std::lock_guard<std::mutex> lock(arrivalsLock_);
    std::string text;
    for (size_t i = 0; i < arrived_.size(); ++i)
      text += (i ? ", " : "") + std::to_string(arrived_[i]) + " on " + threads_[i];
    return text;
  }
  size_t ArrivedCount() {
    std::lock_guard<std::mutex> lock(arrivalsLock_);
    return arrived_.size();
  }
  // More callbacks than `count` have come.
  bool ArrivedMore(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(arrivalsLock_);
    return arrivalsChanged_.wait_for(lock, limit, [&] { return arrived_.size() > count; });
  }

  // The application's thread: it takes its mutex at once, and closes (or does what it is
  // given) while it holds it when told to.
  class Application {
   public:
    explicit Application(std::mutex& appLock, std::function<void()> act = [] { NWOA_CloseAPI(); }) {
      thread_ = std::thread([this, &appLock, act = std::move(act)] {
        std::lock_guard<std::mutex> app(appLock);
        locked_.set_value();
        go_.get_future().wait();
        const auto start = Clock::now();
        act();
        took_.set_value(Clock::now() - start);
      });
      locked_.get_future().wait();
    }
    ~Application() {
      if (thread_.joinable()) thread_.join();
    }

    // How long the close (or the act) took, or nothing when it did not return within the
    // close's total and the margin. One that waits for a callback on its own thread never
    // returns; the process cannot go on then.
    std::optional<Clock::duration> Close() {
      go_.set_value();
      std::future<Clock::duration> closed = took_.get_future();
      if (closed.wait_for(kCloseWaitTotal + kLoadMargin) == std::future_status::ready) return closed.get();
      ADD_FAILURE() << "the call did not return within the close's total";
      if (closed.wait_for(kStuck) != std::future_status::ready) {
        std::fprintf(stderr, "the call waits for a callback on its own thread: the process cannot go on\n");
        std::fflush(nullptr);
        std::_Exit(1);
      }
      return std::nullopt;
    }

   private:
    std::promise<void> locked_;
    std::promise<void> go_;
    std::promise<Clock::duration> took_;
    std::thread thread_;
  };

  // The retired objects go, and every thread of the library that was handed over is joined.
  static bool EngineLetGo() {
    return WaitUntil(
               [] {
                 NWOA_IsAuthReady();
                 return CNetworkProcMgr::Instance()->RetiredCount() == 0;
               },
               kGenerous) &&
           qv::WaitForThreads(NWO_LibraryThreads(), kGenerous);
  }

  std::mutex appLock_;
  std::mutex arrivalsLock_;
  std::condition_variable arrivalsChanged_;
  std::vector<int32_t> arrived_;
  std::vector<std::string> threads_;
};

// After a dropped connection, with the request time-out thread waiting for the mutex to
// report an unanswered query: each wait of the close would wait for a thread held there.
TEST_F(PlainLockClient, TheCloseReturnsWithinItsTotal) {
  IgnoreIq("set", "eicms:stop_service");
  // The time query stays unanswered too: the receive thread has nothing to report, and the
  // loss of the connection fails whichever query the time-out thread has not reported, whose
  // report then waits for the mutex as well. The keep-alive is answered: unanswered, it would
  // end the connection itself once the moved clock passed its retries, before the test does.
  UseVirtualClock();
  ASSERT_EQ(NWOA_KickUser(u"mobile"), NWOA_RESULT_OK);
  ASSERT_TRUE(WaitSent(Iq("set", "eicms:stop_service")).has_value());

  Application application(appLock_);
  // The time-out thread wakes when the clock passes its next pass: a thread that was busy
  // when the clock moved gets more passes, a second at a time. Either unanswered query (the
  // kick, or the log-in's time query) may be the one it reports first; the other stays for
  // the loss to fail.
  AdvanceSeconds(121);
  bool timedOut = ArrivedOn("qv-timeouts", std::chrono::milliseconds(200));
  for (int i = 0; i < 150 && !timedOut; ++i) {
    AdvanceSeconds(1);
    timedOut = ArrivedOn("qv-timeouts", std::chrono::milliseconds(200));
  }
  const size_t before = ArrivedCount();
  Session().EndStream();
  const bool lossReported = ArrivedMore(before, kGenerous);
  const auto took = application.Close();
  ASSERT_TRUE(timedOut) << "the query's time-out never came; callbacks: " << Arrivals();
  ASSERT_TRUE(lossReported) << "the loss was never reported; callbacks: " << Arrivals() << " (" << before
                            << " before the end of the stream)";
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, kCloseWaitTotal + kLoadMargin);
  EXPECT_TRUE(EngineLetGo());
}

// A session whose server is out of reach while the messages the application sends are kept.
class KeptMessagesOverTheClose : public PlainLockClient {
 protected:
  bool MakeUnreachable() {
    Server().Expect({testkit::xmpp::match::Name("starttls"), {testkit::xmpp::act::Reset()}, 0});
    Session().Reset();
    return WaitFor(NWM_OFFLINE).has_value();
  }

  // The kept messages are reported as failed with 3 (connection lost) in one report, and
  // nothing is reported again once the engine has let go.
  void ExpectReportedOnce(const std::vector<std::string>& ids) {
    const auto failed = WaitFor(NW_MSG_MESSAGE_FAILED, 0, kGenerous);
    ASSERT_TRUE(failed.has_value()) << "the kept messages were not reported";
    EXPECT_EQ(failed->code, 3);
    EXPECT_EQ(FailedIds(*failed), ids);
    EXPECT_TRUE(EngineLetGo());
    EXPECT_EQ(CountOf(NW_MSG_MESSAGE_FAILED), 1u);
  }
};

// The kept messages are reported as failed, once, with 3 (connection lost), without the
// closing thread taking the mutex it holds: the report begins on a task before the close
// returns, waits for the mutex, and ends once the application lets it go.
TEST_F(KeptMessagesOverTheClose, AreReportedWithoutTheClosersLock) {
  ASSERT_TRUE(MakeUnreachable());
  ASSERT_EQ(SendChat(u"bob@corp", u"hello", u"s-1"), NWOA_RESULT_OK);
  ASSERT_EQ(Proc()->briefCache.Count(), 1u);

  std::optional<Clock::duration> took;
  {
    Application application(appLock_);
    took = application.Close();
  }
  ASSERT_TRUE(took.has_value());
  EXPECT_LE(*took, kCloseWaitTotal + kLoadMargin);
  ExpectReportedOnce({"s-1"});
}

// Another account's open while the session is out of reach, made while the application
// holds its mutex: the messages the replaced session kept are reported as failed, once, from
// a task and not on the opening thread, which would take the mutex again.
TEST_F(KeptMessagesOverTheClose, AnAccountSwitchReportsThemWithoutTheOpenersLock) {
  ASSERT_TRUE(MakeUnreachable());
  ASSERT_EQ(SendChat(u"bob@corp", u"hello", u"s-1"), NWOA_RESULT_OK);
  ASSERT_EQ(Proc()->briefCache.Count(), 1u);
  CEIMNetworkProc* const replaced = Proc();

  std::atomic<int32_t> opened{-1};
  std::optional<Clock::duration> took;
  {
    Application application(appLock_, [this, &opened] {
      NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceOverTcp(Server().Port());
      CopyWideFit(info.stAccount.szAccount, u"bob@corp");
      opened = NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr);
    });
    took = application.Close();
  }
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(opened.load(), NWOA_RESULT_OK);
  EXPECT_NE(Proc(), replaced);
  ExpectReportedOnce({"s-1"});
}

// --- the application's own token query ---

struct KeldaCalls {
  std::mutex lock;
  int count = 0;
};

void CountKeldaCall(int32_t, NWOS_LoginAccount*, NWOS_VerifyAccountResponse*, NWOS_GrantOauthTokenResponse*,
                    void* calls) {
  auto* counted = static_cast<KeldaCalls*>(calls);
  std::lock_guard<std::mutex> lock(counted->lock);
  ++counted->count;
}

// The gateway accepts the query and never answers: the close cuts the query, and its
// callback does not come, even once the query's task has ended.
TEST(KeldaQuery, TheCloseCutsItAndNoCallbackFollows) {
  testing::LoginEnvironment environment{"kelda-close-salt"};
  environment.Open("wirelane-kelda-close");
  testkit::SilentServer gateway;
  urlatlas::SetServiceUrls(u"kelda_gateway", {u"http://127.0.0.1:" + qv::Utf8ToUtf16(std::to_string(gateway.Port()))});
  NWOS_LoginAccount* account = NWOS_LoginAccount_New(1);
  CopyWideFit(account->szAccount, u"alice@corp");
  CopyWideFit(account->szPassword, u"pa55");
  // Freed only after the query's task has ended, as an application would once it may.
  auto calls = std::make_unique<KeldaCalls>();
  ASSERT_EQ(NWOA_RetrieveKelda(account, &CountKeldaCall, calls.get()), 0);
  NWOS_LoginAccount_Free(account);
  ASSERT_TRUE(gateway.WaitAccepted(1));

  NWOA_CloseAPI();
  // The task counts among the library's threads until it has ended.
  EXPECT_TRUE(qv::WaitForThreads(NWO_LibraryThreads(), kGenerous)) << "the query's task never ended";
  {
    std::lock_guard<std::mutex> lock(calls->lock);
    EXPECT_EQ(calls->count, 0) << "the query called back after the close";
  }
  EXPECT_TRUE(gateway.WaitClosedByClient(gateway.AcceptedCount(), std::chrono::seconds(10)))
      << "the query's exchange runs on after the close";
  testing::LoginEnvironment::CloseLibrary();
  environment.Close();
}

}  // namespace
}  // namespace wirelane
