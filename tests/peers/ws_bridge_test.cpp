// The WebSocket transport against a WebSocket server of another make: Python's websockets
// in front of the protocol test server (testkit/peers/ws_bridge.py). It logs in, stays up
// while the server pings, receives a stanza sent in continuation frames whole, and takes
// the server's close as the normal end of the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../core/ws/TransportFixture.h"
#include "core/ws/WirelaneWS.h"
#include "testkit/RealServer.h"

namespace wirelane::test {
namespace {

using testkit::xmpp::StartTlsOffer;
using testkit::xmpp::XmppServer;
using testkit::xmpp::XmppServerOptions;

class WsBridgeTest : public FramedTransportTest<CWirelaneWS> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_SERVER(testkit::WebSocketBridgeSetup({}));
    FramedTransportTest<CWirelaneWS>::SetUp();
  }
  void TearDown() override {
    Finish();
    bridge.reset();
    FramedTransportTest<CWirelaneWS>::TearDown();
  }

  static XmppServerOptions TcpOptions() {
    XmppServerOptions options = ServerOptions();
    // The bridge speaks to the server in clear; TLS is the WebSocket side's.
    options.startTls = StartTlsOffer::Omit;
    return options;
  }

  // Starts the bridge in front of the server; false when it did not come up.
  bool StartBridge(XmppServer& server, testkit::BridgeOptions options) {
    const auto& cert = testkit::TestCA::Shared().LocalhostCert();
    options.targetPort = server.Port();
    options.certPem = cert.certPath;
    options.keyPem = cert.keyPath;
    bridge = std::make_unique<testkit::RealServer>(testkit::WebSocketBridgeSetup(options));
    EXPECT_TRUE(bridge->Started()) << bridge->Error() << "\n" << bridge->Log();
    return bridge->Started();
  }

  std::shared_ptr<testkit::xmpp::XmppSession> LogInThroughBridge(XmppServer& server) {
    return LogIn(server, bridge->Port(), WS_LOGIN);
  }

  // Waits (generously) until the bridge's output holds the text.
  bool BridgeSaid(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (bridge->Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<testkit::RealServer> bridge;
};

// A server's pings are answered with pongs and never reach the XML parser.
TEST_F(WsBridgeTest, StaysUpAcrossManyPings) {
  XmppServer server(TcpOptions());
  testkit::BridgeOptions options;
  options.pingInterval = 0.05;
  options.pongTimeout = 10;
  ASSERT_TRUE(StartBridge(server, options));
  auto session = LogInThroughBridge(server);
  ASSERT_TRUE(session);
  // Each ping is answered with a pong, or the bridge closes with 1011.
  EXPECT_TRUE(BridgeSaid("pong 20\n"));
  EXPECT_EQ(std::string::npos, bridge->Log().find("no pong"));
  ASSERT_TRUE(session->Send("<message id='after-pings'/>"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:after-pings"));
  EXPECT_EQ(0u, m_proc->CountReports(kKindSocketClose));
}

TEST_F(WsBridgeTest, FragmentedStanzaArrivesWhole) {
  XmppServer server(TcpOptions());
  testkit::BridgeOptions options;
  options.fragment = 7;
  ASSERT_TRUE(StartBridge(server, options));
  auto session = LogInThroughBridge(server);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->Send("<message id='in-pieces'><body>" + std::string(300, 'x') + "</body></message>"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:in-pieces"));
  EXPECT_TRUE(BridgeSaid("fragmented into"));
  EXPECT_EQ(0u, m_proc->CountReports(kKindSocketClose));
}

// A close frame of the server is the normal end of the stream, not input for the parser.
TEST_F(WsBridgeTest, ServerCloseIsTheNormalEnd) {
  XmppServer server(TcpOptions());
  ASSERT_TRUE(StartBridge(server, {}));
  auto session = LogInThroughBridge(server);
  ASSERT_TRUE(session);
  session->EndStream();
  EXPECT_TRUE(BridgeSaid("closing with 1000"));
  const auto report = m_proc->WaitReport(kKindSocketClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_STREAM_ENDED, report->code);
}

}  // namespace
}  // namespace wirelane::test
