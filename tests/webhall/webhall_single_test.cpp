// The single processor and tokens from the main client, with requests built here (no export
// of this library makes such a request yet).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "common/HttpRequest.h"
#include "common/AnswerParsers.h"
#include "ClientThreadAnswers.h"
#include "common/RequestQueue.h"
#include "bellhop/bellhop.h"
#include "recordhub/recordhub.h"
#include "win32/clock.h"
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"
#include "win32/textconv.h"
#include "win32/windows.h"
#include "wininet/tlspolicy.h"
#include "winui/winui.h"

namespace {

using namespace webhall;
using testkit::HttpRequest;
using testkit::HttpResponse;

std::vector<std::pair<int, int>>& Results() {
  static std::vector<std::pair<int, int>> results;
  return results;
}

void Collect(HTTPE_REQUESTTYPE type, HTTPS_Output* output) { Results().push_back({type, output->status}); }

// A cloud-message request carries its conversation id as extra information.
class CloudRequest : public CEMHttpRequest {
 public:
  CloudRequest(int type, const WCHAR* conversation)
      : CEMHttpRequest(type, "CM", CKTWebservo::NewInstance(REQUEST_GET)), m_conversation(conversation) {
    SetNeedToken(true);
    SetUseWebToken(false);
    SetUrl(u"https://127.0.0.1:1/cm");
  }
  void* GetExtraInfo() override { return const_cast<WCHAR*>(m_conversation); }

 private:
  const WCHAR* m_conversation;
};

class HostTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath(), false});
    Results().clear();
    ASSERT_EQ(1, HTTPA_Init_Mgt());
    HTTPA_SetRequestResultCallback_Mgt(Collect, 0, &handle_);
    recordhub::SetCurrentUser(u"U7", u"C7", true);
    bellhop::SetHandler([this](int code, const std::u16string& text, const KT_StartFunctionBlock& block) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
      texts_.push_back(text);
      blocks_.push_back(block);
      if (code == KT_NOTIFY_CLOUD_TOKEN) {
        chatKinds_.push_back(bellhop::CloudBlockOf(block).chatKind);
        conversations_.push_back(bellhop::CloudBlockOf(block).conversationId);
      }
      return 0;
    });
  }
  void TearDown() override {
    // Back on the real clock before the queue stops: its thread may be in its 50 ms pause
    // for a token, which on the stopped virtual clock would never end, and the stop waits
    // for that thread.
    qv::clock::UseReal();
    HTTPA_UnsetRequestResultCallback_Mgt(handle_);
    HTTPA_Release_Mgt();
    bellhop::SetHandler({});
  }

  // Moves the virtual clock on in small steps while pumping until the predicate holds.
  static bool AdvanceUntil(const std::function<bool()>& done) {
    return PumpUntil([&] {
      if (done()) return true;
      qv::clock::Advance(50);
      return done();
    });
  }

  static CHttpRequestMQ::TokenContext* ContextOf(const KT_StartFunctionBlock& block) {
    return static_cast<CHttpRequestMQ::TokenContext*>(block.argument);
  }

  // A request on the single processor that needs the main client's token (its answers are read
  // as the URL configuration's, whose reader takes "error_code").
  CEMHttpRequest* NewRequest() {
    CKTWebservo* service = CKTWebservo::NewInstance(REQUEST_POST);
    service->SetBody("{}\n", 3, 1);
    auto* request = new CEMHttpRequest(URL_GETCONFIG, "URL_GETCONFIG", service);
    request->SetUrl(qv::Utf8ToUtf16(server_.Url("/doc/list?client=win")).c_str());
    request->SetNeedToken(true);
    request->SetUseWebToken(false);
    request->SetResponseHandler(OnHttpReceive);
    return request;
  }

  size_t Asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }

  void AnswerToken(size_t n, int errorCode, const std::u16string& token) {
    std::vector<char> record(sizeof(int32_t) + (token.size() + 1) * sizeof(WCHAR));
    auto* result = reinterpret_cast<HTTP_TokenResult*>(record.data());
    result->errorCode = errorCode;
    std::memcpy(result->token, token.c_str(), (token.size() + 1) * sizeof(WCHAR));
    KT_StartFunctionBlock block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block = blocks_.at(n);
    }
    // What the main client does with the block; the function lives in this program here, where
    // the stand-in cannot look modules up by path, so it is called directly.
    ASSERT_EQ(0, CHttpRequestMQ::HTTP_ProcGetToken(result, block.argument));
  }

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

  static testkit::HttpServerOptions Tls() {
    testkit::HttpServerOptions options;
    options.tls = true;
    return options;
  }

  std::mutex mutex_;
  std::vector<int> codes_;
  std::vector<std::u16string> texts_;
  std::vector<KT_StartFunctionBlock> blocks_;
  std::vector<int> chatKinds_;
  std::vector<std::u16string> conversations_;
  testkit::HttpServer server_{Tls()};
  void* handle_ = nullptr;
};

TEST_F(HostTokenTest, ARejectedTokenIsAskedForAgainAndTheRepeatWaitsForIt) {
  std::atomic<int> calls{0};
  server_.Route("POST", "/doc/list", [&calls](const HttpRequest&) {
    return HttpResponse{200, {}, ++calls == 1 ? "{\"error_code\":1001}" : "{\"error_code\":0}"};
  });
  const auto queue = CHttpRequestMQ::GetInstance();
  const LONG id = queue->AddRequest(NewRequest(), false);
  ASSERT_GT(id, 0);
  ASSERT_EQ(1u, Asked());
  EXPECT_EQ(1004, codes_[0]);
  // The main client is told whose token is asked for.
  EXPECT_EQ(u"U7", texts_[0]);
  AnswerToken(0, 0, u"HT1");
  ASSERT_TRUE(PumpUntil([this] { return Asked() == 2; }));
  AnswerToken(1, 0, u"HT2");
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  EXPECT_EQ(URL_GETCONFIG, Results()[0].first);
  EXPECT_EQ(0, Results()[0].second);
  const auto requests = server_.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("client=win&token=HT1", requests[0].query);
  EXPECT_EQ("client=win&token=HT2", requests[1].query);
}

// The main client may answer a token request on its own thread before its handler returns
// (a SendMessage to its window): the queue asks with its lock left, both when a request is
// added (on the caller's thread) and when a rejected one asks again (on the processor's).
TEST_F(HostTokenTest, TheMainClientMayAnswerOnItsOwnThreadBeforeTheAskReturns) {
  std::atomic<int> calls{0};
  server_.Route("POST", "/doc/list", [&calls](const HttpRequest&) {
    return HttpResponse{200, {}, ++calls == 1 ? "{\"error_code\":1001}" : "{\"error_code\":0}"};
  });
  webhalltest::ClientThreadAnswers client([](const KT_StartFunctionBlock& block, size_t n) {
    const std::u16string token = n == 0 ? u"HT1" : u"HT2";
    std::vector<char> record(sizeof(int32_t) + (token.size() + 1) * sizeof(WCHAR));
    auto* result = reinterpret_cast<HTTP_TokenResult*>(record.data());
    std::memcpy(result->token, token.c_str(), (token.size() + 1) * sizeof(WCHAR));
    CHttpRequestMQ::HTTP_ProcGetToken(result, block.argument);
  });
  bellhop::SetHandler([&client](int, const std::u16string&, const KT_StartFunctionBlock& block) {
    return client.Handle(block);
  });
  ASSERT_GT(CHttpRequestMQ::GetInstance()->AddRequest(NewRequest(), false), 0);
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  client.Finish();
  EXPECT_EQ(2u, client.Asked());
  EXPECT_EQ(2u, client.AnsweredInTime());
  EXPECT_EQ(0, Results()[0].second);
  const auto requests = server_.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("client=win&token=HT1", requests[0].query);
  EXPECT_EQ("client=win&token=HT2", requests[1].query);
  bellhop::SetHandler({});
}

TEST_F(HostTokenTest, AFailedTokenGivesStatusTwoAndTheRequestsBehindItRun) {
  server_.Route("POST", "/doc/list", [](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
  const auto queue = CHttpRequestMQ::GetInstance();
  ASSERT_GT(queue->AddRequest(NewRequest(), false), 0);
  ASSERT_GT(queue->AddRequest(NewRequest(), false), 0);
  ASSERT_EQ(2u, Asked());
  AnswerToken(0, 5, u"");
  AnswerToken(1, 0, u"HT");
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 2; }));
  EXPECT_EQ(2, Results()[0].second);
  EXPECT_EQ(0, Results()[1].second);
  EXPECT_EQ(1u, server_.Requests().size());
}

TEST_F(HostTokenTest, ATokenThatNeverComesFailsItsRequestInTimeAndTheRequestsBehindItRun) {
  qv::clock::UseVirtual();
  server_.Route("POST", "/doc/list", [](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
  const auto queue = CHttpRequestMQ::GetInstance();
  const LONG late = queue->AddRequest(NewRequest(), false);
  ASSERT_GT(late, 0);
  ASSERT_GT(queue->AddRequest(NewRequest(), false), 0);
  ASSERT_EQ(2u, Asked());
  AnswerToken(1, 0, u"HT");
  // The head waits for its token; nothing runs before the wait is over.
  qv::clock::Advance(CHttpRequestMQ::kHostTokenWait - 1000);
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_TRUE(AdvanceUntil([] { return Results().size() == 2; }));
  EXPECT_EQ(2, Results()[0].second);
  EXPECT_EQ(0, Results()[1].second);
  ASSERT_EQ(1u, server_.Requests().size());
  EXPECT_EQ("client=win&token=HT", server_.Requests()[0].query);
  // The token that comes after all changes nothing.
  AnswerToken(0, 0, u"LATE");
  EXPECT_EQ(2u, Results().size());
}

TEST_F(HostTokenTest, ATokenForAFreedEntryDoesNotReachTheEntryThatTookItsAddress) {
  qv::clock::UseVirtual();
  server_.Route("POST", "/doc/list", [](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
  const auto queue = CHttpRequestMQ::GetInstance();
  ASSERT_GT(queue->AddRequest(NewRequest(), true), 0);
  ASSERT_TRUE(AdvanceUntil([] { return Results().size() == 1; }));
  CEMHttpRequest* second = NewRequest();
  ASSERT_GT(queue->AddRequest(second, true), 0);
  ASSERT_EQ(2u, Asked());
  // The first entry is freed; its context still travels with the main client. When the new
  // entry is made at the freed one's address, the old context names it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ContextOf(blocks_[0])->entry = ContextOf(blocks_[1])->entry;
  }
  AnswerToken(0, 0, u"OLD");
  EXPECT_EQ(nullptr, second->GetToken());
  AnswerToken(1, 0, u"NEW");
  ASSERT_TRUE(AdvanceUntil([] { return Results().size() == 2; }));
  EXPECT_EQ(0, Results()[1].second);
  ASSERT_EQ(1u, server_.Requests().size());
  EXPECT_EQ("client=win&token=NEW", server_.Requests()[0].query);
}

TEST_F(HostTokenTest, WithoutAMainClientToAskTheRequestFailsAtOnce) {
  bellhop::SetHandler({});
  EXPECT_GT(CHttpRequestMQ::GetInstance()->AddRequest(NewRequest(), true), 0);
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  EXPECT_EQ(2, Results()[0].second);
}

TEST_F(HostTokenTest, CloudMessagesAskWithTheirConversationAndWithoutOneFailAtOnce) {
  const auto queue = CHttpRequestMQ::GetInstance();
  ASSERT_GT(queue->AddRequest(new CloudRequest(CM_GET_MUC_MESSAGE, u"room@conf"), true), 0);
  ASSERT_EQ(1u, Asked());
  EXPECT_EQ(KT_NOTIFY_CLOUD_TOKEN, codes_[0]);
  EXPECT_EQ(1, chatKinds_[0]);
  EXPECT_EQ(u"room@conf", conversations_[0]);

  ASSERT_GT(queue->AddRequest(new CloudRequest(CM_GET_SUC_MESSAGE, nullptr), true), 0);
  EXPECT_EQ(1u, Asked());
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 1; }));
  EXPECT_EQ(CM_GET_SUC_MESSAGE, Results()[0].first);
  EXPECT_EQ(2, Results()[0].second);
  AnswerToken(0, 1, u"");  // the client answers every request it took
  ASSERT_TRUE(PumpUntil([] { return Results().size() == 2; }));
  EXPECT_EQ(CM_GET_MUC_MESSAGE, Results()[1].first);
}

}  // namespace
