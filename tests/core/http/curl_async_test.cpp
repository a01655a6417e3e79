/*
 * Runs the background HTTP objects against a local TLS server: a download, a one-shot GET, a long
 * poll that repeats its POST, and the request manager. Each works on a thread of its own, so a
 * test starts it, waits for its finished state, and then reads the result, the log and the
 * server's request list. The objects are reference counted and given back with Release. The last
 * tests look at that Release itself: called from outside, it must not return before the thread has
 * ended; called inside a callback, it must leave the thread to finish alone.
 */
#include "core/http/CurlAsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "core/http/HttpManager.h"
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
    // A new server for each test means its request list starts empty, which the counts below rely
    // on.
    server_ = std::make_unique<HttpServer>(options);
  }
  // As a fixture member it is destroyed after the test body's locals, so a handler that may still
  // be running by then has to own its state.
  std::unique_ptr<HttpServer> server_;
};

// Collects a download's body. OnRecvData runs on the download's thread while Data is called from
// the test, hence the lock; the stop flag is atomic for the same reason.
class Sink : public CRefenceWrap<ICURLDownloadStream> {
 public:
  int32_t OnRecvData(const uint8_t* data, int32_t count) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_data.append(reinterpret_cast<const char*>(data), count);
    // Returning the full count reports the whole piece as taken.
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

// One server answer and where its body must end up. With both flags false, as for the 404, the
// body is kept in neither place.
struct DownloadCase {
  const char* name;
  HttpResponse answer;
  bool toStream;    // the body reaches the stream
  bool toReply;     // the body stays in the download's own buffer
  bool succeeds;    // result 0
};

TEST_F(CurlAsyncTest, DownloadRoutesTheBodyByStatusAndContentType) {
  // Large enough that libcurl by default delivers it in several pieces, so the sink must join them
  // in order.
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
    // The handler refers to the loop's row, which stays valid because the download has finished
    // before the loop moves on.
    server_->Route("GET", "/file", [&](const HttpRequest&) { return c.answer; });
    auto* sink = new Sink();
    auto* download = new CCURLDownload();
    ASSERT_TRUE(download->Open(false, nullptr, nullptr));
    download->SetURL(server_->Url("/file").c_str(), nullptr);
    // The result reads 300 before the start, so a 0 seen later is not just the initial value.
    EXPECT_EQ(300, download->result());
    EXPECT_EQ(0, download->Start(sink));
    // The result and the reply belong to the worker until it stops, so they are read only after
    // this wait.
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
  // Set before Start, so the worker sees the stop on its first check and no request goes out.
  sink->stopped = true;
  auto* download = new CCURLDownload();
  ASSERT_TRUE(download->Open(false, nullptr, nullptr));
  download->SetURL(server_->Url("/never").c_str(), nullptr);
  download->Start(sink);
  ASSERT_TRUE(WaitFor([&] { return !download->running(); }));
  // A stop is reported with libcurl's timeout code, although no time limit ran out here.
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, download->result());
  EXPECT_TRUE(server_->Requests().empty());
  download->Release();
  sink->Release();
}

TEST_F(CurlAsyncTest, GetAsyncRunsOneRequestInItsLife) {
  server_->Route("GET", "/query", [](const HttpRequest& r) {
    // The handler echoes the request headers in its body, so the reply check below also proves
    // what was sent, including the XML content type on a GET.
    return HttpResponse{.body = "type=" + r.Header("Content-Type") + " extra=" + r.Header("X-Extra")};
  });
  auto* get = new CCURLGetAsync();
  // The header and the time limit must be in place before Get, which starts the thread.
  get->extraHeader.assign("X-Extra: 1");
  get->timeout = 10;
  get->Get(server_->Url("/query").c_str());
  ASSERT_TRUE(WaitFor([&] { return get->done(); }));
  EXPECT_EQ(0, get->result());
  EXPECT_STREQ("type=text/xml; charset=utf-8 extra=1", get->reply().c_str());
  // The object is spent after one request: a second Get only writes a log line, and the server's
  // count stays at 1.
  get->Get(server_->Url("/query").c_str());
  EXPECT_TRUE(journo::Contains("the thread is already running", "client_debug"));
  EXPECT_EQ(1u, server_->Requests().size());
  get->Release();

  auto* failing = new CCURLGetAsync();
  // Nothing is expected to listen on port 1, so the connection is refused and libcurl's code 7
  // appears in both the result and the log.
  failing->Get("https://127.0.0.1:1/query");
  ASSERT_TRUE(WaitFor([&] { return failing->done(); }));
  EXPECT_EQ(CURLE_COULDNT_CONNECT, failing->result());
  EXPECT_TRUE(journo::Contains("restart file send quer info failed : code = 7", "client_debug"));
  failing->Release();
}

// Steers the long poll through its return values: 0 asks for another POST and 1 ends it.
class Poller : public CRefenceWrap<ICURLPostAsyncExDelegate> {
 public:
  bool IsStopped() override { return stop.load(); }
  int32_t OnResult(int32_t code, const char* reply) override {
    std::lock_guard<std::mutex> lock(m_lock);
    results.push_back(std::to_string(code) + ":" + reply);
    // The first two results return 0 and the third returns 1, so exactly three POSTs are made.
    return results.size() >= 3 ? 1 : 0;
  }
  int32_t OnFailed(int32_t code) override {
    std::lock_guard<std::mutex> lock(m_lock);
    failures.push_back(code);
    return 1;
  }
  std::atomic<bool> stop{false};
  // Tests read both vectors without the lock, which is sound only once the poll has finished.
  std::vector<std::string> results;
  std::vector<int32_t> failures;

 private:
  std::mutex m_lock;
};

TEST_F(CurlAsyncTest, LongPollPostsUntilTheDelegateEndsIt) {
  std::atomic<int> count{0};
  server_->Route("POST", "/http-bind", [&](const HttpRequest& r) {
    // A question mark is added unless the request body is exactly <body/>, so the expected replies
    // check the posted body as well as the count.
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
  // An HTTP error status goes to OnFailed with the status as its code, not to OnResult.
  EXPECT_EQ(std::vector<int32_t>{503}, poller->failures);
  EXPECT_TRUE(journo::Contains("Post request failed : code = 503.", "client_debug"));
  EXPECT_TRUE(journo::Contains("Aborting while request failed.", "client_debug"));
  // A finished poll cannot be started again; it still answers that its thread is running.
  poll->StartPost("127.0.0.1", server_->Port(), true, "/http-bind");
  EXPECT_TRUE(journo::Contains("the thread is already running"));
  poll->Release();
  poller->Release();
}

// Whether a thread of this process has that name.
bool ThreadNamed(const std::string& name) {
  // With an error code passed in, a directory that cannot be opened gives an empty walk instead of
  // an exception.
  std::error_code failed;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
    std::string comm;
    // A thread may end between the listing and this read; the name then stays empty and matches
    // nothing.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    // Linux cuts thread names at 15 characters, so a longer name would never match here.
    if (comm == name) return true;
  }
  return false;
}

// A server that takes the request and holds its answer until the test lets it go. The
// state outlives this object: the server's thread may still be leaving the handler.
class HeldAnswers {
 public:
  explicit HeldAnswers(HttpServer& server) {
    // Both methods are needed: the download and the get send GET, the manager sends POST.
    for (const char* method : {"GET", "POST"})
      server.Route(method, "/held", [state = m_state](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(state->lock);
        state->arrived = true;
        state->changed.notify_all();
        // Waiting gives up the lock, so WaitArrived and the destructor can get in. The bound keeps
        // a broken test from holding the server's thread for good.
        state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->letGo; });
        return HttpResponse{.body = "late"};
      });
  }
  ~HeldAnswers() {
    std::lock_guard<std::mutex> lock(m_state->lock);
    m_state->letGo = true;
    m_state->changed.notify_all();
  }
  // The arrived flag is never cleared, so each request to be watched needs a new HeldAnswers.
  bool WaitArrived() {
    std::unique_lock<std::mutex> lock(m_state->lock);
    return m_state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_state->arrived; });
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool arrived = false;
    bool letGo = false;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct InFlightCase {
  const char* name;
  const char* thread;  // the name the object gives its thread
  // Starts the request to the URL; returns the release of the object (and what it uses).
  std::function<std::function<void()>(const std::string& url)> start;
};

// An application that ends its process right after letting go of these objects must find
// their threads gone, not still inside libcurl while the process tears its libraries down.
TEST_F(CurlAsyncTest, TheLastReleaseEndsTheRequestInFlightAndItsThread) {
  const std::vector<InFlightCase> cases = {
      {"download", "qv-curl-dl",
       [](const std::string& url) -> std::function<void()> {
         auto* sink = new Sink();
         auto* download = new CCURLDownload();
         download->Open(false, nullptr, nullptr);
         download->SetURL(url.c_str(), nullptr);
         download->Start(sink);
         // The download goes first because its thread may still be using the sink.
         return [download, sink] {
           download->Release();
           sink->Release();
         };
       }},
      {"get", "qv-curl-get",
       [](const std::string& url) -> std::function<void()> {
         auto* get = new CCURLGetAsync();
         get->Get(url.c_str());
         return [get] { get->Release(); };
       }},
      {"http requests", "qv-http-tasks",
       [](const std::string& url) -> std::function<void()> {
         auto* manager = new CHttpManager();
         manager->AddTask(HttpTaskInfo{.body = "{}", .url = url, .headers = {}});
         manager->Query();
         return [manager] { manager->Release(); };
       }},
  };
  for (const InFlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives until the end of the row, so the answer is still held back during the release, which
    // therefore has to break off the transfer rather than wait for it.
    HeldAnswers held(*server_);
    const std::function<void()> release = c.start(server_->Url("/held"));
    ASSERT_TRUE(held.WaitArrived());
    // Proves the thread name is right; otherwise a misspelt name would let the check after the
    // release pass.
    ASSERT_TRUE(ThreadNamed(c.thread));
    release();
    // Looked at once, without waiting: the thread must be gone by the time the release returns.
    EXPECT_FALSE(ThreadNamed(c.thread)) << "the release returned while the request's thread still ran";
  }
}

class SelfReleasingSink : public Sink {
 public:
  int32_t OnRecvData(const uint8_t* data, int32_t count) override {
    Sink::OnRecvData(data, count);
    // The owner lets go of the download from inside its own callback.
    if (CCURLDownload* held = download.exchange(nullptr)) held->Release();
    return count;
  }
  // The callback swaps this for null, so only the first of several pieces releases the download.
  std::atomic<CCURLDownload*> download{nullptr};
};

class SelfReleasingRequests : public CHttpManager {
 public:
  explicit SelfReleasingRequests(std::atomic<bool>& gone) : m_gone(gone) {}
  // Tells the test that the object was really destroyed, which it could not ask the object itself.
  ~SelfReleasingRequests() override { m_gone = true; }
  int32_t OnRequestSuccess(const HttpTaskInfo*, const char*) override {
    // Gives up the test's only reference, so nothing after this line may rely on the object's
    // members.
    Release();
    return 0;
  }

 private:
  // The flag belongs to the test and must outlive the object, whose destructor writes to it.
  std::atomic<bool>& m_gone;
};

// A release from inside the object's own callback cannot wait for the thread it is on: the
// thread ends by itself and the object goes with it, nothing used after it went.
TEST_F(CurlAsyncTest, AReleaseFromInsideItsOwnCallbackLeavesTheObjectToItsThread) {
  server_->Route("GET", "/file", [](const HttpRequest&) {
    return HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = std::string(300000, 'f')};
  });
  server_->Route("POST", "/token", [](const HttpRequest&) { return HttpResponse{.body = "{}"}; });

  auto* sink = new SelfReleasingSink();
  auto* download = new CCURLDownload();
  ASSERT_TRUE(download->Open(false, nullptr, nullptr));
  download->SetURL(server_->Url("/file").c_str(), nullptr);
  // Stored before Start, because the first callback may come as soon as the thread runs. After
  // Start the test no longer touches the download.
  sink->download = download;
  download->Start(sink);
  // A null pointer shows only that the callback let go; the thread may still be inside it. The
  // sink is released once the thread's name is gone too.
  EXPECT_TRUE(WaitFor([&] { return sink->download.load() == nullptr && !ThreadNamed("qv-curl-dl"); }));
  sink->Release();

  std::atomic<bool> gone{false};
  auto* requests = new SelfReleasingRequests(gone);
  requests->AddTask(HttpTaskInfo{.body = "{}", .url = server_->Url("/token"), .headers = {}});
  ASSERT_TRUE(requests->Query());
  // The requests pointer may already dangle after Query, so the wait looks only at the flag and
  // the thread's name.
  EXPECT_TRUE(WaitFor([&] { return gone.load() && !ThreadNamed("qv-http-tasks"); }));
}

}  // namespace
