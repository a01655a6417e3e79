#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "TransportFixture.h"
#include "core/net/KeepAliveRequests.h"
#include "core/ws/WirelaneWS.h"
#include "testkit/Proxies.h"

namespace wirelane::test {
namespace {

using namespace testkit::xmpp;
using testkit::Millis;

constexpr int32_t kClose = kKindSocketClose;

XmppServerOptions WsOptions() {
  XmppServerOptions options = FramedTransportTest<CWirelaneWS>::ServerOptions();
  options.webSocket = true;
  return options;
}

class WsTransportTest : public FramedTransportTest<CWirelaneWS> {
 protected:
  std::shared_ptr<XmppSession> LogInWs(XmppServer& server) { return LogIn(server, server.WebSocketPort(), WS_LOGIN); }
};

TEST_F(WsTransportTest, LogInRequestAndPush) {
  XmppServer server(WsOptions());
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  const auto answer = m_proc->WaitReport(WS_LOGIN);
  EXPECT_EQ(u"alice@corp", answer->jid);
  EXPECT_TRUE(session->IsTls());
  // No stream header on this transport: the token authentication is the first thing sent.
  EXPECT_EQ((std::vector<std::string>{"auth"}), session->Events());
  const auto auth = session->WaitFor(match::Iq("set", "jabber:iq:auth"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(kFramedToken, auth->children.front().Child("authn-token")->text);
  EXPECT_EQ(0u, session->Transcript().find("<iq type='set' id='WIN_"));
  EXPECT_TRUE(ContainsInOrder(m_proc->LoginLog(),
                              {"Start websocket connect, proxy:0", "Websocket start ssl connect",
                               "Websocket ssl connect successfully", "Websocket start shaking",
                               "Websocket shake successfully", "Websocket statrt auth"}));
  char address[64] = {};
  m_transport->GetLocalIp(address, sizeof address);
  EXPECT_STREQ("127.0.0.1", address);

  // A request and its answer.
  ASSERT_EQ(0, NPF_SendPing(m_proc.get(), m_transport.get()));
  const auto pong = m_proc->WaitReport(EICMS_PING);
  ASSERT_TRUE(pong);
  EXPECT_EQ(0, pong->code);

  // Pushes, several in one frame and one split over two frames.
  ASSERT_TRUE(session->Send("<message id='m1'><body>hi</body></message><presence id='p1'/>"));
  ASSERT_TRUE(session->Send("<message id='m2'><bo"));
  ASSERT_TRUE(session->Send("dy>there</body></message>"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:m1"));
  EXPECT_TRUE(PushLog::Get().WaitFor("presence:p1"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:m2"));
  EXPECT_GT(m_transport->lastRecvTick.load(), 0u);
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

// Stop ends and joins the writer: the network object that holds the transport may never
// close it (a process that ends right after closing the library).
TEST_F(WsTransportTest, TheWriterHasEndedWhenStopReturns) {
  XmppServer server(WsOptions());
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  // The server stops reading: the writer stays inside the frames of an element far larger
  // than the sockets' buffers until Stop closes the socket, and then logs what it lost. Not
  // a message: a message that failed is read whole to see whether it is kept for a resend,
  // which under ThreadSanitizer on a busy machine can outlast Stop's wait for the writer.
  session->Stall();
  m_proc->WritePackage(("<iq type='set' id='big'><data>" + std::string(8u << 20, 'x') + "</data></iq>").c_str(),
                       ELEMENT_STANZA);
  for (int i = 0; i < 2000 && m_proc->queue()->Count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(0, m_proc->queue()->Count());
  m_transport->Stop();
  EXPECT_FALSE(m_transport->WriterRunning());
}

TEST_F(WsTransportTest, LongElementsGoOutAsSeveralFramesAndArriveWhole) {
  XmppServer server(WsOptions());
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  for (size_t size : {size_t{10}, size_t{200}, size_t{70000}, size_t{140000}}) {
    SCOPED_TRACE(size);
    const std::string id = "big" + std::to_string(size);
    m_proc->WritePackage(("<message id='" + id + "'><body>" + std::string(size, 'x') + "</body></message>").c_str(),
                         ELEMENT_STANZA);
    const auto got = session->WaitFor(match::Contains("id='" + id + "'"));
    ASSERT_TRUE(got);
    ASSERT_NE(nullptr, got->Child("body"));
    EXPECT_EQ(size, got->Child("body")->text.size());
  }
  EXPECT_TRUE(server.Errors().empty());
}

TEST_F(WsTransportTest, EachEndOfTheConnectionIsReportedOnceWithItsCode) {
  struct Case {
    const char* name;
    std::vector<Action> serverActions;  // run when the client's message arrives
    int32_t code;
  };
  const Case cases[] = {
      {"root_closed", {act::Send("</xml>")}, CLOSE_STREAM_ENDED},
      {"root_closed_then_closed", {act::Send("</xml>"), act::Close()}, CLOSE_STREAM_ENDED},
      {"closed_mid_stanza", {act::Send("<message><bo"), act::Close()}, CLOSE_RECEIVE_CLOSED},
      {"reset", {act::Reset()}, CLOSE_RECEIVE_CLOSED},
      {"not_well_formed", {act::Send("<message></presence>")}, CLOSE_NOT_WELL_FORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(WsOptions());
    server.Expect({match::Name("message"), c.serverActions});
    auto session = LogInWs(server);
    ASSERT_TRUE(session);
    m_proc->WritePackage("<message id='go'/>", ELEMENT_STANZA);
    const auto report = m_proc->WaitReport(kClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(c.code, report->code);
    m_transport->Close();
    EXPECT_EQ(1u, m_proc->CountReports(kClose));
    EXPECT_TRUE(m_transport->CanClose());
  }
}

TEST_F(WsTransportTest, ControlFramesOfTheServerAreAnsweredAndNeverParsed) {
  XmppServer server(WsOptions());
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  // A ping is answered with a pong that carries its payload; none of it reaches the parser.
  ASSERT_TRUE(session->SendFrame(0x9, "<beat"));
  EXPECT_TRUE(session->WaitEvent("ws-pong:<beat"));
  ASSERT_TRUE(session->SendFrame(0x9, ""));
  EXPECT_TRUE(session->WaitEvent("ws-pong:"));
  // A pong, a binary frame and an empty text frame change nothing; a stanza split over a
  // text frame and a continuation frame arrives whole.
  ASSERT_TRUE(session->SendFrame(0xA, "<unasked"));
  ASSERT_TRUE(session->SendFrame(0x2, std::string("\x00\xFF<", 3)));
  ASSERT_TRUE(session->SendFrame(0x1, ""));
  ASSERT_TRUE(session->SendFrame(0x1, "<message id='split'><bo"));
  ASSERT_TRUE(session->SendFrame(0x0, "dy>x</body></message>"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:split"));
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
  // The server's close (status 1000 and a reason) is answered with the status and ends the
  // connection normally.
  ASSERT_TRUE(session->SendFrame(0x8, std::string("\x03\xE8going away", 12)));
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_STREAM_ENDED, report->code);
  EXPECT_TRUE(session->WaitEvent(std::string("ws-close:\x03\xE8", 11)));
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
  EXPECT_TRUE(server.Errors().empty());
}

TEST_F(WsTransportTest, LogoutPackageIsReportedAfterItWasSent) {
  XmppServer server(WsOptions());
  server.Expect({match::Name("close"), {act::Close()}});
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  m_proc->WritePackage("<close/>", ELEMENT_LOGOUT);
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_LOGOUT_SENT, report->code);
  EXPECT_TRUE(session->WaitClosed());
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

TEST_F(WsTransportTest, LostNetworkIsReportedAs117) {
  XmppServer server(WsOptions());
  auto session = LogInWs(server);
  ASSERT_TRUE(session);
  iphlpapi::SetAdaptersForTest({});
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_NO_NETWORK, report->code);
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

TEST_F(WsTransportTest, ConnectFailures) {
  struct Case {
    const char* name;
    int refusal;       // the server's answer to the upgrade (0: accepts)
    bool untrusted;    // the server's certificate comes from an authority nobody trusts
    const char* line;  // the log-in log's last word
  };
  const Case cases[] = {
      {"upgrade_answered_200", 200, false, "Websocket shake failure\xEF\xBC\x9A" "200, OK"},
      {"upgrade_answered_503", 503, false, "Websocket shake failure\xEF\xBC\x9A" "503, Service Unavailable"},
      {"untrusted_certificate", 0, true, "Websocket ssl connect failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServerOptions options = WsOptions();
    options.webSocketRefusal = c.refusal;
    testkit::TestCA stranger;
    if (c.untrusted) options.cert = stranger.LocalhostCert();
    XmppServer server(options);
    EXPECT_FALSE(Connect(server.WebSocketPort()));
    EXPECT_TRUE(LogContains(c.line));
    EXPECT_EQ(0u, m_proc->CountReports(kClose));
    Finish();
  }
}

// A scripted peer: what it writes behind the upgrade's answer (in the same write, or once
// the client's log-in arrived), and what the client makes of it.
TEST_F(WsTransportTest, FramesThatComeWithTheUpgradeAnswer) {
  auto frame = [](uint8_t first, const std::string& payload) {
    return std::string(1, static_cast<char>(first)) + static_cast<char>(payload.size()) + payload;
  };
  struct Case {
    const char* name;
    std::string after;  // bytes behind the answer's head
    bool sameWrite;     // else they answer the client's first frame
    const char* pushed; // the stanza dispatched, or ""
    int32_t code;       // the close code reported, 0 for none
  };
  const Case cases[] = {
      {"a_stanza_in_the_same_write", frame(0x81, "<presence id='early'/>"), true, "presence:early", 0},
      {"a_stanza_split_over_two_frames", frame(0x01, "<presence id='sp") + frame(0x80, "lit'/>"), true,
       "presence:split", 0},
      // The server's close (status 1000) is the normal end; its payload is no stanza text.
      {"a_close_frame", frame(0x88, "\x03\xE8"), false, "", CLOSE_STREAM_ENDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushLog::Get().Clear();
    testkit::TcpServerOptions options;
    options.tls = true;
    testkit::TcpServer peer(
        [&](testkit::Connection& connection) {
          if (!connection.ReadUntil("\r\n\r\n")) return;
          const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
          if (c.sameWrite) {
            connection.Write(head + c.after);
          } else if (connection.Write(head) && connection.ReadSome()) {
            connection.Write(c.after);
          }
          connection.WaitClosed();
        },
        options);
    ASSERT_TRUE(Connect(peer.Port()));
    ASSERT_EQ(0, m_transport->StartAuth());
    if (*c.pushed) {
      EXPECT_TRUE(PushLog::Get().WaitFor(c.pushed));
    }
    if (c.code != 0) {
      const auto report = m_proc->WaitReport(kClose);
      ASSERT_TRUE(report);
      EXPECT_EQ(c.code, report->code);
    } else {
      EXPECT_EQ(0u, m_proc->CountReports(kClose));
    }
    Finish();
  }
}

// The reconnection's reset (on a task) and a log-in thread may close one transport at once:
// the two closes share no state unguarded, and the transport logs in again after them.
TEST_F(WsTransportTest, TwoClosesAtOnceLeaveTheTransportWhole) {
  XmppServer server(WsOptions());
  ASSERT_TRUE(LogInWs(server));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CloseFromTwoThreadsAtOnce(*m_transport.get());
    m_transport->ResetCounters();
    ASSERT_TRUE(m_transport->Connect());
    ASSERT_EQ(0, m_transport->StartAuth());
    const auto again = m_proc->WaitReport(WS_LOGIN, static_cast<size_t>(round) + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(0, again->code);
  }
}

TEST_F(WsTransportTest, ReconnectsOnTheSameTransport) {
  XmppServer server(WsOptions());
  auto first = LogInWs(server);
  ASSERT_TRUE(first);
  first->Close();
  ASSERT_TRUE(m_proc->WaitReport(kClose));
  m_transport->Close();
  m_transport->ResetCounters();
  ASSERT_TRUE(m_transport->Connect());
  ASSERT_EQ(0, m_transport->StartAuth());
  const auto again = m_proc->WaitReport(WS_LOGIN, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->code);
  EXPECT_EQ(2u, server.SessionCount());
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

// Holds the receive thread inside the first message's callback until released; every other
// stanza goes to the push log.
struct HeldFirstMessage {
  static HeldFirstMessage& Get() {
    static HeldFirstMessage held;
    return held;
  }
  static void OnMessage(XmlNode* stanza, CNetworkProc* proc) {
    const char* id = xml_GetAttr(stanza, "id");
    if (id && std::string(id) == "held") {
      std::unique_lock<std::mutex> lock(Get().mutex);
      Get().entered = true;
      Get().changed.notify_all();
      Get().changed.wait(lock, [] { return Get().released; });
      return;
    }
    PushLog::OnMessage(stanza, proc);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

// A callback holds the receive thread over the transport's close and a new connection (an
// application that serialises its callbacks). Back from it, the thread leaves the rest of
// its read alone: the next frame is not decoded or parsed with the new connection's
// decoder and parser, and no stanza of the old connection reaches the owner.
TEST_F(WsTransportTest, AReceiveThreadHeldOverAReconnectionLeavesTheRestOfItsReadAlone) {
  XmppServer server(WsOptions());
  auto first = LogInWs(server);
  ASSERT_TRUE(first);
  ENR_RegisterStanzaReaders(&HeldFirstMessage::OnMessage, &PushLog::OnPresence);
  ASSERT_TRUE(first->SendFrames({"<message id='held'/>", "<message id='old'/>"}));
  {
    std::unique_lock<std::mutex> lock(HeldFirstMessage::Get().mutex);
    ASSERT_TRUE(HeldFirstMessage::Get().changed.wait_for(lock, std::chrono::seconds(10),
                                                         [] { return HeldFirstMessage::Get().entered; }));
  }
  {
    // The close leaves the held callback to end by itself at once.
    const CCloseDeadline deadline(std::chrono::milliseconds(1));
    m_transport->Close();
  }
  m_transport->ResetCounters();
  ASSERT_TRUE(m_transport->Connect());
  ASSERT_TRUE(server.Session(1));
  {
    std::lock_guard<std::mutex> lock(HeldFirstMessage::Get().mutex);
    HeldFirstMessage::Get().released = true;
    HeldFirstMessage::Get().changed.notify_all();
  }
  EXPECT_TRUE(WaitJournal("connection closed while its data was handled: the rest is left", "es2client"));
  // The new connection parses what it gets.
  ASSERT_TRUE(server.Session(1)->Send("<message id='new'/>"));
  EXPECT_TRUE(PushLog::Get().WaitFor("message:new"));
  std::lock_guard<std::mutex> lock(PushLog::Get().mutex);
  EXPECT_EQ(std::vector<std::string>{"message:new"}, PushLog::Get().ids);
}

// The owner's close marks it closing and then stops its transports. A stop that lands
// after the log-in thread looked at `closing` and before it reset the transport for the next
// connection holds: no connection is made, and the transport can be released.
TEST_F(WsTransportTest, AStopOfTheOwnersCloseBeforeTheResetHolds) {
  XmppServer server(WsOptions());
  ASSERT_TRUE(Connect(server.WebSocketPort()));
  ASSERT_TRUE(server.Session(0));
  ExpectAStopBeforeTheResetHolds(*m_proc, *m_transport.get());
  EXPECT_EQ(1u, server.SessionCount());
}

TEST_F(WsTransportTest, AnUngracefulLogInAfterAGracefulConnectReconnects) {
  XmppServer server(WsOptions());
  NWO_SetGracefulLogin(true);
  ASSERT_TRUE(Connect(server.WebSocketPort()));
  auto first = server.Session(0);
  ASSERT_TRUE(first);
  NWO_SetGracefulLogin(false);
  ASSERT_EQ(0, m_transport->StartAuth());
  ASSERT_TRUE(m_proc->WaitReport(WS_LOGIN));
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_EQ(2u, server.SessionCount());
  EXPECT_TRUE(server.Session(1)->WaitEvent("auth"));
  EXPECT_TRUE(first->Events() == std::vector<std::string>{"closed"});
}

TEST_F(WsTransportTest, ThroughProxies) {
  for (int kind : {2, 3}) {
    SCOPED_TRACE(kind);
    XmppServer server(WsOptions());
    std::unique_ptr<testkit::HttpConnectProxy> http;
    std::unique_ptr<testkit::Socks5Proxy> socks;
    uint16_t proxyPort;
    if (kind == 2) {
      http = std::make_unique<testkit::HttpConnectProxy>();
      proxyPort = http->Port();
    } else {
      socks = std::make_unique<testkit::Socks5Proxy>();
      proxyPort = socks->Port();
    }
    NWOS_ProxyInfo proxy{};
    proxy.nProxyType = kind;
    std::u16string(u"127.0.0.1").copy(proxy.szHost, 99);
    proxy.nPort = proxyPort;
    NWO_SetProxySettings(&proxy, nullptr);
    ASSERT_TRUE(LogInWs(server));
    EXPECT_TRUE(LogContains("Start websocket connect, proxy:" + std::to_string(kind)));
    EXPECT_EQ(1u, http ? http->Requests().size() : socks->Requests().size());
    Finish();
  }
}

class WsKeepAliveTest : public WsTransportTest {
 protected:
  std::shared_ptr<XmppSession> StartKeptAlive(XmppServer& server) {
    auto session = LogInWs(server);
    if (!session) return nullptr;
    qv::clock::UseVirtual();
    m_transport->lastPingTick = qv::NowMs();
    m_transport->lastTimeSyncTick = qv::NowMs();
    m_transport->keepAliveOn = true;
    return session;
  }
};

// Half the stream's interval, two resends 10 s apart, then the connection counts as lost.
TEST_F(WsKeepAliveTest, UnansweredKeepAliveAtHalfTheIntervalLosesTheConnection) {
  XmppServerOptions options = WsOptions();
  options.answerPing = false;
  XmppServer server(options);
  auto session = StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(29000);
  qv::clock::Advance(1001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 1));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 2));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 3));
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
  qv::clock::Advance(10001);
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_KEEPALIVE_UNANSWERED, report->code);
  const auto events = session->Events();
  EXPECT_EQ(3, std::count(events.begin(), events.end(), "ping"));
}

TEST_F(WsKeepAliveTest, AnsweredKeepAliveAndTheClockRequest) {
  XmppServer server(WsOptions());
  auto session = StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(30001);
  ASSERT_TRUE(m_proc->WaitReport(EICMS_PING));
  for (int i = 0; i < 2; ++i) qv::clock::Advance(10001);
  qv::clock::Advance(600000);
  ASSERT_TRUE(session->WaitEvent("time"));
  const auto events = session->Events();
  EXPECT_EQ(2, std::count(events.begin(), events.end(), "ping"));
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

}  // namespace
}  // namespace wirelane::test
