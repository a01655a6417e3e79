/*
 * Drives the HTTPA_Account and HTTPS_Account calls against a local TLS server and checks the
 * signed forms they send and the results they post back. A call queues a request and returns its
 * id, or 0 when it cannot be built; a worker thread sends it, and the outcome reaches Collect
 * while PumpUntil dispatches window messages. A log-in's answer supplies the session and new uid
 * that later requests carry as x-sid and x-new-uid. Tests that need a request to stay unfinished
 * hold the server's answer behind a promise and open it when they are ready.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

#include "kelda/kelda.h"
#include "recordhub/recordhub.h"
#include "rollcall/rollcall.h"
#include "shared/WebCommon.h"
#include "testkit/HttpServer.h"
#include "testkit/TempFolder.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

// The signing helpers this program links allocate for a module of its own.
const char webhall::kModuleName[] = "RollcallTest";

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// A copy of what a callback delivered, so that the tests need no pointer into the output
// afterwards. A listCount of -1 means that no invitation list came with it.
struct Result {
  int type = 0;
  int status = 0;
  long id = 0;
  bool hasResult = false;
  int listCount = -1;
  std::u16string userData;
};

// The callback is a plain function without access to the fixture, so the results are shared
// through this static list. It has no lock: the tests rely on the callback running on the thread
// that pumps the messages.
std::vector<Result>& Results() {
  static std::vector<Result> results;
  return results;
}

void Collect(int type, HTTPS_Output* output) {
  Result result;
  result.type = type;
  result.status = output->status;
  result.id = output->requestId;
  result.hasResult = output->result != nullptr;
  // The result pointer has no type of its own; the request type tells what it points to, so the
  // cast is made only for the invitation list.
  if (output->result && type == HTTP_ACCOUNT_IVAITATIONLIST)
    result.listCount = reinterpret_cast<HTTPS_AccountInvitationListInfo*>(output->result)->count;
  if (output->userData) {
    auto* payload = reinterpret_cast<webhall::PayloadStringW*>(output->userData);
    if (payload->text) result.userData = payload->text;
  }
  Results().push_back(result);
}

// The queue stops for good at HTTPA_AccountRelease and the session stores live for the process:
// each test has a process of its own (OWN_PROCESS in CMakeLists.txt).
constexpr int64_t kNowMs = 1700000000123LL;

class RollcallTest : public ::testing::Test {
 protected:
  // Policy, fixed time, service address and session are in place before the queue is started, so
  // the first request already finds them. The session has an account and an access token but has
  // not logged in, hence no x-sid or new uid yet.
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath(), false});
    recordhub::SetFixedTime(kNowMs);
    urlatlas::Reset();
    urlatlas::SetServiceUrls(u"web_login_xp", {qv::Utf8ToUtf16(server_.Url("/account"))});
    KELDA_GetSession(&session_);
    session_->SetAccount(u"acct");
    session_->SetAccessToken(u"AT");
    session_->SetUID(u"U1");
    session_->SetCID(u"C1");
    Results().clear();
    ASSERT_EQ(1, HTTPA_AccountInit());
    HTTPA_AccountSetRequestResultCallback(Collect, 0, &handle_);
    server_.Route("POST", "/account", [this](const HttpRequest& request) {
      // The answer is copied under the lock and called outside it. Some answers block on a gate,
      // and holding the mutex meanwhile would also block Answer and every other request.
      std::function<std::string(const HttpRequest&)> answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_;
      }
      return HttpResponse{200, {}, answer(request)};
    });
  }

  // The callback is taken away before the queue is released, so nothing is delivered into the
  // results while the fixture comes down.
  void TearDown() override {
    HTTPA_AccountUnsetRequestResultCallback(handle_);
    HTTPA_AccountRelease();
    session_->Clear();
    recordhub::ClearFixedTime();
  }

  void Answer(std::function<std::string(const HttpRequest&)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }

  // Results arrive as window messages, so a test that merely slept would never see one. The limit
  // of 60 seconds is real time and is not touched by the virtual clock.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Relies on api being the first field of the form; a body without fields makes at(0) throw.
  static std::string Api(const HttpRequest& request) { return testkit::ParseQuery(request.body).at(0).second; }
  // Returns everything after the marker, whose length is 9 characters, exactly as sent and without
  // decoding.
  static std::string Data(const HttpRequest& request) {
    const std::string& body = request.body;
    return body.substr(body.find("&reqData=") + 9);
  }

  // The answer has two codes: the outer one is the parameter, the one inside value is fixed at 0.
  // The session and the new uid sit at different depths, as msession and as personAccount.newUid.
  static std::string LoginAnswer(const std::string& session, const std::string& newUid, int code = 0) {
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"m\",\"value\":{\"code\":0,\"msession\":\"" + session +
           "\",\"user\":{\"userId\":\"u\"},\"personAccount\":{\"newUid\":\"" + newUid + "\"}}}";
  }

  // Leaves results and requests empty again, so a test counts from its own first call. A failed
  // ASSERT here only returns from this helper; the test that called it goes on.
  void LogIn(const std::string& session, const std::string& newUid) {
    Answer([=](const HttpRequest&) { return LoginAnswer(session, newUid); });
    ASSERT_GT(HTTPA_AccountLogin(), 0);
    ASSERT_TRUE(PumpUntil([] { return !Results().empty(); }));
    Results().clear();
    server_.ClearRequests();
  }

  static testkit::HttpServerOptions Tls() {
    testkit::HttpServerOptions options;
    options.tls = true;
    return options;
  }

  // The mutex and the answer are declared before the server whose handler uses them, so they are
  // built earlier and destroyed later than it.
  std::mutex mutex_;
  std::function<std::string(const HttpRequest&)> answer_ = [](const HttpRequest&) { return std::string("{}"); };
  testkit::HttpServer server_{Tls()};
  IKeldaSession* session_ = nullptr;
  void* handle_ = nullptr;
};

// A deployment sets the signing salt in eimtest.ini (this process has not made it yet, as
// each test has a process of its own).
TEST_F(RollcallTest, TheSaltOfEimtestIniSignsTheRequests) {
  testkit::TempFolder app;
  std::ofstream(app.path() / "eimtest.ini") << "[WEBSERVICE]\nrollcall_salt_string=rc-salt-of-the-deployment\n";
  // The folder must be named before the first log-in, because the salt is read when a request is
  // signed and, as noted above, made only once per process.
  setenv("QV_APP_DIR", app.path().c_str(), 1);
  Answer([](const HttpRequest&) { return LoginAnswer("S1", "N1"); });
  ASSERT_GT(HTTPA_AccountLogin(), 0);
  ASSERT_TRUE(PumpUntil([] { return !Results().empty(); }));
  unsetenv("QV_APP_DIR");
  const auto requests = server_.Requests();
  ASSERT_EQ(1u, requests.size());
  const std::string loginData = "[{\"client\":\"win\",\"loginName\":\"acct\",\"token\":\"AT\",\"type\":2}]";
  // The signature is the SHA-1 text of four parts joined without separators: the salt, the api
  // name, the SHA-1 text of the request data, and the time stamp. The stamp is taken from the
  // request's own header, so the check holds for whatever time was sent.
  EXPECT_EQ(webhall::Sha1Text("rc-salt-of-the-deployment" + std::string("mobile.common.login") +
                              webhall::Sha1Text(loginData) + requests[0].Header("x-ts")),
            requests[0].Header("x-sign"));
}

// Follows one session from the start: a list request is refused without a new uid, the log-in
// supplies it, and the same call then succeeds and carries both values.
TEST_F(RollcallTest, TheLoginIsASignedFormWithoutSessionLinesAndItsAnswerFeedsTheNextRequests) {
  Answer([](const HttpRequest& request) {
    return Api(request) == "mobile.common.login"
               ? LoginAnswer("S1", "N1")
               : std::string("{\"code\":0,\"value\":{\"list\":[{\"cid\":\"c1\",\"time\":12345678901},{},"
                             "{\"cid\":\"c2\"}]}}");
  });
  EXPECT_EQ(0, HTTPS_AccountInvitationList());  // no new uid yet
  const long login = HTTPA_AccountLogin();
  ASSERT_GT(login, 0);
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  EXPECT_EQ(HTTP_ACCOUNT_LOGIN, Results()[0].type);
  EXPECT_EQ(login, Results()[0].id);
  EXPECT_TRUE(Results()[0].hasResult);

  ASSERT_GT(HTTPS_AccountInvitationList(), 0);
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 2; }));
  // The answer lists three entries, but the empty object in the middle has no cid and is left out,
  // so two remain.
  EXPECT_EQ(2, Results()[1].listCount);

  const auto requests = server_.Requests();
  ASSERT_EQ(2u, requests.size());
  const std::string loginData = "[{\"client\":\"win\",\"loginName\":\"acct\",\"token\":\"AT\",\"type\":2}]";
  EXPECT_EQ("api=mobile.common.login&reqData=" + loginData, requests[0].body);
  // The fixed time of 1700000000123 ms in whole seconds, with the rest cut off.
  const std::string stamp = "1700000000";
  EXPECT_EQ(stamp, requests[0].Header("x-ts"));
  EXPECT_EQ(webhall::Sha1Text(std::string(webhall::GetSignSalt("rc4k", u"rollcall_salt_string")) +
                              "mobile.common.login" + webhall::Sha1Text(loginData) + stamp),
            requests[0].Header("x-sign"));
  EXPECT_EQ("VUV", requests[0].Header("x-client"));
  EXPECT_EQ("U1", requests[0].Header("x-uid"));
  EXPECT_EQ("C1", requests[0].Header("x-cid"));
  EXPECT_FALSE(requests[0].Header("x-did").empty());
  // Before the first log-in there is no session, and the headers must then be absent, not sent
  // empty.
  EXPECT_FALSE(requests[0].HasHeader("x-sid"));
  EXPECT_FALSE(requests[0].HasHeader("x-new-uid"));

  EXPECT_EQ("api=person.account.invitationList&reqData=[{\"uid\":\"N1\"}]", requests[1].body);
  EXPECT_EQ("S1", requests[1].Header("x-sid"));
  EXPECT_EQ("N1", requests[1].Header("x-new-uid"));
}

// Tokens have no fixed length: the log-in carries the session's access token whole.
TEST_F(RollcallTest, TheLoginCarriesTheSessionsAccessTokenWholeWhateverItsLength) {
  Answer([](const HttpRequest&) { return LoginAnswer("S1", "N1"); });
  // 255 and 256 lie on either side of a common buffer size, and the two larger ones go well past
  // it. The prefix takes 3 characters, so the filler is shortened by as much to reach the exact
  // length.
  for (const size_t length : {255u, 256u, 700u, 5000u}) {
    const std::string token = "at-" + std::string(length - 3, 'k');
    session_->SetAccessToken(qv::Utf8ToUtf16(token).c_str());
    server_.ClearRequests();
    Results().clear();
    ASSERT_GT(HTTPA_AccountLogin(), 0) << length;
    ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; })) << length;
    const auto requests = server_.Requests();
    ASSERT_EQ(1u, requests.size()) << length;
    EXPECT_EQ("[{\"client\":\"win\",\"loginName\":\"acct\",\"token\":\"" + token + "\",\"type\":2}]",
              Data(requests[0]))
        << length;
  }
}

// A call that lacks what it needs returns 0 and sends nothing: the log-in has no access token, and
// the others are made before any log-in has happened.
TEST_F(RollcallTest, BuildersRefuseWhatTheyCannotSend) {
  session_->SetAccessToken(nullptr);
  EXPECT_EQ(0, HTTPA_AccountLogin());
  EXPECT_EQ(0, HTTPS_AccountAccountInfo());
  EXPECT_EQ(0, HTTPS_AccountAgreeInvitation(u"c", u"x"));
  EXPECT_EQ(0, HTTPS_AccountUpdateInfo(u"u", u"", u"m"));
  long id = 77;
  EXPECT_EQ(0, HTTPA_AccountIsRequesting(HTTP_ACCOUNT_LOGIN, &id));
  // When no request of the type is running, the id passed in is left untouched.
  EXPECT_EQ(77, id);
  EXPECT_TRUE(server_.Requests().empty());
}

// The answer is always 1006, so the request goes out with S0, a log-in brings S1, the next one S2,
// and after the third 1006 the worker gives up and posts that status. Three sends thus need two
// log-ins. The caller sees a single result under the id it was given.
TEST_F(RollcallTest, ACode1006LogsInAgainAndRepeatsWithTheNewSessionThreeRunsAtMost) {
  LogIn("S0", "N0");
  // Atomic because the answer runs on the server's side while the test thread reads the count.
  std::atomic<int> logins{0};
  Answer([&logins](const HttpRequest& request) {
    if (Api(request) == "mobile.common.login") return LoginAnswer("S" + std::to_string(++logins), "N0");
    return std::string("{\"code\":1006,\"msg\":\"again\"}");
  });
  const long id = HTTPS_AccountTakeToken();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(PumpUntil([] { return !Results().empty(); }));
  ASSERT_EQ(1u, Results().size());  // the worker's logins post nothing
  EXPECT_EQ(HTTP_ACCOUNT_TAKETOKEN, Results()[0].type);
  EXPECT_EQ(1006, Results()[0].status);
  EXPECT_EQ(id, Results()[0].id);

  std::vector<std::string> sessions;
  for (const HttpRequest& request : server_.Requests())
    if (Api(request) == "person.account.takeToken") sessions.push_back(request.Header("x-sid"));
  EXPECT_EQ((std::vector<std::string>{"S0", "S1", "S2"}), sessions);
  EXPECT_EQ(2, logins.load());
  EXPECT_EQ("api=person.account.takeToken&reqData=[]", server_.Requests()[0].body);
}

// Sessions have no fixed length either: the one the log-in answered goes out whole as x-sid,
// on a request's first send and on its repetition after a new log-in, and so does the new uid.
TEST_F(RollcallTest, LongSessionsGoOutWholeOnTheFirstSendAndOnARepeat) {
  // Each round adds two characters of three bytes, so the text has 200 characters but 600 bytes,
  // and a limit counted in either unit would show.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE4\xBC\x9A\xE8\xAF\x9D";  // 会话
  const struct {
    const char* what;
    std::string first;
    std::string second;
    std::string newUid;
  } cases[] = {
      {"255 and 256 characters", "s-" + std::string(253, 'a'), "s-" + std::string(254, 'b'), "n-" + std::string(254, 'u')},
      {"a long session", "s-" + std::string(2000, 'c'), "s-" + std::string(1500, 'd'), "n-" + std::string(600, 'v')},
      {"CJK sessions", "s-" + cjk, "t-" + cjk + cjk, "n-" + cjk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // LogIn waits until there is any result, so one left from the case before would end that wait
    // at once.
    Results().clear();
    LogIn(c.first, c.newUid);
    // The answer is copied for each request, so the flag is shared through a pointer; a flag held
    // by value would start anew in each copy. Its exchange returns false just once, which makes
    // only the first takeToken fail with 1006.
    auto repeated = std::make_shared<std::atomic<bool>>(false);
    Answer([second = c.second, newUid = c.newUid, repeated](const HttpRequest& request) {
      if (Api(request) == "mobile.common.login") return LoginAnswer(second, newUid);
      if (!repeated->exchange(true)) return std::string("{\"code\":1006,\"msg\":\"again\"}");
      return std::string("{\"code\":0,\"value\":{\"token\":\"T\"}}");
    });
    ASSERT_GT(HTTPS_AccountTakeToken(), 0);
    ASSERT_TRUE(PumpUntil([] { return !Results().empty(); }));
    EXPECT_EQ(HTTP_ACCOUNT_TAKETOKEN, Results()[0].type);
    EXPECT_EQ(0, Results()[0].status);
    std::vector<std::string> sessions, newUids;
    for (const HttpRequest& request : server_.Requests())
      if (Api(request) == "person.account.takeToken") {
        sessions.push_back(request.Header("x-sid"));
        newUids.push_back(request.Header("x-new-uid"));
      }
    EXPECT_EQ((std::vector<std::string>{c.first, c.second}), sessions);
    EXPECT_EQ((std::vector<std::string>{c.newUid, c.newUid}), newUids);
  }
}

// The stop comes while the server holds the answer back, so the request is certainly unfinished.
// The caller gets the status it passed to the stop, and the good answer that arrives later must
// not bring a second result.
TEST_F(RollcallTest, StoppingAnUnfinishedRequestPostsTheCallersStatusOnceAndAnUnknownIdNothing) {
  LogIn("S0", "N0");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Answer([opened](const HttpRequest& request) {
    if (Api(request) == "person.account.agreeInvitation") opened.wait();
    return std::string("{\"code\":0,\"value\":{\"token\":\"T\"}}");
  });
  const long agree = HTTPS_AccountAgreeInvitation(u"c9", u"note");
  ASSERT_GT(agree, 0);
  // No request has this id, so its status 7 must appear nowhere; only the 9 of the next line is
  // posted.
  HTTPA_AccountStopRequest(agree + 1000, 7);
  HTTPA_AccountStopRequest(agree, 9);
  gate.set_value();
  // The worker runs one request at a time: once the next one is answered, the stopped one is done.
  ASSERT_GT(HTTPS_AccountTakeToken(), 0);
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 2; }));
  EXPECT_EQ(HTTP_ACCOUNT_AGREEIVAITATION, Results()[0].type);
  EXPECT_EQ(9, Results()[0].status);
  EXPECT_EQ(agree, Results()[0].id);
  // A stopped request still hands back the text the caller gave it, though it has no result.
  EXPECT_EQ(u"note", Results()[0].userData);
  EXPECT_FALSE(Results()[0].hasResult);
  EXPECT_EQ(HTTP_ACCOUNT_TAKETOKEN, Results()[1].type);
  EXPECT_TRUE(Results()[1].hasResult);
}

// A release while a request is on the network waits for the worker, which sees the stop once
// the answer is in and ends.
TEST_F(RollcallTest, AReleaseDuringARequestEndsTheWorkerOnceTheAnswerIsIn) {
  LogIn("S0", "N0");
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Answer([opened](const HttpRequest&) {
    opened.wait();
    return std::string("{\"code\":0,\"value\":{\"token\":\"T\"}}");
  });
  ASSERT_GT(HTTPS_AccountTakeToken(), 0);
  // Waits in real time, 6000 steps of 10 ms or one minute at most, until the server has the
  // request. No messages are pumped, since no result is expected yet.
  for (int i = 0; i < 6000 && server_.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(1u, server_.Requests().size());
  // The release's wait for the worker follows the virtual clock: once it waits, the stop is set.
  qv::clock::UseVirtual();
  // Other threads may already be waiting on the clock, so the release is recognised as one waiter
  // more than this count.
  const int waiting = qv::clock::WaitersOnVirtualClock();
  // The release blocks until the worker ends, and the worker is held by the gate this thread has
  // to open, so calling it here directly would hang.
  std::thread release([] { HTTPA_AccountRelease(); });
  const bool released = qv::clock::WaitForVirtualWaiters(waiting + 1);
  // Opened whether or not the wait above succeeded, because the join would otherwise never return;
  // the outcome is checked only at the end.
  gate.set_value();
  release.join();
  qv::clock::UseReal();
  EXPECT_TRUE(released);
}

// While a log-in is unfinished, a second call returns the running one's id and queues nothing, so
// a single result follows. The gate keeps the first one open long enough to ask. Once its result
// was delivered, the type counts as free again.
TEST_F(RollcallTest, AnUnfinishedRequestOfATypeIsReturnedInsteadOfASecond) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Answer([opened](const HttpRequest&) {
    opened.wait();
    return LoginAnswer("S1", "N1");
  });
  const long login = HTTPA_AccountLogin();
  ASSERT_GT(login, 0);
  EXPECT_EQ(login, HTTPA_AccountLogin());
  long found = 0;
  EXPECT_EQ(1, HTTPA_AccountIsRequesting(HTTP_ACCOUNT_LOGIN, &found));
  EXPECT_EQ(login, found);
  gate.set_value();
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  EXPECT_EQ(0, HTTPA_AccountIsRequesting(HTTP_ACCOUNT_LOGIN, &found));
}

}  // namespace
