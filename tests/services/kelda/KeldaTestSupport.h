// What the request tests share: the OAuth service on a loopback HTTPS server that the library
// finds as its gateway, the message loop of the loading thread, and a delegate that records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/TestFolder.h"
#include "basewell/basewell.h"
#include "kelda/kelda.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

namespace kelda_test {

inline constexpr const char* kSalt = "kelda-test-salt-0123456789";

// Runs the message loop of this thread (the one that loaded the library) until `done` holds;
// false when it never did within `bound` (so that a broken test fails instead of hanging).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < limit) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

inline std::string Utf8(const WCHAR* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : "<null>"; }

inline IKeldaSession* Session() {
  IKeldaSession* session = nullptr;
  KELDA_GetSession(&session);
  return session;
}

class RecordingDelegate : public IKeldaSessionDelegate {
 public:
  explicit RecordingDelegate(std::function<void(int)> onNotify) : onNotify_(std::move(onNotify)) {}
  LONG AddRef() override { return ++refs_; }
  LONG Release() override { return --refs_; }
  void OnSessionNotify(IKeldaSession*, int code) override { onNotify_(code); }
  int Refs() const { return refs_; }

 private:
  std::function<void(int)> onNotify_;
  std::atomic<int> refs_{1};
};

class KeldaServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteIni();
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    testkit::HttpServerOptions options;
    options.tls = true;
    server_ = std::make_unique<testkit::HttpServer>(options);
    oauth_.Mount(*server_);
    testkit::OAuthUser user;
    user.login = "alice@corp";
    user.password = "pa55";
    user.newUid = "person-77";
    user.loginType = 3;
    testkit::OAuthCompany company;
    company.jid = "alice@acme";
    company.loginName = "alice";
    company.lastLogin = 1700000000123;
    company.state = 1;
    company.corpId = "c-1";
    company.corpCode = "ACME";
    company.corpName = "Acme Ltd";
    company.corpShortName = "Acme";
    user.companies.push_back(company);
    oauth_.AddUser(user);
    urlatlas::Reset();
    urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16(server_->BaseUrl())});
    IKeldaSession* session = Session();
    session->Clear();
    session->SetAccount(nullptr);
    session->SetPassword(nullptr);
  }

  void TearDown() override {
    Session()->Clear();
    urlatlas::Reset();
    qv::tls::ReloadPolicy();
  }

  // Logs alice in by password and returns the answer's refresh token.
  std::string IssuedRefreshToken() {
    IVerifyAccount* parameter = nullptr;
    KELDA_NewVerifyAccount(&parameter);
    parameter->SetAccount(u"alice@corp");
    parameter->SetPassword(u"pa55");
    std::string token;
    bool done = false;
    KELDA_VerifyAccount(
        parameter,
        [&](IVerifyAccountResult* result, IVerifyAccount*) {
          token = Utf8(result->GetRefreshToken());
          done = true;
        },
        nullptr);
    parameter->Release();
    EXPECT_TRUE(PumpUntil([&] { return done; }));
    return token;
  }

  // eimtest.ini with the signing salt, and `more` after it.
  void WriteIni(const std::string& more = {}) {
    folder_.WriteIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n" + more);
  }

  qvtest::TestFolder folder_;
  testkit::OAuthService oauth_{kSalt};
  std::unique_ptr<testkit::HttpServer> server_;
};

}  // namespace kelda_test
