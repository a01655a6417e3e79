// The password log-in, the QR code log-in and the queue's behaviour, against the OAuth service
// on loopback HTTPS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "KeldaTestSupport.h"
#include "option/option.h"
#include "testkit/Proxies.h"

namespace kelda_test {
namespace {

// The buffer starts zeroed, so a call that writes nothing gives an empty text instead of stray
// bytes.
std::string SysId() {
  char id[256] = {};
  PALA_GetSysID(id, 256);
  return id;
}

// The starting values differ from a plain success: an errorCode of -100 or a count of -1 shows
// that the callback never filled the field, while a real answer may well hold 0.
struct VerifyOutcome {
  bool done = false;
  int errorCode = -100;
  std::string errorText, refreshToken, accessToken;
  int64_t accessExpiresAt = -1;
  int loginType = -1;
  int corpCount = -1;
  std::string imid;
};

// Turns the asynchronous log-in into a plain call: it queues the request, then pumps until the
// callback has set done. The texts are copied inside the callback, so the outcome doesn't depend
// on how long the result object lives. A null account or password leaves that setter uncalled.
VerifyOutcome Verify(const WCHAR* account, const WCHAR* password, bool subAccounts) {
  IVerifyAccount* parameter = nullptr;
  EXPECT_EQ(0, KELDA_NewVerifyAccount(&parameter));
  if (account) parameter->SetAccount(account);
  if (password) parameter->SetPassword(password);
  parameter->SetGetSubAccounts(subAccounts ? 1 : 0);
  VerifyOutcome outcome;
  KELDA_VerifyAccount(
      parameter,
      [&](IVerifyAccountResult* result, IVerifyAccount*) {
        outcome.errorCode = result->GetErrorCode();
        outcome.errorText = Utf8(result->GetErrorString());
        outcome.refreshToken = Utf8(result->GetRefreshToken());
        outcome.accessToken = Utf8(result->GetAccessToken());
        outcome.accessExpiresAt = result->GetAccessTokenExpiresAt();
        outcome.loginType = result->GetLoginType();
        outcome.corpCount = result->GetCorpAccountCount();
        outcome.imid = Utf8(result->GetImid());
        outcome.done = true;
      },
      nullptr);
  // The caller's reference goes before the exchange has finished, so this also relies on the
  // queued request keeping what it needs of the parameter.
  parameter->Release();
  EXPECT_TRUE(PumpUntil([&] { return outcome.done; }));
  return outcome;
}

using VerifyAccountTest = KeldaServiceFixture;

// Follows one log-in from the wide strings given to the exact bytes sent, then back from the
// answer to the outcome.
TEST_F(VerifyAccountTest, APasswordLogInSendsUtf8AndReadsTokensAccountsAndType) {
  testkit::OAuthUser user;
  user.login = "\xc3\xa5lice@corp";
  // The two digits are written as hex escapes because a hex escape takes in every hex digit that
  // follows it; a plain 55 after \xa4 would become part of that escape.
  user.password = "p\xc3\xa4\x35\x35";
  user.newUid = "p-5";
  user.loginType = 4;
  oauth_.AddUser(user);
  // Gives the session a token of its own, so the checks at the end can tell an untouched session
  // from one the log-in has overwritten.
  Session()->SetRefreshToken(u"session-rt");
  const VerifyOutcome outcome = Verify(u"\u00e5lice@corp", u"p\u00e455", true);
  EXPECT_EQ(0, outcome.errorCode);
  EXPECT_EQ(oauth_.AccessTokenOf(user.login), outcome.accessToken);
  EXPECT_EQ(oauth_.RefreshTokenOf(user.login), outcome.refreshToken);
  EXPECT_EQ(4, outcome.loginType);
  EXPECT_EQ("p-5", outcome.imid);
  EXPECT_EQ(0, outcome.corpCount);
  const auto calls = oauth_.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("/auth/v1/oauth2/internalToken", calls[0].path);
  EXPECT_TRUE(calls[0].signatureValid);
  // The body is compared as one text, so key order (alphabetical), the lack of spaces and the
  // closing line feed are all pinned. U+00E5 must arrive as the two bytes c3 a5.
  EXPECT_EQ("{\"client\":\"win\",\"clientId\":\"quorvel_win\",\"clientSecret\":\"m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q\","
            "\"device\":\"" + SysId() + "\",\"getSubAccounts\":true,\"loginString\":\"\xc3\xa5lice@corp\","
            "\"longTokenTtl\":false,\"password\":\"p\xc3\xa4\x35\x35\"}\n",
            calls[0].body);
  // The log-in leaves the session as it was.
  WCHAR buffer[512];
  EXPECT_EQ("session-rt", Utf8(Session()->GetRefreshToken(buffer, 512)));
  EXPECT_EQ("", Utf8(Session()->GetAccessToken(buffer, 512)));
}

TEST_F(VerifyAccountTest, TheFixtureUserComesWithItsCompanyAccount) {
  const VerifyOutcome outcome = Verify(u"alice@corp", u"pa55", true);
  EXPECT_EQ(0, outcome.errorCode);
  EXPECT_EQ(3, outcome.loginType);
  EXPECT_EQ(1, outcome.corpCount);
}

// Nothing is scripted here: the test service itself refuses the password, and its error code must
// come through unchanged.
TEST_F(VerifyAccountTest, AWrongPasswordIsTheServicesError) {
  const VerifyOutcome outcome = Verify(u"alice@corp", u"nope", false);
  EXPECT_EQ(testkit::kOAuthWrongPassword, outcome.errorCode);
  EXPECT_EQ("Service return error!", outcome.errorText);
}

TEST_F(VerifyAccountTest, MissingTextsTravelAsEmptyAndValuesAreKeptAsSent) {
  // The scripted answer lacks a refresh token and a login type. The first must read as null, shown
  // as "<null>", and the second as 0 rather than the -1 the outcome starts with.
  oauth_.ScriptNext("/auth/v1/oauth2/internalToken", 200,
                    R"({"accessToken":"a","accessTokenExpiresAt":1893456000000,"accountDetails":{}})");
  const VerifyOutcome outcome = Verify(nullptr, nullptr, false);
  EXPECT_EQ(0, outcome.errorCode);
  // The result keeps the milliseconds it was sent. Only the session's SetAccessTokenExpiresAt
  // turns such a value into seconds.
  EXPECT_EQ(1893456000000, outcome.accessExpiresAt);
  EXPECT_EQ(0, outcome.loginType);
  EXPECT_EQ("<null>", outcome.refreshToken);
  const std::string body = oauth_.Calls().back().body;
  EXPECT_NE(std::string::npos, body.find("\"loginString\":\"\""));
  EXPECT_NE(std::string::npos, body.find("\"password\":\"\""));
  EXPECT_NE(std::string::npos, body.find("\"getSubAccounts\":false"));
}

using LoginQRTest = KeldaServiceFixture;

struct CreateOutcome {
  bool done = false;
  int errorCode = -100;
  std::string key, qrCode, base64;
  int64_t timeline = -1;
  // A pointer that is neither null nor real, so a null handed back by the callback can be told
  // from a callback that never ran.
  ICreateLoginQR* parameter = reinterpret_cast<ICreateLoginQR*>(1);
};

// Queues a creation and pumps until it is answered. The parameter may be null, and its reference
// stays with the caller. Null texts become "<null>" to keep them apart from empty ones.
CreateOutcome CreateQR(ICreateLoginQR* parameter) {
  CreateOutcome outcome;
  KELDA_CreateLoginQR(
      parameter,
      [&](ICreateLoginQRResult* result, ICreateLoginQR* given) {
        outcome.errorCode = result->GetErrorCode();
        outcome.key = result->GetKey() ? result->GetKey() : "<null>";
        outcome.qrCode = result->GetQRCode() ? result->GetQRCode() : "<null>";
        outcome.base64 = result->GetQRBase64() ? result->GetQRBase64() : "<null>";
        outcome.timeline = result->GetTimeline();
        outcome.parameter = given;
        outcome.done = true;
      },
      nullptr);
  EXPECT_TRUE(PumpUntil([&] { return outcome.done; }));
  return outcome;
}

struct PollOutcome {
  bool done = false;
  int errorCode = -100;
  int status = -1;
  std::string refreshToken, accessToken, uid, cid;
};

// Asks once and returns whatever status the service gives; it doesn't repeat until the log-in is
// confirmed, so a test calls it again after each change on the service's side.
PollOutcome Poll(const std::string& key) {
  IPollingLoginQR* parameter = nullptr;
  EXPECT_EQ(0, KELDA_NewPollingLoginQR(&parameter));
  parameter->SetKey(key.c_str());
  PollOutcome outcome;
  auto text = [](const char* value) { return std::string(value ? value : "<null>"); };
  KELDA_PollingLoginQR(
      parameter,
      [&](IPollingLoginQRResult* result, IPollingLoginQR*) {
        outcome.errorCode = result->GetErrorCode();
        outcome.status = result->GetStatus();
        outcome.refreshToken = text(result->GetRefreshToken());
        outcome.accessToken = text(result->GetAccessToken());
        outcome.uid = text(result->GetUID());
        outcome.cid = text(result->GetCID());
        outcome.done = true;
      },
      nullptr);
  parameter->Release();
  EXPECT_TRUE(PumpUntil([&] { return outcome.done; }));
  return outcome;
}

// Walks through the whole log-in: create a code, poll while it is unconfirmed (status 1), confirm
// it on the service, then poll again and receive the tokens (status 2).
TEST_F(LoginQRTest, ACodeIsCreatedWithASignedGetAndPolledUntilThePhoneConfirms) {
  const CreateOutcome created = CreateQR(nullptr);
  EXPECT_EQ(0, created.errorCode);
  EXPECT_EQ(nullptr, created.parameter);
  EXPECT_EQ("qr-key-1", created.key);
  EXPECT_EQ("https://qr.example/login?key=qr-key-1", created.qrCode);
  EXPECT_EQ(120000, created.timeline);
  EXPECT_EQ("<null>", created.base64);
  // Taken before the first poll, so the creation must be the only request the server has seen.
  const auto requests = server_->Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/qr/v1/login/qrcode", requests[0].path);
  // With no parameter object the request still carries showBase64=false, which fits the null
  // base64 text above.
  EXPECT_EQ("client=win&showBase64=false&deviceId=" + SysId(), requests[0].query);
  EXPECT_EQ("", requests[0].body);
  // The signature covers salt, GET, the path without its query, and the stamp only.
  EXPECT_TRUE(oauth_.Calls()[0].signatureValid);

  const PollOutcome waiting = Poll(created.key);
  EXPECT_EQ(0, waiting.errorCode);
  EXPECT_EQ(1, waiting.status);
  EXPECT_EQ("<null>", waiting.accessToken);
  // Call 0 was the creation, so the first poll is call 1. The key it sends is the one the creation
  // returned.
  EXPECT_EQ("{\"client\":\"win\",\"deviceId\":\"" + SysId() + "\",\"key\":\"qr-key-1\"}\n", oauth_.Calls()[1].body);
  EXPECT_TRUE(oauth_.Calls()[1].signatureValid);

  oauth_.ConfirmQR(created.key, "alice@corp", "u-1", "c-1");
  const PollOutcome confirmed = Poll(created.key);
  EXPECT_EQ(2, confirmed.status);
  EXPECT_EQ(oauth_.AccessTokenOf("alice@corp"), confirmed.accessToken);
  EXPECT_EQ(oauth_.RefreshTokenOf("alice@corp"), confirmed.refreshToken);
  EXPECT_EQ("u-1", confirmed.uid);
  EXPECT_EQ("c-1", confirmed.cid);
  WCHAR buffer[512];
  // The tokens of a confirmed code reach the callback only; the session's access token stays empty
  // until someone sets it.
  EXPECT_EQ("", Utf8(Session()->GetAccessToken(buffer, 512)));
}

// The answer uses the wrong JSON type for each field on purpose. The text "3" must read as status
// 3, the numbers 12345 and -7 as their decimal texts, and true as "1".
TEST_F(LoginQRTest, NumbersInAPollingAnswerBecomeDecimalTexts) {
  oauth_.ScriptNext("/qr/v1/login/qrcode:polling", 200, R"({"status":"3","uid":12345,"cid":-7,"accessToken":true})");
  const PollOutcome outcome = Poll("k");
  EXPECT_EQ(3, outcome.status);
  EXPECT_EQ("12345", outcome.uid);
  EXPECT_EQ("-7", outcome.cid);
  EXPECT_EQ("1", outcome.accessToken);
}

TEST_F(LoginQRTest, TheCreationHandsBackItsParameterAndReadsAnErrorAsZeroTimeline) {
  ICreateLoginQR* parameter = nullptr;
  ASSERT_EQ(0, KELDA_NewCreateLoginQR(&parameter));
  // The error code must come from the body: the outcome is 9, not the HTTP status 500. The
  // timeline must be 0, since -1 would mean that the callback never ran.
  oauth_.ScriptNext("/qr/v1/login/qrcode", 500, R"({"error":{"code":9}})");
  const CreateOutcome outcome = CreateQR(parameter);
  EXPECT_EQ(parameter, outcome.parameter);
  EXPECT_EQ(9, outcome.errorCode);
  EXPECT_EQ(0, outcome.timeline);
  // Released only after the comparison above, so the pointer still belongs to a live object when
  // it is checked.
  parameter->Release();
}

// ---- the queue ----

class KeldaQueueTest : public KeldaServiceFixture {
 protected:
  // The grant route answers only once the test opens the gate.
  void HoldGrants() {
    // Each handler call counts its arrival before it waits, so a test can know that a request is
    // under way while its answer is still held back. Once open_ is true it stays so, and later
    // requests pass straight through.
    server_->Route("POST", "/auth/v1/oauth2/token", [this](const testkit::HttpRequest& request) {
      {
        std::unique_lock<std::mutex> lock(gateMutex_);
        ++arrived_;
        gateChanged_.notify_all();
        gateChanged_.wait(lock, [this] { return open_; });
      }
      seen_.push_back(request.body);
      testkit::HttpResponse response;
      response.body = R"({"accessToken":"a"})";
      return response;
    });
  }
  // The predicate also covers a request that arrived before this call. The ten seconds turn a
  // request that never comes into a failure instead of a hang.
  void WaitForArrival() {
    std::unique_lock<std::mutex> lock(gateMutex_);
    ASSERT_TRUE(gateChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ > 0; }));
  }
  void Open() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    open_ = true;
    gateChanged_.notify_all();
  }
  // Opens the gate before the base class tears down. A test that stopped at a failed assertion may
  // have left a handler waiting, and it could not finish otherwise.
  void TearDown() override {
    Open();
    KeldaServiceFixture::TearDown();
  }

  // Queues a grant for `token` that records its callback under that name.
  void Queue(const std::u16string& token, IKeldaRequest** out = nullptr) {
    IAuthToken* parameter = nullptr;
    KELDA_NewAuthToken(&parameter);
    parameter->SetRefreshToken(token.c_str());
    KELDA_GrantOauthToken(
        parameter, [this, token](IAuthTokenResult*, IAuthToken*) { called_.push_back(qv::Utf16ToUtf8(token)); },
        out);
    parameter->Release();
  }

  // Guards open_ and arrived_, which the server's handler and the test both use; gateChanged_ is
  // signalled after each change to either.
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  bool open_ = false;
  int arrived_ = 0;
  std::vector<std::string> seen_;
  std::vector<std::string> called_;
};

TEST_F(KeldaQueueTest, RequestsRunOneAtATimeInTheOrderQueued) {
  HoldGrants();
  Queue(u"first");
  // Makes sure that "first" is already running, so "second" and "third" are queued behind a busy
  // request rather than into an idle queue.
  WaitForArrival();
  Queue(u"second");
  Queue(u"third");
  Open();
  ASSERT_TRUE(PumpUntil([&] { return called_.size() == 3; }));
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), called_);
  ASSERT_EQ(3u, seen_.size());
  EXPECT_NE(std::string::npos, seen_[1].find("\"refreshToken\":\"second\""));
  EXPECT_NE(std::string::npos, seen_[2].find("\"refreshToken\":\"third\""));
}

// Stops the queue with one request held at the server and two behind it. None of the three may
// call back, and the queue must still accept new work.
TEST_F(KeldaQueueTest, StoppingAllRequestsCallsNoneOfThemBack) {
  HoldGrants();
  IKeldaRequest* running = nullptr;
  IKeldaRequest* waiting = nullptr;
  Queue(u"running", &running);
  WaitForArrival();
  Queue(u"waiting", &waiting);
  Queue(u"also-waiting");
  EXPECT_EQ(0, KELDA_StopAllRequest());
  Open();
  // Serves as the end mark. Requests run in order, so once "after" has called back, an earlier
  // callback would already be in called_.
  Queue(u"after");
  ASSERT_TRUE(PumpUntil([&] { return !called_.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"after"}), called_);
  // Only the request already under way reached the server; the handles stay usable.
  ASSERT_EQ(2u, seen_.size());
  // Entry 0 is the request held at the gate when the queue was stopped. "after" comes directly
  // behind it, so neither waiting request was sent.
  EXPECT_NE(std::string::npos, seen_[1].find("\"refreshToken\":\"after\""));
  EXPECT_EQ(0, waiting->CanRun());
  EXPECT_EQ(0, running->CanRun());
  waiting->Release();
  running->Release();
}

TEST_F(KeldaQueueTest, ADisabledRequestLeavesTheQueueWithoutRunning) {
  HoldGrants();
  IKeldaRequest* disabled = nullptr;
  Queue(u"running");
  WaitForArrival();
  Queue(u"disabled", &disabled);
  // Safe to time this way because "running" still holds the queue: the request is switched off
  // while it waits, before it could start. The queue must then skip it and go on to "after".
  disabled->SetEnable(0);
  Queue(u"after");
  Open();
  ASSERT_TRUE(PumpUntil([&] { return called_.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"running", "after"}), called_);
  EXPECT_EQ(2u, seen_.size());
  disabled->Release();
}

struct JoinCase {
  const char* suffix;  // added to the server's base URL
  const char* prefix;  // where the service is mounted
};

// Tries the base URL with and without a path and a closing slash. Both "/gw" and "/gw/" must give
// the target "/gw/auth/v1/oauth2/token", never a doubled slash.
TEST_F(KeldaQueueTest, BaseAndSubUrlMeetWithExactlyOneSlash) {
  for (const JoinCase& join : {JoinCase{"", ""}, JoinCase{"/", ""}, JoinCase{"/gw", "/gw"}, JoinCase{"/gw/", "/gw"}}) {
    SCOPED_TRACE(join.suffix);
    if (*join.prefix) oauth_.Mount(*server_, join.prefix);
    urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(server_->BaseUrl() + join.suffix)});
    // Forgets the earlier rounds' requests, so that entry 0 below is this round's.
    server_->ClearRequests();
    // called_ keeps growing over the rounds, so each round waits for one entry more than it began
    // with.
    const size_t before = called_.size();
    Queue(u"x");
    ASSERT_TRUE(PumpUntil([&] { return called_.size() == before + 1; }));
    EXPECT_EQ(std::string(join.prefix) + "/auth/v1/oauth2/token", server_->Requests().at(0).target);
  }
}

// The service checks signatures with kSalt, and the ini file names the same salt but has
// enabled=0. The client must ignore it, so its signature is refused; had the salt counted, the
// signature would have matched.
TEST(KeldaSalt, AConfiguredSaltCountsOnlyWhenTheSwitchIsOn) {
  // In this style the child runs the test binary afresh instead of going on from a fork, so no
  // salt fetched by an earlier test is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own: the salt is fetched once per process.
  EXPECT_EXIT(
      {
        qvtest::TestFolder folder;
        folder.WriteIni(std::string("[WEBSERVICE]\nenabled=0\nkelda_salt_string=") + kSalt + "\n");
        qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
        testkit::OAuthService oauth(kSalt);
        testkit::HttpServerOptions options;
        options.tls = true;
        testkit::HttpServer server(options);
        oauth.Mount(server);
        urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(server.BaseUrl())});
        int code = 0;
        KELDA_CreateLoginQR(nullptr, [&](ICreateLoginQRResult* result, ICreateLoginQR*) {
          // Only a code other than 0 ends the pump. If the signature were accepted, code would
          // stay 0 and the child would exit with 1 once the pump gave up.
          code = result->GetErrorCode();
        }, nullptr);
        PumpUntil([&] { return code != 0; });
        std::_Exit(code == testkit::kOAuthBadSignature ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelda_test

namespace kelda_test {
namespace {

// Sends a log-in through a proxy that asks for credentials, then checks at the proxy that the
// traffic really went that way.
TEST_F(VerifyAccountTest, TheMainClientsProxyCarriesTheExchange) {
  testkit::HttpProxyOptions proxyOptions;
  proxyOptions.credentials = testkit::ProxyCredentials{"pu", "pp"};
  testkit::HttpConnectProxy proxy(proxyOptions);
  option::ProxySettings settings;
  settings.type = 2;
  settings.host = u"localhost";
  settings.address = u"127.0.0.1";  // the address wins over the host
  settings.port = proxy.Port();
  settings.needsAuth = true;
  settings.user = u"pu";
  settings.password = u"pp";
  option::SetProxy(settings);
  const VerifyOutcome outcome = Verify(u"alice@corp", u"pa55", false);
  // The proxy setting reaches beyond this test, so it is cleared before any assertion can end the
  // test early.
  option::ClearProxy();
  EXPECT_EQ(0, outcome.errorCode);
  const auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  // Looks at the last request, so an earlier try without credentials would not fail the test. The
  // CONNECT target is the HTTPS server's own address and port.
  EXPECT_EQ("CONNECT", requests.back().method);
  EXPECT_EQ("127.0.0.1:" + std::to_string(server_->Port()), requests.back().target);
  EXPECT_TRUE(requests.back().authorized);
}

}  // namespace
}  // namespace kelda_test
