// An application written as the main client is: it serialises its callbacks with one lock
// of its own and closes the library from another thread while it holds that lock, and it
// closes or opens the library from inside callbacks on whatever engine thread they come.
// Every close returns within its bound, nothing of the engine waits for itself, and the
// engine's threads are joined once the application lets them go.
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>

#include "core/dispatch/Request.h"
#include "core/net/BriefMessagesCache.h"
#include "core/dispatch/RequestList.h"
#include "core/util/AsyncTask.h"
#include "core/util/LibraryThreads.h"
#include "core/util/NetworkUtil.h"
#include "core/util/ThreadName.h"
#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "tests/api/EndingCallCheck.h"
#include "tests/api/CloseMeanwhile.h"
#include "tests/api/LoggedInSession.h"
#include "journo/journo.h"
#include "win32/joiner.h"

extern "C" NWOA_RESULT NWOA_FR_NewRecvTask(const NWOS_FT_NewRecvTask* record);

namespace wirelane {
namespace {

using testkit::xmpp::match::Iq;

// The close's total (close_wait_ms below) and what a loaded machine may add to it: less than
// the total, so that a close that waited out a second bound after the first would fail, as
// would one that gave each of its waits its own.
constexpr auto kCloseBoundTotal = std::chrono::milliseconds(3000);
constexpr auto kCloseBound = kCloseBoundTotal + std::chrono::milliseconds(2500);
constexpr auto kGuard = std::chrono::seconds(30);

// Which engine thread brings the callback that the application acts in.
enum class Thread {
  kRequestTimeOut,  // a request that times out
  kSendWatch,       // the lost connection of a send that made no progress (its requests fail)
  kNoNetwork,       // the application reports no network: the thread that sees it ends the
                    // connection (its requests fail)
  kKeepAlive,       // the keep-alive goes unanswered: the writer ends the connection
  kRefusedSend,     // the server ends the HTTP binding's session: the writer's next post is
                    // refused, and it ends the connection (its requests fail)
  kLostConnection,  // the server drops the session: the reconnection's log-in thread reports
                    // the session offline
  kTransferReport,  // the server refuses a file's upload: the transmitter's thread reports the
                    // task's failure
  kDownloadReport,  // a file's download over HTTP gets its first bytes, then no more: the
                    // download's thread reports the task's progress
};

struct EngineCase {
  const char* name;
  Thread thread;
  int32_t connectType;
  // The thread the callback comes on.
  const char* threadName;
};
void PrintTo(const EngineCase& c, std::ostream* out) { *out << c.name; }

// A session with a kick request pending, whose answer never comes, and the means to make its
// callback come on the thread of the case.
class EngineThreadSession : public testing::LoggedInSession, public ::testing::WithParamInterface<EngineCase> {
 protected:
  int32_t ConnectType() const override { return GetParam().connectType; }
  // The close waits out its total for the thread in the application's callback: 3 s instead
  // of 5 s, still far above what a thread that ends takes to end.
  std::string ExtraTestIni() const override {
    // The shortest keep-alive a socket takes, so that it goes unanswered well before the
    // kick's request times out.
    return "[TEST]\nclose_wait_ms=" + std::to_string(kCloseBoundTotal.count()) + "\n" +
           (GetParam().thread == Thread::kKeepAlive ? "[PING]\ninterval=" + std::to_string(kPingSeconds) + "\n" : "");
  }

  void SetUp() override {
    LoggedInSession::SetUp();
    if (HasFatalFailure()) return;
    IgnoreIq("set", "eicms:stop_service");
    UseVirtualClock();
    ASSERT_EQ(NWOA_KickUser(u"mobile"), NWOA_RESULT_OK);
    ASSERT_TRUE(WaitSent(Iq("set", "eicms:stop_service")).has_value());
    // Nothing but the kick pending: a request of the log-in still on its way (the clock's
    // sync) would time out too when the clock moves, ahead of the kick, and its callback
    // would wait for the application's lock on the time-out thread before the kick's came.
    ASSERT_TRUE(WaitUntil([] { return CRequestList::Count() == 1; })) << CRequestList::Count() << " requests pending";
    // From here the keep-alives go unanswered (one the log-in sent was answered).
    if (GetParam().thread == Thread::kKeepAlive) IgnoreIq("set", "eicms:ping");
    // The writer blocked in a send to a server that stopped reading: the watch beside it
    // reports the connection lost once the send has made no progress for its bound.
    // The filler's own log line as the send fails (16 MB, masked and kept) is not what these
    // rows look at, and under a sanitizer on a loaded machine it took most of the close's total.
    if (GetParam().thread == Thread::kSendWatch) {
      journo::SetCategoryEnabled("client2es", false);
      ASSERT_TRUE(BlockTheWriter());
    }
  }

  void TearDown() override {
    LoggedInSession::TearDown();
    journo::SetCategoryEnabled("client2es", true);
    NWOA_SetInternetReachability(1);
    if (!upload_.empty()) std::filesystem::remove(upload_);
    if (!download_.empty()) std::filesystem::remove(download_);
  }

  // Moves the clock until `arrived` holds: past the request's time-out, or past the stalled
  // send's bound (again, should bytes still have moved), never as far as the time-out then;
  // or past the keep-alive's interval and each of its resends. Or reports no network.
  bool BringTheCallback(const std::function<bool(std::chrono::milliseconds)>& arrived) {
    if (GetParam().thread == Thread::kNoNetwork) {
      NWOA_SetInternetReachability(0);
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kRefusedSend) {
      // The held poll is refused only after its hold, so the writer's post, which a second
      // kick brings at once, meets the ended session first.
      Server().HoldEndedHttpPolls(true);
      Session().Reset();
      if (NWOA_KickUser(u"mobile") != NWOA_RESULT_OK) return false;
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kLostConnection) {
      Session().Reset();
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kTransferReport) {
      upload_ = std::filesystem::temp_directory_path() / ("close-bounds-upload-" + std::to_string(::getpid()));
      if (!StartARefusedUpload(upload_, u"close-bounds")) return false;
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kDownloadReport) {
      download_ = std::filesystem::temp_directory_path() / ("close-bounds-download-" + std::to_string(::getpid()));
      if (!StartAStalledDownload(download_)) return false;
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kKeepAlive) {
      // The interval, then the resends' steps: each keep-alive sent before the clock moves on
      // (past those the log-in sent).
      const testkit::xmpp::Matcher ping = testkit::xmpp::match::Iq("set", "eicms:ping");
      const size_t before = SentCount(ping);
      AdvanceSeconds(kPingSeconds + 1);
      for (size_t sent = before; sent < before + 3; ++sent) {
        if (!WaitSent(ping, sent)) return false;
        AdvanceSeconds(kPingResendSeconds + 1);
      }
      return arrived(kGuard);
    }
    if (GetParam().thread == Thread::kRequestTimeOut) {
      // The time-out thread wakes when the clock passes its next pass: a thread that was
      // busy when the clock moved gets more passes, a second at a time.
      AdvanceSeconds(121);
      for (int i = 0; i < 150; ++i) {
        if (arrived(std::chrono::milliseconds(200))) return true;
        AdvanceSeconds(1);
      }
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      AdvanceSeconds(NWO_StalledSendMs() / 1000 + 1);
      if (arrived(kGuard)) return true;
    }
    return false;
  }

  // Receives a file at `local` over HTTP from a file server that sends its first bytes and
  // then holds the connection without a word: the download's thread reports the progress of
  // those bytes. False when the task was not taken or its start never came.
  bool StartAStalledDownload(const std::filesystem::path& local) {
    constexpr size_t kFileBytes = 4096;
    fileServer_ = std::make_unique<testkit::HttpServer>();
    std::shared_future<void> answer = answer_.get_future().share();
    fileServer_->SetFallback([answer](const testkit::HttpRequest&) {
      // Held until the transmitter's thread has delivered the start's answer: a report made
      // while another thread delivers goes out on that thread, and the progress is to go out
      // on the download's own.
      answer.wait_for(kGuard);
      testkit::HttpResponse response;
      response.headers = {{"Content-Type", "application/octet-stream"}};
      response.body = std::string(kFileBytes, 'd');
      response.stallAfter = kFileBytes / 4;
      return response;
    });
    AnswerIq("set", "eicms:ft",
             "<iq type='result' from='es' to='{jid}' id='{id}'><query xmlns='eicms:ft'><action type='get-token'/>"
             "<sid>sid-dl</sid><fsid>fs-dl</fsid><host>" +
                 fileServer_->BaseUrl() + "</host><token>tok-dl</token></query></iq>");
    NWOS_FT_NewRecvTask record{};
    CopyWideFit(record.szTaskId, u"close-bounds-download");
    CopyWideFit(record.szSid, u"sid-dl");
    CopyWideFit(record.szSender, u"bob@corp.example/pc");
    CopyWideFit(record.szFileName, u"d.bin");
    CopyWideFit(record.szFilePath, qv::Utf8ToUtf16(local.string()));
    record.llFileSize = static_cast<int64_t>(kFileBytes);
    if (NWOA_FR_NewRecvTask(&record) != NWOA_RESULT_OK) return false;
    const bool started = WaitFor(FT_RECVFILE, 0, std::chrono::ceil<std::chrono::seconds>(kGuard)).has_value();
    answer_.set_value();
    return started;
  }

  static constexpr int kPingSeconds = 30;
  static constexpr int kPingResendSeconds = 10;
  std::filesystem::path upload_;  // the file a transfer case uploads
  std::filesystem::path download_;  // the file a download case receives
  std::promise<void> answer_;  // the download's file server may answer
  std::unique_ptr<testkit::HttpServer> fileServer_;

  // The callback the application acts in: the kick's failure, the session's going offline,
  // the upload's failure, or the download's progress.
  int32_t CallbackKind() const {
    return GetParam().thread == Thread::kLostConnection   ? NWM_OFFLINEBRIEF
           : GetParam().thread == Thread::kTransferReport ? FT_SENDFILE
           : GetParam().thread == Thread::kDownloadReport ? FT_RECVFILE_PROGRESS
                                                          : KICK_USER;
  }
  int32_t ExpectedCode() const {
    return GetParam().thread == Thread::kRequestTimeOut   ? REQUEST_TIMEOUT
           : GetParam().thread == Thread::kLostConnection ? 0
           : GetParam().thread == Thread::kTransferReport ? StanzaErrorCode("item-not-found")
           : GetParam().thread == Thread::kDownloadReport ? 0
                                                          : REQUEST_CONNECTION_LOST;
  }

  // The retired objects go, and every thread of the library that was handed over is joined.
  static bool EngineLetGo() {
    return WaitUntil([] {
             NWOA_IsAuthReady();
             return CNetworkProcMgr::Instance()->RetiredCount() == 0;
           }) &&
           qv::WaitForThreads(NWO_LibraryThreads(), kGuard);
  }
};

const EngineCase kEngineCases[] = {
    {"request_time_out_thread", Thread::kRequestTimeOut, CONNECT_TCP, "qv-timeouts"},
    {"send_watch_tcp", Thread::kSendWatch, CONNECT_TCP, "qv-send-watch"},
    {"send_watch_ws", Thread::kSendWatch, CONNECT_WS, "qv-send-watch"},
};
// The connection's own threads, whose owner's stop waits for them.
const EngineCase kConnectionThreadCases[] = {
    {"writer_end_tcp", Thread::kNoNetwork, CONNECT_TCP, "qv-writer"},
    {"writer_end_ws", Thread::kNoNetwork, CONNECT_WS, "qv-writer"},
    {"writer_keepalive_tcp", Thread::kKeepAlive, CONNECT_TCP, "qv-writer"},
    {"writer_keepalive_ws", Thread::kKeepAlive, CONNECT_WS, "qv-writer"},
    {"keepalive_thread_https", Thread::kNoNetwork, CONNECT_HTTPS, "qv-keepalive"},
    {"writer_refused_https", Thread::kRefusedSend, CONNECT_HTTPS, "qv-writer"},
};
// The log-in thread that a lost connection starts to connect again.
const EngineCase kLogInThreadCases[] = {
    {"reconnection_tcp", Thread::kLostConnection, CONNECT_TCP, "qv-login"},
    {"reconnection_ws", Thread::kLostConnection, CONNECT_WS, "qv-login"},
};
// The transmitter's thread, which delivers a transfer's reports.
const EngineCase kTransferThreadCases[] = {
    {"transfer_report_tcp", Thread::kTransferReport, CONNECT_TCP, "qv-transfer"},
};
// The thread of a download over HTTP, which reports the bytes it receives.
const EngineCase kDownloadThreadCases[] = {
    {"download_report_tcp", Thread::kDownloadReport, CONNECT_TCP, "qv-curl-dl"},
};
auto CaseName = [](const ::testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); };

// --- closing while holding the application's lock ---

class ClosingUnderTheApplicationsLock : public EngineThreadSession {
 protected:
  void OnApplicationCallback(int32_t kind, int32_t code, void*, void*) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      seen_ += " " + std::to_string(kind) + "/" + std::to_string(code) + " on " + name + ";";
      if (kind == KICK_USER) kickCode_ = code;
      changed_.notify_all();
    }
    // The application's own lock, around every callback.
    std::lock_guard<std::recursive_mutex> app(appLock_);
  }

  // The kick's callback has come and waits for the application's lock.
  bool KickWaiting(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return kickCode_.has_value(); });
  }

  std::recursive_mutex appLock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int32_t> kickCode_;
  std::string seen_;  // every callback that came: kind/code on thread
};

TEST_P(ClosingUnderTheApplicationsLock, TheCloseReturnsWithinItsBound) {
  testing::TheApplicationHoldsItsCallbackLockOverItsEndingCalls();
  std::promise<void> locked;
  std::promise<void> go;
  std::promise<void> closed;
  std::promise<void> release;
  // The application's thread that closes: it takes its lock first, as it does for any work.
  std::thread application([&] {
    std::lock_guard<std::recursive_mutex> app(appLock_);
    locked.set_value();
    go.get_future().wait();
    NWOA_CloseAPI();
    closed.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const bool waiting = BringTheCallback([this](std::chrono::milliseconds limit) { return KickWaiting(limit); });
  go.set_value();
  const bool returned = closed.get_future().wait_for(kCloseBound) == std::future_status::ready;
  release.set_value();
  if (!returned) {
    ADD_FAILURE() << "the close waited past its total for a thread inside the application's callback";
    application.detach();
    return;
  }
  application.join();
  ASSERT_TRUE(waiting) << "the kick's callback never came; callbacks that came:" << seen_;
  EXPECT_EQ(*kickCode_, ExpectedCode());
  EXPECT_TRUE(EngineLetGo());
}

INSTANTIATE_TEST_SUITE_P(EngineThreads, ClosingUnderTheApplicationsLock, ::testing::ValuesIn(kEngineCases), CaseName);

// --- closing or opening from inside the callback ---

struct InsideCase {
  EngineCase engine;
  bool reopen;  // else close
};

class ActingInsideTheCallback : public EngineThreadSession {
 protected:
  virtual bool Reopen() const = 0;

  void OnApplicationCallback(int32_t kind, int32_t code, void*, void*) override {
    if (kind != KICK_USER || code != ExpectedCode() || acted_.exchange(true)) return;
    old_ = Proc();
    if (Reopen()) {
      // Another account: the open replaces the session instead of keeping it.
      NWOS_StartLoginInfo info = AliceInfo();
      CopyWideFit(info.stAccount.szAccount, u"bob@corp");
      reopened_ = NWOA_OpenAPI(&info, &Ignore, nullptr);
    } else {
      closed_ = NWOA_CloseAPI();
    }
    NWOA_IsAuthReady();
  }

  static void Ignore(int32_t, int32_t, void*, void*, void*, void*) {}

  std::atomic<bool> acted_{false};
  CEIMNetworkProc* old_ = nullptr;
  int32_t reopened_ = -1;
  int32_t closed_ = -1;
};

class ClosingInsideTheCallback : public ActingInsideTheCallback {
  bool Reopen() const override { return false; }
};
class OpeningInsideTheCallback : public ActingInsideTheCallback {
  bool Reopen() const override { return true; }
};

TEST_P(ClosingInsideTheCallback, TheCloseReturnsAndTheEngineLetsGoAfterwards) {
  // Recorded once the callback has returned.
  ASSERT_TRUE(BringTheCallback([this](std::chrono::milliseconds limit) {
    return WaitFor(KICK_USER, 0, std::chrono::ceil<std::chrono::seconds>(limit)).has_value();
  }));
  EXPECT_EQ(closed_, NWOA_RESULT_OK);
  EXPECT_EQ(Proc(), nullptr);
  EXPECT_TRUE(EngineLetGo());
}

TEST_P(OpeningInsideTheCallback, TheNewObjectReplacesTheOldAndTheOldGoes) {
  ASSERT_TRUE(BringTheCallback([this](std::chrono::milliseconds limit) {
    return WaitFor(KICK_USER, 0, std::chrono::ceil<std::chrono::seconds>(limit)).has_value();
  }));
  EXPECT_EQ(reopened_, NWOA_RESULT_OK);
  EXPECT_NE(Proc(), nullptr);
  EXPECT_NE(Proc(), old_);
  EXPECT_TRUE(WaitUntil([] {
    NWOA_IsAuthReady();
    return CNetworkProcMgr::Instance()->RetiredCount() == 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(EngineThreads, ClosingInsideTheCallback, ::testing::ValuesIn(kEngineCases), CaseName);
INSTANTIATE_TEST_SUITE_P(EngineThreads, OpeningInsideTheCallback, ::testing::ValuesIn(kEngineCases), CaseName);

// --- closing or opening from inside the callback while the application's thread closes ---

using testing::ActOnceTheApplicationCloses;
using testing::CloseOnceCame;

// The callback closes, or opens another account, once the application's own close on another
// thread has its turn. That close does not wait for the callback (the application knows it
// is in it), and the callback's call comes right after it: neither waits its bound out.
class ActingWhileTheApplicationCloses : public EngineThreadSession {
 protected:
  virtual bool Reopen() const = 0;

  void OnApplicationCallback(int32_t kind, int32_t code, void*, void*) override {
    if (kind != CallbackKind() || code != ExpectedCode() || acted_.exchange(true)) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_ = name;
    {
      std::lock_guard<std::mutex> lock(meeting_);
      came_ = true;
    }
    met_.notify_all();
    std::tie(result_, took_) = ActOnceTheApplicationCloses(Reopen());
  }

  void CloseMeanwhile() {
    // The application closes once the callback has come. Without it the application does not
    // close: it gives up once bringing the callback has, which may take the clock's several
    // moves (a send that still made progress at the first), and the test fails then.
    std::future<std::optional<std::chrono::steady_clock::duration>> closing =
        std::async(std::launch::async, [this]() -> std::optional<std::chrono::steady_clock::duration> {
          {
            std::unique_lock<std::mutex> lock(meeting_);
            met_.wait(lock, [this] { return came_ || gaveUp_; });
            if (!came_) return std::nullopt;
          }
          const auto start = std::chrono::steady_clock::now();
          NWOA_CloseAPI();
          return std::chrono::steady_clock::now() - start;
        });
    // The callback is recorded after it has returned, so once it is seen it has come.
    const bool brought = BringTheCallback([this](std::chrono::milliseconds limit) {
      return WaitFor(CallbackKind(), 0, std::chrono::ceil<std::chrono::seconds>(limit)).has_value();
    });
    {
      std::lock_guard<std::mutex> lock(meeting_);
      gaveUp_ = true;
    }
    met_.notify_all();
    const std::optional<std::chrono::steady_clock::duration> closed = closing.get();
    ASSERT_TRUE(brought);
    ASSERT_TRUE(closed.has_value()) << "the callback never came with the case's code; came:"
                                    << CallbackKinds();
    const auto applicationClose = *closed;
    EXPECT_EQ(thread_, GetParam().threadName);
    EXPECT_EQ(result_, NWOA_RESULT_OK);
    EXPECT_LT(applicationClose, kCloseBoundTotal) << "the close waited its bound out for the callback behind it";
    EXPECT_LT(took_, kCloseBoundTotal) << "the callback's call waited out the close's bound";
    EXPECT_EQ(Proc() != nullptr, Reopen());
    EXPECT_TRUE(WaitUntil([] {
      NWOA_IsAuthReady();
      return CNetworkProcMgr::Instance()->RetiredCount() == 0;
    }));
  }

  std::string CallbackKinds() {
    std::string kinds;
    for (const testing::Callback& callback : Callbacks())
      kinds += " " + std::to_string(callback.kind) + "/" + std::to_string(callback.code);
    return kinds;
  }

  std::atomic<bool> acted_{false};
  std::mutex meeting_;
  std::condition_variable met_;
  bool came_ = false;    // the callback with the case's code has come
  bool gaveUp_ = false;  // bringing it has ended
  std::string thread_;
  int32_t result_ = -1;
  std::chrono::steady_clock::duration took_{};
};

class ClosingInsideTheCallbackWhileTheApplicationCloses : public ActingWhileTheApplicationCloses {
  bool Reopen() const override { return false; }
};
class OpeningInsideTheCallbackWhileTheApplicationCloses : public ActingWhileTheApplicationCloses {
  bool Reopen() const override { return true; }
};

TEST_P(ClosingInsideTheCallbackWhileTheApplicationCloses, NeitherWaitsItsBoundOut) { CloseMeanwhile(); }
TEST_P(OpeningInsideTheCallbackWhileTheApplicationCloses, NeitherWaitsItsBoundOut) { CloseMeanwhile(); }

INSTANTIATE_TEST_SUITE_P(EngineThreads, ClosingInsideTheCallbackWhileTheApplicationCloses, ::testing::ValuesIn(kEngineCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(EngineThreads, OpeningInsideTheCallbackWhileTheApplicationCloses, ::testing::ValuesIn(kEngineCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(ConnectionThreads, ClosingInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kConnectionThreadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(ConnectionThreads, OpeningInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kConnectionThreadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(LogInThread, ClosingInsideTheCallbackWhileTheApplicationCloses, ::testing::ValuesIn(kLogInThreadCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(LogInThread, OpeningInsideTheCallbackWhileTheApplicationCloses, ::testing::ValuesIn(kLogInThreadCases),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(TransferThread, ClosingInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kTransferThreadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(TransferThread, OpeningInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kTransferThreadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(DownloadThread, ClosingInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kDownloadThreadCases), CaseName);
INSTANTIATE_TEST_SUITE_P(DownloadThread, OpeningInsideTheCallbackWhileTheApplicationCloses,
                         ::testing::ValuesIn(kDownloadThreadCases), CaseName);

// The same with the callback of an answer, on the connection's receive thread.
struct AnswerCase {
  const char* name;
  int32_t connectType;
  bool reopen;  // else close
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class ActingInAnAnswersCallbackWhileTheApplicationCloses : public testing::LoggedInSession,
                                                           public ::testing::WithParamInterface<AnswerCase> {
 protected:
  int32_t ConnectType() const override { return GetParam().connectType; }
  std::string ExtraTestIni() const override {
    return "[TEST]\nclose_wait_ms=" + std::to_string(kCloseBoundTotal.count()) + "\n";
  }
  // What the callback's call gave and how long it took, and the callback's thread.
  struct Acted {
    int32_t result = -1;
    std::chrono::steady_clock::duration took{};
    std::string thread;
  };

  void OnApplicationCallback(int32_t kind, int32_t, void*, void*) override {
    if (kind != KICK_USER || acted_.exchange(true)) return;
    Acted acted;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    acted.thread = name;
    came_.set_value();
    std::tie(acted.result, acted.took) = ActOnceTheApplicationCloses(GetParam().reopen);
    done_.set_value(acted);
  }

  std::atomic<bool> acted_{false};
  std::promise<void> came_;
  std::promise<Acted> done_;
};

TEST_P(ActingInAnAnswersCallbackWhileTheApplicationCloses, NeitherWaitsItsBoundOut) {
  AnswerIq("set", "eicms:stop_service", "<iq type='result' id='{id}'/>");
  std::future<std::optional<std::chrono::steady_clock::duration>> closing = CloseOnceCame(came_.get_future(), kGuard);
  ASSERT_EQ(NWOA_KickUser(u"mobile"), NWOA_RESULT_OK);
  const std::optional<std::chrono::steady_clock::duration> applicationClose = closing.get();
  std::future<Acted> done = done_.get_future();
  ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready) << "the kick's answer never came";
  const Acted acted = done.get();
  EXPECT_EQ(acted.thread, "qv-receive");
  EXPECT_EQ(acted.result, NWOA_RESULT_OK);
  ASSERT_TRUE(applicationClose.has_value());
  EXPECT_LT(*applicationClose, kCloseBoundTotal) << "the close waited its bound out for the callback behind it";
  EXPECT_LT(acted.took, kCloseBoundTotal) << "the callback's call waited out the close's bound";
}

const AnswerCase kAnswerCases[] = {
    {"tcp_close", CONNECT_TCP, false},
    {"tcp_open", CONNECT_TCP, true},
    {"ws_close", CONNECT_WS, false},
    {"ws_open", CONNECT_WS, true},
};
INSTANTIATE_TEST_SUITE_P(ReceiveThread, ActingInAnAnswersCallbackWhileTheApplicationCloses, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The same with a report carried over from an earlier close, which no thread could be started
// for then: the application's next call hands it to a task of its session ("qv-task"), and
// the report's callback acts once the application's close on another thread has its turn.
class ActingInACarriedReportWhileTheApplicationCloses : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-close-carried");
    environment_.WriteTestIni("[TEST]\nclose_wait_ms=" + std::to_string(kCloseBoundTotal.count()) + "\n");
  }
  void TearDown() override {
    NetRefuseTaskThreads(false);
    testing::LoginEnvironment::CloseLibrary();
    environment_.Close();
  }

  // What the report's callback did, and on which thread.
  struct Acted {
    std::string thread;
    int32_t result = -1;
    std::chrono::steady_clock::duration took{};
  };
  static void OnCallback(int32_t kind, int32_t, void*, void*, void*, void* self) {
    auto* test = static_cast<ActingInACarriedReportWhileTheApplicationCloses*>(self);
    if (kind != NW_MSG_MESSAGE_FAILED || test->acted_.exchange(true)) return;
    Acted acted;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    acted.thread = name;
    test->came_.set_value();
    std::tie(acted.result, acted.took) = ActOnceTheApplicationCloses(test->GetParam());
    test->done_.set_value(acted);
  }

  testing::LoginEnvironment environment_{"close-carried-salt"};
  std::atomic<bool> acted_{false};
  std::promise<void> came_;
  std::promise<Acted> done_;
};

TEST_P(ActingInACarriedReportWhileTheApplicationCloses, NeitherWaitsItsBoundOut) {
  // A session that keeps a message while its log-in is due, closed with no thread to be had
  // for the report: the report is carried over.
  const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
  ASSERT_EQ(NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr), NWOA_RESULT_OK);
  CNetworkProcMgr::Instance()->Current()->SetSessionStateForTest(SessionState::kWaiting);
  NWOS_SUC_MsgSendInfo* chat = NWOS_SUC_MsgSendInfo_New(1);
  chat->sessionmsg = NWO_str_dup_w(u"hello");
  chat->to_jid = NWO_str_dup_w(u"bob@corp");
  CopyWideFit(chat->szMsgId, u"s-1");
  const NWOA_RESULT sent = NWOA_SUC_SendMsg(chat);
  NWOS_SUC_MsgSendInfo_Free(chat);
  ASSERT_EQ(sent, NWOA_RESULT_OK);
  NetRefuseTaskThreads(true);
  NWOA_CloseAPI();
  // Nor for the open of the next session: the report waits for the application's next call.
  ASSERT_EQ(NWOA_OpenAPI(&info, &OnCallback, this), NWOA_RESULT_OK);
  NetRefuseTaskThreads(false);
  ASSERT_EQ(CBriefMessagesCache::CarriedCount(), 1u);
  std::future<std::optional<std::chrono::steady_clock::duration>> closing = CloseOnceCame(came_.get_future(), kGuard);
  NWOA_IsAuthReady();
  const std::optional<std::chrono::steady_clock::duration> applicationClose = closing.get();
  std::future<Acted> done = done_.get_future();
  ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready) << "the carried report never came";
  const Acted acted = done.get();
  EXPECT_EQ(acted.thread, "qv-task");
  EXPECT_EQ(acted.result, NWOA_RESULT_OK);
  ASSERT_TRUE(applicationClose.has_value());
  EXPECT_LT(*applicationClose, kCloseBoundTotal) << "the close waited its bound out for the callback behind it";
  EXPECT_LT(acted.took, kCloseBoundTotal) << "the callback's call waited out the close's bound";
}

INSTANTIATE_TEST_SUITE_P(SessionTask, ActingInACarriedReportWhileTheApplicationCloses, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "carried_report_open" : "carried_report_close");
                         });

// --- every thread the library names ---

// The threads whose callbacks no row above brings, each with where it is covered or why it
// needs no row. A name the library gains (core/util/ThreadName.h) fails the test below until
// it has a row above or a line here.
struct ThreadWithoutARowHere {
  const char* threadName;
  const char* why;
};
const ThreadWithoutARowHere kThreadsWithoutARowHere[] = {
    {"qv-poll", "the HTTP binding's pushes: CloseInsidePush.WhileTheApplicationClosesNeitherWaitsItsBoundOut (https)"},
    {"qv-hasher", "calls nothing of the application: its hash goes to the transmitter's thread (qv-transfer)"},
    {"qv-curl-get", "calls nothing of the application: the thread that asked polls for its answer"},
    {"qv-http-tasks",
     "NWOA_GetSwitch's answer: SwitchWorker/SwitchAnswerWhileTheApplicationCloses.NeitherWaitsItsBoundOut "
     "(close_chain_test.cpp)"},
};

TEST(EngineThreadsTable, EveryThreadTheLibraryNamesHasARowOrAReason) {
  std::set<std::string> rows;
  for (const EngineCase& c : kEngineCases) rows.insert(c.threadName);
  for (const EngineCase& c : kConnectionThreadCases) rows.insert(c.threadName);
  for (const EngineCase& c : kLogInThreadCases) rows.insert(c.threadName);
  for (const EngineCase& c : kTransferThreadCases) rows.insert(c.threadName);
  for (const EngineCase& c : kDownloadThreadCases) rows.insert(c.threadName);
  // The answers' rows (ActingInAnAnswersCallbackWhileTheApplicationCloses) and the carried
  // report's (ActingInACarriedReportWhileTheApplicationCloses), which check their thread too.
  rows.insert("qv-receive");
  rows.insert("qv-task");
  std::set<std::string> elsewhere;
  for (const ThreadWithoutARowHere& thread : kThreadsWithoutARowHere) {
    EXPECT_EQ(rows.count(thread.threadName), 0u) << thread.threadName << " has a row here now: its line goes";
    elsewhere.insert(thread.threadName);
  }
  std::set<std::string> named;
  for (const char* name : kEngineThreadNames) {
    named.insert(name);
    EXPECT_TRUE(rows.count(name) || elsewhere.count(name))
        << name << ": a thread of the library with no row of the close bounds and no reason given";
  }
  for (const std::string& row : rows) EXPECT_EQ(named.count(row), 1u) << row << " is no thread the library names";
  for (const std::string& other : elsewhere) EXPECT_EQ(named.count(other), 1u) << other << " is no thread the library names";
}

// --- waits of the close for services that do not answer ---

// The close tells a folder-share scan in progress to stop: a scan after it finds nothing.
TEST(FolderShareScan, StopsOnceTheLibraryCloses) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("close-scan-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "sub" / "b.txt") << "b";
  const std::u16string path = qv::Utf8ToUtf16(root.string());
  auto scanned = [&path] {
    NWOS_FShareFolderInfoEx* info = NWOS_FShareFolderInfoEx_New(1);
    NWO_FShare_ScanFolder(path.c_str(), info);
    const uint32_t found = info->nFoldersNum;
    NWOS_FShareFolderInfoEx_Free(info);
    return found;
  };
  NWO_SetApiClosed(false);
  EXPECT_EQ(scanned(), 2u);
  NWO_SetApiClosed(true);
  EXPECT_EQ(scanned(), 0u);
  NWO_SetApiClosed(false);
  std::filesystem::remove_all(root);
}

// The location service accepts the query and never answers: the close ends the log-in's
// wait for it and the query's attempt (which alone may run 30 s), and the query's thread is
// gone by the time the close returns, so that nothing of the library runs on after it.
TEST(LocationQuery, TheCloseEndsTheLogInsWaitForAServiceThatNeverAnswers) {
  testing::LoginEnvironment environment{"location-close-salt"};
  environment.Open("wirelane-location-close");
  testkit::SilentServer location;
  environment.WriteTestIni("[WEBSERVICE]\nenabled=1\nkelda_salt_string=location-close-salt\n[SERVER]\n"
                           "mc_salt_string=location-salt\nmain_control=http://127.0.0.1:" +
                           std::to_string(location.Port()) + "/mc\n");
  const NWOS_StartLoginInfo info = testing::LoginEnvironment::AliceLogin(CONNECT_TCP);
  ASSERT_EQ(NWOA_OpenAPI(&info, [](int32_t, int32_t, void*, void*, void*, void*) {}, nullptr), 0);
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  ASSERT_TRUE(location.WaitAccepted(1));
  NWOA_CloseAPI();
  EXPECT_EQ(CNetworkProcMgr::Instance()->RetiredCount(), 0) << "the log-in still waits for the location";
  // No attempt starts after the close, and the one it found has let its connection go.
  const std::uint64_t accepted = location.AcceptedCount();
  EXPECT_TRUE(location.WaitClosedByClient(accepted, std::chrono::seconds(10)))
      << "the query's attempt runs on after the close";
  EXPECT_EQ(location.AcceptedCount(), accepted);
  testing::LoginEnvironment::CloseLibrary();
  environment.Close();
}

}  // namespace
}  // namespace wirelane
