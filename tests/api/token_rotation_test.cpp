// A refresh token that the authentication service rotates while the user is logged in:
// the next automatic log-in presents the new token, not the one the log-in got.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/dispatch/RequestList.h"
#include "core/transport/RestoreToken.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/TextFit.h"
#include "kelda/kelda.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

namespace wirelane {
namespace token_rotation_test {
namespace {

using testing::LoginEnvironment;

constexpr const char* kSalt = "rotation-test-salt";

class TokenRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-rotation");
    environment_.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n");
    testkit::xmpp::XmppServerOptions xmpp;
    for (int serial = 1; serial <= 6; ++serial)
      xmpp.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
    xmpp_ = std::make_unique<testkit::xmpp::XmppServer>(xmpp);
  }

  void TearDown() override {
    LoginEnvironment::CloseLibrary();
    xmpp_.reset();
    environment_.Close();
  }

  static void OnCallback(int32_t kind, int32_t code, void*, void*, void*, void* self) {
    auto* test = static_cast<TokenRotationTest*>(self);
    std::lock_guard<std::mutex> lock(test->mutex_);
    test->seen_.push_back({kind, code});
    test->changed_.notify_all();
  }

  // The code of the n-th log-in result (0 is the first); nullopt when none came in time.
  std::optional<int32_t> LoginResult(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<int32_t> code;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t count = 0;
      for (const auto& [kind, result] : seen_)
        if (kind == NWM_LOGIN_RESULT && count++ == n) {
          code = result;
          return true;
        }
      return false;
    });
    return code;
  }

  // Pumps this thread's messages (the service answers its callers through them, on the
  // thread that loaded it) until the condition holds, within a generous bound.
  static bool PumpUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  static std::string UserToken() {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    return proc ? qv::Utf16ToUtf8(proc->RefreshTokenText()) : std::string();
  }

  bool HasLoginResult(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& [kind, result] : seen_)
      if (kind == NWM_LOGIN_RESULT && count++ == n) return true;
    return false;
  }

  void OpenAndLogIn() {
    const NWOS_StartLoginInfo info = LoginEnvironment::AliceOverTcp(xmpp_->Port());
    ASSERT_EQ(NWOA_OpenAPI(&info, &TokenRotationTest::OnCallback, this), 0);
    ASSERT_EQ(NWOA_StartLogin(0), 0);
    ASSERT_EQ(LoginResult(0), std::optional<int32_t>(0));
  }

  LoginEnvironment environment_{kSalt};
  std::unique_ptr<testkit::xmpp::XmppServer> xmpp_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, int32_t>> seen_;
};

TEST_F(TokenRotationTest, TheReLogInPresentsTheTokenTheServiceRotated) {
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn());
  const std::string first = UserToken();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first, environment_.OAuth().RefreshTokenOf("alice@corp"));

  // The service's own grant rotates the session's refresh token.
  IKeldaSession* session = nullptr;
  ASSERT_EQ(KELDA_GetSession(&session), 0);
  session->SetRefreshToken(qv::Utf8ToUtf16(first).c_str());
  IAuthToken* parameter = nullptr;
  ASSERT_EQ(KELDA_NewAuthToken(&parameter), 0);
  parameter->SetRefreshToken(qv::Utf8ToUtf16(first).c_str());
  bool granted = false;
  ASSERT_EQ(KELDA_GrantOauthToken(parameter, [&](IAuthTokenResult*, IAuthToken*) { granted = true; }, nullptr), 0);
  parameter->Release();
  // The session took the new tokens and told its delegates before the callback runs.
  ASSERT_TRUE(PumpUntil([&] { return granted; }));
  const std::string rotated = environment_.OAuth().RefreshTokenOf("alice@corp");
  ASSERT_NE(rotated, first);
  EXPECT_EQ(UserToken(), rotated);

  // The connection drops; the automatic log-in refreshes with the rotated token.
  xmpp_->Session(0)->Reset();
  ASSERT_EQ(LoginResult(1), std::optional<int32_t>(0));
  std::vector<testkit::OAuthCall> refreshes;
  for (const testkit::OAuthCall& call : environment_.OAuth().Calls())
    if (call.path == testkit::OAuthService::kRefreshTokenPath) refreshes.push_back(call);
  ASSERT_EQ(refreshes.size(), 2u);  // the service's grant, then the log-in's
  EXPECT_NE(refreshes[1].body.find("\"" + rotated + "\""), std::string::npos) << refreshes[1].body;
  EXPECT_EQ(refreshes[1].body.find("\"" + first + "\""), std::string::npos) << refreshes[1].body;
  session->SetRefreshToken(nullptr);
}

// The session tells of token changes on its own thread while the automatic log-in reads the
// token, refreshes with it and stores the answer's: each sees the token whole.
TEST_F(TokenRotationTest, TokenChangesDuringALogInAreTakenWhole) {
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn());
  const std::string token = UserToken();
  ASSERT_FALSE(token.empty());
  IKeldaSession* session = nullptr;
  ASSERT_EQ(KELDA_GetSession(&session), 0);
  session->SetRefreshToken(qv::Utf8ToUtf16(token).c_str());
  xmpp_->Session(0)->Reset();
  std::thread changes([&] {
    while (!HasLoginResult(1)) session->NotifyDelegates(1);
  });
  const std::optional<int32_t> relogin = LoginResult(1);
  if (!relogin) {
    // Ends the thread's loop all the same.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({NWM_LOGIN_RESULT, -1});
  }
  changes.join();
  EXPECT_EQ(relogin, std::optional<int32_t>(0));
  EXPECT_FALSE(UserToken().empty());
  session->SetRefreshToken(nullptr);
}

}  // namespace
}  // namespace token_rotation_test
}  // namespace wirelane
