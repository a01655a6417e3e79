// The clients that tunnel through an HTTP proxy, each against the test kit's proxy and
// tinyproxy in one typed table: a plain tunnel, credentials asked for and given, wrong
// credentials, and a proxy that does not allow the target's port. Both proxies must lead
// every client to the same outcome.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PeerProxies.h"
#include "core/http/CurlRequest.h"
#include "core/tcp/TcpClient.h"
#include "core/tcp/TlsSettings.h"
#include "core/util/RefenceWrap.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/TcpServer.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"
#include "wininet/wininet.h"

namespace wirelane {
namespace {

using peers::kPassword;
using peers::kUser;
using peers::ProxySetup;

// Three typed tests walk the same row table, and each row starts a proxy of its own, so no proxy
// state passes from one row to the next. A row feeds both ends: its setup goes to the proxy, its
// user and password to the client. The outcome is checked twice, by what the client reports and by
// what the server behind the proxy counted, so a refusal that still let traffic through would
// show. The fixture holds only the TLS trust and the start helper.
enum class Case { kTunnel, kCredentials, kNoCredentials, kWrongCredentials, kPortRefused };

// The login the proxy demands and the login the client sends are kept apart, which is how a row
// can make them disagree. An empty user means that the client is set up without credentials.
struct CaseRow {
  const char* name;
  // Read only by the WinInet test, to choose the status it expects after a refusal; the other two
  // tests go by tunnelled alone.
  Case which;
  ProxySetup setup;
  const char* user;      // what the client is configured with
  const char* password;
  bool tunnelled;
};

const CaseRow kCases[] = {
    {"tunnel", Case::kTunnel, {}, "", "", true},
    {"credentials", Case::kCredentials, {.demandLogin = true}, kUser, kPassword, true},
    {"no_credentials", Case::kNoCredentials, {.demandLogin = true}, "", "", false},
    {"wrong_credentials", Case::kWrongCredentials, {.demandLogin = true}, kUser, "wrong", false},
    {"port_refused", Case::kPortRefused, {.refuseTargetPort = true}, "", "", false},
};

template <class P>
class HttpProxyTable : public ::testing::Test {
 protected:
  // The proxy check comes first because it may leave SetUp by a skip or a failure. TearDown runs
  // even then, so its two reloads must also work when nothing was set here.
  void SetUp() override {
    PEERS_NEED_PROXY(P);
    urlatlas::Reset();
    journo::ClearRecent();
    wirelane::TlsSettings settings;
    // The CA file goes into two separate settings, this one and the policy below. Both are
    // reloaded in TearDown, so that the trust in the test CA does not leak into later tests.
    settings.caFile = testkit::TestCA::Shared().CaPemPath().string();
    NWO_SetTlsSettings(settings);
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
  }
  void TearDown() override {
    NWO_ReloadTlsSettings();
    qv::tls::ReloadPolicy();
  }

  // Starts the proxy for the row; false (with the failure recorded) when it did not start.
  bool StartProxy(P& proxy, const CaseRow& row) {
    const std::string error = proxy.Start(row.setup);
    // A non-fatal check, since the ASSERT macros need a function that returns void. The caller
    // leaves the test on false, so the remaining rows are not run either.
    EXPECT_EQ("", error);
    return error.empty();
  }
};

using HttpProxies = ::testing::Types<peers::KitHttpProxy, peers::Tinyproxy>;
TYPED_TEST_SUITE(HttpProxyTable, HttpProxies, peers::ProxyTypeName);

void SetWide(WCHAR* out, size_t capacity, const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  // The capacity counts the terminating zero, so a field of 100 takes at most 99 units. A longer
  // text fails the test and leaves the field as it was.
  ASSERT_LT(wide.size(), capacity);
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

NWOS_ProxyInfo ProxyRecord(int32_t kind, uint16_t port, const std::string& user, const std::string& password) {
  NWOS_ProxyInfo proxy{};
  proxy.nProxyType = kind;
  SetWide(proxy.szHost, 100, "127.0.0.1");
  proxy.nPort = port;
  // Without a user and a password nAuth stays 0 from the zeroed record, as in the rows tunnel,
  // no_credentials and port_refused.
  if (!user.empty() || !password.empty()) {
    proxy.nAuth = 1;
    SetWide(proxy.szUser, 100, user);
    SetWide(proxy.szPassword, 100, password);
  }
  return proxy;
}

std::string ReadExactly(wirelane::CTcpClient& client, size_t count) {
  std::string out;
  char buffer[64];
  // TCP may deliver the answer in pieces: with 4 bytes wanted and 2 received, the next call asks
  // for 2 more and never reads past the count. A close or an error ends the loop with a short
  // string, which then fails the caller's comparison.
  while (out.size() < count) {
    const int32_t n = client.Recv(buffer, static_cast<int32_t>(std::min(sizeof buffer, count - out.size())));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TYPED_TEST(HttpProxyTable, TcpClient) {
  for (const CaseRow& row : kCases) {
    SCOPED_TRACE(row.name);
    // A new target for each row, so AcceptedCount starts from zero and the check for refused rows
    // needs no earlier count.
    testkit::TcpServer target([](testkit::Connection& peer) {
      if (peer.ReadUntil("ping")) peer.Write("pong");
      peer.WaitClosed();
    });
    TypeParam proxy;
    if (!this->StartProxy(proxy, row)) return;
    const NWOS_ProxyInfo record = ProxyRecord(2, proxy.Port(), row.user, row.password);
    auto client = CRefPtr<wirelane::CTcpClient>::Adopt(wirelane::CTcpClient::Create("PeersTest"));
    const int32_t connected = client->Connect(u"127.0.0.1", target.Port(), &record);
    // The refusal has to show in Connect itself, not in a later Send.
    EXPECT_EQ(row.tunnelled ? 1 : 0, connected);
    if (connected == 1) {
      EXPECT_EQ(TCP_SEND_DONE, client->Send("ping", 4));
      EXPECT_EQ("pong", ReadExactly(*client.get(), 4));
    } else {
      // The proxy must refuse before it opens its own connection to the target.
      EXPECT_EQ(0u, target.AcceptedCount());
    }
    client->Close(true);
  }
}

TYPED_TEST(HttpProxyTable, Libcurl) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer server(options);
  server.Route("GET", "/secret", [](const testkit::HttpRequest&) { return testkit::HttpResponse{.body = "tunnelled"}; });
  for (const CaseRow& row : kCases) {
    SCOPED_TRACE(row.name);
    TypeParam proxy;
    if (!this->StartProxy(proxy, row)) return;
    // The server lives through all rows and its count grows: the first row takes it from 0 to 1,
    // the second from 1 to 2, and the three refused rows must leave it at 2.
    const size_t before = server.Requests().size();
    wirelane::CCURLPost get;
    ASSERT_TRUE(get.Open(false, nullptr, nullptr));
    get.SetURL(server.Url("/secret").c_str(), nullptr);
    // No login is passed as null pointers, not as empty strings. The wrong_credentials row passes
    // alice with the password wrong.
    get.SetProxy("127.0.0.1", proxy.Port(), *row.user ? row.user : nullptr, *row.user ? row.password : nullptr);
    get.stopping = true;  // no second try by address
    const int32_t result = get.GetRequest();
    if (row.tunnelled) {
      EXPECT_EQ(CURLE_OK, result);
      EXPECT_STREQ("tunnelled", get.reply().text());
      EXPECT_EQ(before + 1, server.Requests().size());
    } else {
      // The proxy's refusal ends the transfer; nothing reaches the server.
      EXPECT_NE(CURLE_OK, result);
      EXPECT_EQ(before, server.Requests().size());
    }
  }
}

DWORD StatusOf(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  // The number flag makes the query fill a DWORD instead of text. A failed query gives 0, which
  // matches none of the expected statuses.
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return status;
}

std::string ReadAll(HINTERNET request) {
  std::string body;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    // A successful read of zero bytes is the end of the body. A failed read ends it too, so a body
    // cut short shows up in the comparison.
    if (!InternetReadFile(request, buffer, sizeof buffer, &read) || read == 0) return body;
    body.append(buffer, read);
  }
}

// The stand-in sends no credentials until the proxy asks; then the caller sets them on the
// connection and sends the request again.
TYPED_TEST(HttpProxyTable, WinInet) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer server(options);
  server.Route("GET", "/secret", [](const testkit::HttpRequest&) { return testkit::HttpResponse{.body = "tunnelled"}; });
  for (const CaseRow& row : kCases) {
    SCOPED_TRACE(row.name);
    TypeParam proxy;
    if (!this->StartProxy(proxy, row)) return;
    const size_t before = server.Requests().size();
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
    HINTERNET internet = InternetOpenA("peers", INTERNET_OPEN_TYPE_PROXY, proxyText.c_str(), nullptr, 0);
    ASSERT_NE(nullptr, internet);
    HINTERNET connect =
        InternetConnectA(internet, "127.0.0.1", server.Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(nullptr, connect);
    const char* accept[] = {"*/*", nullptr};
    // The secure flag makes this an HTTPS request, which has to go through the proxy as a CONNECT
    // tunnel.
    HINTERNET request = HttpOpenRequestA(connect, "GET", "/secret", "HTTP/1.1", nullptr, accept, INTERNET_FLAG_SECURE, 0);
    ASSERT_NE(nullptr, request);

    const BOOL sent = HttpSendRequestA(request, nullptr, 0, nullptr, 0);
    if (row.setup.demandLogin) {
      // Asked for credentials: the proxy's 407 is the answer, and the server saw nothing.
      ASSERT_TRUE(sent) << GetLastError();
      EXPECT_EQ(407u, StatusOf(request));
      // The no_credentials row stops at the 407, while the other two login rows go on to a second
      // send.
      if (*row.user) {
        // The login is set on the connection handle, and the same request handle is then sent
        // again. The lengths leave out the terminating zero.
        ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_PROXY_USERNAME, (void*)row.user,
                                       static_cast<DWORD>(std::strlen(row.user))));
        ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_PROXY_PASSWORD, (void*)row.password,
                                       static_cast<DWORD>(std::strlen(row.password))));
        ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
      }
    }
    if (row.tunnelled) {
      EXPECT_EQ(200u, StatusOf(request));
      EXPECT_EQ("tunnelled", ReadAll(request));
      // The credentials row sends twice, yet the server counts one request, because the first send
      // ended at the proxy.
      EXPECT_EQ(before + 1, server.Requests().size());
    } else {
      // Refused: either the send failed or the proxy's own status stands, never the server's.
      if (sent) {
        // A wrong login expects 407 from the test kit's proxy but 401 from tinyproxy. Login rows
        // always get here, as their first send was asserted; only port_refused may have failed to
        // send.
        EXPECT_EQ(row.which == Case::kPortRefused ? 403u
                  : row.which == Case::kWrongCredentials ? TypeParam::kWrongLoginStatus
                                                          : 407u,
                  StatusOf(request));
      }
      EXPECT_EQ(before, server.Requests().size());
    }
    // Handles are closed from child to parent: request, connection, session.
    InternetCloseHandle(request);
    InternetCloseHandle(connect);
    InternetCloseHandle(internet);
  }
}

}  // namespace
}  // namespace wirelane
