#include "core/http/CurlAsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "journo/journo.h"
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::TestCA;
using namespace wirelane;
using http_test::WaitFor;


class CurlAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_test::TrustTestCa();
    HttpServerOptions options;
    options.tls = true;
    server_ = std::make_unique<HttpServer>(options);
  }
  std::unique_ptr<HttpServer> server_;
};

class Sink : public CRefenceWrap<ICURLDownloadStream> {
 public:
  int32_t OnRecvData(const uint8_t* data, int32_t count) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_data.append(reinterpret_cast<const char*>(data), count);
    return count;
  }
  bool IsStopped() override { return stopped.load(); }
  std::string Data() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data;
  }
  std::atomic<bool> stopped{false};

 private:
  std::mutex m_lock;
  std::string m_data;
};

struct DownloadCase {
  const char* name;
  HttpResponse answer;
  bool toStream;    // the body reaches the stream
  bool toReply;     // the body stays in the download's own buffer
  bool succeeds;    // result 0
};

TEST_F(CurlAsyncTest, DownloadRoutesTheBodyByStatusAndContentType) {
  std::string file(200000, 'f');
  const std::vector<DownloadCase> cases = {
      {"file", HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = file}, true, false,
       true},
      {"json answer", HttpResponse{.headers = {{"Content-Type", "application/json;charset=UTF-8"}}, .body = "{\"code\":5}"},
       false, true, true},
      {"not found", HttpResponse{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "gone"}, false,
       false, false},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Route("GET", "/file", [&](const HttpRequest&) { return c.answer; });
    auto* sink = new Sink();
    auto* download = new CCURLDownload();
    ASSERT_TRUE(download->Open(false, nullptr, nullptr));
    download->SetURL(server_->Url("/file").c_str(), nullptr);
    EXPECT_EQ(300, download->result());
    EXPECT_EQ(0, download->Start(sink));
    ASSERT_TRUE(WaitFor([&] { return !download->running(); }));
    EXPECT_EQ(c.succeeds, download->result() == 0) << download->result();
    EXPECT_EQ(c.toStream ? c.answer.body : std::string(), sink->Data());
    EXPECT_EQ(c.toReply ? c.answer.body : std::string(), std::string(download->reply().text()));
    EXPECT_EQ("GET", server_->Requests().back().method);
    download->Release();
    sink->Release();
  }
}

TEST_F(CurlAsyncTest, StoppedStreamEndsTheDownloadBeforeItStarts) {
  auto* sink = new Sink();
  sink->stopped = true;
  auto* download = new CCURLDownload();
  ASSERT_TRUE(download->Open(false, nullptr, nullptr));
  download->SetURL(server_->Url("/never").c_str(), nullptr);
  download->Start(sink);
  ASSERT_TRUE(WaitFor([&] { return !download->running(); }));
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, download->result());
  EXPECT_TRUE(server_->Requests().empty());
  download->Release();
  sink->Release();
}

TEST_F(CurlAsyncTest, GetAsyncRunsOneRequestInItsLife) {
  server_->Route("GET", "/query", [](const HttpRequest& r) {
    return HttpResponse{.body = "type=" + r.Header("Content-Type") + " extra=" + r.Header("X-Extra")};
  });
  auto* get = new CCURLGetAsync();
  get->extraHeader.assign("X-Extra: 1");
  get->timeout = 10;
  get->Get(server_->Url("/query").c_str());
  ASSERT_TRUE(WaitFor([&] { return get->done(); }));
  EXPECT_EQ(0, get->result());
  EXPECT_STREQ("type=text/xml; charset=utf-8 extra=1", get->reply().c_str());
  get->Get(server_->Url("/query").c_str());
  EXPECT_TRUE(journo::Contains("the thread is already running", "client_debug"));
  EXPECT_EQ(1u, server_->Requests().size());
  get->Release();

  auto* failing = new CCURLGetAsync();
  failing->Get("https://127.0.0.1:1/query");
  ASSERT_TRUE(WaitFor([&] { return failing->done(); }));
  EXPECT_EQ(CURLE_COULDNT_CONNECT, failing->result());
  EXPECT_TRUE(journo::Contains("restart file send quer info failed : code = 7", "client_debug"));
  failing->Release();
}

class Poller : public CRefenceWrap<ICURLPostAsyncExDelegate> {
 public:
  bool IsStopped() override { return stop.load(); }
  int32_t OnResult(int32_t code, const char* reply) override {
    std::lock_guard<std::mutex> lock(m_lock);
    results.push_back(std::to_string(code) + ":" + reply);
    return results.size() >= 3 ? 1 : 0;
  }
  int32_t OnFailed(int32_t code) override {
    std::lock_guard<std::mutex> lock(m_lock);
    failures.push_back(code);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::vector<std::string> results;
  std::vector<int32_t> failures;

 private:
  std::mutex m_lock;
};

TEST_F(CurlAsyncTest, LongPollPostsUntilTheDelegateEndsIt) {
  std::atomic<int> count{0};
  server_->Route("POST", "/http-bind", [&](const HttpRequest& r) {
    return HttpResponse{.body = "<body n='" + std::to_string(++count) + "'/>" + (r.body == "<body/>" ? "" : "?")};
  });
  auto* poller = new Poller();
  auto* poll = new CCURLPostAsyncEx(poller);
  poll->StartPost("127.0.0.1", server_->Port(), true, "/http-bind");
  ASSERT_TRUE(WaitFor([&] { return poll->finished(); }));
  EXPECT_EQ((std::vector<std::string>{"200:<body n='1'/>", "200:<body n='2'/>", "200:<body n='3'/>"}), poller->results);
  for (const HttpRequest& r : server_->Requests()) {
    EXPECT_EQ("text/xml; charset=utf-8", r.Header("Content-Type"));
    EXPECT_EQ("/http-bind", r.path);
  }
  poll->Release();
  poller->Release();
}

TEST_F(CurlAsyncTest, LongPollReportsAFailedPostAndStops) {
  server_->Route("POST", "/http-bind", [](const HttpRequest&) { return HttpResponse{.status = 503, .body = "busy"}; });
  auto* poller = new Poller();
  auto* poll = new CCURLPostAsyncEx(poller);
  poll->StartPost("127.0.0.1", server_->Port(), true, "/http-bind");
  ASSERT_TRUE(WaitFor([&] { return poll->finished(); }));
  EXPECT_EQ(std::vector<int32_t>{503}, poller->failures);
  EXPECT_TRUE(journo::Contains("Post request failed : code = 503.", "client_debug"));
  EXPECT_TRUE(journo::Contains("Aborting while request failed.", "client_debug"));
  poll->StartPost("127.0.0.1", server_->Port(), true, "/http-bind");
  EXPECT_TRUE(journo::Contains("the thread is already running"));
  poll->Release();
  poller->Release();
}

}  // namespace
