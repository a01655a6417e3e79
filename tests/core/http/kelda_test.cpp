/*
 * Runs the token client and the exported retrieval call against a local TLS test service, checking
 * both the requests that arrive and the answers that come back. The fixture writes the signing
 * salt to an ini file and registers the server's address as the gateway, so the client finds both
 * by its ordinary lookup. A typical test prepares one request, runs it until done, reads status
 * and answer, then releases the client. The exported call reports through a callback instead, so
 * its tests wait on a lock-guarded record. Two tests without the fixture check how secrets are
 * masked in logged bodies.
 */
#include "core/net/KeldaHttpPro.h"
#include "core/http/HttpManager.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/util/NetworkUtil.h"
#include "HttpTestSupport.h"
#include "journo/journo.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::OAuthService;
using testkit::TestCA;
using namespace wirelane;
using http_test::WaitFor;

// A null pointer becomes the text "(null)", so a field that was not filled shows up as a failed
// comparison instead of a crash.
std::string W(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string("(null)"); }

// The zero fill comes first and supplies the terminator, so the text must be shorter than N units.
// The copy itself checks no length.
template <size_t N>
void SetText(WCHAR (&target)[N], const std::u16string& text) {
  std::fill(std::begin(target), std::end(target), 0);
  std::copy(text.begin(), text.end(), target);
}


// Members are destroyed in reverse order: server_ goes before service_, so the service outlives
// the server it is mounted on.
class KeldaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_test::TrustTestCa();
    // eimtest.ini names the signing salt the test service also knows.
    folder_ = std::filesystem::temp_directory_path() / ("kelda-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The process id and test name in the path keep tests running in parallel processes from
    // overwriting each other's ini file.
    std::filesystem::create_directories(folder_);
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a client can read it.
    std::ofstream(folder_ / "eimtest.ini") << "[WEBSERVICE]\nenabled=1\nkelda_salt_string=" << kSalt << "\n";
    setenv("QV_APP_DIR", folder_.c_str(), 1);

    HttpServerOptions options;
    options.tls = true;
    server_ = std::make_unique<HttpServer>(options);
    service_.Mount(*server_);
    testkit::OAuthUser user;
    user.login = "alice@corp";
    user.password = "pa55-word";
    user.newUid = "uid-77";
    // The two companies differ in each field, so a swapped or repeated entry in the answer's list
    // cannot pass unnoticed.
    user.companies = {{"alice@c1.example", "alice.c1", 1700000000000, 0, "c1", "C1", "Company One", "One"},
                      {"alice@c2.example", "alice.c2", 1700000009999, 1, "c2", "C2", "Company Two", "Two"}};
    service_.AddUser(user);
    // Other tests point the gateway elsewhere. The reset clears that before this test's own
    // server, which has a new address each time, is registered.
    urlatlas::Reset();
    urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(server_->BaseUrl())});
  }
  void TearDown() override {
    unsetenv("QV_APP_DIR");
    std::filesystem::remove_all(folder_);
  }

  // Runs one exchange of a client to its end.
  static void Run(CKeldaHttpPro* client) {
    // Query returning true means only that the exchange has started, so status and answers are
    // read after the wait. A failed ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_TRUE(client->Query());
    ASSERT_TRUE(WaitFor([&] { return client->done(); }));
  }

  // The same constant goes into the ini file and into the service, which is what lets the service
  // recompute the client's signature.
  static constexpr const char* kSalt = "test-salt-0123456789";
  std::filesystem::path folder_;
  OAuthService service_{kSalt};
  std::unique_ptr<HttpServer> server_;
};

// The caller owns the returned account and must free it with NWOS_LoginAccount_Free. With the
// default empty token, the password is the only credential offered.
NWOS_LoginAccount* Account(const std::u16string& name, const std::u16string& password, const std::u16string& token = u"") {
  NWOS_LoginAccount* account = NWOS_LoginAccount_New(1);
  SetText(account->szAccount, name);
  SetText(account->szPassword, password);
  SetText(account->szToken, token);
  return account;
}

TEST_F(KeldaTest, InternalTokenRequestIsSignedAndFillsTheAnswer) {
  KeldaOwner owner{"alice", "corp", "aid-1"};
  auto* client = new CKeldaHttpPro(&owner);
  NWOS_LoginAccount* account = Account(u"alice@corp", u"pa55-word");
  ASSERT_TRUE(client->InternalToken(account));
  // Preparing the request sends nothing: the status stays at kNotFinished until the exchange has
  // run.
  EXPECT_EQ(CKeldaHttpPro::kNotFinished, client->status());
  Run(client);
  EXPECT_EQ(0, client->status());

  auto calls = service_.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_TRUE(calls[0].signatureValid);
  HttpRequest seen = server_->Requests().back();
  EXPECT_EQ("/auth/v1/oauth2/internalToken", seen.path);
  EXPECT_EQ("client", seen.Header("x-source"));
  EXPECT_EQ("win", seen.Header("x-client"));
  EXPECT_EQ("alice", seen.Header("x-uid"));
  EXPECT_EQ("corp", seen.Header("x-cid"));
  EXPECT_EQ("aid-1", seen.Header("x-aid"));
  // Two checks are needed here, because the header must be present and its value must be empty.
  EXPECT_TRUE(seen.HasHeader("x-locale"));
  EXPECT_EQ("", seen.Header("x-locale"));
  EXPECT_EQ(32u, seen.Header("x-did").size());
  EXPECT_EQ("application/json; charset=utf-8", seen.Header("Content-Type"));
  EXPECT_EQ("Mozilla/4.0 (compatible; )", seen.Header("User-Agent"));
  EXPECT_FALSE(seen.HasHeader("x-auth-token"));
  // The body is compared byte for byte, with its alphabetical key order and closing line feed,
  // because the signature is computed over exactly this text.
  EXPECT_EQ(
      "{\"client\":\"win\",\"clientId\":\"quorvel_win\",\"clientSecret\":\"m3kdr7tyhb2nzcxe8vwjupg4ia6l1s5q\","
      "\"device\":\"pc\",\"getSubAccounts\":true,\"loginString\":\"alice@corp\",\"longTokenTtl\":false,"
      "\"password\":\"pa55-word\"}\n",
      seen.body);
  // The expected signature is built from the path, body and x-ts that arrived, so it holds for
  // whatever time the client stamped on the request.
  EXPECT_EQ(OAuthService::ExpectedSign(kSalt, seen.path, seen.body, seen.Header("x-ts")), seen.Header("x-sign"));

  NWOS_VerifyAccountResponse* answer = client->verifyAnswer();
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(service_.AccessTokenOf("alice@corp"), W(answer->accessToken));
  EXPECT_EQ(service_.RefreshTokenOf("alice@corp"), W(answer->refreshToken));
  EXPECT_EQ("2030-01-01T00:00:00Z", W(answer->accessTokenExpiresAt));
  EXPECT_EQ(1, answer->companyActivated);
  EXPECT_EQ(1, answer->loginType);
  ASSERT_EQ(2u, answer->getSubAccountsResponse.nSubAccountsNum);
  // Index 1 is the second company set up by the fixture. Reading it rather than the first shows
  // that the list is filled past its first element.
  const NWOS_CorpAccountModel& second = answer->getSubAccountsResponse.pSubAccounts[1];
  EXPECT_EQ("alice@c2.example", W(second.jid));
  EXPECT_EQ("alice.c2", W(second.loginName));
  EXPECT_EQ(1700000009999, second.lastLogin);
  EXPECT_EQ(1, second.state);
  EXPECT_EQ("c2", W(second.corpInfo.cid));
  EXPECT_EQ("Company Two", W(second.corpInfo.name));
  EXPECT_EQ("uid-77", W(answer->getSubAccountsResponse.stPersonAccount.imId));
  // The password never reaches the log.
  EXPECT_FALSE(journo::Contains("pa55-word"));
  client->Release();
  NWOS_LoginAccount_Free(account);
}

// A masked value becomes three asterisks whatever its length, even when it was empty, so the log
// does not show how long a secret was or whether there was one.
TEST(KeldaLog, SecretsInLoggedBodiesAreHiddenWhole) {
  struct Case {
    const char* text;
    const char* masked;
  };
  for (const Case& c : {
           Case{"{\"loginString\":\"bob\",\"password\":\"pa55\"}", "{\"loginString\":\"bob\",\"password\":\"***\"}"},
           // Escaped quotes and backslashes stay inside the hidden value.
           Case{"{\"refreshToken\" : \"a\\\"b\\\\c\",\"x\":1}", "{\"refreshToken\" : \"***\",\"x\":1}"},
           Case{"{\"accessToken\":\"t1\",\"clientSecret\":\"s2\",\"code\":\"\"}",
                "{\"accessToken\":\"***\",\"clientSecret\":\"***\",\"code\":\"***\"}"},
           // Other keys, and keys that only end like a secret's, are kept.
           Case{"{\"tokenType\":\"Bearer\",\"mycode\":\"7\"}", "{\"tokenType\":\"Bearer\",\"mycode\":\"7\"}"},
           // White space of any kind around the colon; a key without a string value is kept.
           Case{"{\"code\"\n\t:\r \"x\",\"password\":7,\"password\":\"y\"}",
                "{\"code\"\n\t:\r \"***\",\"password\":7,\"password\":\"***\"}"},
           // A cut text: the secret is hidden to its end, an escape cut in two included.
           Case{"{\"a\":1,\"accessToken\":\"eyJ0", "{\"a\":1,\"accessToken\":\"***"},
           Case{"{\"clientSecret\":\"s\\", "{\"clientSecret\":\"***"},
           Case{"", ""}}) {
    EXPECT_EQ(wirelane::MaskJsonSecrets(c.text), c.masked) << c.text;
  }
  // A null text gives an empty result, just as an empty text does.
  EXPECT_EQ(wirelane::MaskJsonSecrets(nullptr), "");
}

// The written-out masking against the same rule as a regular expression (a cut secret
// hidden to the text's end), on texts put together from the pieces that can trip it.
TEST(KeldaLog, SecretMaskingMatchesTheRegularExpressionsResult) {
  const boost::regex reference(
      "(\"(?:password|refreshToken|accessToken|clientSecret|code)\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*(?:(\")|\\\\?\\z)",
      boost::regex::perl);
  // The pieces include near misses such as mycode, lone and escaped quotes, a bare backslash and
  // ready-made key openings. Without those openings, random joining would seldom produce a key
  // that is followed by a value.
  const std::vector<std::string> pieces = {"\"", "password", "refreshToken", "accessToken", "clientSecret", "code",
                                           "mycode", ":", " ", "\n", "\t", "\\", "\\\"", "x", "{", "}", ",", "7",
                                           "\"code\":\"", "\"password\" : \"", std::string(1, '\0')};
  // The fixed seed yields the same 5000 texts on each run, so a failure can be repeated. Each text
  // has 1 to 20 pieces, since the remainder runs from 0 to 19.
  std::mt19937 random(20261214);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 20);
    for (int j = 0; j < count; ++j) text += pieces[random() % pieces.size()];
    // The exported function takes a C text: it ends at the first NUL.
    text.resize(std::strlen(text.c_str()));
    // When the closing quote is missing, $2 expands to nothing and the result ends with the
    // asterisks.
    const std::string expected = boost::regex_replace(text, reference, "$1***$2", boost::format_perl);
    ASSERT_EQ(wirelane::MaskJsonSecrets(text.c_str()), expected) << text;
  }
}

TEST_F(KeldaTest, SameBodyAndStampGiveTheSameSignatureAndOneCharacterChangesIt) {
  // Salt, path, body and time stamp are all passed in, so the result depends on no client, clock
  // or ini file and two calls can be compared directly.
  std::string a = CKeldaHttpPro::Sign(kSalt, "/auth/v1/oauth2/token", "{\"a\":1}\n", 1700000000123);
  EXPECT_EQ(a, CKeldaHttpPro::Sign(kSalt, "/auth/v1/oauth2/token", "{\"a\":1}\n", 1700000000123));
  EXPECT_NE(a, CKeldaHttpPro::Sign(kSalt, "/auth/v1/oauth2/token", "{\"a\":2}\n", 1700000000123));
  // The service takes the stamp as header text while the client takes a number. Both must feed the
  // same decimal digits into the signature.
  EXPECT_EQ(OAuthService::ExpectedSign(kSalt, "/auth/v1/oauth2/token", "{\"a\":1}\n", "1700000000123"), a);
  EXPECT_EQ(kSalt, CKeldaHttpPro::SigningSalt());
  // The salt line stays in the file and only enabled changes to 0, so the different result below
  // comes from the switch alone. It also shows that the file is read again after the first call.
  std::ofstream(folder_ / "eimtest.ini") << "[WEBSERVICE]\nenabled=0\nkelda_salt_string=" << kSalt << "\n";
  EXPECT_EQ(NWO_GetSignSalt(), CKeldaHttpPro::SigningSalt());
  // The test salt has 20 characters, so a length of 36 confirms that the other salt is in use.
  EXPECT_EQ(36u, CKeldaHttpPro::SigningSalt().size());
}

TEST_F(KeldaTest, RefreshAndSwitchRequests) {
  auto* first = new CKeldaHttpPro(nullptr);
  NWOS_LoginAccount* account = Account(u"alice@corp", u"pa55-word");
  first->InternalToken(account);
  Run(first);
  std::string refresh = service_.RefreshTokenOf("alice@corp");
  // Kept so that the refresh request further down can be shown to arrive on the same connection,
  // although a different client object sends it.
  const uint64_t firstConnection = server_->Requests().back().connectionId;
  first->Release();

  auto* client = new CKeldaHttpPro(nullptr);
  ASSERT_TRUE(client->RefreshToken(refresh.c_str()));
  Run(client);
  EXPECT_EQ(0, client->status());
  // A refresh fills the grant answer, whereas a password log-in fills the verify answer. The
  // expiry arrives as text, hence the comparison with "7200".
  ASSERT_NE(nullptr, client->grantAnswer());
  EXPECT_EQ("7200", W(client->grantAnswer()->expiresIn));
  EXPECT_EQ("bearer", W(client->grantAnswer()->tokenType));
  EXPECT_EQ(service_.AccessTokenOf("alice@corp"), W(client->grantAnswer()->accessToken));
  EXPECT_EQ(2u, client->grantAnswer()->getSubAccountsResponse.nSubAccountsNum);
  HttpRequest seen = server_->Requests().back();
  EXPECT_EQ("/auth/v1/oauth2/token", seen.path);
  EXPECT_NE(std::string::npos, seen.body.find("\"grantType\":\"GRANT_TYPE_REFRESH_TOKEN\""));
  EXPECT_NE(std::string::npos, seen.body.find("\"redirectUri\":\"\""));
  // The token clients keep their connection to the service from one request to the next,
  // so that a log-in does not wait for a new TLS handshake.
  EXPECT_EQ(firstConnection, seen.connectionId);
  client->Release();

  // The switch needs an owner; without one it is refused before any request.
  std::string access = service_.AccessTokenOf("alice@corp");
  auto* anonymous = new CKeldaHttpPro(nullptr);
  EXPECT_FALSE(anonymous->SwitchAccount(access.c_str(), u"alice@c2.example"));
  // The refused switch left no prepared request behind, so Query fails as well, and that failure
  // is what writes the log entry checked next.
  EXPECT_FALSE(anonymous->Query());
  EXPECT_TRUE(journo::Contains("Failed to load task infos.", "unkown_error"));
  anonymous->Release();

  KeldaOwner owner{"alice", "corp", ""};
  auto* switcher = new CKeldaHttpPro(&owner);
  ASSERT_TRUE(switcher->SwitchAccount(access.c_str(), u"alice@c2.example/pc"));
  Run(switcher);
  EXPECT_EQ(0, switcher->status());
  seen = server_->Requests().back();
  EXPECT_EQ("/auth/v1/switchAccount", seen.path);
  EXPECT_EQ(access, seen.Header("x-auth-token"));
  EXPECT_EQ(access, seen.Header("x-sid"));
  EXPECT_EQ("{\"accessToken\":\"" + access + "\",\"subAccount\":{\"company\":\"c2.example\",\"user\":\"alice\"}}\n",
            seen.body);
  EXPECT_TRUE(service_.Calls().back().signatureValid);
  switcher->Release();
  NWOS_LoginAccount_Free(account);
}

// One scripted reply of the service, as HTTP status and body, with the status the client must
// report for it.
struct StatusCase {
  const char* name;
  int httpStatus;
  const char* reply;
  int32_t status;
};

TEST_F(KeldaTest, AnswersAndFailuresGiveTheirStatus) {
  // With HTTP 200, an object gives 0, any other text here gives 2, and an empty reply gives -1.
  // With an error status, the code inside the error object wins, so 400 with 500518 gives 500518.
  // Without that object the HTTP status is reported, as 500 is here, while a body that does not
  // parse still gives 2.
  const std::vector<StatusCase> cases = {
      {"empty object", 200, "{}", 0},
      {"array", 200, "[]", 2},
      {"not json", 200, "hello", 2},
      {"empty reply", 200, "", -1},
      {"error object", 400, "{\"error\":{\"code\":500518,\"message\":\"x\"}}", 500518},
      {"error without object", 500, "{\"message\":\"x\"}", 500},
      {"unparsable error", 502, "<html>", 2},
      {"no body", 503, "", 503},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply serves the next call to this path, so it has to be set again before each
    // client runs.
    service_.ScriptNext(OAuthService::kInternalTokenPath, c.httpStatus, c.reply);
    auto* client = new CKeldaHttpPro(nullptr);
    NWOS_LoginAccount* account = Account(u"alice@corp", u"pa55-word");
    client->InternalToken(account);
    Run(client);
    EXPECT_EQ(c.status, client->status());
    if (c.status != 0) {
      EXPECT_EQ(nullptr, client->verifyAnswer());
    }
    client->Release();
    NWOS_LoginAccount_Free(account);
  }
  // An unreachable service gives the transfer's code.
  urlatlas::SetServiceUrls(u"kelda_gateway", {u"https://127.0.0.1:1"});
  auto* client = new CKeldaHttpPro(nullptr);
  NWOS_LoginAccount* account = Account(u"alice@corp", u"pa55-word");
  client->InternalToken(account);
  Run(client);
  // Transfer codes from libcurl share the status field with HTTP statuses and the service's own
  // codes, so a reader of status() must expect all three kinds.
  EXPECT_EQ(CURLE_COULDNT_CONNECT, client->status());
  client->Release();
  NWOS_LoginAccount_Free(account);
}

TEST_F(KeldaTest, WithoutAConfiguredGatewayTheAddressIsAReservedName) {
  // Drops the gateway registered by the fixture, so that GetBaseUrl has to fall back on its
  // default.
  urlatlas::Reset();
  const std::string url = CKeldaHttpPro::GetBaseUrl();
  EXPECT_EQ(0u, url.rfind("https://", 0)) << url;
  // Both endings are reserved by the DNS standards, so the default address cannot be a name that
  // somebody has registered.
  EXPECT_TRUE(url.ends_with(".invalid") || url.ends_with(".example")) << url;
  urlatlas::SetServiceUrls(u"kelda_gateway", {u"https://gw.corp.example:8443"});
  EXPECT_EQ("https://gw.corp.example:8443", CKeldaHttpPro::GetBaseUrl());
}

TEST_F(KeldaTest, UntrustedServiceFailsUnlessThePolicyRelaxes) {
  for (bool relaxed : {false, true}) {
    SCOPED_TRACE(relaxed);
    // Server and account stay the same in both rounds. Only the relaxed flag differs, so it alone
    // decides between a verification failure and a completed log-in.
    qv::tls::SetPolicy({std::string(), relaxed});
    auto* client = new CKeldaHttpPro(nullptr);
    NWOS_LoginAccount* account = Account(u"alice@corp", u"pa55-word");
    client->InternalToken(account);
    Run(client);
    EXPECT_EQ(relaxed ? 0 : CURLE_PEER_FAILED_VERIFICATION, client->status());
    client->Release();
    NWOS_LoginAccount_Free(account);
  }
}

TEST_F(KeldaTest, PersonalAccountWithoutPasswordIsRefused) {
  auto* client = new CKeldaHttpPro(nullptr);
  NWOS_LoginAccount* account = Account(u"alice@corp", u"");
  account->bPersonal = 1;
  // The refusal comes while the request is being prepared, so Query is not called and only the log
  // tells the reason.
  EXPECT_FALSE(client->InternalToken(account));
  EXPECT_TRUE(journo::Contains("It's a personal account but not password", "unkown_error"));
  client->Release();
  NWOS_LoginAccount_Free(account);
}

// Carries the callback's result to the waiting test. The lock guards the other members, and done
// is the condition waited for. A test keeps it on its stack, so it must not leave before the
// callback has run.
struct Delivery {
  std::mutex lock;
  std::condition_variable arrived;
  bool done = false;
  int32_t code = 0;
  std::string account;
  std::string accessToken;
  std::string grantAccessToken;
  bool hadVerify = false;
  bool hadGrant = false;
};

// Copies the texts it needs while the call lasts, so the test does not depend on how long the
// structures live. Either answer may be null, but the account must not be.
void WINAPI Deliver(int32_t code, NWOS_LoginAccount* account, NWOS_VerifyAccountResponse* verify,
                    NWOS_GrantOauthTokenResponse* grant, void* userData) {
  auto* d = static_cast<Delivery*>(userData);
  std::lock_guard<std::mutex> lock(d->lock);
  d->code = code;
  d->account = W(account->szAccount);
  d->hadVerify = verify != nullptr;
  d->hadGrant = grant != nullptr;
  if (verify) d->accessToken = W(verify->accessToken);
  if (grant) d->grantAccessToken = W(grant->accessToken);
  d->done = true;
  // Notifying with the lock still held keeps the waiting test from returning and destroying the
  // condition variable during this call.
  d->arrived.notify_all();
}

// The predicate covers a callback that ran before the wait began as well as spurious wake-ups.
// False means that 30 seconds passed without a delivery.
bool Await(Delivery& d) {
  std::unique_lock<std::mutex> lock(d.lock);
  return d.arrived.wait_for(lock, std::chrono::seconds(30), [&] { return d.done; });
}

TEST_F(KeldaTest, RetrieveKeldaDeliversThroughTheCallback) {
  struct Case {
    const char* name;
    std::u16string password;
    bool withToken;
    int32_t code;
    bool verify;
    bool grant;
  };
  // First the password path, which also hands out the refresh token the second case uses.
  const std::vector<Case> cases = {
      {"password", u"pa55-word", false, 0, true, false},
      {"refresh token wins over a password", u"pa55-word", true, 0, false, true},
      {"wrong password", u"nope", false, 770000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is looked up inside the loop because the service has one to give only after the
    // first case has logged in.
    std::u16string token = c.withToken ? qv::Utf8ToUtf16(service_.RefreshTokenOf("alice@corp")) : u"";
    NWOS_LoginAccount* account = Account(u"alice@corp", c.password, token);
    Delivery d;
    // Zero means only that the request was accepted. The wrong password also returns 0 here, and
    // its failure arrives later through the callback as 770000 with neither answer.
    ASSERT_EQ(0, NWOA_RetrieveKelda(account, Deliver, &d));
    NWOS_LoginAccount_Free(account);  // the export works on its own copy
    ASSERT_TRUE(Await(d));
    EXPECT_EQ(c.code, d.code);
    EXPECT_EQ("alice@corp", d.account);
    EXPECT_EQ(c.verify, d.hadVerify);
    EXPECT_EQ(c.grant, d.hadGrant);
    if (c.verify) {
      EXPECT_EQ(service_.AccessTokenOf("alice@corp"), d.accessToken);
    }
    if (c.grant) {
      EXPECT_EQ(service_.AccessTokenOf("alice@corp"), d.grantAccessToken);
    }
  }
}

TEST_F(KeldaTest, RetrieveKeldaRefusesIncompleteArguments) {
  Delivery d;
  NWOS_LoginAccount* noPassword = Account(u"alice@corp", u"");
  EXPECT_EQ(-1, NWOA_RetrieveKelda(noPassword, Deliver, &d));
  EXPECT_TRUE(journo::Contains("The password or token is null"));
  // The password is missing here too, yet the callback's own message must be logged, so the
  // callback check may not depend on a complete account.
  EXPECT_EQ(-1, NWOA_RetrieveKelda(noPassword, nullptr, &d));
  EXPECT_TRUE(journo::Contains("The callback is null"));
  EXPECT_EQ(-1, NWOA_RetrieveKelda(nullptr, Deliver, &d));
  EXPECT_TRUE(journo::Contains("The account is null"));
  NWOS_LoginAccount_Free(noPassword);
}

}  // namespace
