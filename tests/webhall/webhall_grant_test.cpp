// The web login with an access token the login service no longer takes: KeldaService grants
// new tokens against the OAuth test service, and the login is repeated once with them.
#include <atomic>

#include "../services/kelda/KeldaTestSupport.h"
#include "WebhallFixture.h"

namespace webhalltest {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// Adds an OAuth service and one known user to the web login fixture. Both services are mounted on
// the same local server, so the login and the token grant can be followed in one place.
class GrantTest : public WebhallTest {
 protected:
  void SetUp() override {
    // The client gets its salt from this ini and the OAuth service below is built with the same
    // constant; requests signed with one salt would not match a service that expects another.
    folder_.WriteIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kelda_test::kSalt + "\n");
    WebhallTest::SetUp();
    oauth_.Mount(server_);
    testkit::OAuthUser user;
    user.login = "alice@corp";
    user.password = "pa55";
    oauth_.AddUser(user);
    urlatlas::SetServiceUrls(u"kelda_gateway", {Wide(server_.BaseUrl())});
  }

  // Logs alice in by password; the session keeps the answer's refresh token.
  void VerifyAlice() {
    IVerifyAccount* parameter = nullptr;
    KELDA_NewVerifyAccount(&parameter);
    parameter->SetAccount(u"alice@corp");
    parameter->SetPassword(u"pa55");
    bool done = false;
    std::u16string refresh;
    // The callback writes to locals by reference, so the method must not return before it has run;
    // the pump below waits for done.
    KELDA_VerifyAccount(
        parameter,
        [&](IVerifyAccountResult* result, IVerifyAccount*) {
          if (result->GetRefreshToken()) refresh = result->GetRefreshToken();
          done = true;
        },
        nullptr);
    parameter->Release();
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    ASSERT_FALSE(refresh.empty());
    // Without a refresh token in the session there would be nothing to renew the access token
    // with.
    session_->SetRefreshToken(refresh.c_str());
  }

  qvtest::TestFolder folder_;
  testkit::OAuthService oauth_{kelda_test::kSalt};
};

TEST_F(GrantTest, ARefusedAccessTokenIsRenewedOnceAndTheLoginRepeatedWithTheNewOne) {
  VerifyAlice();
  session_->SetAccount(u"alice@corp");
  session_->SetAccessToken(u"stale");
  server_.Route("POST", "/common/Login.cjson", [](const HttpRequest& request) {
    // The fake login decides by the token in the body: the stale one gets error 1030, and a
    // different one gets the web token WT9.
    if (request.body.find("\"stale\"") != std::string::npos) return HttpResponse{200, {}, "{\"error_code\":1030}"};
    return HttpResponse{200, {}, LoginAnswer("WT9")};
  });
  server_.Route("POST", "/common/urlconfig.cjson", [](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
  oauth_.Calls();

  ASSERT_GT(HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1; }));

  const auto logins = RequestsTo("/common/Login.cjson");
  // The first login carries the stale token and the second the renewed one.
  ASSERT_EQ(2u, logins.size());
  WCHAR access[256] = {};
  session_->GetAccessToken(access, 256);
  // The new token must be in both places: stored in the session for later logins and sent in the
  // body of the repeated login.
  EXPECT_EQ(oauth_.AccessTokenOf("alice@corp"), qv::Utf16ToUtf8(access));
  EXPECT_NE(std::string::npos, logins[1].body.find("\"authn_token\":\"" + oauth_.AccessTokenOf("alice@corp") + "\""));
  size_t grants = 0;
  // Counts only calls to the token endpoint; a second grant for the same refusal would make this
  // 2.
  for (const auto& call : oauth_.Calls()) grants += call.path == "/auth/v1/oauth2/token" ? 1 : 0;
  EXPECT_EQ(1u, grants);
  // One login output: the repeated login's answer.
  ASSERT_EQ(1u, CountOf(WEB_LOGIN));
  EXPECT_EQ(u"WT9", Results()[0].token);
  // The request that started it all goes out with the token of the repeated login.
  EXPECT_EQ("WT9", RequestsTo("/common/urlconfig.cjson").at(0).Query("token"));
}

}  // namespace
}  // namespace webhalltest
