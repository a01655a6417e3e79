// Plays the main client of the management-site requests: the test thread initialises Webhall,
// registers a result callback, answers token requests and pumps its messages; the site is a
// TLS HttpServer scripted with XML answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bellhop/bellhop.h"
#include "panecraft/panecraft.h"
#include "recordhub/recordhub.h"
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "webhall/webpa.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

namespace mgmttest {

// What a callback saw, copied during the call.
struct Seen {
  int type = 0;
  int requestId = 0;
  int status = 0;
  std::u16string text;
  bool hasRecord = false;
  unsigned long threadId = 0;
  intptr_t context = 0;
};

class MgtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath(), false});
    urlatlas::Reset();
    for (const char16_t* service : {u"118", u"108", u"advert", u"file_share", u"channel", u"open_app", u"126",
                                    u"merged", u"msg_cloud", u"sso_auth"})
      urlatlas::SetServiceUrls(service, {qv::Utf8ToUtf16(server_.BaseUrl() + "/site/")});
    urlatlas::SetServiceUrls(u"mgt_site", {qv::Utf8ToUtf16(server_.BaseUrl())});
    recordhub::SetCurrentUser(u"U7", u"C9", true);
    recordhub::ResetStores();
    panecraft::SetMgtUrlLang(u"&lang=en_US");
    bellhop::SetHandler([this](int code, const std::u16string&, const KT_StartFunctionBlock& block) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
      if (code == KT_NOTIFY_CLOUD_TOKEN) {
        const KT_CloudTokenBlock& cloud = bellhop::CloudBlockOf(block);
        cloudTokens_.emplace_back(cloud.chatKind, cloud.conversationId);
      }
      pending_.push_back(block);
      return 0;
    });
    ASSERT_EQ(1, HTTPA_Init_Mgt());
    self_ = this;
    WEBPA_SetRequestResultCallback(Collect, 0, &handle_);
  }

  void TearDown() override {
    WEBPA_Release();
    HTTPA_Release_Mgt();
    bellhop::SetHandler({});
    recordhub::SetCurrentUser(u"", u"", true);
    self_ = nullptr;
  }

  static void Collect(int type, int requestId, WebResultStatus* status, void* record, intptr_t context) {
    Seen seen;
    seen.type = type;
    seen.requestId = requestId;
    seen.status = status->status;
    seen.text = status->text;
    seen.hasRecord = record != nullptr;
    seen.threadId = GetCurrentThreadId();
    seen.context = context;
    if (self_) {
      if (self_->inspect_) self_->inspect_(type, record);
      std::lock_guard<std::mutex> lock(self_->mutex_);
      self_->seen_.push_back(seen);
    }
  }

  // Pumps the test thread's messages and answers token requests until `done` holds (false after
  // a minute of real time: only a guard against a hang).
  bool PumpUntil(const std::function<bool()>& done, const std::u16string& token = u"TK1") {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::vector<KT_StartFunctionBlock> blocks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        blocks.swap(pending_);
      }
      for (const KT_StartFunctionBlock& block : blocks) AnswerToken(block, token);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static void AnswerToken(const KT_StartFunctionBlock& block, const std::u16string& token) {
    std::vector<char> record(sizeof(int32_t) + (token.size() + 1) * sizeof(WCHAR));
    auto* result = reinterpret_cast<HTTP_TokenResult*>(record.data());
    result->errorCode = 0;
    std::memcpy(result->token, token.c_str(), (token.size() + 1) * sizeof(WCHAR));
    ASSERT_EQ(0, bellhop::CallStartFunction(block, result));
  }

  // Pumps until `count` results arrived; a copy of them.
  std::vector<Seen> WaitResults(size_t count) {
    EXPECT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return seen_.size() >= count;
    }));
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Makes one request with `call` and waits for its result (the `results`-th); the one request
  // the site saw.
  testkit::HttpRequest SendOne(const std::function<int()>& call, size_t results) {
    server_.ClearRequests();
    EXPECT_NE(0, call());
    WaitResults(results);
    const auto requests = server_.Requests();
    EXPECT_EQ(1u, requests.size());
    return requests.empty() ? testkit::HttpRequest{} : requests[0];
  }

  // Answers every request below /site/ with an XML text.
  void Answer(const std::string& path, int status, const std::string& body) {
    server_.Route("POST", "/site" + path, [status, body](const testkit::HttpRequest&) {
      return testkit::HttpResponse{status, {{"Content-Type", "text/xml"}}, body};
    });
  }

  std::vector<testkit::HttpRequest> RequestsTo(const std::string& path) const {
    std::vector<testkit::HttpRequest> matching;
    for (const testkit::HttpRequest& request : server_.Requests())
      if (request.path == path) matching.push_back(request);
    return matching;
  }

  static std::string Narrow(const std::u16string& text) { return qv::Utf16ToUtf8(text); }

  static testkit::HttpServerOptions Tls() {
    testkit::HttpServerOptions options;
    options.tls = true;
    return options;
  }

  testkit::HttpServer server_{Tls()};
  std::mutex mutex_;
  std::vector<int> codes_;
  // (chat kind, conversation) of each cloud-message token request.
  std::vector<std::pair<int, std::u16string>> cloudTokens_;
  std::vector<KT_StartFunctionBlock> pending_;
  std::vector<Seen> seen_;
  // Called with each delivered record during its callback.
  std::function<void(int type, void* record)> inspect_;
  void* handle_ = nullptr;
  static inline MgtTest* self_ = nullptr;
};

}  // namespace mgmttest
