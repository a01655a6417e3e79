/*
 * Drives CWininetHTTPClient against an HttpServer on the loopback address and compares the exact
 * bytes and headers the server recorded with those each post should send. A typical test opens the
 * client on the server's port, queues arguments, sends them, and then looks at the last entry of
 * Requests(). Form posts join the arguments into one line, while multipart posts frame each
 * argument as a part of its own. The remaining tests cover the bounded form writer and calls made
 * before a connection or request exists.
 */
#include "core/http/WininetHTTPClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <cstring>

#include "HttpTestSupport.h"
#include "journo/journo.h"
#include "testkit/HttpServer.h"
#include "testkit/TestCA.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::TestCA;
using namespace wirelane;

class FormClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_test::TrustTestCa();
    // The reply names the size of the body the server received, so reading it back checks the
    // upload and the download together.
    server_.SetFallback([](const HttpRequest& r) { return HttpResponse{.body = "seen " + std::to_string(r.body.size())}; });
  }
  void TearDown() override { client_.CloseHandles(); }
  bool Open() { return client_.Open("127.0.0.1", server_.Port(), nullptr, nullptr, 1, "agent"); }
  std::string ReadAll() {
    std::string body;
    char buffer[1024];
    while (uint32_t n = client_.Read(buffer)) body.append(buffer, n);
    return body;
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  HttpServer server_;
  CWininetHTTPClient client_;
};

TEST_F(FormClientTest, FormPostJoinsTheArgumentsUnencoded) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> arguments;
    std::string body;
  };
  // The third case has a percent sequence already in its value: it must arrive as x%20y, where a
  // second encoding would turn it into x%2520y.
  const std::vector<Case> cases = {
      {{{"action", "location"}, {"client", "windows"}, {"type", "user"}}, "action=location&client=windows&type=user"},
      {{}, ""},
      {{{"a", "x%20y"}}, "a=x%20y"},
  };
  ASSERT_TRUE(Open());
  EXPECT_EQ(server_.Port(), client_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // One client serves all the cases, so each starts from an empty list; the second case expects
    // a body of no bytes straight after one of 40.
    client_.ClearArguments();
    for (const auto& [name, value] : c.arguments) client_.AddArgument(name, value);
    EXPECT_EQ(c.body.size(), client_.FormLength());
    ASSERT_TRUE(client_.Post("/client/vuv/login"));
    EXPECT_STREQ("/client/vuv/login", client_.path().c_str());
    EXPECT_EQ(200, client_.QueryStatusCode());
    EXPECT_EQ("seen " + std::to_string(c.body.size()), ReadAll());
    HttpRequest seen = server_.Requests().back();
    EXPECT_EQ("POST", seen.method);
    EXPECT_EQ(c.body, seen.body);
    EXPECT_EQ("application/x-www-form-urlencoded; charset=utf-8", seen.Header("Content-Type"));
    EXPECT_EQ("*/*", seen.Header("Accept"));
  }
}

// The result counts the characters written without the terminator: 8 bytes hold the 7 of "action="
// and a null. The buffer is filled with 'z' first, so a missing terminator would show in the
// comparison.
TEST_F(FormClientTest, BuildFormNeverWritesPastItsBuffer) {
  client_.AddArgument("action", "location");
  client_.AddArgument("client", "windows");
  char small[8];
  std::memset(small, 'z', sizeof(small));
  EXPECT_EQ(7u, client_.BuildForm(small, sizeof(small)));
  EXPECT_STREQ("action=", small);
  // A single byte has room for the terminator alone, which must be written even when there are no
  // arguments.
  char none[1] = {'z'};
  CWininetHTTPClient empty;
  EXPECT_EQ(0u, empty.BuildForm(none, sizeof(none)));
  EXPECT_EQ('\0', none[0]);
}

TEST_F(FormClientTest, MultipartPostWritesEveryPartAndTheClosingLine) {
  ASSERT_TRUE(Open());
  client_.AddArgument("n", "v");
  // The boundary parameter itself starts with two dashes and each delimiter line puts two more
  // before it, hence four here. The part is 36 bytes of delimiter line, 44 of header and blank
  // line, and 3 of value, 83 in all; the closing line adds 38 for a total of 121.
  const std::string part = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
  const std::string closing = "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";
  EXPECT_EQ(83u, part.size());
  ASSERT_TRUE(client_.RequestPost2("/upload", nullptr, "X-Extra: 1\r\n"));
  EXPECT_EQ(200, client_.QueryStatusCode());
  HttpRequest seen = server_.Requests().back();
  EXPECT_EQ(part + closing, seen.body);
  EXPECT_EQ(121u, seen.body.size());
  EXPECT_EQ("multipart/form-data; charset=utf-8; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY", seen.Header("Content-Type"));
  EXPECT_EQ("121", seen.Header("Content-Length"));
  EXPECT_EQ("1", seen.Header("X-Extra"));
  EXPECT_NE(0u, client_.lastActivity());
}

TEST_F(FormClientTest, FilePartCarriesTheFileBytes) {
  auto folder = std::filesystem::temp_directory_path() / ("formclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto path = folder / "photo.bin";
  // The pattern holds a zero byte at every multiple of 256, so code that took the content for a
  // null-terminated string would send a shorter part.
  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  std::ofstream(path, std::ios::binary) << bytes;
  ASSERT_TRUE(Open());
  client_.AddArgument(KTHTTP::CHTTPArgument("file", "photo.bin", qv::Utf8ToUtf16(path.string()).c_str()));
  // A file that cannot be opened does not fail the post: its part keeps the header lines, is
  // followed directly by the closing line, and the failure goes to the log.
  client_.AddArgument(KTHTTP::CHTTPArgument("missing", "none.bin", u"/no/such/file"));
  ASSERT_TRUE(client_.RequestPost2("/upload", nullptr, nullptr));
  const std::string boundary = "----MULTI-PARTS-FORM-DATA-BOUNDARY\r\n";
  std::string expected = boundary + "Content-Disposition: form-data; name=\"file\"; filename=\"photo.bin\"\r\n\r\n" +
                         bytes + "\r\n" + boundary +
                         "Content-Disposition: form-data; name=\"missing\"; filename=\"none.bin\"\r\n\r\n" +
                         "----MULTI-PARTS-FORM-DATA-BOUNDARY--\r\n";
  EXPECT_EQ(expected, server_.Requests().back().body);
  EXPECT_TRUE(journo::Contains("Failed to open file : /no/such/file", "client_debug"));
  std::filesystem::remove_all(folder);
}

// Before Open, a read gives 0 bytes and the status reads as 404, while sending throws.
TEST_F(FormClientTest, GetAndReadFailures) {
  EXPECT_EQ(0u, client_.Read(nullptr));
  EXPECT_EQ(404, client_.QueryStatusCode());
  EXPECT_THROW(client_.RequestGet("/", nullptr, nullptr), CHttpClientException);
  // Port 0 with service type 1 is stored as 80. Nothing is sent on this connection; the handles
  // are closed before the client is opened again on the test server.
  ASSERT_TRUE(client_.Open("127.0.0.1", 0, nullptr, nullptr, 1, "agent"));
  EXPECT_EQ(80, client_.port());
  client_.CloseHandles();
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_.RequestGet("/q?x=1", nullptr, nullptr));
  EXPECT_EQ("GET", server_.Requests().back().method);
  EXPECT_EQ("x=1", server_.Requests().back().query);
}

}  // namespace
