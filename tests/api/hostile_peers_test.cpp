// The log-in end to end against servers that misbehave: one that accepts and then says
// nothing, one that grants STARTTLS and then stalls, one that hands its bytes over one a
// second, and an HTTP binding whose reply never ends. Each log-in ends in a reported
// failure within a known time, the library closes promptly afterwards, and the memory
// stays bounded. Each case is a test of its own, so that they run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/NWOA.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/MessageKinds.h"
#include "core/net/NetworkProcMgr.h"
#include "core/util/TextFit.h"
#include "tests/api/LoginEnvironment.h"
#include "testkit/HostilePeers.h"
#include "testkit/xmpp/HostileScripts.h"
#include "testkit/xmpp/XmppServer.h"
#include "win32/clock.h"

namespace wirelane {
namespace hostile_peers_test {
namespace {

using namespace std::chrono_literals;
using testing::LoginEnvironment;

constexpr const char* kSalt = "hostile-test-salt";

// The application's side: the code of each log-in result, waited for.
class LoginResults {
 public:
  static void Callback(int32_t kind, int32_t code, void*, void*, void*, void* self) {
    if (kind != NWM_LOGIN_RESULT) return;
    auto* results = static_cast<LoginResults*>(self);
    std::lock_guard<std::mutex> lock(results->mutex_);
    results->codes_.push_back(code);
    results->changed_.notify_all();
  }
  std::optional<int32_t> WaitFirst(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !codes_.empty(); })) return std::nullopt;
    return codes_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> codes_;
};

// Where the log-in meets the peer, and what bounds the wait for it.
enum class Bound {
  kConnect,  // the TLS handshake's limit or the binding's request: within the real-time guard
  kAuth,     // the authentication wait of 30 s, run on the virtual clock
};

struct Peers;

struct HostileCase {
  const char* name;
  int32_t connectType;
  Bound bound;
  // Starts the peers and returns the port the log-in goes to.
  std::function<uint16_t(Peers&)> start;
};

// Every peer a case may use; they stop after the library has closed.
struct Peers {
  std::unique_ptr<testkit::SilentServer> silent;
  std::unique_ptr<testkit::xmpp::XmppServer> xmpp;
  std::unique_ptr<testkit::HostileRelay> relay;
  std::unique_ptr<testkit::EndlessReplyServer> endless;
  // Whether the client hung up on the peer that misbehaved.
  std::function<bool()> clientHungUp;
  // The most heap seen while a peer flooded the client.
  std::atomic<std::size_t> peakHeap{0};
  void NoteHeap() {
    const std::size_t now = testkit::HeapBytesInUse();
    std::size_t seen = peakHeap.load();
    while (now > seen && !peakHeap.compare_exchange_weak(seen, now)) {
    }
  }
};

testkit::xmpp::XmppServerOptions XmppOptions(bool webSocket) {
  testkit::xmpp::XmppServerOptions options;
  options.webSocket = webSocket;
  for (int serial = 1; serial <= 4; ++serial)
    options.accounts.push_back({"at-alice@corp-" + std::to_string(serial), "alice@corp"});
  return options;
}

uint16_t Silent(Peers& peers) {
  peers.silent = std::make_unique<testkit::SilentServer>();
  peers.clientHungUp = [&peers] { return peers.silent->WaitClosedByClient(1, 20s); };
  return peers.silent->Port();
}

uint16_t StallAfterProceed(Peers& peers) {
  peers.xmpp = std::make_unique<testkit::xmpp::XmppServer>(XmppOptions(false));
  peers.xmpp->Expect(testkit::xmpp::StallAfterProceed());
  // A stalled session reads nothing, so it never sees the client hang up.
  peers.clientHungUp = [] { return true; };
  return peers.xmpp->Port();
}

uint16_t OneByteASecond(Peers& peers, bool webSocket) {
  peers.xmpp = std::make_unique<testkit::xmpp::XmppServer>(XmppOptions(webSocket));
  peers.relay = std::make_unique<testkit::HostileRelay>(webSocket ? peers.xmpp->WebSocketPort() : peers.xmpp->Port(),
                                                        testkit::HostileRelayOptions{1000ms});
  // The relay hands on the client's end only once it writes again: the server's session
  // behind it is not the witness here.
  peers.clientHungUp = [] { return true; };
  return peers.relay->Port();
}

uint16_t EndlessBindingReply(Peers& peers) {
  testkit::EndlessReplyOptions options;
  options.tls = true;
  options.head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n"
      "<body xmlns='http://jabber.org/protocol/httpbind' sid='s1'><message id='endless'><body>";
  options.eachPiece = [&peers] { peers.NoteHeap(); };
  peers.endless = std::make_unique<testkit::EndlessReplyServer>(options);
  peers.clientHungUp = [&peers] { return peers.endless->WaitClientClosed(20s); };
  return peers.endless->Port();
}

class HostilePeerLogin : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    environment_.Open("wirelane-hostile");
    environment_.WriteTestIni(std::string("[WEBSERVICE]\nenabled=1\nkelda_salt_string=") + kSalt + "\n");
  }
  void TearDown() override {
    qv::clock::UseReal();
    LoginEnvironment::CloseLibrary();
    peers_.reset();
    environment_.Close();
  }

  NWOS_StartLoginInfo Info(int32_t connectType, uint16_t port) {
    NWOS_StartLoginInfo info = LoginEnvironment::AliceLogin(connectType);
    NWOS_ServerInfo& entry = connectType == CONNECT_WS      ? info.stServers.stWs
                             : connectType == CONNECT_HTTPS ? info.stServers.stHttps
                                                            : info.stServers.stTcp;
    CopyWideFit(entry.szHost, u"localhost");
    entry.wPort = port;
    entry.nProto = connectType == CONNECT_WS ? 4 : connectType == CONNECT_HTTPS ? 3 : 1;
    // The TCP entry is the one every log-in needs; the others fall back to it.
    if (connectType != CONNECT_TCP) {
      CopyWideFit(info.stServers.stTcp.szHost, u"localhost");
      info.stServers.stTcp.wPort = port;
      info.stServers.stTcp.nProto = 1;
    }
    return info;
  }

  // The log-in result on the virtual clock, moved a second at a time once the log-in
  // waits for its authentication (the waits before it run on the real clock).
  std::optional<int32_t> ResultAfterTheAuthenticationWait() {
    CEIMNetworkProc* proc = CNetworkProcMgr::Instance()->Current();
    for (int i = 0; i < 6000 && proc && proc->loginPhase != LOGIN_AUTHENTICATING; ++i) {
      if (results_.WaitFirst(0ms)) break;
      std::this_thread::sleep_for(5ms);
    }
    qv::clock::UseVirtual(qv::NowMs());
    std::optional<int32_t> code;
    for (int second = 0; second < 120 && !code; ++second) {
      qv::clock::Advance(1000);
      code = results_.WaitFirst(20ms);
    }
    qv::clock::UseReal();
    return code;
  }

  LoginEnvironment environment_{kSalt};
  std::unique_ptr<Peers> peers_ = std::make_unique<Peers>();
  LoginResults results_;
};

// The acceptance: a failed log-in reported within 45 s of the start (the waits that run
// on the virtual clock count by it), and the library closed promptly afterwards.
TEST_P(HostilePeerLogin, FailsWithinItsBoundAndTheLibraryClosesPromptly) {
  const HostileCase& c = GetParam();
  const uint16_t port = c.start(*peers_);
  const std::size_t heapBefore = testkit::HeapBytesInUse();
  const NWOS_StartLoginInfo info = Info(c.connectType, port);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(NWOA_OpenAPI(&info, LoginResults::Callback, &results_), 0);
  ASSERT_EQ(NWOA_StartLogin(0), 0);
  const std::optional<int32_t> code =
      c.bound == Bound::kAuth ? ResultAfterTheAuthenticationWait() : results_.WaitFirst(45s);
  ASSERT_TRUE(code.has_value()) << "no log-in result";
  EXPECT_NE(0, *code);
  if (c.bound == Bound::kConnect) {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  }

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(0, NWOA_CloseAPI());
  for (int i = 0; i < 3000 && CNetworkProcMgr::Instance()->RetiredCount() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(0, CNetworkProcMgr::Instance()->RetiredCount());
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  EXPECT_TRUE(peers_->clientHungUp());
  // Whatever the peer sent, the library took no more than a few replies' worth of it at
  // any time, and holds none of it once the client hung up.
  constexpr std::size_t kReply = 32u << 20;
  EXPECT_LT(peers_->peakHeap.load(), heapBefore + 5 * kReply);
  const auto settled = [&] { return testkit::HeapBytesInUse() < heapBefore + kReply / 2; };
  for (int i = 0; i < 400 && !settled(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LT(testkit::HeapBytesInUse(), heapBefore + kReply / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeerLogin,
    ::testing::Values(
        HostileCase{"ws_silent", CONNECT_WS, Bound::kConnect, Silent},
        HostileCase{"ws_one_byte_a_second", CONNECT_WS, Bound::kConnect,
                    [](Peers& p) { return OneByteASecond(p, true); }},
        HostileCase{"tcp_starttls_stalled", CONNECT_TCP, Bound::kConnect, StallAfterProceed},
        HostileCase{"tcp_silent", CONNECT_TCP, Bound::kAuth, Silent},
        HostileCase{"tcp_one_byte_a_second", CONNECT_TCP, Bound::kAuth,
                    [](Peers& p) { return OneByteASecond(p, false); }},
        HostileCase{"https_silent", CONNECT_HTTPS, Bound::kConnect, Silent},
        HostileCase{"https_endless_reply", CONNECT_HTTPS, Bound::kConnect, EndlessBindingReply}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostile_peers_test
}  // namespace wirelane
