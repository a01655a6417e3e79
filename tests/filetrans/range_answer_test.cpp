// The no-byte rule of an upload's range POST: a file server that took the whole range and
// takes its time to answer (storing it) is waited for, up to kAnswerWaitStalls stall times;
// one that stops reading the range, or never answers it, fails the POST with libcurl's 28.
// The stall time is shortened for the tests (eimtest.ini [TEST] stall_seconds).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/http/CurlRequest.h"
#include "filetrans/FTHttpEngine.h"
#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "testkit/TestIni.h"

namespace wirelane::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kStall = 2;

// One range POST of the engine's upload to `url`: the status, or libcurl's code.
std::future<int32_t> PostRange(const std::string& url, const std::string& body) {
  return std::async(std::launch::async, [url, body] {
    CFTHttpCURL engine;
    engine.SetCallback(nullptr, nullptr);
    engine.SetUrl(url.c_str());
    engine.AddHeader("Content-Type: multipart/form-data; boundary=--x");
    return engine.Post(body.data(), static_cast<int32_t>(body.size()));
  });
}

TEST(RangeAnswer, AServerThatStoresTheRangeSlowlyIsWaitedForAndOneThatStopsReadingItFails) {
  const testkit::TestIni ini{"[TEST]\nstall_seconds=" + std::to_string(kStall) + "\n"};
  const std::string body(1 << 20, 'r');
  // Answers five stall times after the whole range arrived (well past libcurl's own speed
  // check of two seconds), and well within the wait for an answer.
  testkit::HttpServer slow;
  slow.Route("POST", "/upload", [&](const testkit::HttpRequest& request) {
    testkit::HttpResponse response;
    response.body = request.body == body ? "{\"code\":0}" : "{\"code\":1}";
    response.delayBeforeHeaders = std::chrono::seconds(5 * kStall);
    return response;
  });
  testkit::HttpServer healthy;
  healthy.Route("POST", "/upload", [](const testkit::HttpRequest&) { return testkit::HttpResponse{}; });
  testkit::HostileRelay stops(healthy.Port());
  stops.StopReading();

  auto slowRun = PostRange(slow.Url("/upload"), body);
  // Larger than what the sockets between take in, so that the range stops short of its end.
  auto stopsRun = PostRange("http://127.0.0.1:" + std::to_string(stops.Port()) + "/upload", std::string(16 << 20, 's'));
  // Generous, only so that a fault fails instead of hanging.
  ASSERT_EQ(slowRun.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(stopsRun.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(slowRun.get(), 200) << "a server storing the range was given up on";
  EXPECT_EQ(stopsRun.get(), CURLE_OPERATION_TIMEDOUT);
}

// A file server that took the whole range and never answers: the POST fails once the wait
// for an answer has passed.
TEST(RangeAnswer, AServerThatNeverAnswersTheWholeRangeFailsAfterTheWaitForAnAnswer) {
  const testkit::TestIni ini{"[TEST]\nstall_seconds=1\n"};
  testkit::SilentServer silent;
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.AllowSlowAnswer();
  post.SetURL(("http://127.0.0.1:" + std::to_string(silent.Port()) + "/upload").c_str(), nullptr);
  post.stopping = true;  // one try, no retry by address
  const std::string body(65536, 'r');
  auto run = std::async(std::launch::async, [&] { return post.PostBufferEx(body.data(), static_cast<int32_t>(body.size()), -1); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(6 * kAnswerWaitStalls)), std::future_status::ready)
      << "still waiting on a server that never answers";
  EXPECT_EQ(run.get(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(post.totalTime(), kAnswerWaitStalls - 1.0);
}

}  // namespace
}  // namespace wirelane::test
