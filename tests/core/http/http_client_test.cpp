/*
 * Exercises CHttpClient through its whole sequence: Open, OpenRequest, headers, a send, then
 * QueryResult and Response. Local servers record what arrives, so the tests can compare verbs,
 * headers and bodies with what was asked for. Bodies go out in one call, in pieces cut by the
 * client, or in pieces written by the caller. Failures are checked twice, in the exception's text
 * and in lastError(), which keeps the code and function of the failing call. The TLS policy and
 * the proxy settings live outside the client, so the tests that need others set them before the
 * client uses them.
 */
#include "core/http/HttpClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/http/EngineSettings.h"
#include "HttpTestSupport.h"
#include "journo/journo.h"
#include "testkit/HttpServer.h"
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::TestCA;
using namespace wirelane;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_test::TrustTestCa();
  }
};

// Response is asked for 1024 bytes and the buffer has one more, because a terminator is written
// after the data; a return of 0 ends the loop.
std::string ReadAll(CHttpClient& client) {
  std::string body;
  char buffer[1025];
  while (uint32_t n = client.Response(buffer, 1024)) body.append(buffer, n);
  return body;
}

TEST_F(HttpClientTest, OpenTakesTheDefaultPortOfTheServiceType) {
  struct Case {
    int32_t serviceType;
    uint16_t port;
    uint16_t stored;
  };
  // Port 0 asks for the default of the service type: 443 for 2, 80 for 1 and 21 for 0. A given
  // port, such as 8080, is kept.
  for (const Case& c : {Case{2, 0, 443}, Case{1, 0, 80}, Case{1, 8080, 8080}, Case{0, 0, 21}}) {
    CHttpClient client;
    // No server is started in this test, so Open has to succeed without one answering.
    ASSERT_TRUE(client.Open("127.0.0.1", c.port, false, nullptr, "u", "p", c.serviceType, "agent"));
    EXPECT_EQ(c.stored, client.port());
    EXPECT_STREQ("127.0.0.1", client.server());
    EXPECT_NE(nullptr, client.connectHandle());
  }
}

// Each failing call overwrites lastError(), so its fields are checked before the next call is
// made.
TEST_F(HttpClientTest, QueryAndReadWithoutARequestLeaveTheLastError) {
  CHttpClient client;
  // Without a request handle the result is 404, the same number a server could send; lastError()
  // tells the two apart.
  EXPECT_EQ(404, client.QueryResult());
  EXPECT_EQ(-1, client.lastError().code);
  EXPECT_STREQ("QueryResult", client.lastError().function);
  EXPECT_STREQ("m_hRequest is null", client.lastError().detail);
  char buffer[8];
  EXPECT_EQ(0u, client.Response(buffer, 7));
  EXPECT_STREQ("Response", client.lastError().function);
  EXPECT_THROW(client.RequestGet(), CHttpClientException);
  EXPECT_STREQ("RequestGet", client.lastError().function);
  EXPECT_STREQ("Init false", client.lastError().detail);
  // The recorded name follows the method asked for, not the name of the function called.
  EXPECT_FALSE(client.OpenRequest("/", HTTP_METHOD_GET));
  EXPECT_STREQ("OpenRequestGet", client.lastError().function);
}

// One client and one connection handle carry all three requests in turn; OpenRequest starts each
// with fresh headers, which is why X-One can be added anew.
TEST_F(HttpClientTest, OpenedRequestsCarryTheirHeadersAndBody) {
  HttpServerOptions options;
  options.tls = true;
  HttpServer server(options);
  server.SetFallback([](const HttpRequest& r) { return HttpResponse{.body = r.method + " " + r.path + " " + r.body}; });
  CHttpClient client(true);
  // The third group takes lower-case hex digits and the others upper-case, so a boundary written
  // in a single case could fail to match.
  ASSERT_TRUE(std::regex_match(client.boundary(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << client.boundary();
  ASSERT_TRUE(client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 2, "Mozilla/4.0 (compatible; )"));

  struct Case {
    int32_t method;
    const char* verb;
    std::string contentType;
  };
  // The expected multipart type has two dashes ahead of boundary(), and a GET is expected to show
  // an empty content type.
  const std::vector<Case> cases = {
      {HTTP_METHOD_GET, "GET", ""},
      {HTTP_METHOD_POST, "POST", "text/xml; charset=utf-8"},
      {HTTP_METHOD_POST_MULTIPART, "POST", std::string("multipart/form-data; charset=utf-8; boundary=--") + client.boundary()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    ASSERT_TRUE(client.OpenRequest("/path", c.method));
    EXPECT_STREQ("/path", client.path());
    EXPECT_EQ(1, client.AddRequestHeaders("X-One: 1\r\n"));
    EXPECT_EQ(1, client.AddRequestHeaders("X-One: 2\r\n"));  // replaced when it exists
    if (c.method == HTTP_METHOD_GET) {
      EXPECT_TRUE(client.RequestGet());
    } else {
      EXPECT_TRUE(client.RequestPost(reinterpret_cast<const uint8_t*>("body"), 4));
    }
    EXPECT_EQ(200, client.QueryResult());
    // The server joins verb, path and body with spaces, so a GET without a body still ends in one:
    // "GET /path ".
    EXPECT_EQ(std::string(c.verb) + " /path " + (c.method == HTTP_METHOD_GET ? "" : "body"), ReadAll(client));
    HttpRequest seen = server.Requests().back();
    EXPECT_EQ(10u, seen.version);
    EXPECT_EQ("*/*", seen.Header("Accept"));
    EXPECT_EQ("2", seen.Header("X-One"));
    EXPECT_EQ(c.contentType, seen.Header("Content-Type"));
    EXPECT_EQ("Mozilla/4.0 (compatible; )", seen.Header("User-Agent"));
  }
}

// The status callback is a plain function and cannot capture a local, so the test lends it a
// vector through this pointer; null means nothing is recorded.
std::vector<DWORD>* writes = nullptr;

// For this status the information is a DWORD with the number of bytes sent. Other notices carry
// other data, so the status and length are checked before it is copied out.
void CALLBACK CountWrites(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
  if (status == INTERNET_STATUS_REQUEST_SENT && writes && length == sizeof(DWORD)) {
    DWORD n;
    std::memcpy(&n, info, sizeof(n));
    writes->push_back(n);
  }
}

TEST_F(HttpClientTest, StreamedPostWritesPiecesOfTenKilobytes) {
  HttpServer server;
  server.Route("POST", "/upload", [](const HttpRequest& r) { return HttpResponse{.body = std::to_string(r.body.size())}; });
  CHttpClient client;
  ASSERT_TRUE(client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 1, "agent"));
  // Request handles inherit the callback of the connection they are opened from, so it must be set
  // before OpenRequest.
  InternetSetStatusCallback(client.connectHandle(), CountWrites);
  ASSERT_TRUE(client.OpenRequest("/upload", HTTP_METHOD_POST));
  std::vector<uint8_t> body(25000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13);
  std::vector<DWORD> sizes;
  // Recording covers the send alone, and the pointer is cleared before the local vector goes out
  // of scope.
  writes = &sizes;
  EXPECT_TRUE(client.RequestPostEx(body.data(), static_cast<uint32_t>(body.size())));
  writes = nullptr;
  // 25000 bytes make two full pieces of 10240 and a last one of 4520; the headers add no entry.
  EXPECT_EQ((std::vector<DWORD>{10240, 10240, 4520}), sizes);
  EXPECT_EQ(200, client.QueryResult());
  EXPECT_EQ("25000", ReadAll(client));
  EXPECT_EQ(std::string(body.begin(), body.end()), server.Requests().back().body);
  EXPECT_EQ("25000", server.Requests().back().Header("Content-Length"));
}

TEST_F(HttpClientTest, SendRequestExWriteAndEndCarryAStreamedBody) {
  HttpServer server;
  server.Route("POST", "/range", [](const HttpRequest& r) {
    return HttpResponse{.headers = {{"Content-Length", "5"}}, .body = r.body.substr(0, 5)};
  });
  CHttpClient client;
  ASSERT_TRUE(client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 1, "agent"));
  ASSERT_TRUE(client.OpenRequest("/range", HTTP_METHOD_POST_MULTIPART));
  EXPECT_EQ(1, client.AddRequestHeaders("Content-Range: 0-9/10\r\n"));
  // The total is announced before any body byte, so the two writes of 5 must add up to 10, and
  // EndRequest has to come before the result is queried.
  EXPECT_EQ(1, client.SendRequestEx(10));
  client.Write(reinterpret_cast<const uint8_t*>("01234"), 5);
  client.Write(reinterpret_cast<const uint8_t*>("56789"), 5);
  client.EndRequest();
  EXPECT_EQ(200, client.QueryResult());
  EXPECT_EQ(5, client.QueryContentLength());
  // Five bytes of data and the terminator that makes the string comparison below valid.
  char buffer[6];
  EXPECT_EQ(5u, client.Response(buffer, 5));
  EXPECT_STREQ("01234", buffer);
  EXPECT_EQ("0123456789", server.Requests().back().body);
  EXPECT_EQ("0-9/10", server.Requests().back().Header("Content-Range"));
}

TEST_F(HttpClientTest, CertificateErrorIsRetriedOnceWithRelaxedFlags) {
  // The server's authority is not trusted; only a relaxing policy lets the retry through.
  HttpServerOptions options;
  options.tls = true;
  HttpServer server(options);
  server.Route("GET", "/", [](const HttpRequest&) { return HttpResponse{.body = "in"}; });
  struct Case {
    const char* name;
    bool allowInsecure;
    bool succeeds;
  };
  for (const Case& c : {Case{"strict policy", false, false}, Case{"relaxing policy", true, true}}) {
    SCOPED_TRACE(c.name);
    qv::tls::SetPolicy({std::string(), c.allowInsecure});
    // Both cases share the server, so connections are counted from here. A connection refused over
    // its certificate counts too, which is how the strict case also reaches two.
    uint64_t before = server.ConnectionCount();
    CHttpClient client;
    ASSERT_TRUE(client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 2, "agent"));
    ASSERT_TRUE(client.OpenRequest("/", HTTP_METHOD_GET));
    if (c.succeeds) {
      EXPECT_TRUE(client.RequestGet());
      EXPECT_EQ("in", ReadAll(client));
    } else {
      try {
        client.RequestGet();
        // Reached only when RequestGet returns instead of throwing.
        ADD_FAILURE() << "no failure";
      } catch (const CHttpClientException& e) {
        EXPECT_STREQ("request failed, error code: 12045", e.what());
      }
      EXPECT_EQ(ERROR_INTERNET_INVALID_CA, static_cast<DWORD>(client.lastError().code));
      // Here the recorded name is that of the system call that failed, not of the client's own
      // method.
      EXPECT_STREQ("HttpSendRequestA", client.lastError().function);
    }
    // The first send, then exactly one more with the relaxed flags.
    EXPECT_EQ(before + 2, server.ConnectionCount());
  }
}

TEST_F(HttpClientTest, SendFailureTextCarriesTheSystemCode) {
  CHttpClient client;
  // Open does not connect, so the missing listener on port 1 first shows when the request is sent,
  // as 12029, cannot connect.
  ASSERT_TRUE(client.Open("127.0.0.1", 1, false, nullptr, nullptr, nullptr, 1, "agent"));
  ASSERT_TRUE(client.OpenRequest("/", HTTP_METHOD_POST));
  try {
    client.RequestPost(reinterpret_cast<const uint8_t*>("x"), 1);
    ADD_FAILURE() << "no failure";
  } catch (const CHttpClientException& e) {
    // The literal is split because a hex escape takes in every hex digit after it: the 'e' of
    // "error" would otherwise become part of the last escape.
    EXPECT_STREQ("request failed\xA3\xAC" "error code: 12029", e.what());
  }
  EXPECT_EQ(12029, client.lastError().code);
}

TEST_F(HttpClientTest, SetProxyFollowsTheProxyKind) {
  testkit::HttpConnectProxy proxy;
  HttpServer server;
  server.Route("GET", "/via", [](const HttpRequest&) { return HttpResponse{.body = "proxied"}; });
  struct Case {
    int32_t kind;
    int32_t result;
    const char* log;
  };
  // Only kind 2 is accepted here. Kinds 4 and 7 are refused with a log line, and 0 gives the same
  // -1 with no log text expected.
  for (const Case& c : {Case{0, -1, nullptr}, Case{4, -1, "Unsupport for socket udp proxy type."},
                        Case{7, -1, "Unkown proxy type : 7"}, Case{2, 0, nullptr}}) {
    SCOPED_TRACE(c.kind);
    // Zeroing the structure also terminates the address, since the copy below brings no null of
    // its own.
    NWOS_ProxyInfo settings = {};
    settings.nProxyType = c.kind;
    std::u16string address = u"127.0.0.1";
    std::copy(address.begin(), address.end(), settings.szAddress);
    settings.nPort = proxy.Port();
    // SetProxy takes no arguments and works from these shared settings, so they must be in place
    // before it is called.
    NWO_SetProxySettings(&settings, nullptr);
    CHttpClient client;
    ASSERT_TRUE(client.Open("127.0.0.1", server.Port(), false, nullptr, nullptr, nullptr, 1, "agent"));
    EXPECT_EQ(c.result, client.SetProxy());
    if (c.log) {
      EXPECT_TRUE(journo::Contains(c.log, "client_debug"));
    }
    if (c.result == 0) {
      ASSERT_TRUE(client.OpenRequest("/via", HTTP_METHOD_GET));
      ASSERT_TRUE(client.RequestGet());
      EXPECT_EQ("proxied", ReadAll(client));
      ASSERT_FALSE(proxy.Requests().empty());
      // A plain HTTP request through a proxy names the full URL as its target, not just the path,
      // which shows that it did not go straight to the server.
      EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.Port()) + "/via", proxy.Requests().back().target);
    }
  }
  // The settings outlive the client, so they are cleared for the tests that run later in the same
  // process.
  NWOS_ProxyInfo none = {};
  NWO_SetProxySettings(&none, nullptr);
}

}  // namespace
