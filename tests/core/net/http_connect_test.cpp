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
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "tests/core/net/NetFakes.h"
#include "tests/core/net/NetTestSupport.h"
#include "testkit/SilentResolver.h"
#include "win32/clock.h"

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

// The name server says nothing: the check's look-up (of the system proxy's name, or of the
// server's) waits for it until the session's close or log-out, which ends it at once.
TEST(HttpLocalIpCheck, EndsWithTheSessionsCloseOrLogOut) {
  const LocalIpCase cases[] = {
      {"server_name_close", nullptr, true},
      {"server_name_log_out", nullptr, false},
      {"proxy_name_close", "http://proxy.localhost:3128", true},
      {"proxy_name_log_out", "http://proxy.localhost:3128", false},
  };
  test::AppFolder folder;
  test::StartInfo info;
  for (const LocalIpCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.systemProxy)
      setenv("http_proxy", c.systemProxy, 1);
    else
      unsetenv("http_proxy");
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
  unsetenv("http_proxy");
}

}  // namespace
}  // namespace wirelane
