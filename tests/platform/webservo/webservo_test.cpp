// The web-service client's answers: read whole up to a bound that no service's answer
// reaches, and a peer that keeps sending past it is cut off with a clear error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testkit/HostilePeers.h"
#include "webservo/webservo.h"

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

}  // namespace
