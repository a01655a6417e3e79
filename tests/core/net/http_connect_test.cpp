// A failed HTTP connect of the log-in: the sign-in request that went nowhere is dropped,
// so that its time-out cannot fail a later attempt on another connect type. The local-address
// check of the HTTP binding, part of the log-in, ends with the session's close or log-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/httptrans/WirelaneCurl.h"
#include "core/tcp/TlsSettings.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "tests/core/net/NetFakes.h"
#include "tests/core/net/NetTestSupport.h"
#include "testkit/SilentResolver.h"
#include "testkit/TestCA.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/clock.h"
#include "wininet/tlspolicy.h"

namespace wirelane {
namespace {

class HttpConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    test::AppRecorder::Get().Clear();
  }
  void TearDown() override {
    CRequestList::Clear();
    qv::clock::UseReal();
  }
  test::AppFolder folder;
  test::StartInfo info;
};

TEST_F(HttpConnectTest, TheSignInOfAFailedConnectCannotFailALaterAttempt) {
  auto proc = std::make_unique<CEIMNetworkProc>(info.get());
  ASSERT_EQ(proc->Init(&test::AppRecorder::Callback, &test::AppRecorder::Get()), 1);
  proc->curlTransport = CRefPtr<CWirelane>::Adopt(new CWirelaneCurl(proc.get()));
  ASSERT_EQ(proc->curlTransport->StartAuth(), 0);
  ASSERT_EQ(CRequestList::Count(), 1);

  proc->loginPhase = LOGIN_AUTHENTICATING;
  APF_CallbackHandler(proc.get(), HTTP_CONNECT_RES, 7, nullptr, nullptr, nullptr);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_AUTH_FAILED);
  EXPECT_EQ(proc->lastError.load(), 7);

  // The next connect type is authenticating when the sign-in's 120 s run out.
  proc->loginPhase = LOGIN_AUTHENTICATING;
  proc->lastError = 0;
  qv::clock::Advance(121000);
  for (int i = 0; i < 2000 && CRequestList::Count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    qv::clock::Advance(50);
  }
  ASSERT_EQ(CRequestList::Count(), 0);
  EXPECT_EQ(proc->loginPhase.load(), LOGIN_AUTHENTICATING);
  EXPECT_EQ(proc->lastError.load(), 0);
  proc->loginPhase = LOGIN_IDLE;
}

// A transport aimed at a server by name, as the log-in aims it.
class AimedCurl : public CWirelaneCurl {
 public:
  using CWirelaneCurl::CWirelaneCurl;
  void Aim(const std::string& host, uint16_t serverPort) {
    SetHost(host);
    port = serverPort;
  }
};

struct LocalIpCase {
  const char* name;
  const char* systemProxy;  // the http_proxy setting, or null for none
  bool close;               // else a log-out
};

void UseSystemProxy(const char* proxy) {
  if (proxy)
    setenv("http_proxy", proxy, 1);
  else
    unsetenv("http_proxy");
}

// The name server says nothing: the check's look-up (of the system proxy's name, or of the
// server's) waits for it until the session's close or log-out, which ends it at once. Here
// the application asks for the address while the log-in has not yet established a session;
// the check the log-in itself makes follows below.
TEST(HttpLocalIpCheck, EndsWithTheSessionsCloseOrLogOut) {
  const LocalIpCase cases[] = {
      {"server_name_close", nullptr, true},
      {"server_name_log_out_before_the_session", nullptr, false},
      {"proxy_name_close", "http://proxy.localhost:3128", true},
      {"proxy_name_log_out_before_the_session", "http://proxy.localhost:3128", false},
  };
  test::AppFolder folder;
  test::StartInfo info;
  for (const LocalIpCase& c : cases) {
    SCOPED_TRACE(c.name);
    UseSystemProxy(c.systemProxy);
    auto proc = std::make_unique<CEIMNetworkProc>(info.get());
    ASSERT_EQ(proc->Init(&test::AppRecorder::Callback, &test::AppRecorder::Get()), 1);
    auto* transport = new AimedCurl(proc.get());
    proc->curlTransport = CRefPtr<CWirelane>::Adopt(transport);
    transport->Aim("localhost", 9);
    testkit::SilentResolver silent;
    auto checking = std::async(std::launch::async, [transport] {
      char address[512] = {};
      transport->GetLocalIp(address, sizeof address);
      return std::string(address);
    });
    ASSERT_TRUE(silent.WaitAsked(1));
    EXPECT_EQ(silent.Names().front(), c.systemProxy ? "proxy.localhost" : "localhost");
    if (c.close)
      proc->StopConnections();
    else
      proc->Logout(false);
    const bool ended = checking.wait_for(std::chrono::milliseconds(2500)) == std::future_status::ready;
    silent.Release();
    EXPECT_TRUE(ended) << "the check still waits for the name server";
    EXPECT_EQ(checking.get(), "");
    proc->curlTransport = CRefPtr<CWirelane>();
  }
  UseSystemProxy(nullptr);
}

// The check the log-in makes once its session is established, from inside the session's
// answer (the session is authenticated by then): a close ends it, and so does a log-out,
// which of an established session sends the stream's end instead of closing.
TEST(HttpLocalIpCheck, OfTheEstablishedSessionEndsWithItsCloseOrLogOut) {
  const LocalIpCase cases[] = {
      {"server_name_close", nullptr, true},
      {"server_name_log_out", nullptr, false},
      {"proxy_name_close", "http://proxy.localhost:3128", true},
      {"proxy_name_log_out", "http://proxy.localhost:3128", false},
  };
  test::AppFolder folder;
  test::StartInfo info;
  const std::string ca = testkit::TestCA::Shared().CaPemPath().string();
  TlsSettings tls;
  tls.caFile = ca;
  NWO_SetTlsSettings(tls);
  qv::tls::SetPolicy({ca, false});
  testkit::xmpp::XmppServerOptions options;
  options.accounts = {{"tok-alice", "alice@corp"}};
  options.httpBinding = true;
  for (const LocalIpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The binding itself goes over TLS, which the system's http_proxy setting does not route.
    UseSystemProxy(c.systemProxy);
    NetClearLocalIp();
    test::AppRecorder::Get().Clear();
    testkit::xmpp::XmppServer server(options);
    auto proc = std::make_unique<CEIMNetworkProc>(info.get());
    ASSERT_EQ(proc->Init(&test::AppRecorder::Callback, &test::AppRecorder::Get()), 1);
    // The servers came from the location service: no location query follows the log-in.
    proc->serversFromMC = true;
    proc->grantAnswer = NWOS_GrantOauthTokenResponse_New(1);
    proc->grantAnswer->accessToken = NWO_str_dup_w(u"tok-alice");
    // As the log-in's connect loop connects the HTTPS binding and starts its authentication.
    CRefPtr<CWirelane> transport = CRefPtr<CWirelane>::Adopt(new CWirelaneCurl(proc.get()));
    std::u16string(u"localhost").copy(transport->server.szHost, 511);
    transport->server.wPort = server.HttpBindingPort();
    transport->secureMode = 2;
    proc->Place(proc->curlTransport, transport);
    proc->connectType = CONNECT_HTTPS;
    transport->ResetCounters();
    ASSERT_TRUE(transport->Connect());
    proc->connected = true;
    testkit::SilentResolver silent;
    proc->SetSessionStateForTest(SessionState::kLoggingIn);
    proc->loginPhase = LOGIN_AUTHENTICATING;
    ASSERT_EQ(transport->StartAuth(), 0);
    ASSERT_TRUE(silent.WaitAsked(1));
    EXPECT_EQ(silent.Names().front(), c.systemProxy ? "proxy.localhost" : "localhost");
    EXPECT_TRUE(proc->authenticated.load());
    EXPECT_EQ(proc->loginPhase.load(), LOGIN_ESTABLISHED);
    auto loginResults = [] {
      int count = 0;
      for (const test::AppCall& call : test::AppRecorder::Get().Calls()) count += call.kind == NWM_LOGIN_RESULT;
      return count;
    };
    EXPECT_EQ(loginResults(), 0) << "the result came before the check ended";
    if (c.close)
      proc->StopConnections();
    else
      proc->Logout(false);
    // The session's answer, held by the check, ends once the check does. Its result does not
    // follow: the session ended before it could be told (docs/CLOSE.md, rule 36).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    while (CRequestList::IsDelivering(proc.get()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ended = !CRequestList::IsDelivering(proc.get());
    silent.Release();
    EXPECT_TRUE(ended) << "the check still waits for the name server";
    EXPECT_EQ(loginResults(), 0) << "the log-in result came after the session's end";
    if (!c.close) {
      // The log-out still ends the session on the wire.
      auto session = server.Session(0);
      ASSERT_TRUE(session);
      EXPECT_TRUE(session->WaitEvent("end"));
    }
    proc->StopConnections();
    transport->Close();
    CRequestList::RemoveByOwner(proc.get());
    while (CRequestList::IsDelivering(proc.get())) std::this_thread::yield();
    proc->Place(proc->curlTransport, CRefPtr<CWirelane>());
    transport = CRefPtr<CWirelane>();
    // The log-out's own task (the offline report, the transfers' end) is the object's.
    while (!proc->Tasks().AllFinished()) std::this_thread::yield();
    proc.reset();
  }
  UseSystemProxy(nullptr);
  NWO_ReloadTlsSettings();
  qv::tls::ReloadPolicy();
}

}  // namespace
}  // namespace wirelane
