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
#include "testkit/HttpServer.h"
#include "testkit/MainControlService.h"

namespace wirelane {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kEndlessGuard = std::uint64_t{256} << 20;

enum class Misbehaviour { Endless, Silent, Trickling };

struct MisbehavingService {
  const char* name;
  const char* test;  // eimtest.ini [TEST] lines
  Misbehaviour how;
};

// The services that hold an attempt until its bound pass shorten it from 30 s to 5 s, still far
// above what an answer takes on a loaded machine; an endless answer keeps the whole bound, so
// that its cap, not the time, ends it.
const MisbehavingService kMisbehavingServices[] = {
    {"WinInet, an answer without end", "curl_enable=0\n", Misbehaviour::Endless},
    {"libcurl, then WinInet, an answer without end", "", Misbehaviour::Endless},
    {"WinInet, silent after the handshake", "curl_enable=0\nmc_timeout_seconds=5\n", Misbehaviour::Silent},
    // WinInet's time-outs count silence only: a byte every half second never trips them.
    {"WinInet, an answer trickling a byte each half second", "curl_enable=0\nmc_timeout_seconds=5\n",
     Misbehaviour::Trickling},
};

int32_t CurlFirst() { return 7; }  // libcurl first, where it is on

// One case per test, so that their waits run side by side.
class MainControlBounds : public ::testing::TestWithParam<MisbehavingService> {};

TEST_P(MainControlBounds, AMisbehavingServiceEndsTheQueryFailedInTimeWithBoundedMemory) {
  const MisbehavingService& c = GetParam();
  {
    SCOPED_TRACE(c.name);
    mc_test::ResetWorld();
    MC_SetRandomSource(&CurlFirst);
    qvtest::TestFolder app;
    std::atomic<std::size_t> peak{0};
    const std::size_t before = testkit::HeapBytesInUse();
    std::unique_ptr<testkit::EndlessReplyServer> endless;
    std::unique_ptr<testkit::SilentServer> silent;
    std::unique_ptr<testkit::MainControlService> service;
    std::unique_ptr<testkit::HttpServer> server;
    std::unique_ptr<testkit::HostileRelay> relay;
    std::string scheme = "https";
    std::uint16_t port = 0;
    if (c.how == Misbehaviour::Endless) {
      testkit::EndlessReplyOptions options;
      options.tls = true;
      options.head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>";
      options.limit = kEndlessGuard;
      options.eachPiece = testkit::RaisePeakHeap(&peak);
      endless = std::make_unique<testkit::EndlessReplyServer>(options);
      port = endless->Port();
    } else if (c.how == Misbehaviour::Silent) {
      silent = std::make_unique<testkit::SilentServer>(testkit::SilentServerOptions{.tls = true});
      port = silent->Port();
    } else {
      // A real service whose answer would be taken, were it not so slow; plain HTTP, so that
      // the trickle reaches the answer and not the handshake.
      service = std::make_unique<testkit::MainControlService>("test-salt");
      server = std::make_unique<testkit::HttpServer>();
      service->Mount(*server, "");
      testkit::MainControlAnswer answer;
      answer.locator = "loc-1";
      answer.servers = std::vector<testkit::MainControlServer>{{"im.example", "5222", "tcp"}};
      service->AddAccount("bob", "secret", answer);
      relay = std::make_unique<testkit::HostileRelay>(server->Port(), testkit::HostileRelayOptions{.trickle = 500ms});
      port = relay->Port();
      scheme = "http";
    }
    app.WriteIni("[SERVER]\nmc_salt_string=test-salt\nmain_control=" + scheme + "://127.0.0.1:" + std::to_string(port) +
                 "\n[TEST]\n" + c.test);
    NWOS_LoginAccount account = {};
    std::memcpy(account.szAccount, u"bob", sizeof(u"bob"));
    std::memcpy(account.szPassword, u"secret", sizeof(u"secret"));
    auto* log = new CTempLog();
    auto* request = new CMainControlRequest(log);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(request->Query(&account));
    // Each attempt has its bound; the wait is generous only so that a fault fails.
    const auto limit = started + 300s;
    // The server samples the heap only as its writes return, and a client busy moving its
    // buffer reads nothing meanwhile: the wait samples too, so that such a moment is seen.
    const auto sample = testkit::RaisePeakHeap(&peak);
    while (!request->done() && std::chrono::steady_clock::now() < limit) {
      sample();
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(request->done()) << "the query still waits";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 150s);
    EXPECT_NE(MC_OK, request->status());
    EXPECT_EQ(nullptr, request->result());
    if (endless) {
      EXPECT_LT(peak.load(), before + 3 * std::size_t{kMaxPostReply});
    }
    // The query's thread is done with the servers before they go.
    relay.reset();
    server.reset();
    endless.reset();
    silent.reset();
    request->Release();
    log->Release();
    MC_SetRandomSource(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Services, MainControlBounds, ::testing::ValuesIn(kMisbehavingServices));

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

// A connection that ends before the length its head announced is a failed query over WinInet,
// even when what came is a whole answer: a read that fails is not the answer's end.
TEST(MainControlCutAnswer, AnAnswerCutBeforeItsAnnouncedLengthIsAFailedQuery) {
  mc_test::ResetWorld();
  qvtest::TestFolder app;
  testkit::MainControlAnswer answer;
  answer.locator = "loc-1";
  answer.servers = std::vector<testkit::MainControlServer>{{"im.example", "5222", "tcp"}};
  const std::string body = answer.Xml();
  struct Case {
    const char* name;
    std::size_t announced;
    int32_t status;
  };
  for (const Case& c : {Case{"whole", body.size(), MC_OK}, Case{"cut", body.size() + 4096, MC_FAILED}}) {
    SCOPED_TRACE(c.name);
    testkit::EndlessReplyOptions options;
    options.head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(c.announced) +
                   "\r\nConnection: close\r\n\r\n" + body;
    options.filler = "\n";
    options.limit = options.head.size();
    testkit::EndlessReplyServer server(options);
    app.WriteIni("[SERVER]\nmc_salt_string=test-salt\nmain_control=http://127.0.0.1:" + std::to_string(server.Port()) +
                 "\n[TEST]\ncurl_enable=0\n");
    NWOS_LoginAccount account = {};
    std::memcpy(account.szAccount, u"bob", sizeof(u"bob"));
    std::memcpy(account.szPassword, u"secret", sizeof(u"secret"));
    auto* log = new CTempLog();
    auto* request = new CMainControlRequest(log);
    ASSERT_TRUE(request->Query(&account));
    // Polled: the query tells nothing when it ends. The limit only keeps a fault from hanging.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (!request->done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(request->done());
    EXPECT_EQ(c.status, request->status());
    EXPECT_EQ(c.status == MC_OK, request->result() != nullptr);
    request->Release();
    log->Release();
  }
}

}  // namespace
}  // namespace wirelane
