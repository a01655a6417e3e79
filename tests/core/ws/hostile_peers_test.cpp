// The TCP and WebSocket transports against servers that misbehave once the log-in is done:
// one that stops reading (a send blocked on it ends the connection as a failed send once a
// keep-alive would have failed), and one that sends an element that never ends (the stream
// parser stops at its limit, the connection ends as not well-formed, memory stays bounded).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>

#include "TransportFixture.h"
#include "core/tcp/WirelaneTcp.h"
#include "core/ws/WirelaneWS.h"
#include "testkit/HostilePeers.h"
#include "testkit/TestIni.h"
#include "testkit/xmpp/HostileScripts.h"

namespace wirelane::test {
namespace hostile_peers_test {
namespace {

using namespace testkit::xmpp;

constexpr int32_t kClose = kKindSocketClose;

// What differs between the two transports under test.
struct TcpSide {
  using Transport = CWirelaneTcp;
  static constexpr int32_t kLoginKind = NONSASL_SESSION;
  static void Enable(XmppServerOptions&) {}
  static uint16_t PortOf(const XmppServer& server) { return server.Port(); }
};
struct WsSide {
  using Transport = CWirelaneWS;
  static constexpr int32_t kLoginKind = WS_LOGIN;
  static void Enable(XmppServerOptions& options) { options.webSocket = true; }
  static uint16_t PortOf(const XmppServer& server) { return server.WebSocketPort(); }
};

template <class Side>
class HostilePeerTest : public FramedTransportTest<typename Side::Transport> {
 protected:
  using Base = FramedTransportTest<typename Side::Transport>;

  XmppServerOptions Options() {
    XmppServerOptions options = Base::ServerOptions();
    Side::Enable(options);
    return options;
  }

  // Logged in (over TLS on both) on the server's session reached through `port`.
  std::shared_ptr<XmppSession> LogInThrough(XmppServer& server, uint16_t port) {
    return this->LogIn(server, port, Side::kLoginKind);
  }

  // Moves the process clock a second at a time until the transport reports the end of its
  // connection (or `limitMs` of virtual time passed); the report.
  std::optional<Report> AdvanceUntilClosed(uint64_t limitMs) {
    for (uint64_t moved = 0; moved < limitMs; moved += 1000) {
      if (this->m_proc->CountReports(kClose) > 0) break;
      qv::clock::Advance(1000);
      this->m_proc->WaitReportFor(kClose, std::chrono::milliseconds(20));
    }
    return this->m_proc->WaitReport(kClose);
  }
};

using Sides = ::testing::Types<TcpSide, WsSide>;
class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TcpSide> ? "tcp" : "ws";
  }
};
TYPED_TEST_SUITE(HostilePeerTest, Sides, SideNames);

// The peer stops reading after the log-in while the application keeps sending: the writer
// blocks in a send, where its keep-alive never runs. As long as an unanswered keep-alive
// takes to count as lost (30 s on the process clock), the connection ends as a failed send.
TYPED_TEST(HostilePeerTest, ASendBlockedOnAPeerThatStoppedReadingEndsTheConnectionAs114) {
  XmppServer server(this->Options());
  testkit::HostileRelay relay(TypeParam::PortOf(server));
  auto session = this->LogInThrough(server, relay.Port());
  ASSERT_TRUE(session);
  qv::clock::UseVirtual(qv::NowMs());
  relay.StopReading();
  // Far more than the buffers on the way hold: the writer ends up blocked in a send.
  const std::string body(65536, 'x');
  for (int i = 0; i < 160; ++i) {
    const std::string stanza = "<message to='bob@corp' id='big" + std::to_string(i) + "'><body>" + body + "</body></message>";
    ASSERT_EQ(QUEUE_WRITTEN, this->m_proc->WritePackage(stanza.c_str(), ELEMENT_STANZA));
  }
  const auto report = this->AdvanceUntilClosed(300000);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_SEND_FAILED, report->code);
  EXPECT_EQ(1u, this->m_proc->CountReports(kClose));
  EXPECT_TRUE(journo::Contains("the connection is lost", "client_debug"));
  // The blocked send ended: the writer is gone and the transport closes at once.
  const auto closing = std::chrono::steady_clock::now();
  this->Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
}

// The server pushes a message whose body never ends: the stream parser stops at its size
// limit, the connection ends as not well-formed, and the heap never grows by much more
// than that limit, however much the server sends.
TYPED_TEST(HostilePeerTest, AnEndlessElementEndsTheConnectionWithBoundedMemory) {
  XmppServer server(this->Options());
  auto session = this->LogInThrough(server, TypeParam::PortOf(server));
  ASSERT_TRUE(session);
  const std::size_t before = testkit::HeapBytesInUse();
  std::size_t peak = before;
  constexpr std::uint64_t kFlood = std::uint64_t(512) << 20;
  auto flood = std::async(std::launch::async, [&] {
    return SendEndlessElement(*session, kFlood, 65536,
                              [&](std::uint64_t) { peak = std::max(peak, testkit::HeapBytesInUse()); });
  });
  const auto report = this->m_proc->WaitReportFor(kClose, std::chrono::seconds(120));
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_NOT_WELL_FORMED, report->code);
  EXPECT_TRUE(journo::Contains("parse stopped", "client_debug"));
  // Closing the transport ends the flood, which the client no longer reads.
  this->Finish();
  const std::uint64_t sent = flood.get();
  EXPECT_LT(sent, kFlood);
  const std::size_t limit = CXMLParse::kDefaultMaxTreeBytes;
  EXPECT_LT(peak - before, 4 * limit) << "peak " << peak << " before " << before;
}

// A server that completes TLS at once and then answers the upgrade one byte a second: the
// whole answer must arrive within the upgrade's wait, not merely each byte. The wait is 30 s,
// 20 s here: the answer would take two minutes, and its status line (12 bytes) still comes
// within the wait, so that the missing end of the head is what fails the connect.
class WsUpgradeTest : public FramedTransportTest<CWirelaneWS> {};

TEST_F(WsUpgradeTest, AnUpgradeAnswerTrickledOneByteASecondFailsTheConnectWithinItsWait) {
  const testkit::TestIni ini{"[TEST]\nws_upgrade_seconds=20\n"};
  testkit::TcpServerOptions options;
  options.tls = true;
  testkit::TcpServer server(
      [](testkit::Connection& peer) {
        peer.SetTimeLimit(testkit::kNoLimit);
        if (!peer.ReadUntil("\r\n\r\n")) return;
        const std::string answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
        for (const char byte : answer) {
          if (!peer.Write(std::string_view(&byte, 1)) || !peer.Pause(testkit::Millis(1000))) return;
        }
        peer.WaitClosed();
      },
      options);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect(server.Port()));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(LogContains("Websocket shake failure\xEF\xBC\x9Atcp recv failure"));
}

}  // namespace
}  // namespace hostile_peers_test
}  // namespace wirelane::test
