// The web-service client's answers: read whole up to a bound that no service's answer
// reaches, and a peer that keeps sending past it is cut off with a clear error. Its waits: a
// connect that gets no answer, an upload whose bytes stop moving, and a cut from another
// thread each end the exchange within their bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "testkit/TempFolder.h"
#include "webservo/records.h"
#include "webservo/webservo.h"
#include "win32/textconv.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

struct Answer {
  int result = -1;
  std::string error;
  size_t length = 0;
};

Answer Get(std::uint16_t port) {
  CKTWebservo* request = CKTWebservo::NewInstance(REQUEST_GET);
  request->SetServer("127.0.0.1", port, "/answer");
  request->SetTimeout(120000);
  Answer answer;
  answer.result = request->Execute(0, WEBSERVO_SCHEME_HTTP, 0);
  char* error = request->GetErrorText();
  answer.error = error ? error : "";
  request->FreeErrorText(error);
  char* body = nullptr;
  answer.length = static_cast<size_t>(request->ReadAnswer(&body));
  if (body) request->FreeAnswer(body);
  CKTWebservo::FreeInstance(request);
  return answer;
}

TEST(WebservoAnswers, ALargeAnswerBelowTheBoundIsReadWhole) {
  testkit::EndlessReplyOptions options;
  options.head = kHead;
  options.limit = std::string(kHead).size() + 16 * kMiB;
  testkit::EndlessReplyServer server(options);
  const Answer answer = Get(server.Port());
  EXPECT_EQ(answer.result, 0) << answer.error;
  EXPECT_EQ(answer.length, 16 * kMiB);
}

TEST(WebservoAnswers, AnAnswerThatNeverEndsIsCutOffAtTheBound) {
  testkit::EndlessReplyOptions options;
  options.head = kHead;
  testkit::EndlessReplyServer server(options);
  const Answer answer = Get(server.Port());
  EXPECT_NE(answer.result, 0);
  EXPECT_NE(answer.error.find("the answer is larger than 64 MiB"), std::string::npos) << answer.error;
  EXPECT_EQ(answer.length, 0u);
  ASSERT_TRUE(server.WaitClientClosed());
  // What the sockets' buffers held beyond the bound when the client hung up.
  EXPECT_LT(server.BytesSent(), 96 * kMiB);
}

struct Outcome {
  int result = 0;
  std::string error;
  std::chrono::steady_clock::duration took{};
};

Outcome Exchange(CKTWebservo* request, int scheme = WEBSERVO_SCHEME_HTTP) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  outcome.result = request->Execute(2, scheme, -1);
  outcome.took = std::chrono::steady_clock::now() - start;
  char* error = request->GetErrorText();
  outcome.error = error ? error : "";
  request->FreeErrorText(error);
  return outcome;
}

// Each exchange's total is a minute, far past the bound a test expects, so that a bound that
// does not hold fails the test instead of hanging it.
constexpr int kTotalMs = 60000;

// An upload of a file far larger than the sockets' buffers, so that a server that stops
// reading holds the client's send.
class WebservoWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = folder_.Write("upload.bin", std::string(24 * kMiB, 'u'));
    server_.Route("POST", "/upload", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "ok"}; });
  }

  CKTWebservo* NewUpload(std::uint16_t port) {
    CKTWebservo* request = CKTWebservo::NewInstance(REQUEST_UPLOAD);
    request->SetServer("127.0.0.1", port, "/upload");
    request->AddTextValue("name", "value");
    const std::u16string path = qv::Utf8ToUtf16(file_);
    request->AddFileValue("file", "upload.bin", path.c_str());
    request->SetTimeout(kTotalMs);
    return request;
  }

  testkit::TempFolder folder_;
  std::string file_;
  testkit::HttpServer server_;
};

TEST_F(WebservoWaits, AnUploadTheServerStopsReadingEndsAtTheStallLimit) {
  testkit::HostileRelay relay(server_.Port());
  relay.StopReading();
  CKTWebservo* request = NewUpload(relay.Port());
  request->SetStallTimeout(1500);
  const Outcome outcome = Exchange(request);
  CKTWebservo::FreeInstance(request);
  EXPECT_EQ(outcome.result, 28);
  EXPECT_NE(outcome.error.find("no bytes moved for 1500 ms"), std::string::npos) << outcome.error;
  EXPECT_LT(outcome.took, std::chrono::seconds(30));
}

TEST_F(WebservoWaits, ACutFromAnotherThreadEndsAStalledExchange) {
  testkit::StalledServer silent(testkit::Stall::NoAnswer);
  CKTWebservo* request = CKTWebservo::NewInstance(REQUEST_POST);
  request->SetServer("127.0.0.1", silent.Port(), "/metrics");
  request->SetBody("packet", -1, 1);
  request->SetTimeout(kTotalMs);
  auto running = std::async(std::launch::async, [request] { return Exchange(request); });
  ASSERT_TRUE(silent.WaitStalled());
  request->Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cut did not end the exchange";
  const Outcome outcome = running.get();
  EXPECT_NE(outcome.result, 0);
  EXPECT_NE(outcome.error.find("cancelled"), std::string::npos) << outcome.error;
  // A cut object sends nothing more.
  EXPECT_NE(Exchange(request).result, 0);
  CKTWebservo::FreeInstance(request);
}

// A listener whose accept queue is full and that never accepts: further connects get no answer
// to their SYN, like a host that has gone away.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(client);
    }
  }
  ~UnansweredListener() {
    for (int client : fillers_) close(client);
    close(listener_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(WebservoConnect, AConnectWithoutAnswerEndsAtTheConnectLimit) {
  UnansweredListener listener;
  CKTWebservo* request = CKTWebservo::NewInstance(REQUEST_POST);
  request->SetServer("127.0.0.1", listener.Port(), "/metrics");
  request->SetBody("packet", -1, 1);
  request->SetTimeout(kTotalMs);
  request->SetConnectTimeout(1500);
  const Outcome outcome = Exchange(request);
  CKTWebservo::FreeInstance(request);
  EXPECT_EQ(outcome.result, 28) << outcome.error;
  EXPECT_LT(outcome.took, std::chrono::seconds(30));
}

// A copy of an input record is made on a worker while the caller still holds and releases the
// original: the copy takes the members, never the original's reference count, which its holders
// move meanwhile (ThreadSanitizer saw the copy read it).
TEST(WebservoRecords, ACopyTakesTheMembersWhileTheOriginalsHoldersMoveItsCount) {
  HTTPS_FT_DownloadFile* original = HTTPS_FT_DownloadFile_New();
  ASSERT_NE(original, nullptr);
  original->fileSize = 123456;
  original->maxAttempts = 3;
  constexpr int kRounds = 50;
  std::thread copier([original] {
    for (int round = 0; round < kRounds; ++round) {
      HTTPS_FT_DownloadFile* copy = HTTPS_FT_DownloadFile_Dup(original);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->fileSize, 123456);
      EXPECT_EQ(copy->maxAttempts, 3);
      EXPECT_EQ(copy->head.release(copy), 0);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    original->head.hold(original);
    original->head.release(original);
  }
  copier.join();
  EXPECT_EQ(original->head.release(original), 0);
}

}  // namespace
