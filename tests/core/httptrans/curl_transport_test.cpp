/*
 * Runs the libcurl HTTP-binding transport against a local test server and checks what it reports
 * for each way a session can start, work and end. A test starts a server, logs in through the
 * fixture and queues stanzas on m_proc; the transport posts them, while answers and pushes return
 * through its poll. Results are read from m_proc's recorded reports, the server session's events
 * and the recent log. Reports accumulate within a test, so a later one of the same kind is fetched
 * by its zero-based index, and a count of close reports means most once the transport is closed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "../ws/TransportFixture.h"
#include "core/httptrans/WirelaneCurl.h"
#include "core/net/KeepAliveRequests.h"
#include "testkit/HttpServer.h"

namespace wirelane::test {
namespace {

using namespace testkit::xmpp;
using testkit::Millis;

constexpr int32_t kClose = kKindSocketClose;

XmppServerOptions BindingOptions(bool tls = true) {
  XmppServerOptions options = FramedTransportTest<CWirelaneCurl>::ServerOptions();
  options.httpBinding = true;
  options.httpBindingTls = tls;
  // Without TLS the StartTLS offer goes too, so the plain session is not asked to upgrade.
  if (!tls) options.startTls = StartTlsOffer::Omit;
  options.httpPollHold = Millis(300);
  return options;
}

class CurlTransportTest : public FramedTransportTest<CWirelaneCurl> {
 protected:
  // The secure mode has to match the server's scheme: 2 goes with BindingOptions(true), 1 with
  // BindingOptions(false). HTTP_LOGIN is the report kind that marks the log-in's result.
  std::shared_ptr<XmppSession> LogInCurl(XmppServer& server, int32_t secureMode = 2) {
    return LogIn(server, server.HttpBindingPort(), HTTP_LOGIN, secureMode);
  }
  // Matches a substring of any recent log line, so lines left from earlier work count as well;
  // clear the log first when that matters.
  bool SentLogged(const std::string& text) {
    for (const auto& line : journo::RecentLines()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(CurlTransportTest, LogInRequestAndPushOverBothSchemes) {
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Both records outlive one pass of the loop. Uncleared, the https pass would already satisfy
    // the http pass's checks, since both look for the same log text and the same ids m1 and p1.
    journo::ClearRecent();
    PushLog::Get().Clear();
    XmppServer server(BindingOptions(tls));
    auto session = LogInCurl(server, tls ? 2 : 1);
    ASSERT_TRUE(session);
    const auto connected = m_proc->WaitReport(HTTP_CONNECT_RES);
    ASSERT_TRUE(connected);
    EXPECT_EQ(0, connected->code);
    EXPECT_EQ(u"alice@corp", m_proc->WaitReport(HTTP_LOGIN)->jid);
    EXPECT_TRUE(m_transport->Established());
    // The path carries the session id the server gave. Each pass has its own server, so both
    // schemes expect sid1; a second log-in on one server gives sid2, as the reconnection test
    // shows.
    EXPECT_EQ("?sid1", m_transport->SessionPath());
    EXPECT_EQ((std::vector<std::string>{"auth"}), session->Events());
    const auto auth = session->WaitFor(match::Iq("set", "jabber:iq:auth"));
    ASSERT_TRUE(auth);
    EXPECT_EQ(kFramedToken, auth->children.front().Child("authn-token")->text);
    EXPECT_TRUE(SentLogged("<body ver='1.0'><iq type='set' id='WIN_"));
    EXPECT_TRUE(ContainsInOrder(m_proc->LoginLog(),
                                {"Start http/https connnect: localhost:" + std::to_string(server.HttpBindingPort()) +
                                     "; use ip:0",
                                 "HTTP/HTTPS auth: send request successfully"}));

    // A request posted on the session, its answer delivered to the poll.
    ASSERT_EQ(0, NPF_SendPing(m_proc.get(), m_transport.get()));
    const auto pong = m_proc->WaitReport(EICMS_PING);
    ASSERT_TRUE(pong);
    EXPECT_EQ(0, pong->code);
    // Pushes come with the poll's replies.
    ASSERT_TRUE(session->Send("<message id='m1'><body>hi</body></message><presence id='p1'/>"));
    EXPECT_TRUE(PushLog::Get().WaitFor("message:m1"));
    EXPECT_TRUE(PushLog::Get().WaitFor("presence:p1"));
    EXPECT_EQ(0u, m_proc->CountReports(kClose));

    // A session that posted a stanza ends with a terminate body.
    // One POST after another: once the second arrived, the first one's answer was handled.
    m_proc->WritePackage("<presence id='a'/>", ELEMENT_STANZA);
    m_proc->WritePackage("<presence id='b'/>", ELEMENT_STANZA);
    ASSERT_TRUE(session->WaitFor(match::Contains("id='b'")));
    Finish();
    EXPECT_TRUE(session->WaitEvent("end"));
    EXPECT_TRUE(server.Errors().empty());
  }
}

TEST_F(CurlTransportTest, RefusedAuthenticationPosts) {
  struct Case {
    const char* name;
    testkit::HttpResponse answer;
    int32_t code;            // of HTTP_CONNECT_RES
    const char* loginLine;   // "" when none is expected
  };
  testkit::HttpResponse terminate;
  terminate.body = "<body type='terminate' condition='unsupported-version'/>";
  const Case cases[] = {
      {"not_found", testkit::HttpResponse{404}, 8, "HTTP/HTTPS auth: send request failure: 404"},
      {"unsupported_version", terminate, 23, ""},
      {"not_well_formed", testkit::HttpResponse{200, {}, "<body sid='x'><iq></body>"}, 0,
       "HTTP/HTTPS auth: parse server returned protocol failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpServerOptions options;
    options.tls = true;
    testkit::HttpServer web(options);
    // The handler holds c by reference. That works because web is declared inside the loop body
    // and is destroyed before the loop moves to the next case.
    web.Route("POST", "/", [&](const testkit::HttpRequest&) { return c.answer; });
    ASSERT_TRUE(Connect(web.Port()));
    ASSERT_EQ(0, m_transport->StartAuth());
    const auto report = m_proc->WaitReport(HTTP_CONNECT_RES);
    ASSERT_TRUE(report);
    if (c.code == 0) {
      // Accepted, then the reply did not parse: the connection counts as lost with 116.
      EXPECT_EQ(0, report->code);
      const auto lost = m_proc->WaitReport(kClose);
      ASSERT_TRUE(lost);
      EXPECT_EQ(CLOSE_NOT_WELL_FORMED, lost->code);
    } else {
      // A 404 is refused in the first HTTP_CONNECT_RES (index 0, code 8). The terminate body
      // arrives with a successful HTTP answer, so its refusal is the second such report (index 1,
      // code 23).
      const auto refused = m_proc->WaitReport(HTTP_CONNECT_RES, c.code == 8 ? 0 : 1);
      ASSERT_TRUE(refused);
      EXPECT_EQ(c.code, refused->code);
    }
    if (*c.loginLine) {
      EXPECT_TRUE(LogContains(c.loginLine));
    }
    EXPECT_FALSE(m_transport->Established());
    m_transport->Close();
    // A refused authentication is no lost connection.
    if (c.code != 0) {
      EXPECT_EQ(0u, m_proc->CountReports(kClose));
    }
    Finish();
  }
}

TEST_F(CurlTransportTest, AnUntrustedServerFailsTheAuthenticationPost) {
  XmppServerOptions options = BindingOptions();
  testkit::TestCA stranger;
  options.cert = stranger.LocalhostCert();
  XmppServer server(options);
  // Connect succeeds even here: the certificate matters only when the POST is made. The failure
  // therefore has the same code 8 as a 404, and the server never gets to begin a session.
  ASSERT_TRUE(Connect(server.HttpBindingPort()));
  ASSERT_EQ(0, m_transport->StartAuth());
  const auto report = m_proc->WaitReport(HTTP_CONNECT_RES);
  ASSERT_TRUE(report);
  EXPECT_EQ(8, report->code);
  EXPECT_EQ(0u, server.SessionCount());
}

TEST_F(CurlTransportTest, EachEndOfTheSessionIsReportedOnceWithItsCode) {
  struct Case {
    const char* name;
    std::vector<Action> serverActions;  // run when the client's message arrives
    int32_t elementKind;
    int32_t code;
  };
  const Case cases[] = {
      // The poll and the next POST are refused once the server forgot the session.
      {"session_closed", {act::Close()}, ELEMENT_STANZA, CLOSE_SEND_FAILED},
      {"logout", {}, ELEMENT_LOGOUT, CLOSE_LOGOUT_SENT},
      {"not_well_formed_push", {act::Send("<message></presence>")}, ELEMENT_STANZA, CLOSE_NOT_WELL_FORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(BindingOptions());
    // Registered before the log-in, so the reaction is in place when the message arrives. The
    // logout case has no actions and registers nothing.
    if (!c.serverActions.empty()) server.Expect({match::Name("message"), c.serverActions});
    auto session = LogInCurl(server);
    ASSERT_TRUE(session);
    if (c.elementKind == ELEMENT_LOGOUT) {
      m_proc->WritePackage("<body type='terminate'/>", ELEMENT_LOGOUT);
    } else {
      m_proc->WritePackage("<message id='go'/>", ELEMENT_STANZA);
      if (c.code == CLOSE_SEND_FAILED) m_proc->WritePackage("<message id='after'/>", ELEMENT_STANZA);
    }
    const auto report = m_proc->WaitReport(kClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(c.code, report->code);
    m_transport->Close();
    // Counted after Close, so a second report made by the poll, the writer or the close itself
    // would show up here.
    EXPECT_EQ(1u, m_proc->CountReports(kClose));
    EXPECT_TRUE(m_transport->CanClose());
  }
}

TEST_F(CurlTransportTest, LostNetworkIsReportedAs117) {
  XmppServer server(BindingOptions());
  auto session = LogInCurl(server);
  ASSERT_TRUE(session);
  // The server and its session stay up and the test sends nothing, so the empty adapter list is
  // the only cause of the loss.
  iphlpapi::SetAdaptersForTest({});
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_NO_NETWORK, report->code);
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

TEST_F(CurlTransportTest, ReconnectsOnTheSameTransport) {
  XmppServer server(BindingOptions());
  ASSERT_TRUE(LogInCurl(server));
  m_transport->Close();
  m_transport->ResetCounters();
  ASSERT_TRUE(m_transport->Connect());
  ASSERT_EQ(0, m_transport->StartAuth());
  // Index 1 skips the first log-in's report, which is still recorded; index 0 would return at once
  // with the old result.
  const auto again = m_proc->WaitReport(HTTP_LOGIN, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->code);
  EXPECT_EQ("?sid2", m_transport->SessionPath());
}

class CurlKeepAliveTest : public CurlTransportTest {
 protected:
  // The log-in runs on the real clock. Only then does virtual time start, and both ticks are set
  // from it before keepAliveOn is raised, so the intervals count from this moment and pass only
  // when the test advances the clock.
  std::shared_ptr<XmppSession> StartKeptAlive(XmppServer& server) {
    auto session = LogInCurl(server);
    if (!session) return nullptr;
    qv::clock::UseVirtual();
    m_transport->lastPingTick = qv::NowMs();
    m_transport->lastTimeSyncTick = qv::NowMs();
    m_transport->keepAliveOn = true;
    return session;
  }
};

TEST_F(CurlKeepAliveTest, UnansweredKeepAliveAtHalfTheIntervalLosesTheConnection) {
  XmppServerOptions options = BindingOptions();
  options.answerPing = false;
  XmppServer server(options);
  auto session = StartKeptAlive(server);
  ASSERT_TRUE(session);
  // Each step goes 1 ms past a limit: pings at 30001, 40002 and 50003 ms, then the loss at 60004.
  // Waiting for each ping before the next advance lets the transport act on every step; joined
  // together, the steps could pass several limits at once and change the number of pings.
  qv::clock::Advance(30001);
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

TEST_F(CurlKeepAliveTest, AnsweredKeepAliveAndTheClockRequest) {
  XmppServer server(BindingOptions());
  auto session = StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(30001);
  // The answer must be handled before time moves on, or the next 10 s steps would count as
  // unanswered and cause resends.
  ASSERT_TRUE(m_proc->WaitReport(EICMS_PING));
  for (int i = 0; i < 2; ++i) qv::clock::Advance(10001);
  // Brings the total to 650003 ms, past the next ping and the 600 s clock request. The long jump
  // yields one ping, not one for each interval skipped, so the total is 2.
  qv::clock::Advance(600000);
  ASSERT_TRUE(session->WaitEvent("time"));
  const auto events = session->Events();
  EXPECT_EQ(2, std::count(events.begin(), events.end(), "ping"));
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

}  // namespace
}  // namespace wirelane::test
