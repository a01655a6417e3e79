// Plays the main client of Webhall: the test thread initialises the library, registers a
// result callback and pumps its messages; the web services are a TLS HttpServer whose
// certificate the process trusts; the session holds an account and tokens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bellhop/bellhop.h"
#include "kelda/kelda.h"
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "webhall/webhall.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

namespace webhalltest {

// What a result callback saw, copied while the output lived.
struct Result {
  int type = 0;
  int status = 0;
  long requestId = 0;
  bool hasResult = false;
  std::u16string token;     // web login: its token; type 124: authInfo
  std::u16string text;      // URL configuration: its version
  int count = 0;            // URL configuration: dns entries
  std::u16string userData;  // a text payload
  unsigned long threadId = 0;
};

inline std::vector<Result>& Results() {
  static std::vector<Result> results;
  return results;
}

inline void CollectResult(HTTPE_REQUESTTYPE type, HTTPS_Output* output) {
  Result result;
  result.type = type;
  result.threadId = GetCurrentThreadId();
  if (output) {
    result.status = output->status;
    result.requestId = output->requestId;
    result.hasResult = output->result != nullptr;
    if (output->result && type == WEB_LOGIN) {
      auto* info = reinterpret_cast<HTTPS_WebLoginInfo*>(output->result);
      if (info->token) result.token = info->token;
    }
    if (output->result && type == HTTP_GET_H5_KELDA_AUTH_INFO) {
      auto* info = reinterpret_cast<HTTPS_GetH5KeldaAuthInfo*>(output->result);
      if (info->authInfo) result.token = info->authInfo;
    }
    if (output->result && type == URL_GETCONFIG) {
      auto* config = reinterpret_cast<HTTPS_UrlConfig*>(output->result);
      if (config->ver) result.text = config->ver;
      result.count = config->dnsCount;
    }
    if (output->userData && (type >= HTTP_EMAIL_PERMISIONS && type <= HTTP_EMAIL_FREEPERMISSIONS) &&
        type != HTTP_EMAIL_NEW) {
      auto* text = *reinterpret_cast<WCHAR**>(reinterpret_cast<char*>(output->userData) + 3 * sizeof(void*));
      if (text) result.userData = text;
    }
  }
  Results().push_back(result);
}

inline std::string LoginAnswer(const std::string& token, int errorCode = 0) {
  return "{\"error_code\":" + std::to_string(errorCode) + ",\"token\":\"" + token +
         "\",\"jid\":\"u@x\",\"pwd_init\":\"0\"}";
}

class WebhallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath(), false});
    urlatlas::Reset();
    urlatlas::SetServiceUrls(u"web_login", {Wide(server_.BaseUrl() + "/")});
    urlatlas::SetServiceUrls(u"mgt_site", {Wide(server_.BaseUrl())});
    urlatlas::SetServiceUrls(u"mail", {Wide(server_.BaseUrl() + "/mail")});
    KELDA_GetSession(&session_);
    session_->SetAccount(u"acct");
    session_->SetAccessToken(u"AT");
    session_->SetUID(u"U1");
    session_->SetCID(u"C1");
    Results().clear();
    ASSERT_EQ(1, HTTPA_Init_Mgt());
    HTTPA_SetRequestResultCallback_Mgt(CollectResult, 0, &handle_);
  }

  void TearDown() override {
    HTTPA_UnsetRequestResultCallback_Mgt(handle_);
    HTTPA_WebLogoff();
    HTTPA_Release_Mgt();
    bellhop::SetHandler({});
    session_->Clear();
  }

  static std::u16string Wide(const std::string& text) { return qv::Utf8ToUtf16(text); }

  // Pumps this thread's messages until the predicate holds (false after a minute of real time: only
  // a guard against a hang, generous for loaded machines).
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

  static size_t CountOf(int type) {
    size_t n = 0;
    for (const Result& result : Results()) n += result.type == type ? 1 : 0;
    return n;
  }

  // The requests whose path is `path`.
  std::vector<testkit::HttpRequest> RequestsTo(const std::string& path) const {
    std::vector<testkit::HttpRequest> matching;
    for (const testkit::HttpRequest& request : server_.Requests())
      if (request.path == path) matching.push_back(request);
    return matching;
  }

  static testkit::HttpServerOptions Tls() {
    testkit::HttpServerOptions options;
    options.tls = true;
    return options;
  }
  testkit::HttpServer server_{Tls()};
  IKeldaSession* session_ = nullptr;
  void* handle_ = nullptr;
};

}  // namespace webhalltest
