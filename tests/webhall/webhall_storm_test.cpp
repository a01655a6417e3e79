// Several application threads call the web requests at once (the pooled URL configuration and
// web-page authentication, the single processor's document address, the e-mail runner with
// tokens from the main client, logins and stops) while the test thread, as the main client's
// window thread, takes the results and releases and initialises the library from inside a
// result callback. The seed comes from QV_STORM_SEED (or the clock) and the rounds from
// QV_STORM_ROUNDS; both are printed. Every request a call made gets one result at most, and
// exactly one unless a stop or a release came between its call and its end; nothing is left
// allocated once the library is released.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "heapwell/heapwell.h"
#include "journo/journo.h"
#include "testkit/Storm.h"
#include "WebhallFixture.h"

namespace webhalltest {
namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;

// One call that gave a request id.
struct Call {
  LONG id = 0;
  int type = 0;
  int epochBefore = 0;  // releases begun and ended before the call
  int epochAfter = 0;   // and after it
};

class StormTest : public WebhallTest {
 protected:
  void SetUp() override {
    WebhallTest::SetUp();
    urlatlas::SetServiceUrls(u"105", {Wide(server_.BaseUrl())});
    server_.Route("POST", "/common/Login.cjson", [this](const HttpRequest&) {
      return HttpResponse{200, {}, LoginAnswer("WT" + std::to_string(++logins_))};
    });
    // Every fourth configuration is refused for its token: it is sent again after a new login.
    server_.Route("POST", "/common/urlconfig.cjson", [this](const HttpRequest&) {
      if (++configs_ % 4 == 0) return HttpResponse{200, {}, "{\"error_code\":1001}"};
      return HttpResponse{200, {}, "{\"ver\":\"7\"}"};
    });
    server_.Route("POST", "/api/v1/common/getpreviewurl.cjson",
                  [](const HttpRequest&) { return HttpResponse{200, {}, "{\"error_code\":0,\"url\":\"u\"}"}; });
    server_.Route("POST", "/mail/*", [](const HttpRequest&) { return HttpResponse{200, {}, "{\"code\":3}"}; });
    // The main client answers a token request at once on the asking thread, or later on its own.
    bellhop::SetHandler([this](int, const std::u16string&, const KT_StartFunctionBlock& block) {
      if (answerAtOnce_.fetch_xor(1) == 0) {
        AnswerToken(block);
        return 0;
      }
      std::lock_guard<std::mutex> lock(lock_);
      tokenAsks_.push_back(block);
      return 0;
    });
    self_ = this;
    HTTPA_SetRequestResultCallback_Mgt(OnResult, 0, &stormHandle_);
  }

  void TearDown() override {
    HTTPA_UnsetRequestResultCallback_Mgt(stormHandle_);
    self_ = nullptr;
    WebhallTest::TearDown();
  }

  static void AnswerToken(const KT_StartFunctionBlock& block) {
    const std::u16string token = u"MT";
    std::vector<char> record(sizeof(int32_t) + (token.size() + 1) * sizeof(WCHAR));
    auto* result = reinterpret_cast<HTTP_TokenResult*>(record.data());
    std::memcpy(result->token, token.c_str(), (token.size() + 1) * sizeof(WCHAR));
    bellhop::CallStartFunction(block, result);
  }

  // The window thread's result callback: counts the result and, at the round's chosen result,
  // releases the library and initialises it again.
  static void OnResult(HTTPE_REQUESTTYPE, HTTPS_Output* output) {
    StormTest* self = self_;
    if (!self || !output) return;
    {
      std::lock_guard<std::mutex> lock(self->lock_);
      ++self->results_[output->requestId];
    }
    if (self->releaseAt_ > 0 && --self->releaseAt_ == 0) {
      // Odd while the release runs: a call that overlaps it may be taken by the queue that
      // is stopping, which drops it.
      ++self->epoch_;
      HTTPA_Release_Mgt();
      const int initialised = HTTPA_Init_Mgt();
      ++self->epoch_;
      ASSERT_EQ(1, initialised);
    }
  }

  // The main client's own thread: token requests kept for later are answered here.
  void AnswerKeptTokens() {
    std::vector<KT_StartFunctionBlock> asks;
    {
      std::lock_guard<std::mutex> lock(lock_);
      asks.swap(tokenAsks_);
    }
    for (const KT_StartFunctionBlock& block : asks) AnswerToken(block);
  }

  // One application thread's share of a round.
  void Caller(uint64_t seed, int operations) {
    std::mt19937_64 random(seed);
    const std::u16string base = Wide(server_.BaseUrl());
    for (int i = 0; i < operations; ++i) {
      Call call;
      call.epochBefore = epoch_;
      switch (random() % 7) {
        case 0:
          call.type = URL_GETCONFIG;
          call.id = HTTPA_GetUrlConfig(u"", base.c_str());
          break;
        case 1:
          call.type = HTTP_GET_H5_KELDA_AUTH_INFO;
          call.id = HTTPS_GetH5WebKeldaAuthInfo(static_cast<int>(random() % 2));
          break;
        case 2:
          call.type = DOC_GETFILEPREVIEWURL;
          call.id = HTTPS_Doc_GetDocPreviewUrl(u"d1");
          break;
        case 3:
          call.type = HTTP_EMAIL_SYNCSTATUS;
          call.id = HTTPS_EMail_SyncStatus(u"me@x");
          break;
        case 4:
          call.type = WEB_LOGIN;
          call.id = HTTPA_WebLogin();
          break;
        case 5: {
          // Stops a request made earlier in the round, if any.
          LONG target = 0;
          {
            std::lock_guard<std::mutex> lock(lock_);
            if (!calls_.empty()) target = calls_[random() % calls_.size()].id;
            stopped_.push_back(target);
          }
          HTTPA_StopRequest(target);
          continue;
        }
        default:
          std::this_thread::yield();
          continue;
      }
      call.epochAfter = epoch_;
      if (call.id <= 0) continue;
      std::lock_guard<std::mutex> lock(lock_);
      calls_.push_back(call);
    }
  }

  // The requests of the round that must have their one result: made and ended with no release
  // between, and not stopped.
  std::vector<LONG> Owed() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<LONG> owed;
    for (const Call& call : calls_) {
      if (call.epochBefore != call.epochAfter || call.epochAfter % 2 != 0 || call.epochAfter != epoch_) continue;
      if (std::find(stopped_.begin(), stopped_.end(), call.id) != stopped_.end()) continue;
      owed.push_back(call.id);
    }
    return owed;
  }

  bool AllOwedCame(const std::vector<LONG>& owed) { return Missing(owed).empty(); }

  // "id:type" of each owed request without its result.
  std::string Missing(const std::vector<LONG>& owed) {
    std::lock_guard<std::mutex> lock(lock_);
    std::string missing;
    for (LONG id : owed) {
      if (results_[id] != 0) continue;
      for (const Call& call : calls_)
        if (call.id == id) missing += " " + std::to_string(id) + ":" + std::to_string(call.type);
      // What the library logged of it.
      const std::string named[] = {"id=" + std::to_string(id) + ",", "[" + std::to_string(id) + " :"};
      for (const journo::Line& line : journo::RecentLines())
        for (const std::string& name : named)
          if (line.text.find(name) != std::string::npos) missing += "\n  " + line.text;
    }
    return missing;
  }

  static inline StormTest* self_ = nullptr;
  void* stormHandle_ = nullptr;
  std::atomic<int> logins_{0};
  std::atomic<int> configs_{0};
  std::atomic<int> answerAtOnce_{0};
  std::atomic<int> epoch_{0};
  int releaseAt_ = 0;  // the window thread's own
  std::mutex lock_;
  std::vector<KT_StartFunctionBlock> tokenAsks_;
  std::vector<Call> calls_;
  std::vector<LONG> stopped_;
  std::map<long, int> results_;
};

TEST_F(StormTest, ApplicationThreadsAndReleasesFromCallbacksCompleteEveryRequestOnce) {
  const testkit::Storm storm(8);
  const uint64_t seed = storm.seed;
  std::mt19937_64 random(seed);
  // A first request makes what lives for the process (the web token, the id source) before
  // the heap is counted.
  ASSERT_GT(HTTPA_GetUrlConfig(u"", Wide(server_.BaseUrl()).c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return CountOf(URL_GETCONFIG) == 1; }));
  HTTPA_Release_Mgt();
  ASSERT_EQ(1, HTTPA_Init_Mgt());
  const size_t liveBefore = heapwell::LiveCount("Webhall");

  constexpr int kCallers = 3;
  constexpr int kOperations = 8;
  for (int round = 0; round < storm.rounds; ++round) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      calls_.clear();
      stopped_.clear();
    }
    releaseAt_ = random() % 3 == 0 ? static_cast<int>(1 + random() % 4) : 0;
    std::vector<std::thread> callers;
    std::atomic<int> running{kCallers};
    for (int c = 0; c < kCallers; ++c) {
      const uint64_t callerSeed = random();
      callers.emplace_back([this, callerSeed, &running] {
        Caller(callerSeed, kOperations);
        --running;
      });
    }
    const bool called = PumpUntil([&] {
      AnswerKeptTokens();
      return running == 0;
    });
    for (std::thread& caller : callers) caller.join();
    ASSERT_TRUE(called) << "round " << round << ", seed " << seed;
    // A release may still come from a callback while the round's results come in; what it
    // drops is owed no more.
    ASSERT_TRUE(PumpUntil([&] {
      AnswerKeptTokens();
      return AllOwedCame(Owed());
    })) << "round " << round << ", seed " << seed << ": requests (id:type) never completed:" << Missing(Owed());
    releaseAt_ = 0;
  }
  // Whatever is still on its way is let go with the library.
  HTTPA_Release_Mgt();
  AnswerKeptTokens();
  PumpUntil([] { return true; });
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (const auto& [id, count] : results_) EXPECT_LE(count, 1) << "request " << id << ", seed " << seed;
  }
  EXPECT_EQ(liveBefore, heapwell::LiveCount("Webhall")) << "seed " << seed;
  ASSERT_EQ(1, HTTPA_Init_Mgt());
}

}  // namespace
}  // namespace webhalltest
