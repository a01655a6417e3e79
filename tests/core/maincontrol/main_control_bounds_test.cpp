// The location query against services that misbehave: one that says nothing after the TLS
// handshake and one whose answer never ends. The query ends failed within its time-outs, and
// an endless answer is cut without taking the memory, over WinInet (whose reads have no cap
// of their own) as over libcurl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "MainControlTestSupport.h"
#include "core/http/CurlRequest.h"
#include "core/http/TempLog.h"
#include "core/maincontrol/ControlContentParser.h"
#include "core/maincontrol/MainControlRequest.h"
#include "records/NWOS.h"
#include "testkit/HostilePeers.h"

namespace wirelane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kEndlessGuard = std::uint64_t{256} << 20;

struct MisbehavingService {
  const char* name;
  const char* test;  // eimtest.ini [TEST] lines
  bool endless;
};

const MisbehavingService kMisbehavingServices[] = {
    {"WinInet, an answer without end", "curl_enable=0\n", true},
    {"libcurl, then WinInet, an answer without end", "", true},
    {"WinInet, silent after the handshake", "curl_enable=0\n", false},
};

int32_t CurlFirst() { return 7; }  // libcurl first, where it is on

TEST(MainControlBounds, AMisbehavingServiceEndsTheQueryFailedInTimeWithBoundedMemory) {
  for (const MisbehavingService& c : kMisbehavingServices) {
    SCOPED_TRACE(c.name);
    mc_test::ResetWorld();
    MC_SetRandomSource(&CurlFirst);
    qvtest::TestFolder app;
    std::atomic<std::size_t> peak{0};
    const std::size_t before = testkit::HeapBytesInUse();
    std::unique_ptr<testkit::EndlessReplyServer> endless;
    std::unique_ptr<testkit::SilentServer> silent;
    std::uint16_t port = 0;
    if (c.endless) {
      testkit::EndlessReplyOptions options;
      options.tls = true;
      options.head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>";
      options.limit = kEndlessGuard;
      options.eachPiece = testkit::RaisePeakHeap(&peak);
      endless = std::make_unique<testkit::EndlessReplyServer>(options);
      port = endless->Port();
    } else {
      silent = std::make_unique<testkit::SilentServer>(testkit::SilentServerOptions{.tls = true});
      port = silent->Port();
    }
    app.WriteIni("[SERVER]\nmc_salt_string=test-salt\nmain_control=https://127.0.0.1:" + std::to_string(port) +
                 "\n[TEST]\n" + c.test);
    NWOS_LoginAccount account = {};
    std::memcpy(account.szAccount, u"bob", sizeof(u"bob"));
    std::memcpy(account.szPassword, u"secret", sizeof(u"secret"));
    auto* log = new CTempLog();
    auto* request = new CMainControlRequest(log);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(request->Query(&account));
    // Each attempt is bounded by 30 s; the wait is generous only so that a fault fails.
    const auto limit = started + 300s;
    while (!request->done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(request->done()) << "the query still waits";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);
    EXPECT_NE(MC_OK, request->status());
    EXPECT_EQ(nullptr, request->result());
    if (endless) {
      EXPECT_LT(peak.load(), before + 3 * std::size_t{kMaxPostReply});
    }
    // The query's thread is done with the servers before they go.
    endless.reset();
    silent.reset();
    request->Release();
    log->Release();
    MC_SetRandomSource(nullptr);
  }
}

}  // namespace
}  // namespace wirelane
