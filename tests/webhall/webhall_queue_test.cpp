/*
 * Runs the request queue end to end against a local server: a request that needs a web token makes
 * a login run first, and results come back through a registered callback while the test pumps
 * messages. The tests route the login and the configuration service to fixed answers, start
 * requests through the exports, wait until the expected results are counted and then compare what
 * the server received. They cover token renewal, failed logins, stopping, proxy and certificate
 * handling, and repeated start and release. Results collect in one shared list, so tests pick them
 * by type or clear the list between steps.
 */
#include <atomic>
#include <future>

#include "WebhallFixture.h"
#include "option/option.h"
#include "testkit/Proxies.h"
#include "win32/windows.h"
#include "journo/journo.h"

namespace webhalltest {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// Two dns entries, the second without an ip, so that the record's count of 2 also shows that an
// incomplete entry is kept.
constexpr char kConfigAnswer[] =
    "{\"ver\":\"7\",\"default\":\"d\",\"dns\":[{\"domain\":\"a.example\",\"ip\":\"10.0.0.1\"},"
    "{\"domain\":\"b.example\"}],\"http_service\":[{\"name\":\"disk\",\"url\":\"https://disk\"}]}";

class QueueTest : public WebhallTest {
 protected:
  // The login answers the tokens in turn (the last one again once they run out).
  void ServeLogins(std::vector<std::string> tokens) {
    server_.Route("POST", "/common/Login.cjson", [this, tokens](const HttpRequest&) {
      // The old value is taken and raised in one atomic step because the handler does not run on
      // the test's thread. With WT1 and WT2 the first login gets WT1 and all later ones WT2. The
      // list must not be empty, or size() - 1 would wrap around and the index would be out of
      // range.
      const size_t n = logins_++;
      return HttpResponse{200, {}, LoginAnswer(tokens[std::min(n, tokens.size() - 1)])};
    });
  }
  std::atomic<size_t> logins_{0};
};

// Shows the whole path of one request: the login is sent first with the access token, its web
// token is added to the query of the configuration request, and the parsed answer arrives under
// the id that the export returned.
TEST_F(QueueTest, UrlConfigurationLogsInFirstAndSendsTheWebTokenThenDeliversTheParsedRecordOnTheCallersThread) {
  ServeLogins({"WT1"});
  server_.Route("POST", "/common/urlconfig.cjson", [](const HttpRequest&) { return HttpResponse{200, {}, kConfigAnswer}; });

  const LONG id = HTTPA_GetUrlConfig(u"3", Wide(server_.BaseUrl()).c_str());
  ASSERT_GT(id, 0);
  // Results are delivered while this thread handles its messages, so the test has to pump; just
  // sleeping would not bring them.
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1; }));

  const auto logins = RequestsTo("/common/Login.cjson");
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ("client=win&puse=win", logins[0].query);
  EXPECT_EQ("{\"authn_token\":\"AT\",\"login_name\":\"acct\",\"old_token\":\"\",\"pswd\":\"\"}\n", logins[0].body);

  const auto configs = RequestsTo("/common/urlconfig.cjson");
  ASSERT_EQ(1u, configs.size());
  EXPECT_EQ("POST", configs[0].method);
  EXPECT_EQ("cid=C1&uid=U1&client=win&puse=win&token=WT1", configs[0].query);
  EXPECT_EQ("{\"ver\":\"3\"}\n", configs[0].body);

  const Result* config = nullptr;
  // The login's output is in the same list, so the configuration result is searched for by type.
  for (const Result& result : Results())
    if (result.type == URL_GETCONFIG) config = &result;
  ASSERT_NE(nullptr, config);
  EXPECT_EQ(id, config->requestId);
  EXPECT_EQ(0, config->status);
  EXPECT_EQ(u"7", config->text);
  EXPECT_EQ(2, config->count);
  // The callback recorded the thread it ran on, which must be the one that made the call and not a
  // network thread.
  EXPECT_EQ(GetCurrentThreadId(), config->threadId);
  // The login's own output reaches the callbacks too.
  ASSERT_EQ(1u, CountOf(WEB_LOGIN));
  EXPECT_EQ(u"WT1", Results()[0].token);
}

// The first answer 1001 leads to a new login and a second try with WT2. When that is rejected as
// well the queue gives up and passes 1001 on as the status, so a service that refuses every token
// cannot cause an endless loop.
TEST_F(QueueTest, ARequestRejectedForItsTokenTwiceIsSentTwiceWithFreshTokensAndGivesOneResult) {
  ServeLogins({"WT1", "WT2"});
  server_.Route("POST", "/common/urlconfig.cjson",
                [](const HttpRequest&) { return HttpResponse{200, {}, "{\"error_code\":1001,\"ver\":\"x\"}"}; });

  ASSERT_GT(HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1 && CountOf(WEB_LOGIN) == 2; }));

  const auto configs = RequestsTo("/common/urlconfig.cjson");
  ASSERT_EQ(2u, configs.size());
  EXPECT_EQ("WT1", configs[0].Query("token"));
  EXPECT_EQ("WT2", configs[1].Query("token"));
  EXPECT_EQ(2u, RequestsTo("/common/Login.cjson").size());
  for (const Result& result : Results()) {
    if (result.type == URL_GETCONFIG) {
      EXPECT_EQ(1001, result.status);
    }
  }
}

// The token has 903 characters and the account 305. The whole body is compared, so a buffer of
// fixed size that cut either of them on the way would be noticed.
TEST_F(QueueTest, ALongAccessTokenAndAccountGoIntoTheLoginWhole) {
  ServeLogins({"WT1"});
  const std::string access = "AT-" + std::string(900, 'k');
  const std::string account = std::string(300, 'n') + "@corp";
  session_->SetAccessToken(Wide(access).c_str());
  session_->SetAccount(Wide(account).c_str());
  ASSERT_GT(HTTPA_WebLogin(), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(WEB_LOGIN) == 1; }));
  const auto logins = RequestsTo("/common/Login.cjson");
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ("{\"authn_token\":\"" + access + "\",\"login_name\":\"" + account + "\",\"old_token\":\"\",\"pswd\":\"\"}\n",
            logins[0].body);
}

// The waiting request is not sent without a token; it ends with status 2 and no record. The login
// appears twice in the results, first with status 2 and then with the service's own code 5, so
// receivers must expect two WEB_LOGIN results for one failure.
TEST_F(QueueTest, AFailedWebLoginFailsTheWaitingRequestAndReportsItselfTwice) {
  server_.Route("POST", "/common/Login.cjson",
                [](const HttpRequest&) { return HttpResponse{200, {}, "{\"error_code\":5,\"error\":\"no\"}"}; });

  const LONG id = HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1 && CountOf(WEB_LOGIN) == 2; }));
  for (const Result& result : Results()) {
    if (result.type != URL_GETCONFIG) continue;
    EXPECT_EQ(2, result.status);
    EXPECT_EQ(id, result.requestId);
    EXPECT_FALSE(result.hasResult);
  }
  // A status-2 result, then the login's own output with the service's code.
  std::vector<int> loginStatuses;
  for (const Result& result : Results())
    if (result.type == WEB_LOGIN) loginStatuses.push_back(result.status);
  EXPECT_EQ((std::vector<int>{2, 5}), loginStatuses);
  EXPECT_TRUE(RequestsTo("/common/urlconfig.cjson").empty());
}

TEST_F(QueueTest, AQueuedRequestIsFoundByTypeAndAStoppedOneIsDroppedWithoutResult) {
  // The login handler waits for this promise, which keeps the login running and the configuration
  // request queued behind it while the test looks at the queue. Should an ASSERT end the test
  // early, destroying the promise wakes the handler too.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.Route("POST", "/common/Login.cjson", [released](const HttpRequest&) {
    released.wait();
    return HttpResponse{200, {}, LoginAnswer("WT1")};
  });
  server_.Route("POST", "/common/urlconfig.cjson", [](const HttpRequest&) { return HttpResponse{200, {}, kConfigAnswer}; });

  const LONG login = HTTPA_WebLogin();
  ASSERT_GT(login, 0);
  // A login that is still queued is not queued again; the caller gets the id of the first.
  EXPECT_EQ(login, HTTPA_WebLogin());
  const LONG first = HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str());
  ASSERT_GT(first, 0);
  // The type alone decides: even with other arguments the waiting request's id comes back, and the
  // new arguments are not queued.
  EXPECT_EQ(first, HTTPA_GetUrlConfig(u"other", nullptr));
  LONG found = 0;
  EXPECT_EQ(1, HTTPA_IsRequesting(URL_GETCONFIG, &found));
  EXPECT_EQ(first, found);
  LONG queuedLogin = 0;
  ASSERT_EQ(1, HTTPA_IsRequesting(WEB_LOGIN, &queuedLogin));
  EXPECT_EQ(login, queuedLogin);

  HTTPA_StopRequest(first);
  // The stopped request can no longer be found right away, although the login before it is still
  // blocked.
  EXPECT_EQ(0, HTTPA_IsRequesting(URL_GETCONFIG, &found));
  release.set_value();
  ASSERT_TRUE(PumpUntil([] { return CountOf(WEB_LOGIN) == 1; }));
  // A later request of the same type passes the stopped one.
  const LONG second = HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str());
  // A new id shows that this is a new request and not the stopped one found again.
  ASSERT_NE(first, second);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1; }));
  for (const Result& result : Results()) {
    if (result.type == URL_GETCONFIG) {
      EXPECT_EQ(second, result.requestId);
    }
  }
  // Only the second request reached the service, so the stopped one was dropped before it was
  // sent.
  EXPECT_EQ(1u, RequestsTo("/common/urlconfig.cjson").size());
}

// With 0 the call logs in only because there is no web token yet. With 1 it logs in again although
// WT1 is there, and answers with the new token WT2.
TEST_F(QueueTest, AuthenticationDataForWebPagesIsTheWebTokenAndForcingItLogsInAgain) {
  ServeLogins({"WT1", "WT2"});
  const LONG plain = HTTPS_GetH5WebKeldaAuthInfo(0);
  ASSERT_GT(plain, 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_GET_H5_KELDA_AUTH_INFO) == 1; }));
  EXPECT_EQ(u"WT1", Results().back().token);
  EXPECT_EQ(1u, RequestsTo("/common/Login.cjson").size());

  // Without clearing, the result of the first call would satisfy the wait below at once.
  Results().clear();
  ASSERT_GT(HTTPS_GetH5WebKeldaAuthInfo(1), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_GET_H5_KELDA_AUTH_INFO) == 1; }));
  EXPECT_EQ(u"WT2", Results().back().token);
  // Only the logins went to the network.
  EXPECT_EQ(2u, server_.Requests().size());
}

// The login still goes to the usual server; only the configuration address leads to a server whose
// certificate comes from an unknown authority. The status stays 0 in this case, so only the
// missing record tells the receiver that the request failed.
TEST_F(QueueTest, AServiceWhoseCertificateIsNotTrustedGivesAResultWithoutRecord) {
  ServeLogins({"WT1"});
  testkit::TestCA stranger;
  testkit::HttpServerOptions options;
  options.tls = true;
  options.cert = stranger.LocalhostCert();
  testkit::HttpServer untrusted(options);
  untrusted.Route("POST", "/common/urlconfig.cjson", [](const HttpRequest&) { return HttpResponse{200, {}, kConfigAnswer}; });

  ASSERT_GT(HTTPA_GetUrlConfig(u"", Wide(untrusted.BaseUrl()).c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1; }));
  EXPECT_EQ(0, Results().back().status);
  EXPECT_FALSE(Results().back().hasResult);
  // The connection ends during the TLS handshake, before a request with the web token could be
  // sent.
  EXPECT_TRUE(untrusted.Requests().empty());
}

TEST_F(QueueTest, RequestsGoThroughTheProxyOfTheClientsOptions) {
  ServeLogins({"WT1"});
  testkit::HttpConnectProxy proxy;
  option::ProxySettings settings;
  settings.type = 2;
  settings.host = u"127.0.0.1";
  settings.port = proxy.Port();
  option::SetProxy(settings);
  ASSERT_GT(HTTPA_WebLogin(), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(WEB_LOGIN) == 1; }));
  // The proxy setting lives outside the fixture, so it is removed before the checks that could end
  // the test.
  option::ClearProxy();
  EXPECT_EQ(u"WT1", Results()[0].token);
  const auto tunnels = proxy.Requests();
  ASSERT_EQ(1u, tunnels.size());
  EXPECT_EQ("CONNECT", tunnels[0].method);
  // The client asks the proxy for a tunnel to the server's own address and port, and the login
  // then runs through it.
  EXPECT_EQ("127.0.0.1:" + std::to_string(server_.Port()), tunnels[0].target);
}

// Starting again succeeds with 1 and leaves the number of windows unchanged. A registration is
// known by its function together with its value: the same pair gives back the old handle, while
// the value 7 makes a second one.
TEST_F(QueueTest, InitialisingTwiceMakesOneWindowAndCallbacksRegisterOncePerPair) {
  const int windows = winui::WindowCount();
  EXPECT_EQ(1, HTTPA_Init_Mgt());
  EXPECT_EQ(windows, winui::WindowCount());

  void* again = nullptr;
  HTTPA_SetRequestResultCallback_Mgt(CollectResult, 0, &again);
  EXPECT_EQ(handle_, again);
  void* second = nullptr;
  HTTPA_SetRequestResultCallback_Mgt(CollectResult, 7, &second);
  EXPECT_NE(handle_, second);

  ServeLogins({"WT1"});
  ASSERT_GT(HTTPA_WebLogin(), 0);
  // One login gives two results because each registration gets its own call.
  ASSERT_TRUE(PumpUntil([] { return CountOf(WEB_LOGIN) == 2; }));
  HTTPA_UnsetRequestResultCallback_Mgt(second);
  int notAHandle = 0;
  // The address of a local variable is a valid pointer that was never handed out as a handle, so
  // it must be compared with the known handles and not used as one.
  HTTPA_UnsetRequestResultCallback_Mgt(&notAHandle);  // not a handle: ignored
}

// After the release both exports refuse with -1 instead of queuing something that nothing would
// send.
TEST_F(QueueTest, AfterReleaseNothingIsQueued) {
  HTTPA_Release_Mgt();
  EXPECT_EQ(-1, HTTPA_GetUrlConfig(u"", nullptr));
  EXPECT_EQ(-1, HTTPA_WebLogin());
  // Started again so that the test ends in the state it found.
  ASSERT_EQ(1, HTTPA_Init_Mgt());
}

}  // namespace
}  // namespace webhalltest
