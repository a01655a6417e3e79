#include "core/http/CurlRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "testkit/OAuthService.h"
#include "testkit/RefusingPort.h"
#include "testkit/SilentResolver.h"
#include "testkit/TestCA.h"
#include "testkit/TcpServer.h"
#include "testkit/TestIni.h"
#include "urlatlas/urlatlas.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::TestCA;
using wirelane::CCURLPost;
using wirelane::CURLUrlParts;

class CurlRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_test::TrustTestCa();
  }
};

HttpServerOptions Tls() {
  HttpServerOptions options;
  options.tls = true;
  return options;
}

struct UrlCase {
  const char* url;
  const char* protocol;
  const char* user;
  const char* password;
  const char* host;
  int32_t port;
  const char* path;
};

TEST(CurlUrlParse, SplitsEveryPart) {
  const std::vector<UrlCase> cases = {
      {"https://u:pw@host.example:8443/a/b?x=1", "https", "u", "pw", "host.example", 8443, "/a/b?x=1"},
      {"https://host.example", "https", "", "", "host.example", 443, "/"},
      {"ftp://files/pub", "ftp", "", "", "files", 21, "/pub"},
      {"http://h:81", "http", "", "", "h", 81, "/"},
      {"host.example/path", "http", "", "", "host.example", 80, "/path"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    CURLUrlParts parts;
    ASSERT_TRUE(wirelane::CCURLBase::URLParse(c.url, &parts));
    EXPECT_STREQ(c.protocol, parts.protocol.c_str());
    EXPECT_STREQ(c.user, parts.user.c_str());
    EXPECT_STREQ(c.password, parts.password.c_str());
    EXPECT_STREQ(c.host, parts.host.c_str());
    EXPECT_EQ(c.port, parts.port);
    EXPECT_STREQ(c.path, parts.path.c_str());
  }
  journo::ClearRecent();
  CURLUrlParts parts;
  ASSERT_TRUE(wirelane::CCURLBase::URLParse("host.example", &parts));
  EXPECT_TRUE(journo::Contains("url[host.example] has no protocol, which will be set to http", "client_debug"));
  EXPECT_FALSE(wirelane::CCURLBase::URLParse("", &parts));
  EXPECT_FALSE(wirelane::CCURLBase::URLParse(nullptr, &parts));
}

TEST(CurlHost, HostKeepsThePortOnlyWithoutAPath) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : {Case{"https://h.example:8443/p", "h.example"}, Case{"https://h.example:8443", "h.example:8443"},
                        Case{"http://h.example/p:1", "h.example"}, Case{"h.example/p", ""}}) {
    SCOPED_TRACE(c.url);
    CCURLPost post;
    post.SetURL(c.url, nullptr);
    EXPECT_STREQ(c.host, post.host().c_str());
  }
  EXPECT_TRUE(journo::Contains("Not found http prefix for h.example/p"));
}

TEST(CurlMask, PasswordValuesAreHiddenWhole) {
  struct Case {
    const char* text;
    const char* masked;
  };
  for (const Case& c : {Case{"user=a&password=abc123&x=1", "user=a&password=***&x=1"},
                        Case{"password=p@ss w!rd", "password=***"}, Case{"a=1", "a=1"}, Case{"", ""}}) {
    EXPECT_STREQ(c.masked, wirelane::mask_password(c.text).c_str()) << c.text;
  }
  EXPECT_STREQ("", wirelane::mask_password(nullptr).c_str());
}

// A POST that ends with no answer can no longer reach the server: what its socket still holds
// of the body is reset away, not sent behind the close, where it could arrive after its message
// was put back, sent again on the next connection or reported. The server reads the head and
// then nothing (its receive buffer takes a few kilobytes), the client's kernel takes the whole
// body, and the POST ends: cut by a stop (its answer waited for, the body having gone out to
// the kernel), or given up as stalled ([TEST] stall_seconds=1), as a reconnection finds it. Only then does the server read on. Left to the kernel, the connection
// would deliver the rest of the body and then its end. A body past libcurl's threshold for a
// 100-continue wait is asked to go on by an interim answer first, which answers nothing.
struct UnansweredPostCase {
  const char* name;
  bool cut;
  const char* settings;
  int32_t result;
  bool interim = false;
};

class UnansweredPostTest : public ::testing::TestWithParam<UnansweredPostCase> {};

TEST_P(UnansweredPostTest, ItsConnectionIsReset) {
  const UnansweredPostCase& row = GetParam();
  const testkit::TestIni ini{std::string("[TEST]\npost_send_buffer_bytes=4194304\n") + row.settings};
  // Below libcurl's threshold for a 100-continue wait (1 MiB), or past it.
  const size_t kBody = row.interim ? 2u << 20 : 512u << 10;
  std::atomic<bool> continued{false};
  std::promise<void> headRead;
  std::promise<void> postEnded;
  std::shared_future<void> ended = postEnded.get_future().share();
  std::promise<size_t> bodyRead;
  testkit::TcpServerOptions options;
  options.receiveBufferBytes = 4096;
  testkit::TcpServer server(
      [&](testkit::Connection& connection) {
        connection.SetTimeLimit(testkit::Millis(30000));
        const auto head = connection.ReadUntil("\r\n\r\n");
        if (head && row.interim && head->find("Expect: 100-continue") != std::string::npos)
          continued = connection.Write("HTTP/1.1 100 Continue\r\n\r\n");
        headRead.set_value();
        if (!head) return bodyRead.set_value(0);
        ended.wait_for(std::chrono::seconds(30));
        size_t read = 0;
        while (const auto bytes = connection.ReadSome()) read += bytes->size();
        bodyRead.set_value(read);
      },
      options);
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  // As the binding's writer posts: a POST the server may have read is not posted again.
  post.RetryOnlyUnsent();
  post.SetURL(("http://127.0.0.1:" + std::to_string(server.Port()) + "/post").c_str(), nullptr);
  const std::string body(kBody, 'b');
  auto cut = std::async(std::launch::async, [&] {
    headRead.get_future().wait_for(std::chrono::seconds(30));
    if (row.cut) post.CutTransfer();
  });
  const int32_t result = post.PostBufferEx(body.c_str(), static_cast<int32_t>(body.size()), 60);
  postEnded.set_value();
  cut.get();
  EXPECT_EQ(row.result, result);
  if (row.interim) EXPECT_TRUE(continued.load()) << "libcurl asked for no interim answer";
  auto read = bodyRead.get_future();
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(30)));
  EXPECT_LT(read.get(), kBody) << "the unanswered POST's body reached the server whole";
}

INSTANTIATE_TEST_SUITE_P(CurlPost, UnansweredPostTest,
                         ::testing::Values(UnansweredPostCase{"cut", true, "", CURLE_ABORTED_BY_CALLBACK},
                                           UnansweredPostCase{"stalled", false, "stall_seconds=1\n",
                                                              CURLE_OPERATION_TIMEDOUT},
                                           UnansweredPostCase{"cut_after_continue", true, "", CURLE_ABORTED_BY_CALLBACK,
                                                              true},
                                           UnansweredPostCase{"stalled_after_continue", false, "stall_seconds=1\n",
                                                              CURLE_OPERATION_TIMEDOUT, true}),
                         [](const ::testing::TestParamInfo<UnansweredPostCase>& info) { return info.param.name; });

// A POST whose body went out whole when the stop cut it may have been read whole: its answer
// is waited for past the cut's grace, so that a message the server took is not reported. The
// server reads the body and answers only once the client has said it waits.
TEST(CurlCutPost, ABodyThatWentOutWholeGetsItsAnswer) {
  constexpr char kWaits[] = "a cut POST's body went out whole: its answer is waited for";
  std::promise<void> bodyRead;
  std::promise<void> postEnded;
  std::shared_future<void> ended = postEnded.get_future().share();
  HttpServer server;
  server.Route("POST", "/post", [&](const HttpRequest&) {
    bodyRead.set_value();
    while (!journo::Contains(kWaits, "client_debug") &&
           ended.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    return HttpResponse{.body = "taken"};
  });
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.RetryOnlyUnsent();
  post.SetURL(server.Url("/post").c_str(), nullptr);
  auto cut = std::async(std::launch::async, [&] {
    bodyRead.get_future().wait_for(std::chrono::seconds(30));
    post.CutTransfer();
  });
  const std::string body(64u << 10, 'b');
  const int32_t result = post.PostBufferEx(body.c_str(), static_cast<int32_t>(body.size()), 60);
  postEnded.set_value();
  cut.get();
  EXPECT_EQ(200, result) << "the answer of a body the server read was not waited for";
  EXPECT_STREQ("taken", post.reply().text());
}

TEST_F(CurlRequestTest, PostBufferExAnswersTheStatusAndKeepsTheReplyAndRequestId) {
  HttpServer server(Tls());
  server.Route("POST", "/api", [](const HttpRequest& r) {
    HttpResponse response{.status = r.body == "missing" ? 404 : 200, .body = "reply to " + r.body};
    response.headers = {{"X-Request-Id", "abc"}};
    return response;
  });
  server.Route("POST", "/lower", [](const HttpRequest&) {
    return HttpResponse{.headers = {{"x-request-id", "abc"}}, .body = "ok"};
  });
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.SetURL(server.Url("/api").c_str(), wirelane::kCurlUserAgent);
  EXPECT_EQ(200, post.PostBufferEx("hello", 5, 10));
  EXPECT_STREQ("reply to hello", post.reply().text());
  EXPECT_STREQ(" abc\r\n", post.requestId().c_str());
  EXPECT_STREQ("127.0.0.1", post.ip().c_str());
  EXPECT_EQ("hello", server.Requests().back().body);
  EXPECT_EQ("Mozilla/4.0 (compatible; )", server.Requests().back().Header("User-Agent"));
  EXPECT_TRUE(journo::Contains("used: curl", "client_debug"));

  EXPECT_EQ(404, post.PostBufferEx("missing", 7, 10));
  EXPECT_STREQ("reply to missing", post.reply().text());

  post.SetURL(server.Url("/lower").c_str(), nullptr);
  EXPECT_EQ(200, post.PostBufferEx("x", 1, 10));
  EXPECT_STREQ("", post.requestId().c_str());

  EXPECT_EQ(-1, post.PostBufferEx(nullptr, 0, 10));
  CCURLPost unopened;
  EXPECT_EQ(-1, unopened.PostBufferEx("x", 1, 10));
  EXPECT_EQ(93, unopened.PostRequest());
  EXPECT_EQ(93, unopened.GetRequest());
}

TEST_F(CurlRequestTest, TlsPeersAreVerifiedUnlessThePolicyRelaxes) {
  HttpServer server(Tls());
  server.Route("POST", "/", [](const HttpRequest&) { return HttpResponse{.body = "secret"}; });
  struct Case {
    const char* name;
    bool trustCa;
    bool allowInsecure;
    int32_t expected;
  };
  for (const Case& c : {Case{"trusted", true, false, 200}, Case{"untrusted", false, false, CURLE_PEER_FAILED_VERIFICATION},
                        Case{"relaxed for a test server", false, true, 200}}) {
    SCOPED_TRACE(c.name);
    qv::tls::SetPolicy({c.trustCa ? TestCA::Shared().CaPemPath().string() : std::string(), c.allowInsecure});
    CCURLPost post;
    ASSERT_TRUE(post.Open(false, nullptr, nullptr));
    post.SetURL(server.Url("/").c_str(), nullptr);
    post.stopping = true;  // no second try by address
    EXPECT_EQ(c.expected, post.PostBufferEx("x", 1, 10));
  }
}

TEST_F(CurlRequestTest, FailedPostGoesOnceToTheRememberedAddressWithTheHostNameKept) {
  // The name does not resolve; the address library remembers where it lives, and the
  // certificate is issued for the name only, so the retry must keep verifying that name.
  testkit::CertRequest request;
  request.commonName = "kelda.test";
  request.dnsNames = {"kelda.test"};
  request.ipAddresses = {};
  HttpServerOptions options = Tls();
  options.cert = TestCA::Shared().Issue(request);
  HttpServer server(options);
  server.Route("POST", "/token", [](const HttpRequest& r) { return HttpResponse{.body = "host " + r.Header("Host")}; });
  urlatlas::Reset();
  ADDRA_SetDnsHostIP(u"kelda.test", u"127.0.0.1");

  std::vector<int32_t> results;
  auto completion = [](const char*, const char* host, int32_t, int32_t result, int32_t, void* context) {
    static_cast<std::vector<int32_t>*>(context)->push_back(result);
    EXPECT_STREQ("kelda.test", host);
  };
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, completion, &results));
  std::string url = "https://kelda.test:" + std::to_string(server.Port()) + "/token";
  post.SetURL(url.c_str(), nullptr);
  EXPECT_EQ(200, post.PostBufferEx("{}", 2, 10));
  std::string expectedReply = "host kelda.test:" + std::to_string(server.Port());
  EXPECT_STREQ(expectedReply.c_str(), post.reply().text());
  EXPECT_TRUE(post.switched());
  EXPECT_TRUE(journo::Contains("CURL switch to ip modle: kelda.test 127.0.0.1", "unkown_error"));
  EXPECT_EQ((std::vector<int32_t>{CURLE_COULDNT_RESOLVE_HOST, CURLE_OK}), results);

  // A second failure is returned: the switch happens once per object.
  journo::ClearRecent();
  ADDRA_SetDnsHostIP(u"kelda.test", u"");
  CCURLPost unreachable;
  ASSERT_TRUE(unreachable.Open(false, nullptr, nullptr));
  unreachable.SetURL("https://127.0.0.1:1/token", nullptr);
  EXPECT_EQ(CURLE_COULDNT_CONNECT, unreachable.PostBufferEx("{}", 2, 10));
  EXPECT_TRUE(journo::Contains("Already switched to ip", "client_debug"));
  EXPECT_TRUE(journo::Contains("curl SwitchToIP failed : [7] https://127.0.0.1:1/token {}"));
}

// A request by host name: it reaches the server by that name; when it fails, the retry by
// address asks the name's address within the look-up's bound, and a name server that does
// not answer ends it there instead of holding the request.
TEST_F(CurlRequestTest, ARequestByNameAndItsRetryByAddressWithinTheLookupsBound) {
  const testkit::TestIni ini{"[TEST]\ntcp_connect_wait_ms=300\n"};
  urlatlas::Reset();
  HttpServer server;
  server.Route("POST", "/named", [](const HttpRequest& r) { return HttpResponse{.body = "at " + r.Header("Host")}; });
  const testkit::RefusingPort refusing;
  testkit::SilentResolver silent;
  const struct {
    const char* name;
    uint16_t port;
    int32_t expected;
    size_t lookups;
  } cases[] = {
      {"served", server.Port(), 200, 0},
      {"refused, then no address", refusing.Port(), CURLE_COULDNT_CONNECT, 1},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCURLPost post;
    ASSERT_TRUE(post.Open(false, nullptr, nullptr));
    const std::string url = "http://localhost:" + std::to_string(c.port) + "/named";
    post.SetURL(url.c_str(), nullptr);
    auto posting = std::async(std::launch::async, [&] { return post.PostBufferEx("x", 1, 10); });
    const bool ended = posting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) silent.Release();
    EXPECT_TRUE(ended);
    EXPECT_EQ(c.expected, posting.get());
    asked += c.lookups;
    EXPECT_EQ(asked, silent.Names().size());
    if (c.expected == 200) {
      EXPECT_STREQ(("at localhost:" + std::to_string(c.port)).c_str(), post.reply().text());
    }
  }
  EXPECT_EQ(std::vector<std::string>{"localhost"}, silent.Names());
  EXPECT_TRUE(journo::Contains("Get host ip failed for localhost", "unkown_error"));
}

// A stop that comes while the retry by address waits for the name's address: the request
// ends then, not at the look-up's bound (5 s here).
TEST_F(CurlRequestTest, AStopDuringTheRetrysLookupEndsTheRequest) {
  urlatlas::Reset();
  const testkit::RefusingPort refusing;
  testkit::SilentResolver silent;
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.SetURL(("http://localhost:" + std::to_string(refusing.Port()) + "/named").c_str(), nullptr);
  auto posting = std::async(std::launch::async, [&] { return post.PostBufferEx("x", 1, 10); });
  ASSERT_TRUE(silent.WaitAsked(1));
  const auto stopped = std::chrono::steady_clock::now();
  post.stopping = true;
  const bool ended = posting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  EXPECT_EQ(CURLE_COULDNT_CONNECT, posting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(2500))
      << "the stop waited for the look-up";
}

TEST_F(CurlRequestTest, AnAddressUrlWithAHostHeaderVerifiesTheHostsCertificate) {
  // HTTP DNS gives the address; the host name travels in the Host header only. The
  // certificate names the host, not the address.
  testkit::CertRequest request;
  request.commonName = "files.test";
  request.dnsNames = {"files.test"};
  request.ipAddresses = {};
  HttpServerOptions options = Tls();
  options.cert = TestCA::Shared().Issue(request);
  HttpServer server(options);
  server.Route("POST", "/up", [](const HttpRequest& r) { return HttpResponse{.body = "post " + r.Header("Host")}; });
  server.Route("GET", "/query", [](const HttpRequest& r) { return HttpResponse{.body = "get " + r.Header("Host")}; });
  const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
  for (bool get : {false, true}) {
    SCOPED_TRACE(get ? "get" : "post");
    CCURLPost post;
    ASSERT_TRUE(post.Open(false, nullptr, nullptr));
    post.SetURL((base + (get ? "/query" : "/up")).c_str(), nullptr);
    post.AddHeader("Host:files.test");
    post.stopping = true;  // no second try by address
    if (get) {
      EXPECT_EQ(CURLE_OK, post.GetRequest());
      EXPECT_STREQ("get files.test", post.reply().text());
    } else {
      EXPECT_EQ(200, post.PostBufferEx("x", 1, 10));
      EXPECT_STREQ("post files.test", post.reply().text());
    }
  }
  // A Host header that names an address, or a URL that already names its host, changes nothing.
  CCURLPost plain;
  ASSERT_TRUE(plain.Open(false, nullptr, nullptr));
  plain.SetURL(server.Url("/up").c_str(), nullptr);
  plain.AddHeader("Host:127.0.0.1");
  plain.stopping = true;
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, plain.PostBufferEx("x", 1, 10));
}

TEST_F(CurlRequestTest, StoppingPostIsNotRetried) {
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.SetURL("https://127.0.0.1:1/", nullptr);
  post.stopping = true;
  EXPECT_EQ(CURLE_COULDNT_CONNECT, post.PostBufferEx("{}", 2, 10));
  EXPECT_TRUE(journo::Contains("curl is stopping", "client_debug"));
  EXPECT_FALSE(post.switched());
}

// A server whose reply never ends: the reply is kept up to its limit, then the transfer
// ends as failed and the connection is closed; the memory it took stays near the limit.
TEST_F(CurlRequestTest, AnEndlessReplyEndsAtItsLimit) {
  testkit::EndlessReplyOptions options;
  options.head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<body><message><body>";
  options.filler = std::string(1 << 20, 'a');
  testkit::EndlessReplyServer server(options);
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.SetURL(("http://127.0.0.1:" + std::to_string(server.Port()) + "/").c_str(), nullptr);
  post.stopping = true;  // no second try over the address
  const std::size_t before = testkit::HeapBytesInUse();
  EXPECT_EQ(CURLE_WRITE_ERROR, post.PostBufferEx("<body/>", 7, 600));
  EXPECT_LE(post.reply().length(), wirelane::kMaxPostReply);
  EXPECT_GT(post.reply().length(), wirelane::kMaxPostReply - (2u << 20));
  EXPECT_TRUE(server.WaitClientClosed());
  EXPECT_LT(server.BytesSent(), std::uint64_t(256) << 20);
  EXPECT_LT(testkit::HeapBytesInUse(), before + 2 * wirelane::kMaxPostReply);
  EXPECT_TRUE(journo::Contains("reply longer than 33554432 bytes, transfer ended", "unkown_error"));
}

TEST_F(CurlRequestTest, FormPostAndGetReachTheServer) {
  HttpServer server(Tls());
  testkit::MountEcho(server);
  CCURLPost post;
  ASSERT_TRUE(post.Open(false, nullptr, nullptr));
  post.SetURL(server.Url("/echo/form").c_str(), nullptr);
  post.AddParam("user", "a");
  post.AddParam("password", "s3cret!");
  post.AddParam("empty", "");
  EXPECT_EQ(0, post.PostRequest());
  auto seen = server.Requests().back();
  EXPECT_EQ("POST", seen.method);
  EXPECT_EQ("user=a&password=s3cret!&", seen.body);
  EXPECT_TRUE(journo::Contains("data: user=a&password=***&"));
  EXPECT_FALSE(journo::Contains("s3cret"));

  post.SetURL(server.Url("/echo/get").c_str(), nullptr);
  EXPECT_EQ(0, post.GetRequest());
  EXPECT_EQ("GET", server.Requests().back().method);
  EXPECT_NE(nullptr, std::strstr(post.reply().text(), "\"path\":\"/echo/get\""));
}

TEST_F(CurlRequestTest, SetAddressBuildsTheUrlFromTheProtocol) {
  struct Case {
    int32_t protocol;
    const char* url;
  };
  for (const Case& c : {Case{1, "https://h.example/x"}, Case{2, "http://h.example/x"}, Case{3, "ftp://h.example/x"},
                        Case{4, ""}}) {
    CCURLPost post;
    ASSERT_TRUE(post.Open(false, nullptr, nullptr));
    post.SetAddress("h.example/x", 8080, c.protocol);
    EXPECT_STREQ(c.url, post.url().c_str());
  }
  EXPECT_TRUE(journo::Contains("Unsupport network protocol type"));
}

}  // namespace
