/*
 * Runs the WinINet functions against local HTTP, HTTPS and proxy servers and compares both ends:
 * what the client calls return and what the server saw on the wire. Most tests go through
 * WinInetTest, which installs a TLS policy, opens the internet, connection and request handles in
 * that order and closes them afterwards. A Server answers with a function the test supplies, and
 * its record of requests is read back through Last and Values. Separate tests cover libcurl's
 * certificate store under the same TLS policy, and the URL functions, which need no server.
 */
#include "wininet/wininet.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/HttpServer.h"
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"
#include "win32/error.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::HttpServer;
using testkit::HttpServerOptions;
using Reply = testkit::HttpResponse;

// Every value of a header, in the order sent.
std::vector<std::string> Values(const HttpRequest& request, const std::string& name) {
  // Names are compared without regard to case, as HTTP requires, and repeated headers stay
  // separate entries, so a test can tell two headers from one joined value.
  std::vector<std::string> values;
  for (const auto& [n, v] : request.headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
  return values;
}

// An HTTP(S) server whose every request is answered by `answer`.
class Server : public HttpServer {
 public:
  // The function object is copied into the fallback, but whatever it captured by reference is not,
  // so those objects must outlive the server. It can run on the server's side while the test is
  // blocked in a client call.
  template <class Answer>
  explicit Server(Answer answer, HttpServerOptions options = {}) : HttpServer(options) {
    SetFallback([answer](const HttpRequest& r) { return answer(r); });
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. The result is
  // a copy and does not change when further requests arrive.
  HttpRequest Last() const { return Requests().back(); }
};

// Answers with the head only and then holds the connection.
Reply StallAfterHead() {
  Reply r;
  // Announces a megabyte, far more than the 16 bytes of body, so the client has reason to go on
  // waiting for data.
  r.headers = {{"Content-Length", "1048576"}};
  r.body = std::string(16, 'x');
  r.stallAfter = 0;
  return r;
}

// Reads the request and never answers.
Reply StallBeforeHead() {
  Reply r;
  // Far longer than kHangGuard and the short receive timeout used below, so the client's side has
  // to end the exchange.
  r.delayBeforeHeaders = std::chrono::minutes(10);
  return r;
}

// A guard against a hang, not a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(20);

class WinInetTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so a policy that one of them set for its own cases does
  // not carry over into the next.
  void SetUp() override { qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false}); }
  void TearDown() override {
    // Newest first, so requests go before their connections and connections before the internet
    // handle. Closing a parent also closes its children, which would leave the later calls with
    // dead handles.
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) InternetCloseHandle(*it);
  }

  // Passes null through without storing it, so the caller can check the result of the open call
  // itself.
  HINTERNET Keep(HINTERNET h) {
    if (h) handles_.push_back(h);
    return h;
  }
  // Opens a fresh internet handle along with the connection, so options and credentials set
  // through one call do not reach another. Failures are noted with EXPECT because ASSERT can only
  // be used in functions that return void.
  HINTERNET Connect(uint16_t port, DWORD access = INTERNET_OPEN_TYPE_DIRECT, const char* proxy = nullptr,
                    const char* user = nullptr, const char* password = nullptr) {
    HINTERNET internet = Keep(InternetOpenA("wininet-test", access, proxy, nullptr, 0));
    EXPECT_NE(nullptr, internet);
    HINTERNET connect =
        Keep(InternetConnectA(internet, "127.0.0.1", port, user, password, INTERNET_SERVICE_HTTP, 0, 0));
    EXPECT_NE(nullptr, connect);
    return connect;
  }
  HINTERNET Request(HINTERNET connect, const char* verb, const char* path, DWORD flags = 0,
                    DWORD_PTR context = 0) {
    // The list of accepted types has no count; the null pointer ends it.
    const char* accept[] = {"*/*", nullptr};
    HINTERNET request = Keep(HttpOpenRequestA(connect, verb, path, "HTTP/1.1", nullptr, accept, flags, context));
    EXPECT_NE(nullptr, request);
    return request;
  }

  std::vector<HINTERNET> handles_;
};

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  // HTTP_QUERY_FLAG_NUMBER asks for the code as a DWORD instead of text. Zero, which is no HTTP
  // status, stands for a failed query.
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

// Reads until a call succeeds with zero bytes, which is how InternetReadFile reports the end. A
// failed read marks the test as failed and returns what had arrived, so the caller's comparison
// still shows how far it got.
std::string ReadAll(HINTERNET request, DWORD piece = 4096) {
  std::string body;
  std::vector<char> buffer(piece);
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(request, buffer.data(), piece, &read)) {
      ADD_FAILURE() << "read failed with " << GetLastError();
      return body;
    }
    if (read == 0) return body;
    body.append(buffer.data(), read);
  }
}

Reply Ok(std::string body = "ok") {
  // Leaves the status at the reply's default, which the tests below observe as 200.
  Reply r;
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------------------------------
// Header rules

struct HeaderStep {
  // One or more header lines, each ended by CRLF, handed over in a single call.
  const char* lines;
  DWORD modifiers;
  DWORD error;  // 0 when the call succeeds
};

// Steps run in order on one request. The expected values then describe the header as sent, so a
// refused step is checked twice: by its error and by its lack of effect.
struct HeaderCase {
  const char* name;
  std::vector<HeaderStep> steps;
  const char* header;                    // the header looked at on the wire
  std::vector<std::string> expectedValues;  // its values as the server saw them
};

TEST_F(WinInetTest, HeaderModifiersFollowTheWindowsRules) {
  Server server([](const HttpRequest&) { return Ok(); });
  const std::vector<HeaderCase> cases = {
      {"add if new adds", {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD_IF_NEW, 0}}, "X-A", {"1"}},
      {"add if new refuses an existing header",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD_IF_NEW, 0},
        {"x-a: 2\r\n", HTTP_ADDREQ_FLAG_ADD_IF_NEW, ERROR_HTTP_HEADER_ALREADY_EXISTS}},
       "X-A",
       {"1"}},
      {"replace changes the value",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD, 0}, {"X-A: 2\r\n", HTTP_ADDREQ_FLAG_REPLACE, 0}},
       "X-A",
       {"2"}},
      {"replace with an empty value removes",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD, 0}, {"X-A:\r\n", HTTP_ADDREQ_FLAG_REPLACE, 0}},
       "X-A",
       {}},
      {"replace of a missing header fails",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_REPLACE, ERROR_HTTP_HEADER_NOT_FOUND}},
       "X-A",
       {}},
      {"replace with add adds a missing header",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD, 0}},
       "X-A",
       {"1"}},
      {"add twice sends both",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD, 0}, {"X-A: 2\r\n", HTTP_ADDREQ_FLAG_ADD, 0}},
       "X-A",
       {"1", "2"}},
      {"coalesce joins with a comma",
       {{"X-A: 1\r\n", HTTP_ADDREQ_FLAG_ADD, 0}, {"X-A: 2\r\n", HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA, 0}},
       "X-A",
       {"1, 2"}},
      {"several lines in one call", {{"X-B: b\r\nX-A: a\r\n", HTTP_ADDREQ_FLAG_ADD_IF_NEW, 0}}, "X-A", {"a"}},
      {"a line without a colon is refused", {{"X-A 1\r\n", HTTP_ADDREQ_FLAG_ADD, ERROR_HTTP_INVALID_HEADER}}, "X-A", {}},
      {"the accepted types can be replaced", {{"Accept: text/plain\r\n", HTTP_ADDREQ_FLAG_REPLACE, 0}}, "Accept",
       {"text/plain"}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New handles for each case, so headers added by one case cannot reach the next.
    HINTERNET connect = Connect(server.Port());
    HINTERNET request = Request(connect, "GET", "/headers");
    for (const HeaderStep& step : c.steps) {
      // A length of -1 tells the call that the text is NUL-terminated and to measure it itself.
      BOOL ok = HttpAddRequestHeadersA(request, step.lines, static_cast<DWORD>(-1), step.modifiers);
      // Compares success in both directions: a step that ought to fail but succeeds is reported
      // too.
      EXPECT_EQ(step.error == 0, ok != 0);
      if (!ok) {
        EXPECT_EQ(step.error, GetLastError());
      }
    }
    // Also sent after a refused step, because a bad header call must leave the request usable. For
    // example, after the refused second "add if new" the server still sees the single value 1.
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(c.expectedValues, Values(server.Last(), c.header));
  }
}

TEST_F(WinInetTest, RequestCarriesOnlyTheHeadersWinInetSends) {
  Server server([](const HttpRequest&) { return Ok(); });
  HINTERNET connect = Connect(server.Port());
  const char* accept[] = {"*/*", nullptr};
  // The arguments differ from the usual ones on purpose: the space in the query must arrive as
  // %20, and the "HTTP/1.0" text must reach the request line, which the server records as version
  // 10.
  HINTERNET request =
      Keep(HttpOpenRequestA(connect, "POST", "/plain?x=1 2", "HTTP/1.0", "http://ref/", accept, 0, 0));
  ASSERT_TRUE(HttpSendRequestA(request, "Content-Length: 3\r\n", static_cast<DWORD>(-1), (void*)"abc", 3));
  HttpRequest seen = server.Last();
  EXPECT_EQ("POST", seen.method);
  EXPECT_EQ("/plain?x=1%202", seen.target);
  EXPECT_EQ(10u, seen.version);
  EXPECT_EQ("abc", seen.body);
  EXPECT_EQ("wininet-test", seen.Header("User-Agent"));
  EXPECT_EQ("*/*", seen.Header("Accept"));
  EXPECT_EQ("http://ref/", seen.Header("Referer"));
  // The caller gave a Content-Length and the call also knows the body's size of 3; comparing the
  // whole list proves that one header went out and not two.
  EXPECT_EQ(std::vector<std::string>{"3"}, Values(seen, "Content-Length"));
  EXPECT_FALSE(seen.HasHeader("Content-Type"));
  EXPECT_FALSE(seen.HasHeader("Expect"));
}

// ---------------------------------------------------------------------------------------
// Answers

struct AnswerCase {
  const char* name;
  Reply reply;
  DWORD status;
  const char* statusText;
  const char* contentLength;  // null when the answer has none
};

TEST_F(WinInetTest, StatusContentLengthAndBodyOfAnswers) {
  Reply notFound = Ok("missing");
  notFound.status = 404;
  // A chunked answer carries no Content-Length, so the length query must fail even though 70000
  // bytes arrive.
  Reply chunked = Ok(std::string(70000, 'c'));
  chunked.chunked = true;
  Reply empty = Ok("");
  empty.status = 204;
  Reply error = Ok("{\"error\":1}");
  error.status = 500;
  const std::vector<AnswerCase> cases = {
      {"ok with a body", Ok("hello"), 200, "OK", "5"},
      {"not found", notFound, 404, "Not Found", "7"},
      {"server error", error, 500, "Internal Server Error", "11"},
      {"no content", empty, 204, "No Content", nullptr},
      {"chunked", chunked, 200, "OK", nullptr},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is taken from c by reference, which holds because the server ends with this pass
    // of the loop.
    Server server([&](const HttpRequest&) { return c.reply; });
    HINTERNET request = Request(Connect(server.Port()), "GET", "/answer");
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(c.status, StatusOf(request));

    char text[64];
    DWORD size = sizeof(text);
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE, text, &size, nullptr));
    EXPECT_EQ(std::to_string(c.status), text);
    // On success the size is the text's length without its NUL, so 3 for "200".
    EXPECT_EQ(std::strlen(text), size);
    size = sizeof(text);
    ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_TEXT, text, &size, nullptr));
    EXPECT_STREQ(c.statusText, text);

    // The size is both input and output: the previous query left the length of its text there, so
    // the full capacity has to be restored before the next one.
    size = sizeof(text);
    BOOL hasLength = HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr);
    if (c.contentLength) {
      EXPECT_TRUE(hasLength);
      EXPECT_STREQ(c.contentLength, text);
    } else {
      EXPECT_FALSE(hasLength);
      EXPECT_EQ(static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND), GetLastError());
    }
    EXPECT_EQ(c.reply.body, ReadAll(request));
    // The end of the body stays the end.
    char more[8];
    // Starts at a value other than zero, so the check below proves that the call wrote the count.
    DWORD read = 7;
    EXPECT_TRUE(InternetReadFile(request, more, sizeof(more), &read));
    EXPECT_EQ(0u, read);
  }
}

TEST_F(WinInetTest, QueryInfoReportsTheNeededSizeAndNamedHeaders) {
  Server server([](const HttpRequest&) {
    Reply r = Ok("body");
    r.headers = {{"X-Request-Id", "abc-123"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    return r;
  });
  HINTERNET request = Request(Connect(server.Port()), "GET", "/");
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));

  // Two bytes hold "OK" but not its NUL. On failure the size reports the room needed with the NUL,
  // unlike on success, where it leaves the NUL out.
  char small[2];
  DWORD size = sizeof(small);
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_TEXT, small, &size, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(3u, size);  // "OK" and its NUL

  // The buffer works both ways: it holds the header's name going in and its value coming out, so
  // it must have room for the longer of the two.
  char custom[64] = "X-Request-Id";
  size = sizeof(custom);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, custom, &size, nullptr));
  EXPECT_STREQ("abc-123", custom);

  std::vector<std::string> cookies;
  // Selects which of several equal headers to return and is moved on by each successful call. Here
  // the first two calls give the cookies, and the third fails with ERROR_HTTP_HEADER_NOT_FOUND,
  // which ends the loop.
  DWORD index = 0;
  for (;;) {
    char value[32];
    size = sizeof(value);
    if (!HttpQueryInfoA(request, HTTP_QUERY_SET_COOKIE, value, &size, &index)) break;
    cookies.push_back(value);
  }
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), cookies);
  EXPECT_EQ(static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND), GetLastError());

  char raw[512];
  size = sizeof(raw);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, raw, &size, nullptr));
  std::string head(raw, size);
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, head.find("X-Request-Id: abc-123\r\n"));
  // The raw head keeps its line ends and closes with one blank line, so its last four characters
  // are the final CRLF pair. This also confirms that size leaves out the NUL.
  EXPECT_EQ(head.size() - 4, head.rfind("\r\n\r\n"));
}

TEST_F(WinInetTest, LargeBodyArrivesWholeThroughSmallReads) {
  // The 17 extra bytes keep the size, 3145745, from being a multiple of the 5120-byte reads: 614
  // full pieces leave 2065 bytes over, so the short tail is covered too.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Repeats every 26 bytes, and 5120 is no multiple of 26, so a lost or doubled piece shifts the
  // pattern and the comparison fails.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  Server server([&](const HttpRequest&) { return Ok(big); });
  HINTERNET request = Request(Connect(server.Port()), "GET", "/big");
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(big, ReadAll(request, 5120));
}

TEST_F(WinInetTest, RedirectIsFollowedUnlessTheRequestSaysNot) {
  Server server([](const HttpRequest& r) {
    if (r.target == "/old") {
      Reply moved = Ok("");
      moved.status = 302;
      moved.headers = {{"Location", "/new"}};
      return moved;
    }
    return Ok("new place");
  });
  HINTERNET connect = Connect(server.Port());
  // With no flags the client goes on to the new target by itself, and the status and body belong
  // to the final answer; the 302 is not visible.
  HINTERNET followed = Request(connect, "GET", "/old");
  ASSERT_TRUE(HttpSendRequestA(followed, nullptr, 0, nullptr, 0));
  EXPECT_EQ(200u, StatusOf(followed));
  EXPECT_EQ("new place", ReadAll(followed));

  // With the flag the 302 itself is the answer, and its Location header can be queried as the
  // server sent it, still relative.
  HINTERNET kept = Request(connect, "GET", "/old", INTERNET_FLAG_NO_AUTO_REDIRECT);
  ASSERT_TRUE(HttpSendRequestA(kept, nullptr, 0, nullptr, 0));
  EXPECT_EQ(302u, StatusOf(kept));
  char location[64];
  DWORD size = sizeof(location);
  ASSERT_TRUE(HttpQueryInfoA(kept, HTTP_QUERY_LOCATION, location, &size, nullptr));
  EXPECT_STREQ("/new", location);
}

TEST_F(WinInetTest, OneRequestHandleSendsAgain) {
  int count = 0;
  Server server([&](const HttpRequest& r) { return Ok("answer " + std::to_string(++count) + " to " + r.body); });
  HINTERNET request = Request(Connect(server.Port()), "POST", "/");
  // The same handle is sent twice. The numbered answers show that the second read returns the
  // second exchange's body and not something left from the first.
  for (const char* body : {"first", "second"}) {
    ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, (void*)body, static_cast<DWORD>(std::strlen(body))));
    EXPECT_EQ(std::string("answer ") + (body[0] == 'f' ? "1" : "2") + " to " + body, ReadAll(request));
  }
}

// ---------------------------------------------------------------------------------------
// Streamed sends

std::vector<DWORD>* sentSizes = nullptr;

// Collects the byte counts reported as sent. The list is reached through a global pointer, and
// null switches recording off. The length check makes sure that info really holds a DWORD before
// it is copied out.
void CALLBACK RecordSent(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
  if (status == INTERNET_STATUS_REQUEST_SENT && sentSizes && length == sizeof(DWORD)) {
    DWORD n;
    std::memcpy(&n, info, sizeof(n));
    sentSizes->push_back(n);
  }
}

TEST_F(WinInetTest, StreamedPostDeliversEveryPieceInOrder) {
  Server server([](const HttpRequest& r) { return Ok("got " + std::to_string(r.body.size())); });
  std::string body(25000, '\0');
  // 251 shares no factor with the 10240-byte pieces, so pieces that are swapped, lost or repeated
  // change the body.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  // The context of 1 matters: WinINet makes no status callbacks for a handle whose context is
  // zero.
  HINTERNET request = Request(Connect(server.Port()), "POST", "/upload", 0, 1);
  std::vector<DWORD> sizes;
  sentSizes = &sizes;
  InternetSetStatusCallback(request, RecordSent);
  // The head goes out before any of the body is written, so the total length has to be announced
  // here.
  ASSERT_TRUE(HttpAddRequestHeadersA(request, "Content-Length: 25000\r\n", static_cast<DWORD>(-1),
                                     HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  ASSERT_TRUE(HttpSendRequestExA(request, nullptr, nullptr, HSR_INITIATE, 0)) << GetLastError();
  for (size_t sent = 0; sent < body.size(); sent += 10240) {
    // The last piece is what remains: 25000 - 2 * 10240 = 4520.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(10240, body.size() - sent));
    DWORD written = 0;
    ASSERT_TRUE(InternetWriteFile(request, body.data() + sent, piece, &written)) << GetLastError();
    EXPECT_EQ(piece, written);
  }
  // Ends the body and takes in the answer; the status and the body are read after this call.
  ASSERT_TRUE(HttpEndRequestA(request, nullptr, HSR_INITIATE, 0)) << GetLastError();
  // Cleared before sizes goes out of scope, so a later callback cannot write to a dead vector. The
  // list holds just the three body pieces, so the head adds no entry of its own.
  sentSizes = nullptr;
  EXPECT_EQ((std::vector<DWORD>{10240, 10240, 4520}), sizes);
  EXPECT_EQ(200u, StatusOf(request));
  EXPECT_EQ("got 25000", ReadAll(request));
  EXPECT_EQ(body, server.Last().body);
  EXPECT_EQ("25000", server.Last().Header("Content-Length"));
}

TEST_F(WinInetTest, WritingOutsideAStreamedSendIsRefused) {
  Server server([](const HttpRequest&) { return Ok(); });
  HINTERNET request = Request(Connect(server.Port()), "POST", "/");
  DWORD written = 0;
  // The request is open but not sent. Writing needs a send begun by HttpSendRequestEx, and reading
  // needs an answer, so both report a wrong handle state and not a wrong handle type.
  EXPECT_FALSE(InternetWriteFile(request, "x", 1, &written));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE), GetLastError());
  EXPECT_FALSE(HttpEndRequestA(request, nullptr, 0, 0));
  char buffer[4];
  DWORD read = 0;
  EXPECT_FALSE(InternetReadFile(request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE), GetLastError());
}

// ---------------------------------------------------------------------------------------
// Closing from another thread

struct CloseCase {
  const char* name;
  bool stallAfterHead;  // blocked in a read, else blocked in the send
  int closeWhich;       // 0 request, 1 connection, 2 internet handle
};

// Atomic because the test thread sets the status to wait for while the callback may run on the
// thread that makes the blocking call.
std::atomic<DWORD> awaitedStatus{0};
std::atomic<bool> callBlocked{false};

// Tells the test that the call it waits for has started on the handle.
void CALLBACK NoteBlocked(HINTERNET, DWORD_PTR, DWORD status, LPVOID, DWORD) {
  if (status == awaitedStatus.load()) callBlocked = true;
}

TEST_F(WinInetTest, CloseFromAnotherThreadEndsABlockedCall) {
  // Covers both places where a call can block, and closing the request itself as well as a handle
  // above it.
  const std::vector<CloseCase> cases = {
      {"read, request closed", true, 0},
      {"read, connection closed", true, 1},
      {"read, internet handle closed", true, 2},
      {"send, request closed", false, 0},
      {"send, internet handle closed", false, 2},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&](const HttpRequest&) { return c.stallAfterHead ? StallAfterHead() : StallBeforeHead(); });
    // These handles are not given to Keep, because the test closes them itself.
    HINTERNET internet = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connect = InternetConnectA(internet, "127.0.0.1", server.Port(), nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connect, "GET", "/stall", nullptr, nullptr, nullptr, 0, 1);
    ASSERT_NE(nullptr, request);
    // Ten minutes, well past the 20 seconds of kHangGuard, so a receive timeout cannot be what
    // ends the call.
    DWORD timeout = 600000;
    InternetSetOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout));
    // Both are reset before the call starts; otherwise a notice from the previous case would end
    // the wait below at once.
    callBlocked = false;
    awaitedStatus = c.stallAfterHead ? INTERNET_STATUS_RECEIVING_RESPONSE : INTERNET_STATUS_SENDING_REQUEST;
    auto call = std::async(std::launch::async, [&] {
      if (c.stallAfterHead) {
        // The added 100000 keeps an error of the send apart from one of the read, so a send that
        // fails early cannot pass for the expected cancellation.
        if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0)) return GetLastError() + 100000;
        // Installed after the send has returned, since the send also waits for a response and
        // could report the awaited status before the read has begun.
        InternetSetStatusCallback(request, NoteBlocked);
        char buffer[256];
        DWORD read = 0;
        BOOL ok = InternetReadFile(request, buffer, sizeof(buffer), &read);
        return ok ? DWORD(0) : GetLastError();
      }
      InternetSetStatusCallback(request, NoteBlocked);
      BOOL ok = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
      return ok ? DWORD(0) : GetLastError();
    });
    // Waits for the notice that the call is under way. The second condition ends the loop if the
    // call returns early without having given that notice.
    while (!callBlocked && call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    HINTERNET target = c.closeWhich == 0 ? request : c.closeWhich == 1 ? connect : internet;
    EXPECT_TRUE(InternetCloseHandle(target));
    ASSERT_EQ(std::future_status::ready, call.wait_for(kHangGuard));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED), call.get());
    // Closing a handle closes what was opened under it.
    EXPECT_FALSE(InternetCloseHandle(request));
    // The results are not checked: depending on closeWhich, one or both of these were already
    // closed above.
    InternetCloseHandle(connect);
    InternetCloseHandle(internet);
  }
}

TEST_F(WinInetTest, ReceiveTimeOutEndsASilentExchange) {
  Server server([](const HttpRequest&) { return StallBeforeHead(); });
  HINTERNET connect = Connect(server.Port());
  DWORD timeout = 200;
  // Set on the connection before the request is opened, because the test goes on to check that the
  // new request takes its value over from there.
  ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof(timeout)));
  HINTERNET request = Request(connect, "GET", "/");
  DWORD inherited = 0, size = sizeof(inherited);
  ASSERT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_RECEIVE_TIMEOUT, &inherited, &size));
  EXPECT_EQ(200u, inherited);
  // The server holds its head back for ten minutes, so the 200 ms limit is what ends this call.
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_TIMEOUT), GetLastError());
}

// ---------------------------------------------------------------------------------------
// Failures to reach the server

TEST_F(WinInetTest, UnreachableServersGiveTheirErrors) {
  // A port number that a server had until the end of the block below. With that server gone,
  // nothing is expected to accept a connection there.
  uint16_t closedPort;
  {
    Server gone([](const HttpRequest&) { return Ok(); });
    closedPort = gone.Port();
  }
  struct Case {
    const char* host;
    uint16_t port;
    DWORD error;
  };
  // The top-level name .invalid is reserved and does not resolve, so the second case fails at the
  // name lookup, before its port matters.
  for (const Case& c : {Case{"127.0.0.1", closedPort, ERROR_INTERNET_CANNOT_CONNECT},
                        Case{"no-such-host.invalid", 80, ERROR_INTERNET_NAME_NOT_RESOLVED}}) {
    SCOPED_TRACE(c.host);
    HINTERNET internet = Keep(InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    HINTERNET connect =
        Keep(InternetConnectA(internet, c.host, c.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    HINTERNET request = Request(connect, "GET", "/");
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(c.error, GetLastError());
  }
}

TEST_F(WinInetTest, HandlesAreCheckedForKindAndLife) {
  Server server([](const HttpRequest&) { return Ok(); });
  HINTERNET internet = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connect =
      InternetConnectA(internet, "127.0.0.1", server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  // Live handles of the wrong kind: a request opens under a connection, not directly under the
  // internet handle, and a connection cannot be sent. The error differs from the one for a dead
  // handle.
  EXPECT_EQ(nullptr, HttpOpenRequestA(internet, "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE), GetLastError());
  EXPECT_FALSE(HttpSendRequestA(connect, nullptr, 0, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE), GetLastError());
  ASSERT_TRUE(InternetCloseHandle(internet));
  EXPECT_FALSE(InternetCloseHandle(internet));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The connection was not closed by name but went with its parent, so it now counts as an invalid
  // handle and no longer as one of the wrong kind.
  EXPECT_EQ(nullptr, HttpOpenRequestA(connect, "GET", "/", nullptr, nullptr, nullptr, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(InternetCloseHandle(nullptr));
}

// ---------------------------------------------------------------------------------------
// TLS

enum class Cert { Good, OtherName, Expired };

// One server certificate paired with the client's policy and request flags. trustCa decides
// whether the policy names the test authority that issued the certificate.
struct TlsCase {
  const char* name;
  Cert cert;
  bool trustCa;
  bool allowInsecure;
  DWORD securityFlags;  // set on the request before sending
  DWORD error;          // 0 when the request succeeds
};

TEST_F(WinInetTest, TlsIsVerifiedUnlessThePolicyLetsFlagsRelaxIt) {
  const DWORD relaxed = 0x13380;
  // Relaxing takes both halves: the policy must allow it and the request must carry the flags. The
  // cases with just one of the two still end in ERROR_INTERNET_INVALID_CA. The rest tie each
  // defect of a certificate to its own error.
  const std::vector<TlsCase> cases = {
      {"trusted", Cert::Good, true, false, 0, 0},
      {"unknown authority", Cert::Good, false, false, 0, ERROR_INTERNET_INVALID_CA},
      {"flags alone relax nothing", Cert::Good, false, false, relaxed, ERROR_INTERNET_INVALID_CA},
      {"flags relax under an insecure policy", Cert::Good, false, true, relaxed, 0},
      {"insecure policy without flags still verifies", Cert::Good, false, true, 0, ERROR_INTERNET_INVALID_CA},
      {"name mismatch", Cert::OtherName, true, false, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"name mismatch relaxed", Cert::OtherName, true, true, SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0},
      {"expired", Cert::Expired, true, false, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
  };
  testkit::TestCA& ca = testkit::TestCA::Shared();
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::CertRequest certRequest;
    if (c.cert == Cert::OtherName) {
      certRequest.dnsNames = {"other.example"};
      certRequest.ipAddresses = {};
      certRequest.commonName = "other.example";
    } else if (c.cert == Cert::Expired) {
      // Both ends lie in the past, from 48 to 24 hours ago, so the authority and the name are in
      // order and the date alone is at fault.
      certRequest.notBefore = std::chrono::hours(-48);
      certRequest.notAfter = std::chrono::hours(-24);
    }
    HttpServerOptions options;
    options.tls = true;
    options.cert = ca.Issue(certRequest);
    Server server([](const HttpRequest&) { return Ok("secret"); }, options);
    // Comes before the send and replaces what SetUp installed, so each case is judged under its
    // own policy.
    qv::tls::SetPolicy({c.trustCa ? ca.CaPemPath().string() : std::string(), c.allowInsecure});
    HINTERNET request = Request(Connect(server.Port()), "GET", "/tls", INTERNET_FLAG_SECURE);
    if (c.securityFlags) {
      DWORD flags = 0, size = sizeof(flags);
      // Reads the flags, adds to them and writes them back, so bits already set, such as
      // SECURITY_FLAG_SECURE, are kept.
      ASSERT_TRUE(InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size));
      EXPECT_EQ(static_cast<DWORD>(SECURITY_FLAG_SECURE), flags & SECURITY_FLAG_SECURE);
      flags |= c.securityFlags;
      ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)));
    }
    BOOL ok = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    if (c.error == 0) {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_EQ("secret", ReadAll(request));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.error, GetLastError());
    }
  }
}

// The stand-in's connect address: the connection goes to it while the URL, the Host header
// and the certificate check keep the server's name (a certificate for the name alone passes).
TEST_F(WinInetTest, AConnectAddressIsReachedUnderTheServersName) {
  testkit::CertRequest certRequest;
  certRequest.dnsNames = {"localhost"};
  // With no address in the certificate, a check against the address connected to would fail;
  // success shows that the name was the one checked.
  certRequest.ipAddresses = {};
  HttpServerOptions options;
  options.tls = true;
  options.cert = testkit::TestCA::Shared().Issue(certRequest);
  Server server([](const HttpRequest&) { return Ok("named"); }, options);
  // The same server and certificate serve all the cases; what changes is the address the
  // connection is told to use.
  const struct {
    const char* name;
    const char* address;  // nullptr: the option is not set
    DWORD error;
  } cases[] = {
      {"by the address", "127.0.0.1", 0},
      {"by the name", nullptr, 0},
      {"an empty address goes by the name", "", 0},
      {"an address where nothing listens", "127.0.0.3", ERROR_INTERNET_CANNOT_CONNECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HINTERNET internet = Keep(InternetOpenA("wininet-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    HINTERNET connect =
        Keep(InternetConnectA(internet, "localhost", server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    if (c.address) {
      // The text is passed with its length and without its NUL, then read back to show that the
      // connection stored it.
      ASSERT_TRUE(InternetSetOptionA(connect, QV_INTERNET_OPTION_CONNECT_ADDRESS, const_cast<char*>(c.address),
                                     static_cast<DWORD>(std::strlen(c.address))));
      char back[64] = {};
      DWORD size = sizeof back;
      ASSERT_TRUE(InternetQueryOptionA(connect, QV_INTERNET_OPTION_CONNECT_ADDRESS, back, &size));
      EXPECT_STREQ(c.address, back);
    }
    HINTERNET request = Request(connect, "GET", "/named", INTERNET_FLAG_SECURE);
    // The server is shared by the cases, so its record already holds earlier requests. A case that
    // fails must leave the count where it was.
    const size_t before = server.Requests().size();
    const BOOL ok = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    if (c.error == 0) {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_EQ("named", ReadAll(request));
      // The port is not the default one for HTTPS, so the Host header carries it after the name.
      EXPECT_EQ("localhost:" + std::to_string(server.Port()), server.Last().Header("Host"));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(c.error, GetLastError());
      EXPECT_EQ(before, server.Requests().size());
    }
  }
}

// The libcurl clients trust the system's authorities by looking them up in their folder when
// a peer is checked; libcurl's default bundle file, parsed whole into every connection's
// store, cost each new connection some 20 ms and 0.9 MB.
TEST(TlsPolicyCurl, SystemAuthoritiesAreLookedUpWhenAPeerIsChecked) {
  // A system authority, as the folder holds it by subject hash.
  X509* systemRoot = nullptr;
  for (const auto& path : testkit::SystemAuthorityFiles(1)) {
    if (FILE* file = std::fopen(path.c_str(), "r")) {
      // The certificate now belongs to the test, which uses its subject for lookups until
      // X509_free at the end.
      systemRoot = PEM_read_X509(file, nullptr, nullptr, nullptr);
      std::fclose(file);
    }
  }
  if (!systemRoot) GTEST_SKIP() << "the system has no authorities in /etc/ssl/certs";

  // What the store held when the server's certificate was checked.
  struct Seen {
    X509* systemRoot;
    // A negative count means nothing is recorded yet. It makes verify take its sample at its first
    // call and also shows if verify was not called at all.
    int authorities = -1;
    bool foundSystemRoot = false;
  } seen{systemRoot};
  // The verify function must convert to a plain C pointer and so cannot capture; it finds its
  // record through this variable. Thread-local storage works because curl_easy_perform runs the
  // transfer, and with it the check, on the calling thread.
  static thread_local Seen* current = nullptr;
  current = &seen;
  auto verify = [](int preverified, X509_STORE_CTX* check) -> int {
    // OpenSSL calls this more than once for a chain. Only the first call counts, and the store's
    // size is taken before the lookup below, because a certificate found in the folder is then
    // added to the store.
    if (current->authorities < 0) {
      current->authorities = sk_X509_OBJECT_num(X509_STORE_get0_objects(X509_STORE_CTX_get0_store(check)));
      X509_OBJECT* found = X509_OBJECT_new();
      // Looks in the store's memory first and then asks its lookup methods, so it can find an
      // authority that sits in the folder and has not been loaded.
      current->foundSystemRoot = X509_STORE_CTX_get_by_subject(check, X509_LU_X509,
                                                               X509_get_subject_name(current->systemRoot), found) == 1;
      X509_OBJECT_free(found);
    }
    // OpenSSL's own verdict is handed back unchanged, so watching the check does not alter its
    // outcome.
    return preverified;
  };

  HttpServerOptions options;
  options.tls = true;
  Server server([](const HttpRequest&) { return Ok("trusted"); }, options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  struct Case {
    std::string caFile;
    CURLcode result;
  } cases[] = {{"", CURLE_PEER_FAILED_VERIFICATION}, {testkit::TestCA::Shared().CaPemPath().string(), CURLE_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caFile);
    // Reset for each connection, since verify records nothing once the count is zero or more.
    seen.authorities = -1;
    seen.foundSystemRoot = false;
    qv::tls::SetPolicy({c.caFile, false});
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    qv::tls::ApplyToCurl(easy, false, false);
    // The unary plus turns the lambda into a function pointer. curl_easy_setopt takes variable
    // arguments, so no conversion would happen by itself.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* context, void* verifyCallback) {
      // libcurl calls this once its own TLS settings are in the context and before the handshake,
      // so the verify callback is added to the store that libcurl and the policy have prepared.
      // The callback arrives through CURLOPT_SSL_CTX_DATA.
      SSL_CTX_set_verify(static_cast<SSL_CTX*>(context), SSL_VERIFY_PEER,
                         reinterpret_cast<int (*)(int, X509_STORE_CTX*)>(verifyCallback));
      return CURLE_OK;
    });
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, reinterpret_cast<void*>(+verify));
    // Drops the body. Returning the full byte count tells libcurl that the data was taken; a
    // smaller number would end the transfer with a write error.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    EXPECT_EQ(curl_easy_perform(easy), c.result);
    curl_easy_cleanup(easy);
    // The system's bundle holds well over a hundred authorities.
    EXPECT_GE(seen.authorities, 0);
    EXPECT_LT(seen.authorities, 10);
    EXPECT_TRUE(seen.foundSystemRoot);
  }
  // This test is outside the WinInetTest fixture, so no SetUp has been run for it and it puts the
  // usual policy back itself.
  qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
  X509_free(systemRoot);
}

// ---------------------------------------------------------------------------------------
// Proxy and credentials

TEST_F(WinInetTest, ProxyAsksForCredentialsAndGetsThem) {
  // A forwarding proxy that wants basic credentials user:pw ("dXNlcjpwdw==").
  Server proxy([](const HttpRequest& r) {
    // A request without the expected credentials gets a 407 and a challenge. One that has them
    // gets its target echoed, which shows the form in which the proxy received it.
    if (r.Header("Proxy-Authorization") != "Basic dXNlcjpwdw==") {
      Reply refuse = Ok("");
      refuse.status = 407;
      refuse.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
      return refuse;
    }
    return Ok("via proxy to " + r.target);
  });
  std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  HINTERNET internet = Keep(InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, proxyText.c_str(), nullptr, 0));
  HINTERNET connect =
      Keep(InternetConnectA(internet, "origin.example", 8080, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  HINTERNET request = Request(connect, "GET", "/file");
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
  // The send succeeds although the proxy refused: a 407 is an answer to be read from the status,
  // not a failed call.
  EXPECT_EQ(407u, StatusOf(request));
  // The call brings no credentials and returns ERROR_CANCELLED, so it is left to the caller to set
  // them as options, as the next lines do.
  EXPECT_EQ(ERROR_CANCELLED, InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD,
                                              FLAGS_ERROR_UI_FLAGS_GENERATE_DATA, nullptr));

  const WCHAR user[] = u"user";
  const WCHAR password[] = u"pw";
  // The length is counted in characters without the NUL. The options go on the connection after
  // the request was opened, so the second send must pick them up from the parent.
  ASSERT_TRUE(InternetSetOptionExW(connect, INTERNET_OPTION_PROXY_USERNAME, (void*)user, 4, 0));
  ASSERT_TRUE(InternetSetOptionExW(connect, INTERNET_OPTION_PROXY_PASSWORD, (void*)password, 2, 0));
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(200u, StatusOf(request));
  // A forwarding proxy is sent the whole URL and not just the path. The origin's name is never
  // resolved here, since the proxy answers in its place.
  EXPECT_EQ("via proxy to http://origin.example:8080/file", ReadAll(request));
}

TEST_F(WinInetTest, TunnellingProxyAsksForCredentialsAndGetsThem) {
  testkit::HttpProxyOptions proxyOptions;
  proxyOptions.credentials = testkit::ProxyCredentials{"user", "pw"};
  testkit::HttpConnectProxy proxy(proxyOptions);
  HttpServerOptions options;
  options.tls = true;
  Server server([](const HttpRequest&) { return Ok("tunnelled"); }, options);
  std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
  HINTERNET internet = Keep(InternetOpenA("t", INTERNET_OPEN_TYPE_PROXY, proxyText.c_str(), nullptr, 0));
  HINTERNET connect =
      Keep(InternetConnectA(internet, "127.0.0.1", server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  HINTERNET request = Request(connect, "GET", "/secure", INTERNET_FLAG_SECURE);
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
  // Here the refusal answers the CONNECT, before there is any TLS session with the server. It
  // still surfaces as the request's status, while the server has seen nothing.
  EXPECT_EQ(407u, StatusOf(request));
  EXPECT_TRUE(server.Requests().empty());

  ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_PROXY_USERNAME, (void*)"user", 4));
  ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_PROXY_PASSWORD, (void*)"pw", 2));
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(200u, StatusOf(request));
  EXPECT_EQ("tunnelled", ReadAll(request));
  // One CONNECT for each send: the first was refused, and the last carried the credentials.
  ASSERT_EQ(2u, proxy.Requests().size());
  EXPECT_EQ("CONNECT", proxy.Requests().back().method);
  EXPECT_TRUE(proxy.Requests().back().authorized);
}

TEST_F(WinInetTest, ServerCredentialsAndCookiesGoWithTheRequest) {
  Server server([](const HttpRequest&) { return Ok(); });
  HINTERNET connect = Connect(server.Port(), INTERNET_OPEN_TYPE_DIRECT, nullptr, "user", "pw");
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // The path / covers /private, so the cookie applies to the request even though it was set
  // through the URL of the root.
  ASSERT_TRUE(InternetSetCookieA(url.c_str(), "session", "s1; path=/"));
  HINTERNET request = Request(connect, "GET", "/private");
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  // The server answers 200 to everything and never challenges, so the credentials given to the
  // connection must have gone out with the first request.
  EXPECT_EQ("Basic dXNlcjpwdw==", server.Last().Header("Authorization"));
  EXPECT_NE(std::string::npos, server.Last().Header("Cookie").find("session=s1"));
}

// ---------------------------------------------------------------------------------------
// URLs

struct CrackCase {
  // What each part of the URL must come out as; a part that the URL lacks is expected as an empty
  // string.
  const char* url;
  INTERNET_SCHEME scheme;
  const char* host;
  INTERNET_PORT port;
  const char* user;
  const char* password;
  const char* path;
  const char* extra;
};

TEST(WinInetUrl, CrackSplitsEveryPart) {
  // Without a port in the URL the scheme supplies it: 80 for http, 443 for https and 21 for ftp.
  // An IPv6 host keeps its brackets. The mail address has no host, so its text lands in the path
  // and the port is 0.
  const std::vector<CrackCase> cases = {
      {"http://example.com", INTERNET_SCHEME_HTTP, "example.com", 80, "", "", "", ""},
      {"https://example.com/a/b?x=1#f", INTERNET_SCHEME_HTTPS, "example.com", 443, "", "", "/a/b", "?x=1#f"},
      {"https://u:p@host:8443/mc/client", INTERNET_SCHEME_HTTPS, "host", 8443, "u", "p", "/mc/client", ""},
      {"ftp://files.example/pub", INTERNET_SCHEME_FTP, "files.example", 21, "", "", "/pub", ""},
      {"http://[::1]:81/", INTERNET_SCHEME_HTTP, "[::1]", 81, "", "", "/", ""},
      {"mailto:someone@example.com", INTERNET_SCHEME_MAILTO, "", 0, "", "", "someone@example.com", ""},
  };
  for (const CrackCase& c : cases) {
    SCOPED_TRACE(c.url);
    char scheme[16], host[64], user[16], password[16], path[64], extra[32];
    URL_COMPONENTSA parts = {};
    // The structure's size has to be filled in before the call. Each length goes in as its
    // buffer's capacity and comes out as the length of the text.
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = sizeof(scheme);
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof(host);
    parts.lpszUserName = user;
    parts.dwUserNameLength = sizeof(user);
    parts.lpszPassword = password;
    parts.dwPasswordLength = sizeof(password);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof(path);
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = sizeof(extra);
    ASSERT_TRUE(InternetCrackUrlA(c.url, 0, 0, &parts)) << GetLastError();
    EXPECT_EQ(c.scheme, parts.nScheme);
    EXPECT_STREQ(c.host, host);
    EXPECT_EQ(c.port, parts.nPort);
    EXPECT_STREQ(c.user, user);
    EXPECT_STREQ(c.password, password);
    EXPECT_STREQ(c.path, path);
    // The length that comes back leaves out the NUL.
    EXPECT_EQ(std::strlen(c.path), parts.dwUrlPathLength);
    EXPECT_STREQ(c.extra, extra);
  }
}

TEST(WinInetUrl, CrackWithoutExtraKeepsTheQueryInThePathAndCanPointIntoTheUrl) {
  const char* url = "http://host/path?q=1";
  char path[32];
  URL_COMPONENTSA parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = 1;  // point into the URL
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof(path);
  ASSERT_TRUE(InternetCrackUrlA(url, 0, 0, &parts));
  EXPECT_STREQ("/path?q=1", path);
  EXPECT_EQ(url + 7, parts.lpszHostName);
  EXPECT_EQ(4u, parts.dwHostNameLength);

  char tiny[4];
  // Same URL and structure, but with a buffer too small for the nine characters of the path and
  // query.
  parts.lpszUrlPath = tiny;
  parts.dwUrlPathLength = sizeof(tiny);
  EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(WinInetUrl, CrackRefusesWhatIsNoUrl) {
  // In turn: no scheme, a port beyond the 16-bit range, and a port that is not all digits.
  for (const char* url : {"www.example.com/a", "http://host:99999/", "http://host:8x/"}) {
    SCOPED_TRACE(url);
    URL_COMPONENTSA parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = 1;
    EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts));
  }
}

TEST(WinInetUrl, CanonicalizeEncodesAndResolvesDotSegments) {
  struct Case {
    const char* url;
    DWORD flags;
    const char* expected;
  };
  // In the first case "./" is dropped, "c/../" cancels out, and the space becomes %20.
  // ICU_BROWSER_MODE leaves the query as it is but still encodes the path. An existing escape such
  // as %41 is not encoded again, and it turns into A when ICU_DECODE is given.
  const std::vector<Case> cases = {
      {"http://h/a b/./c/../d", 0, "http://h/a%20b/d"},
      {"http://h/x?q=a b", ICU_BROWSER_MODE, "http://h/x?q=a b"},
      {"http://h/x?q=a b", 0, "http://h/x?q=a%20b"},
      {"http://h", 0, "http://h/"},
      {"https://h/%41<", ICU_BROWSER_MODE, "https://h/%41%3C"},
      {"http://h/%41", ICU_DECODE | ICU_NO_ENCODE, "http://h/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    char out[128];
    DWORD size = sizeof(out);
    ASSERT_TRUE(InternetCanonicalizeUrlA(c.url, out, &size, c.flags)) << GetLastError();
    EXPECT_STREQ(c.expected, out);
    // On success the size is the length of the text without its NUL.
    EXPECT_EQ(std::strlen(c.expected), size);
  }
  char small[4];
  DWORD size = sizeof(small);
  EXPECT_FALSE(InternetCanonicalizeUrlA("http://h/abc", small, &size, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // The result would have 12 characters, and on failure the size counts the NUL as well, which
  // makes 13.
  EXPECT_EQ(13u, size);
}

}  // namespace
