#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "TransportHarness.h"
#include "basewell/basewell.h"
#include "core/dispatch/StanzaEntry.h"
#include "core/dispatch/StanzaId.h"
#include "core/http/EngineSettings.h"
#include "core/transport/LibraryState.h"
#include "core/dispatch/MessageKinds.h"
#include "core/dispatch/RequestList.h"
#include "core/dispatch/SendQueue.h"
#include "core/tcp/SecurityMode.h"
#include "core/tcp/SocketTransport.h"
#include "core/tcp/TlsSettings.h"
#include "iphlpapi/iphlpapi.h"
#include "journo/journo.h"
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"
#include "tests/HoldPoint.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"

namespace wirelane::test {
namespace {

using namespace testkit::xmpp;
using testkit::Millis;

constexpr int32_t kClose = kKindSocketClose;
constexpr char kToken[] = "tok-\xC3\xA9t\xC3\xA9";  // "tok-été": the token travels as UTF-8
constexpr char16_t kTokenWide[] = u"tok-\u00E9t\u00E9";

XmppServerOptions ServerOptions(StartTlsOffer offer = StartTlsOffer::Offer) {
  XmppServerOptions options;
  options.startTls = offer;
  options.accounts = {{kToken, "alice@corp"}};
  return options;
}

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    urlatlas::Reset();
    journo::ClearRecent();
    basewell::SetPublicNetworkOverride(false);
    iphlpapi::SetAdaptersForTest({{"eth0", MIB_IF_TYPE_ETHERNET, {"192.168.1.10"}}});
    NWO_SetInternetReachabilityValue(1);
    NWO_SetKeepAlive(1, 60);
    NWOS_ProxyInfo noProxy{};
    NWO_SetProxySettings(&noProxy, nullptr);
    TlsSettings tls;
    tls.caFile = testkit::TestCA::Shared().CaPemPath().string();
    NWO_SetTlsSettings(tls);
    NWO_SetSecurityMode(kSecurityEncrypted);
    NWO_SetStanzaIdPrefix(u"WIN_");
    m_info = NWOS_StartLoginInfo_New(1);
    m_info->nConnectType = CONNECT_TCP;
    m_info->bTls = 1;
    std::u16string(u"alice@corp").copy(m_info->stAccount.szAccount, 127);
    std::u16string(u"pc").copy(m_info->stAccount.szResource, 63);
  }

  void TearDown() override {
    Finish();
    CRequestList::Clear();
    NWOS_StartLoginInfo_Free(m_info);
    NWO_ReloadTlsSettings();
    iphlpapi::UseMachineAdapters();
    basewell::SetPublicNetworkOverride(std::nullopt);
    NWO_SetSecurityMode(kSecurityEncrypted);
  }

  // Closes the transport and lets its network object go once nothing can reach it.
  void Finish() {
    if (m_transport) m_transport->Close();
    m_transport.reset();
    if (!m_proc) return;
    CRequestList::RemoveByOwner(m_proc.get());
    while (CRequestList::IsDelivering(m_proc.get())) std::this_thread::yield();
    m_proc.reset();
  }

  // A transport of a new network object, connected to the port and started.
  void Start(uint16_t port, const std::u16string& host = u"localhost", std::u16string token = kTokenWide) {
    Finish();
    m_proc = std::make_unique<RecordingProc>(m_info, std::move(token));
    // The transport's own log-in runs here, not the session's: its queue plays one whose
    // session stands, so the writer takes the application's messages (NetworkProcTest holds
    // them back until then).
    m_proc->EstablishForTest();
    m_transport = CRefPtr<CWirelaneTcp>::Adopt(new CWirelaneTcp(m_proc.get()));
    host.copy(m_transport->server.szHost, 511);
    m_transport->server.wPort = port;
    m_transport->ResetCounters();
    ASSERT_TRUE(m_transport->Connect());
    ASSERT_EQ(0, m_transport->StartAuth());
  }

  // A transport in plain mode on the server's first session, once it has authenticated.
  std::shared_ptr<XmppSession> StartPlain(XmppServer& server) {
    NWO_SetSecurityMode(kSecurityPlain);
    Start(server.Port());
    auto session = server.Session(0);
    if (!session || !session->WaitEvent("auth")) return nullptr;
    return session;
  }

  NWOS_StartLoginInfo* m_info = nullptr;
  std::unique_ptr<RecordingProc> m_proc;
  CRefPtr<CWirelaneTcp> m_transport;
};

// A message reader that keeps the receive thread inside its callback until released.
struct HeldReader {
  static HeldReader& Get() {
    static HeldReader reader;
    return reader;
  }
  static void OnMessage(XmlNode*, CNetworkProc*) {
    HeldReader& self = Get();
    std::unique_lock<std::mutex> lock(self.mutex);
    self.entered = true;
    self.changed.notify_all();
    self.changed.wait_for(lock, std::chrono::seconds(60), [&] { return self.released; });
  }
  template <class Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), predicate);
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    entered = released = destroyed = false;
  }
  void Set(bool HeldReader::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  bool destroyed = false;
};

class WatchedTcp : public CWirelaneTcp {
 public:
  using CWirelaneTcp::CWirelaneTcp;
  // Told once the whole object is gone, not from this class's destructor: the base's
  // destructor still closes the transport and reaches its owner, which the fixture frees as
  // soon as the test has seen the transport go.
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* block) {
    ::operator delete(block);
    HeldReader::Get().Set(&HeldReader::destroyed);
  }
};

// A stop of the owner's close that lands between the log-in thread's look at `closing` and
// the transport's reset holds: the connection being made is closed, and the transport can
// be released.
TEST_F(TcpTransportTest, AStopOfTheOwnersCloseBeforeTheResetHolds) {
  NWO_SetSecurityMode(kSecurityPlain);
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  Start(server.Port());
  ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
  ExpectAStopBeforeTheResetHolds(*m_proc, *m_transport.get());
  const auto second = server.Session(1);
  if (second) {
    EXPECT_TRUE(second->WaitClosed());
  }
}

TEST_F(TcpTransportTest, ATransportLivesUntilItsReceiveThreadLeftTheCallback) {
  HeldReader::Get().Reset();
  NWO_SetSecurityMode(kSecurityPlain);
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  m_proc = std::make_unique<RecordingProc>(m_info, kTokenWide);
  m_proc->EstablishForTest();
  m_transport = CRefPtr<CWirelaneTcp>::Adopt(new WatchedTcp(m_proc.get()));
  std::u16string(u"localhost").copy(m_transport->server.szHost, 511);
  m_transport->server.wPort = server.Port();
  m_transport->ResetCounters();
  ASSERT_TRUE(m_transport->Connect());
  ASSERT_EQ(0, m_transport->StartAuth());
  ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  ENR_RegisterStanzaReaders(&HeldReader::OnMessage, nullptr);
  ASSERT_TRUE(session->Send("<message id='held'/>"));
  HeldReader& reader = HeldReader::Get();
  ASSERT_TRUE(reader.WaitFor([&] { return reader.entered; }));
  // Closing gives up waiting for the callback after its bounded wait; dropping the last
  // reference of its owner must not delete the transport under the callback.
  m_transport->Close();
  m_transport.reset();
  {
    std::lock_guard<std::mutex> lock(reader.mutex);
    EXPECT_FALSE(reader.destroyed);
  }
  reader.Set(&HeldReader::released);
  EXPECT_TRUE(reader.WaitFor([&] { return reader.destroyed; }));
  ENR_RegisterStanzaReaders(nullptr, nullptr);
}

TEST_F(TcpTransportTest, EncryptedLogInUpToTheAuthenticationAnswer) {
  XmppServer server(ServerOptions());
  Start(server.Port());
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  auto auth = session->WaitFor(match::Iq("set", "jabber:iq:auth"));
  ASSERT_TRUE(auth);
  EXPECT_TRUE(session->IsTls());
  EXPECT_EQ((std::vector<std::string>{"stream", "starttls", "tls", "stream", "auth"}), session->Events());
  // The token in UTF-8, and the id of the pending request behind the prefix.
  ASSERT_NE(nullptr, auth->children.front().Child("authn-token"));
  EXPECT_EQ(kToken, auth->children.front().Child("authn-token")->text);
  EXPECT_TRUE(auth->Attr("id").starts_with("WIN_")) << auth->Attr("id");
  const std::string transcript = session->Transcript();
  EXPECT_NE(std::string::npos, transcript.find("<stream:stream to='es' xmlns='jabber:client' "
                                               "xmlns:stream='http://etherx.jabber.org/streams' xml:lang='"));
  EXPECT_NE(std::string::npos, transcript.find("<stream:stream to='es' xmlns='jabber:client' "
                                               "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"));
  EXPECT_NE(std::string::npos, transcript.find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"));

  // The server's answer completes the pending authentication.
  const auto answer = m_proc->WaitReport(NONSASL_SESSION);
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->code);
  EXPECT_EQ(u"alice@corp", answer->jid);
  EXPECT_EQ(session->StreamId(), NWO_GetStreamId());
  EXPECT_TRUE(ContainsInOrder(m_proc->LoginLog(),
                              {"Start tcp connect, proxy:0",
                               "Tcp connect successfully:localhost(127.0.0.1):" + std::to_string(server.Port()),
                               "stream:stream - query features", "stream:stream - query features successfully",
                               "Start the TLS negotiation", "TLS negotiation successfully", "Start the TLS connection",
                               "TLS connection successfully", "NonSASL get auth method request"}))
      << testing::PrintToString(m_proc->LoginLog());
  EXPECT_TRUE(server.Errors().empty()) << testing::PrintToString(server.Errors());
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

// The reconnection's reset (on a task) and a log-in thread may close one transport at once:
// the two closes share no state unguarded (the parser was freed by both), and the transport
// connects and authenticates again after them.
TEST_F(TcpTransportTest, TwoClosesAtOnceLeaveTheTransportWhole) {
  NWO_SetSecurityMode(kSecurityPlain);
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  Start(server.Port());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION, static_cast<size_t>(round)));
    CloseFromTwoThreadsAtOnce(*m_transport.get());
    m_transport->ResetCounters();
    ASSERT_TRUE(m_transport->Connect());
    ASSERT_EQ(0, m_transport->StartAuth());
  }
  ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION, 20));
}

// Where the close that took the writer shuts the socket, before it joins the writer: held
// there once, until the test lets it go.
wirelane::test::HoldPoint& ShutHoldPoint() {
  static wirelane::test::HoldPoint point;
  return point;
}
void HoldTheShut(CSocketTransport&) { ShutHoldPoint().Hold(); }

// Two closes of one transport at once, as a log-out's reset task and a log-in's connect make
// them: one takes the writer and joins it, the other takes the connection and closes it while
// the writer is still in its pass (here, its report of the log-out). The message the server's
// system never acknowledged goes back to the queue exactly once, put back by whichever comes
// last of the connection's close and the writer's pass.
TEST_F(TcpTransportTest, TwoClosesAtOncePutBackWhatIsNotKnownSentOnce) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  auto session = StartPlain(server);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->DropIncoming(true)) << "the server's socket refused the filter";
  std::promise<void> writerHeld;
  std::promise<void> writerReleased;
  std::shared_future<void> released = writerReleased.get_future().share();
  m_proc->SetHook([&](const Report& report) {
    if (report.kind != kClose || report.code != CLOSE_LOGOUT_SENT) return;
    writerHeld.set_value();
    released.wait();
  });
  m_proc->WritePackage("<message to='bob@corp/PC' type='chat' id='both-1'><body>hello</body></message>",
                       ELEMENT_SUC_CHAT);
  m_proc->WritePackage("</stream:stream>", ELEMENT_LOGOUT);
  ASSERT_EQ(writerHeld.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ShutHoldPoint().Arm();
  NWO_HoldShutForTest(&HoldTheShut);
  std::thread resetTask([&] { m_transport->Close(); });
  const bool entered = ShutHoldPoint().WaitReached(std::chrono::seconds(30));
  // The log-in's close: the writer is taken already, and this one takes the connection.
  if (entered) m_transport->Close();
  ShutHoldPoint().Release();
  writerReleased.set_value();
  resetTask.join();
  NWO_HoldShutForTest(nullptr);
  m_proc->SetHook(nullptr);
  ASSERT_TRUE(entered) << "the close that took the writer never shut the socket";
  size_t putBack = 0;
  while (CElement* element = m_proc->queue()->ReadMsg()) {
    std::string id;
    if (UnsentMessageId(*element, &id) && id == "both-1") ++putBack;
    element->Release();
  }
  EXPECT_EQ(putBack, 1u) << "the message the server never acknowledged was put back " << putBack << " times";
}

TEST_F(TcpTransportTest, PlainModeAuthenticatesAtOnce) {
  NWO_SetSecurityMode(kSecurityPlain);
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  Start(server.Port());
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
  EXPECT_EQ((std::vector<std::string>{"stream", "auth"}), session->Events());
  EXPECT_FALSE(session->IsTls());
}

TEST_F(TcpTransportTest, ServerWithoutStartTlsIsATlsFailureUnlessAllowed) {
  struct Case {
    const char* name;
    StartTlsOffer offer;
    bool allowFallback;
    bool authenticated;
    std::string logLine;
  };
  const Case cases[] = {
      {"omitted", StartTlsOffer::Omit, false, false, "starttls not find, TLS required"},
      {"other_namespace", StartTlsOffer::WrongNamespace, false, false,
       "starttls is not \"urn:ietf:params:xml:ns:xmpp-tls\", TLS required"},
      {"omitted_fallback_allowed", StartTlsOffer::Omit, true, true, "starttls not find, use nonsasl auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NWO_SetSecurityMode(kSecurityEncrypted);
    TlsSettings tls = NWO_GetTlsSettings();
    tls.allowPlainFallback = c.allowFallback;
    NWO_SetTlsSettings(tls);
    XmppServer server(ServerOptions(c.offer));
    Start(server.Port());
    auto session = server.Session(0);
    ASSERT_TRUE(session);
    if (c.authenticated) {
      ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
      EXPECT_EQ(kSecurityPlain, NWO_GetSecurityMode());
    } else {
      const auto failure = m_proc->WaitReport(SASL_RES);
      ASSERT_TRUE(failure);
      EXPECT_EQ(kTlsFailureCode, failure->code);
      EXPECT_EQ(kSecurityEncrypted, NWO_GetSecurityMode());
      EXPECT_EQ(std::string::npos, session->Transcript().find("authn-token"));
    }
    const auto log = m_proc->LoginLog();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), c.logLine)) << testing::PrintToString(log);
    Finish();
  }
}

// Answers the authentication with `answer` and expects one SASL_RES report.
struct SaslCase {
  const char* name;
  std::string answer;
  int32_t code;
  std::string logLine;
};

TEST_F(TcpTransportTest, SaslFailuresReportTheirCodes) {
  const std::string redirect =
      texts::EimServer({{"TCP", "tcp2.example", 5333}, {"https", "web.example", 443}, {"bogus", "x", 1}});
  const SaslCase cases[] = {
      {"not_authorized", texts::SaslFailure({"not-authorized"}), 100, "SALS auth request failure: not-authorized"},
      {"item_not_found", texts::SaslFailure({"item-not-found", redirect}), 101,
       "SALS auth request failure: item-not-found"},
      {"service_busy", texts::SaslFailure({"service-busy"}), 102, "SALS auth request failure: service-busy"},
      {"service_unavailable", texts::SaslFailure({"service-unavailable"}), 103,
       "SALS auth request failure: service-unavailable"},
      {"user_deleted", texts::SaslFailure({"user-deleted"}), 104, "SALS auth request failure: user-deleted"},
      {"company_inactive", texts::SaslFailure({"company-inactive"}), 105, "SALS auth request failure: company-inactive"},
      {"service_error", texts::SaslFailure({"service-error"}), 106, "SALS auth request failure: service-error"},
      {"client_version_lower", texts::SaslFailure({"client-version-lower"}), 107,
       "SALS auth request failure: client-version-lower"},
      {"password_weakest", texts::SaslFailure({"password-weakest"}), 108, "SALS auth request failure: password-weakest"},
      {"version_before_not_authorized", texts::SaslFailure({"not-authorized", "client-version-lower"}), 107,
       "SALS auth request failure: client-version-lower"},
      {"unknown_condition", texts::SaslFailure({"something-else"}), 109, "SALS auth request failure: unknown"},
      {"tls_failure", "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", kTlsFailureCode,
       "TLS start failure: es return failure"},
      {"failure_without_namespace", "<failure/>", kTlsFailureCode, "TLS start failure: not found xmlns"},
      {"stream_failure", "<failure xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>", 23, ""},
      {"unsupported_version",
       "<stream:error><unsupported-version xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>", 23, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(ServerOptions());
    server.Expect({match::Iq("set", "jabber:iq:auth"), {act::Send(c.answer)}});
    Start(server.Port());
    const auto report = m_proc->WaitReport(SASL_RES);
    ASSERT_TRUE(report);
    EXPECT_EQ(c.code, report->code);
    EXPECT_EQ(c.code == 101, report->hasServers);
    if (c.code == 101) {
      EXPECT_EQ(u"tcp2.example", report->tcpHost);
      EXPECT_EQ(5333, report->tcpPort);
    }
    if (!c.logLine.empty()) {
      const auto log = m_proc->LoginLog();
      EXPECT_NE(log.end(), std::find(log.begin(), log.end(), c.logLine)) << testing::PrintToString(log);
    }
    Finish();
  }
}

TEST_F(TcpTransportTest, RestoreSessionAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t kind;  // 0: the stream starts over
    int32_t code;
    std::string logLine;
  };
  const Case cases[] = {
      {"success", texts::RestoreSession("SUCCESS", ""), SASL_SESSION, 0, "Restore session successfully"},
      {"item_not_found", texts::RestoreSession("fail", "item-not-found", texts::EimServer({{"tcp", "r.example", 1}})),
       SASL_RES, 101, "Restore session failure: item-not-found"},
      {"busy_in_capitals", texts::RestoreSession("fail", "SERVICE-BUSY"), SASL_RES, 102,
       "Restore session failure: service-busy"},
      {"unavailable", texts::RestoreSession("fail", "service-unavailable"), SASL_RES, 103,
       "Restore session failure: service-unavailable"},
      {"user_deleted", texts::RestoreSession("fail", "user-deleted"), SASL_RES, 104,
       "Restore session failure: user-deleted"},
      {"company_inactive", texts::RestoreSession("fail", "company-inactive"), SASL_RES, 105,
       "Restore session failure: company-inactive"},
      {"service_error", texts::RestoreSession("fail", "Service-Error"), SASL_RES, 106,
       "Restore session failure: service-error"},
      {"version_child", texts::RestoreSession("fail", "other", "<client-version-lower/>"), SASL_RES, 107,
       "Restore session failure: client-version-lower"},
      {"password_child", texts::RestoreSession("fail", "", "<password-weakest/>"), SASL_RES, 108,
       "Restore session failure: password-weakest"},
      {"start_over", texts::RestoreSession("fail", "whatever"), 0, 0, "Restore session failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(ServerOptions());
    server.Expect({match::Iq("set", "jabber:iq:auth"), {act::Send(c.answer)}});
    Start(server.Port());
    std::u16string(u"alice@corp/pc").copy(m_proc->GetLoginInfo()->szJid, 127);
    auto session = server.Session(0);
    ASSERT_TRUE(session);
    if (c.kind == 0) {
      // A third stream header: the log-in starts again on a new stream.
      EXPECT_TRUE(session->WaitEvent("stream", Millis(10000), 3));
    } else {
      const auto report = m_proc->WaitReport(c.kind);
      ASSERT_TRUE(report);
      EXPECT_EQ(c.code, report->code);
      if (c.kind == SASL_SESSION) {
        EXPECT_EQ(u"alice@corp/pc", report->jid);
      }
      EXPECT_EQ(c.code == 101, report->hasServers);
    }
    const auto log = m_proc->LoginLog();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), c.logLine)) << testing::PrintToString(log);
    Finish();
  }
}

TEST_F(TcpTransportTest, SaslSuccessWithAJidReportsTheExistingSession) {
  XmppServer server(ServerOptions());
  server.Expect({match::Iq("set", "jabber:iq:auth"), {act::Send(texts::SaslSuccess("alice@corp/pc9"))}});
  Start(server.Port());
  const auto report = m_proc->WaitReport(16);
  ASSERT_TRUE(report);
  EXPECT_EQ(0, report->code);
  EXPECT_EQ(u"alice@corp", report->jid);
  EXPECT_EQ(u"pc9", report->resource);
  // No restart: a ping pushed through afterwards still reaches the same stream.
  auto session = server.Session(0);
  ASSERT_TRUE(session);
  const auto events = session->Events();
  EXPECT_EQ(2, std::count(events.begin(), events.end(), "stream"));
}

TEST_F(TcpTransportTest, BytesBehindASaslSuccessBelongToTheNewStream) {
  XmppServer server(ServerOptions());
  // Success, the new stream's header and features lacking a bind, all in one write.
  server.Expect({match::Iq("set", "jabber:iq:auth"),
                 {act::Send(texts::SaslSuccess() +
                            "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
                            "from='es' id='after' version='1.0'><stream:features>"
                            "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>"),
                  // The new stream has begun already: the client's restart header goes unanswered.
                  act::Stall()}});
  Start(server.Port());
  const auto report = m_proc->WaitReport(SASL_RES);
  ASSERT_TRUE(report);
  EXPECT_EQ(10, report->code);
  EXPECT_EQ(kSaslSucceeded, m_transport->SaslState());
  const auto log = m_proc->LoginLog();
  EXPECT_TRUE(ContainsInOrder(log, {"SALS auth request successfully", "sasl error: not find \"bind\""}))
      << testing::PrintToString(log);
  EXPECT_EQ("after", NWO_GetStreamId());
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

TEST_F(TcpTransportTest, WriterSendsQueuedStanzasInOrder) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  auto session = StartPlain(server);
  ASSERT_TRUE(session);
  for (int i = 0; i < 200; ++i) {
    m_proc->WritePackage(("<message id='m" + std::to_string(i) + "'><body>" + std::string(i * 50, 'x') +
                          "</body></message>")
                             .c_str(),
                         ELEMENT_STANZA);
  }
  ASSERT_TRUE(session->WaitFor(match::Name("message"), Millis(10000), 199));
  size_t index = 0;
  for (const auto& stanza : session->Received()) {
    if (stanza.name != "message") continue;
    EXPECT_EQ("m" + std::to_string(index), stanza.Attr("id"));
    ++index;
  }
  EXPECT_EQ(200u, index);
}

// Stop ends and joins the writer: the network object that holds the transport may never
// close it (a process that ends right after closing the library). The writer is held
// inside its report of the logout until Stop waits for it, or has returned without.
TEST_F(TcpTransportTest, StopReturnsOnceTheWriterHasEnded) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  ASSERT_TRUE(StartPlain(server));
  std::atomic<bool> held{false};
  std::atomic<bool> stopReturned{false};
  m_proc->SetHook([&](const Report& report) {
    if (report.kind != kClose || report.code != CLOSE_LOGOUT_SENT) return;
    held = true;
    for (int i = 0; i < 2000 && !stopReturned && !journo::Contains("stop: waiting for a transport thread to end"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  m_proc->WritePackage("</stream:stream>", ELEMENT_LOGOUT);
  for (int i = 0; i < 2000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(held);
  m_transport->Stop();
  const bool runningAfterStop = m_transport->WriterRunning();
  stopReturned = true;
  EXPECT_FALSE(runningAfterStop);
  m_proc->SetHook(nullptr);
}

// A send that fails is logged with the element it was sending, masked as a sent stanza is;
// with that log off, nothing of the element is logged.
TEST_F(TcpTransportTest, AFailedSendIsLoggedWithItsElementWhileThatLogIsOn) {
  struct LogOnAgain {
    ~LogOnAgain() { journo::SetCategoryEnabled("client2es", true); }
  } logOnAgain;
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "log on" : "log off");
    journo::ClearRecent();
    journo::SetCategoryEnabled("client2es", logged);
    XmppServer server(ServerOptions(StartTlsOffer::Omit));
    auto session = StartPlain(server);
    ASSERT_TRUE(session);
    session->Stall();
    // More than the buffers on the way hold: the writer stays inside its send until the close.
    m_proc->WritePackage(("<message id='big'><body>" + std::string(16u << 20, 'x') + "</body></message>").c_str(),
                         ELEMENT_STANZA);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto blocked = [this] {
      const CRefPtr<CTcpClient> client = m_transport->CurrentClient();
      return m_transport->SendStartedTick() != 0 && client && client->SendBlocked();
    };
    while (!blocked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(blocked());
    // As the library's close does: the stop ends the connection, and the send with it. The
    // writer logs the failure before it ends, which a loaded machine may bring after the
    // stop's own wait for it.
    m_transport->Stop();
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_transport->WriterRunning() && std::chrono::steady_clock::now() < ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(m_transport->WriterRunning());
    bool found = false;
    for (const journo::Line& line : journo::RecentLines()) {
      if (line.text.find("Send request ") == std::string::npos) continue;
      EXPECT_EQ(line.category, "client2es");
      EXPECT_NE(line.text.find(", data: <message id='big'><body>***</body></message>"), std::string::npos)
          << line.text.substr(0, 200);
      found = true;
    }
    EXPECT_EQ(found, logged);
  }
}

TEST_F(TcpTransportTest, EachEndOfTheConnectionIsReportedOnceWithItsCode) {
  struct Case {
    const char* name;
    std::vector<Action> serverActions;  // run when the client's ping arrives
    int32_t code;
  };
  const Case cases[] = {
      {"stream_ended", {act::EndStream()}, CLOSE_STREAM_ENDED},
      {"stream_ended_then_closed", {act::EndStream(), act::Close()}, CLOSE_STREAM_ENDED},
      {"closed_mid_stanza", {act::Send("<message><bo"), act::Close()}, CLOSE_RECEIVE_CLOSED},
      {"reset", {act::Reset()}, CLOSE_RECEIVE_CLOSED},
      {"not_well_formed", {act::Send("<message></presence>")}, CLOSE_NOT_WELL_FORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(ServerOptions(StartTlsOffer::Omit));
    server.Expect({match::Name("message"), c.serverActions});
    auto session = StartPlain(server);
    ASSERT_TRUE(session);
    m_proc->WritePackage("<message id='go'/>", ELEMENT_STANZA);
    const auto report = m_proc->WaitReport(kClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(c.code, report->code);
    m_transport->Close();
    EXPECT_EQ(1u, m_proc->CountReports(kClose));
  }
}

TEST_F(TcpTransportTest, LogoutPackageIsReportedAfterItWasSent) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  auto session = StartPlain(server);
  ASSERT_TRUE(session);
  m_proc->WritePackage("</stream:stream>", ELEMENT_LOGOUT);
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_LOGOUT_SENT, report->code);
  EXPECT_TRUE(session->WaitEvent("end"));
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

TEST_F(TcpTransportTest, LostNetworkIsReportedAs117) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  auto session = StartPlain(server);
  ASSERT_TRUE(session);
  iphlpapi::SetAdaptersForTest({});
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_NO_NETWORK, report->code);
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

TEST_F(TcpTransportTest, UnknownTopLevelElementIsLoggedAndIgnored) {
  // A server whose first element after its header is unknown: nothing has been received
  // that counts, so the receive tick stays at zero.
  testkit::TcpServer server([](testkit::Connection& peer) {
    if (!peer.ReadUntil("version='1.0'>")) return;
    peer.Write("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='u'>"
               "<bogus xmlns='x'/>");
    peer.WaitClosed();
  });
  Start(server.Port());
  for (int i = 0; i < 1000 && !journo::Contains("tcp Invalid top-level tag : bogus", "Wirelane"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(journo::Contains("tcp Invalid top-level tag : bogus", "Wirelane"));
  EXPECT_EQ(0u, m_transport->lastRecvTick.load());
  EXPECT_EQ("u", NWO_GetStreamId());
}

TEST_F(TcpTransportTest, ThroughProxies) {
  struct Case {
    const char* name;
    int32_t kind;
  };
  for (const Case c : {Case{"http_connect", 2}, Case{"socks5", 3}}) {
    SCOPED_TRACE(c.name);
    XmppServer server(ServerOptions());
    std::unique_ptr<testkit::HttpConnectProxy> http;
    std::unique_ptr<testkit::Socks5Proxy> socks;
    uint16_t proxyPort;
    if (c.kind == 2) {
      http = std::make_unique<testkit::HttpConnectProxy>();
      proxyPort = http->Port();
    } else {
      socks = std::make_unique<testkit::Socks5Proxy>();
      proxyPort = socks->Port();
    }
    NWOS_ProxyInfo proxy{};
    proxy.nProxyType = c.kind;
    std::u16string(u"127.0.0.1").copy(proxy.szHost, 99);
    proxy.nPort = proxyPort;
    NWO_SetProxySettings(&proxy, nullptr);
    Start(server.Port());
    ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
    EXPECT_TRUE(server.Session(0)->IsTls());
    EXPECT_EQ(1u, http ? http->Requests().size() : socks->Requests().size());
    Finish();
  }
}

TEST_F(TcpTransportTest, OnAPublicNetworkTheProxyIsDroppedForGood) {
  XmppServer server(ServerOptions());
  testkit::HttpConnectProxy proxy;
  NWOS_ProxyInfo record{};
  record.nProxyType = 2;
  std::u16string(u"127.0.0.1").copy(record.szHost, 99);
  record.nPort = proxy.Port();
  NWO_SetProxySettings(&record, nullptr);
  basewell::SetPublicNetworkOverride(true);
  Start(server.Port());
  ASSERT_TRUE(m_proc->WaitReport(NONSASL_SESSION));
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(0, NWO_GetProxySettings().nProxyType);
  const auto log = m_proc->LoginLog();
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "Start tcp connect: public network ip, no use proxy"));
  m_transport->Close();
  // The next connect of the process goes direct from the start.
  basewell::SetPublicNetworkOverride(false);
  Start(server.Port());
  const auto again = m_proc->LoginLog();
  EXPECT_NE(again.end(), std::find(again.begin(), again.end(), "Start tcp connect, proxy:0"));
}

// Keep-alive runs on the process clock: the tests move a virtual clock and watch the pings
// the writer sends (its log) and what the server receives.
size_t PingsSent() {
  size_t sent = 0;
  for (const auto& line : journo::RecentLines()) {
    sent += line.category == "client2es" && line.text.find("xmlns='eicms:ping'") != std::string::npos;
  }
  return sent;
}

bool WaitPingsSent(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (PingsSent() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class KeepAliveTest : public TcpTransportTest {
 protected:
  void SetUp() override {
    TcpTransportTest::SetUp();
    qv::clock::UseVirtual();
  }
  void TearDown() override {
    TcpTransportTest::TearDown();
    qv::clock::UseReal();
  }
  // Logged in over a plain stream, with keep-alive on from now.
  std::shared_ptr<XmppSession> StartKeptAlive(XmppServer& server) {
    auto session = StartPlain(server);
    if (!session || !m_proc->WaitReport(NONSASL_SESSION)) return nullptr;
    m_transport->lastPingTick = qv::NowMs();
    m_transport->lastTimeSyncTick = qv::NowMs();
    m_transport->keepAliveOn = true;
    return session;
  }
};

// A ping at the interval, two resends 10 s apart, and the connection counts as lost.
TEST_F(KeepAliveTest, UnansweredKeepAliveLosesTheConnection) {
  struct Case {
    const char* name;
    bool stall;  // the peer stops reading altogether, else it reads but never answers
  };
  for (const Case c : {Case{"stalled_peer", true}, Case{"ping_unanswered", false}}) {
    SCOPED_TRACE(c.name);
    journo::ClearRecent();
    XmppServerOptions options = ServerOptions(StartTlsOffer::Omit);
    options.answerPing = false;
    XmppServer server(options);
    auto session = StartKeptAlive(server);
    ASSERT_TRUE(session);
    if (c.stall) session->Stall();
    qv::clock::Advance(60001);
    ASSERT_TRUE(WaitPingsSent(1));
    qv::clock::Advance(10001);
    ASSERT_TRUE(WaitPingsSent(2));
    qv::clock::Advance(10001);
    ASSERT_TRUE(WaitPingsSent(3));
    EXPECT_EQ(0u, m_proc->CountReports(kClose));
    qv::clock::Advance(10001);
    const auto report = m_proc->WaitReport(kClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(CLOSE_KEEPALIVE_UNANSWERED, report->code);
    EXPECT_EQ(3u, PingsSent());
    Finish();
  }
}

TEST_F(KeepAliveTest, AnsweredKeepAliveIsNotResentAndTheClockIsAskedEvery600Seconds) {
  XmppServer server(ServerOptions(StartTlsOffer::Omit));
  auto session = StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(60001);
  ASSERT_TRUE(m_proc->WaitReport(EICMS_PING));
  for (int i = 0; i < 3; ++i) qv::clock::Advance(10001);
  qv::clock::Advance(600000);
  // The pass that asks the clock also sends the next ping, before it: no resend came between.
  ASSERT_TRUE(session->WaitEvent("time"));
  const auto events = session->Events();
  EXPECT_EQ(2, std::count(events.begin(), events.end(), "ping"));
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
}

}  // namespace
}  // namespace wirelane::test
