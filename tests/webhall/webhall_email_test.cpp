#include <json/json.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "ClientThreadAnswers.h"
#include "heapwell/heapwell.h"
#include "WebhallFixture.h"
#include "recordhub/recordhub.h"

namespace webhalltest {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// The main client's side of token requests: it keeps each block and answers later, on the
// test thread, as the client would on its own thread.
class MailTest : public WebhallTest {
 protected:
  void SetUp() override {
    WebhallTest::SetUp();
    recordhub::SetCurrentUser(u"U5", u"C5", true);
    bellhop::SetHandler([this](int code, const std::u16string& text, const KT_StartFunctionBlock& block) {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
      texts_.push_back(text);
      blocks_.push_back(block);
      return 0;
    });
    server_.Route("POST", "/mail/*", [](const HttpRequest&) { return HttpResponse{200, {}, "{\"code\":3,\"addr\":\"a\"}"}; });
  }

  void TearDown() override {
    WebhallTest::TearDown();
    recordhub::SetCurrentUser(u"", u"", true);
  }

  size_t AskedTokens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }

  // Calls the start function of the n-th token request with a token result.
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
    ASSERT_EQ(0, bellhop::CallStartFunction(block, result));
  }

  static Json::Value BodyOf(const HttpRequest& request) {
    Json::Value body;
    Json::Reader().parse(request.body, body);
    return body;
  }

  std::mutex mutex_;
  std::vector<int> codes_;
  std::vector<std::u16string> texts_;  // the text each token request named
  std::vector<KT_StartFunctionBlock> blocks_;
};

TEST_F(MailTest, AStoredTokenServesOneRequestAndTheNextAsksTheMainClient) {
  HTTPS_EMail_SetToken(u"MT0");
  EXPECT_EQ(1, HTTPS_EMail_TokenExist());
  const LONG first = HTTPS_EMail_SyncStatus(u"me@x");
  ASSERT_GT(first, 0);
  EXPECT_EQ(0, HTTPS_EMail_TokenExist());
  const LONG second = HTTPS_EMail_SyncStatus(u"me@x");
  ASSERT_GT(second, 0);
  ASSERT_EQ(1u, AskedTokens());
  EXPECT_EQ(1004, codes_[0]);
  EXPECT_EQ(u"U5", texts_[0]);  // the current user's id, as every token request names it

  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_SYNCSTATUS) == 1; }));
  AnswerToken(0, 0, u"MT1");
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_SYNCSTATUS) == 2; }));

  const auto sent = RequestsTo("/mail/status.cjson");
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("cid=C1&uid=U1&client=win&puse=win", sent[0].query);
  EXPECT_EQ("{\"jid\":\"me@x\",\"token\":\"MT0\"}\n", sent[0].body);
  EXPECT_EQ("MT1", BodyOf(sent[1])["token"].asString());
  for (const Result& result : Results()) {
    EXPECT_EQ(203, result.status);  // "code" 3
    EXPECT_EQ(u"me@x", result.userData);
    EXPECT_TRUE(result.hasResult);
  }
  EXPECT_EQ(first, Results()[0].requestId);
  EXPECT_EQ(second, Results()[1].requestId);
}

TEST_F(MailTest, PermissionsWithoutTheStoredTokenFlagAskTheMainClientAndAFailedTokenGivesStatusTwo) {
  HTTPS_EMail_SetToken(u"MT0");
  ASSERT_GT(HTTPS_EMail_GetPermissions(u"me@x", 0), 0);
  EXPECT_EQ(1, HTTPS_EMail_TokenExist());
  ASSERT_EQ(1u, AskedTokens());
  AnswerToken(0, 9, u"");
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_PERMISIONS) == 1; }));
  EXPECT_EQ(2, Results()[0].status);
  EXPECT_TRUE(server_.Requests().empty());
}

// The main client may answer on its own thread before its handler returns (a SendMessage to
// its window): the runner asks with its lock left.
TEST_F(MailTest, TheMainClientMayAnswerOnItsOwnThreadBeforeTheAskReturns) {
  ClientThreadAnswers client([](const KT_StartFunctionBlock& block, size_t) {
    const std::u16string token = u"MT7";
    std::vector<char> record(sizeof(int32_t) + (token.size() + 1) * sizeof(WCHAR));
    auto* result = reinterpret_cast<HTTP_TokenResult*>(record.data());
    std::memcpy(result->token, token.c_str(), (token.size() + 1) * sizeof(WCHAR));
    bellhop::CallStartFunction(block, result);
  });
  bellhop::SetHandler([&client](int, const std::u16string&, const KT_StartFunctionBlock& block) {
    return client.Handle(block);
  });
  ASSERT_GT(HTTPS_EMail_GetPermissions(u"me@x", 0), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_PERMISIONS) == 1; }));
  client.Finish();
  bellhop::SetHandler({});
  EXPECT_EQ(1u, client.Asked());
  EXPECT_EQ(1u, client.AnsweredInTime());
  const auto sent = RequestsTo("/mail/startquerymail.cjson");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("MT7", BodyOf(sent[0])["token"].asString());
}

// A request whose token could not be had gave its one result; cancelling the tasks later
// gives it no second one.
TEST_F(MailTest, ARequestFailedForItsTokenIsNotCancelledAgain) {
  ASSERT_GT(HTTPS_EMail_GetPermissions(u"me@x", 0), 0);
  ASSERT_EQ(1u, AskedTokens());
  AnswerToken(0, 9, u"");
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_PERMISIONS) == 1; }));
  EXPECT_EQ(2, Results().back().status);
  HTTPS_EMail_RemoveAllTask();
  // A request queued after the cancel shows, by its own result, that the window's messages
  // have all been read.
  HTTPS_EMail_SetToken(u"MT1");
  ASSERT_GT(HTTPS_EMail_FreePermissions(u"me@x"), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_FREEPERMISSIONS) == 1; }));
  EXPECT_EQ(1u, CountOf(HTTP_EMAIL_PERMISIONS));
}

// A result posted to the window and not read yet when the library is released goes with it,
// its output and the request's payload freed.
TEST_F(MailTest, AResultNotReadYetWhenTheLibraryIsReleasedIsLetGoWithIt) {
  const size_t before = heapwell::LiveCount("Webhall");
  HTTPS_EMail_SetToken(u"MT0");
  ASSERT_GT(HTTPS_EMail_SyncStatus(u"me@x"), 0);
  // Waits, without reading it, until the result is in this thread's queue.
  MSG message;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!PeekMessageW(&message, nullptr, WM_HTTP_REQUEST_RESULT, WM_HTTP_REQUEST_RESULT, PM_NOREMOVE) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(WM_HTTP_REQUEST_RESULT, message.message);
  HTTPA_Release_Mgt();
  EXPECT_EQ(before, heapwell::LiveCount("Webhall"));
  EXPECT_EQ(0u, CountOf(HTTP_EMAIL_SYNCSTATUS));
  ASSERT_EQ(1, HTTPA_Init_Mgt());
}

TEST_F(MailTest, ArgumentsThatCannotMakeARequestQueueNothing) {
  EXPECT_EQ(0, HTTPS_EMail_SyncStatus(u""));
  EXPECT_EQ(0, HTTPS_EMail_FreePermissions(nullptr));
  EXPECT_EQ(0, HTTPS_EMail_NotifyNewEmail(nullptr));
  HTTPS_EMail_New empty{};
  EXPECT_EQ(0, HTTPS_EMail_NotifyNewEmail(&empty));
  EXPECT_EQ(0u, AskedTokens());
}

TEST_F(MailTest, ANewMailNoticeListsItsAccountsAndCancelAllReturnsAnUnusedToken) {
  HTTPS_EMail_New* notice = HTTPS_EMail_New_New();
  WCHAR jid[] = u"me@x";
  notice->jid = jid;
  HTTPS_EMail_NewAccount account{};
  WCHAR id[] = u"7";
  WCHAR name[] = u"me@mail";
  account.accountid = id;
  account.account = name;
  HTTPS_EMail_NewAccount* accounts[] = {nullptr, &account};
  notice->accounts = accounts;
  notice->accountCount = 2;
  HTTPS_EMail_SetToken(u"MT0");
  ASSERT_GT(HTTPS_EMail_NotifyNewEmail(notice), 0);
  // The library kept its own copy.
  notice->jid = nullptr;
  notice->accounts = nullptr;
  notice->accountCount = 0;
  notice->head.release(notice);
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_NEW) == 1; }));
  const auto sent = RequestsTo("/mail/newmail.cjson");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("{\"accounts\":[{\"account\":\"me@mail\",\"accountid\":\"7\"}],\"jid\":\"me@x\",\"token\":\"MT0\"}\n",
            sent[0].body);

  // A request waiting for its token is cancelled with one result; a token it already held
  // goes back to the store.
  ASSERT_GT(HTTPS_EMail_FreePermissions(u"me@x"), 0);
  ASSERT_EQ(1u, AskedTokens());
  HTTPS_EMail_RemoveAllTask();
  ASSERT_TRUE(PumpUntil([] { return CountOf(HTTP_EMAIL_FREEPERMISSIONS) == 1; }));
  EXPECT_EQ(0, Results().back().status);
  AnswerToken(0, 0, u"LATE");  // the request is gone: nothing happens
  EXPECT_EQ(0, HTTPS_EMail_TokenExist());
  EXPECT_TRUE(RequestsTo("/mail/stopquerymail.cjson").empty());
}

}  // namespace
}  // namespace webhalltest
