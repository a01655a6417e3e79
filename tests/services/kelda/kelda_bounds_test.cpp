// KeldaService's token client against a gateway that misbehaves: one that never answers after
// the handshake, one that hands its bytes over one at a time, one whose answer never ends.
// Each grant reaches its callback with its error within the request's bound (30 s, shortened
// here for the gateways that wait it out), and the endless answer is cut without taking the
// memory before any bound.
#include <atomic>
#include <memory>

#include "KeldaTestSupport.h"
#include "testkit/HostilePeers.h"

namespace kelda_test {
namespace {

using namespace std::chrono_literals;

enum class Gateway { Silent, Trickling, Endless };

struct BoundCase {
  const char* name;
  Gateway gateway;
  // [TEST] kelda_timeout_seconds, or 0 for the request's own 30 s.
  int timeoutSeconds;
};

// Three seconds are still far above what a gateway's answer takes on a loaded machine; the
// endless answer keeps the whole bound, so that its cap, not the time, ends it.
const BoundCase kCases[] = {
    {"silent after the handshake", Gateway::Silent, 3},
    {"trickling one byte each half second", Gateway::Trickling, 3},
    {"an answer without end", Gateway::Endless, 0},
};

// What the endless gateway sends at most, if nothing cuts it off first.
constexpr std::uint64_t kGuard = std::uint64_t{512} << 20;

using GrantBoundsTest = KeldaServiceFixture;

TEST_F(GrantBoundsTest, AMisbehavingGatewayEndsTheGrantWithANetworkOrParseErrorInTime) {
  for (const BoundCase& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.timeoutSeconds > 0 ? "[TEST]\nkelda_timeout_seconds=" + std::to_string(c.timeoutSeconds) + "\n" : "");
    std::atomic<std::size_t> peak{0};
    const std::size_t before = testkit::HeapBytesInUse();
    std::unique_ptr<testkit::SilentServer> silent;
    std::unique_ptr<testkit::HostileRelay> relay;
    std::unique_ptr<testkit::EndlessReplyServer> endless;
    std::uint16_t port = 0;
    if (c.gateway == Gateway::Silent) {
      silent = std::make_unique<testkit::SilentServer>(testkit::SilentServerOptions{.tls = true});
      port = silent->Port();
    } else if (c.gateway == Gateway::Trickling) {
      relay = std::make_unique<testkit::HostileRelay>(server_->Port(), testkit::HostileRelayOptions{.trickle = 500ms});
      port = relay->Port();
    } else {
      testkit::EndlessReplyOptions options;
      options.tls = true;
      options.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"access_token\":\"";
      options.limit = kGuard;
      options.eachPiece = testkit::RaisePeakHeap(&peak);
      endless = std::make_unique<testkit::EndlessReplyServer>(options);
      port = endless->Port();
    }
    urlatlas::SetServiceUrls(u"kelda_gateway", {qv::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(port))});

    IAuthToken* parameter = nullptr;
    ASSERT_EQ(0, KELDA_NewAuthToken(&parameter));
    parameter->SetRefreshToken(u"rt-1");
    std::atomic<bool> done{false};
    int code = 0;
    IKeldaRequest* request = nullptr;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, KELDA_GrantOauthToken(
                     parameter,
                     [&](IAuthTokenResult* result, IAuthToken*) {
                       code = result->GetErrorCode();
                       done = true;
                     },
                     &request));
    // The request's bound ends it; the generous wait only keeps a fault from hanging.
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 120s)) << "no result";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
    EXPECT_EQ(2, code);
    if (endless) {
      EXPECT_LT(endless->BytesSent(), kGuard / 2) << "the client read on past the cap";
      EXPECT_LT(peak.load(), before + (std::size_t{192} << 20));
    }
    if (request) request->Release();
    parameter->Release();
  }
}

}  // namespace
}  // namespace kelda_test
