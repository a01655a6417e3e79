#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../ws/TransportFixture.h"
#include "core/httptrans/WirelaneCurl.h"
#include "core/httptrans/WirelaneHttp.h"
#include "core/net/KeepAliveRequests.h"
#include "testkit/HttpServer.h"
#include "testkit/Proxies.h"
#include "testkit/TempFolder.h"
#include "testkit/TestIni.h"
#include "win32/joiner.h"

namespace wirelane::test {
namespace {

using namespace testkit::xmpp;
using testkit::Millis;

constexpr int32_t kClose = kKindSocketClose;

// Whether the server holds `count` sends unanswered within a generous bound.
bool HeldSendsReach(const XmppServer& server, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.HeldHttpSends() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What differs between the libcurl and the WinInet binding.
template <class T>
struct Binding;
template <>
struct Binding<CWirelaneCurl> {
  static constexpr const char* kStartLine = "Start http/https connnect: localhost:";
  static constexpr const char* kSentPrefix = "<body ver='1.0'><iq type='set' id='WIN_";
  static constexpr bool kTimeSync = true;
  static bool PollEnded(CWirelaneCurl& transport) {
    const CRefPtr<CCURLPostAsyncEx> poll = transport.Poll();
    return poll && poll->finished();
  }
};
template <>
struct Binding<CWirelaneHttp> {
  static constexpr const char* kStartLine = "Start HTTP/HTTPS connnect: localhost:";
  static constexpr const char* kSentPrefix = "data: <body><iq type='set' id='WIN_";
  static constexpr bool kTimeSync = false;
  static bool PollEnded(CWirelaneHttp& transport) { return !transport.PollRunning(); }
};

XmppServerOptions BindingOptions(bool tls = true) {
  XmppServerOptions options = FramedTransportTest<CWirelaneCurl>::ServerOptions();
  options.httpBinding = true;
  options.httpBindingTls = tls;
  if (!tls) options.startTls = StartTlsOffer::Omit;
  options.httpPollHold = Millis(300);
  return options;
}

template <class T>
class HttpBindingTest : public FramedTransportTest<T> {
 protected:
  std::shared_ptr<XmppSession> LogInBinding(XmppServer& server, int32_t secureMode = 2) {
    return this->LogIn(server, server.HttpBindingPort(), HTTP_LOGIN, secureMode);
  }
  bool SentLogged(const std::string& text) {
    for (const auto& line : journo::RecentLines()) {
      if (line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

using BindingTransports = ::testing::Types<CWirelaneCurl, CWirelaneHttp>;
TYPED_TEST_SUITE(HttpBindingTest, BindingTransports);

using CurlTransportTest = HttpBindingTest<CWirelaneCurl>;
using NativeTransportTest = HttpBindingTest<CWirelaneHttp>;

TYPED_TEST(HttpBindingTest, LogInRequestAndPushOverBothSchemes) {
  using Traits = Binding<TypeParam>;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    journo::ClearRecent();
    PushLog::Get().Clear();
    XmppServer server(BindingOptions(tls));
    auto session = this->LogInBinding(server, tls ? 2 : 1);
    ASSERT_TRUE(session);
    auto& proc = *this->m_proc;
    auto& transport = *this->m_transport.get();
    const auto connected = proc.WaitReport(HTTP_CONNECT_RES);
    ASSERT_TRUE(connected);
    EXPECT_EQ(0, connected->code);
    EXPECT_EQ(u"alice@corp", proc.WaitReport(HTTP_LOGIN)->jid);
    EXPECT_TRUE(transport.Established());
    EXPECT_EQ("?sid1", transport.SessionPath());
    EXPECT_EQ((std::vector<std::string>{"auth"}), session->Events());
    const auto auth = session->WaitFor(match::Iq("set", "jabber:iq:auth"));
    ASSERT_TRUE(auth);
    EXPECT_EQ(kFramedToken, auth->children.front().Child("authn-token")->text);
    EXPECT_TRUE(this->SentLogged(Traits::kSentPrefix));
    EXPECT_TRUE(ContainsInOrder(proc.LoginLog(),
                                {Traits::kStartLine + std::to_string(server.HttpBindingPort()) + "; use ip:0",
                                 "HTTP/HTTPS auth: send request successfully"}));

    // A request posted on the session, its answer delivered to the poll.
    ASSERT_EQ(0, NPF_SendPing(&proc, &transport));
    const auto pong = proc.WaitReport(EICMS_PING);
    ASSERT_TRUE(pong);
    EXPECT_EQ(0, pong->code);
    // Pushes come with the poll's replies.
    ASSERT_TRUE(session->Send("<message id='m1'><body>hi</body></message><presence id='p1'/>"));
    EXPECT_TRUE(PushLog::Get().WaitFor("message:m1"));
    EXPECT_TRUE(PushLog::Get().WaitFor("presence:p1"));
    EXPECT_EQ(0u, proc.CountReports(kClose));
    this->Finish();
    EXPECT_TRUE(server.Errors().empty());
  }
}

TYPED_TEST(HttpBindingTest, EachEndOfTheSessionIsReportedOnceWithItsCode) {
  struct Case {
    const char* name;
    std::vector<Action> serverActions;  // run when the client's message arrives
    int32_t elementKind;
    int32_t code;
  };
  const Case cases[] = {
      // The poll (and any later POST) is refused once the server forgot the session.
      {"session_closed", {act::Close()}, ELEMENT_STANZA, CLOSE_SEND_FAILED},
      {"logout", {}, ELEMENT_LOGOUT, CLOSE_LOGOUT_SENT},
      {"not_well_formed_push", {act::Send("<message></presence>")}, ELEMENT_STANZA, CLOSE_NOT_WELL_FORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmppServer server(BindingOptions());
    if (!c.serverActions.empty()) server.Expect({match::Name("message"), c.serverActions});
    auto session = this->LogInBinding(server);
    ASSERT_TRUE(session);
    auto& proc = *this->m_proc;
    if (c.elementKind == ELEMENT_LOGOUT) {
      proc.WritePackage("<body type='terminate'/>", ELEMENT_LOGOUT);
      EXPECT_TRUE(session->WaitEvent("end"));
    } else {
      proc.WritePackage("<message id='go'/>", ELEMENT_STANZA);
      if (c.code == CLOSE_SEND_FAILED) proc.WritePackage("<message id='after'/>", ELEMENT_STANZA);
    }
    const auto report = proc.WaitReport(kClose);
    ASSERT_TRUE(report);
    EXPECT_EQ(c.code, report->code);
    this->m_transport->Close();
    EXPECT_EQ(1u, proc.CountReports(kClose));
    EXPECT_TRUE(this->m_transport->CanClose());
  }
}

// The server ends the session, and so answers its poll, as soon as it reads the logout; the
// logout's own answer may come later. The end is still the logout's.
TYPED_TEST(HttpBindingTest, ALogoutWhosePollEndsBeforeItsAnswerIsReportedAsTheLogout) {
  XmppServer server(BindingOptions());
  auto session = this->LogInBinding(server);
  ASSERT_TRUE(session);
  auto& proc = *this->m_proc;
  server.HoldHttpTerminateAnswers(true);
  proc.WritePackage("<body type='terminate'/>", ELEMENT_LOGOUT);
  ASSERT_TRUE(session->WaitEvent("end"));
  bool pollEnded = false;
  for (int i = 0; i < 3000 && !pollEnded; ++i) {
    pollEnded = Binding<TypeParam>::PollEnded(*this->m_transport.get());
    if (!pollEnded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pollEnded) << "the poll did not end with the session";
  server.HoldHttpTerminateAnswers(false);
  const auto report = proc.WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_LOGOUT_SENT, report->code);
  this->m_transport->Close();
  EXPECT_EQ(1u, proc.CountReports(kClose));
}

// The server forgets the session while the client has nothing to send and sends no
// keep-alive (the log-in has not ended): only the poll, refused from then on, can tell.
TYPED_TEST(HttpBindingTest, ASessionTheServerForgetsWhileNothingIsSentIsReportedLost) {
  XmppServer server(BindingOptions());
  auto session = this->LogInBinding(server);
  ASSERT_TRUE(session);
  auto& proc = *this->m_proc;
  ASSERT_FALSE(this->m_transport->keepAliveOn);
  session->Close();
  const auto report = proc.WaitReport(kClose);
  ASSERT_TRUE(report) << "the lost session was not reported";
  EXPECT_EQ(CLOSE_SEND_FAILED, report->code);
  this->m_transport->Close();
  EXPECT_EQ(1u, proc.CountReports(kClose));
}

// A message whose POST meets a session the server has forgotten is neither taken as sent nor
// dropped: the loss is reported, and the message stays at the head of the queue, where the
// reconnection sends it again or the session's end reports it.
TYPED_TEST(HttpBindingTest, AMessageWhosePostFailsStaysAtTheHeadOfTheQueue) {
  XmppServer server(BindingOptions());
  auto session = this->LogInBinding(server);
  ASSERT_TRUE(session);
  auto& proc = *this->m_proc;
  // The poll of the forgotten session is refused only once let go: the POST meets the end.
  server.HoldEndedHttpPolls(true, true);
  session->Reset();
  ASSERT_EQ(QUEUE_WRITTEN, proc.WritePackage("<message id='kept' type='chat' to='bob@corp'><body>hi</body></message>",
                                             ELEMENT_SUC_CHAT));
  const auto report = proc.WaitReport(kClose);
  ASSERT_TRUE(report) << "the failed POST was not reported";
  int32_t kind = 0;
  int32_t length = 0;
  ASSERT_EQ(QUEUE_READ, proc.queue()->PeekMsg(&kind, &length)) << "the message left the queue";
  EXPECT_EQ(ELEMENT_SUC_CHAT, kind);
  EXPECT_EQ(1, proc.queue()->Count());
  server.HoldEndedHttpPolls(false);
  this->m_transport->Close();
}

// A POST the server read and refused (413 as a proxy's body limit answers, 400, 500) is no lost
// connection: its message is reported once and never posted again, and the message behind it
// goes out in the same session. One refused with 404 (a session the server no longer knows)
// loses the connection and stays at the head of the queue.
TYPED_TEST(HttpBindingTest, ARefusedPostIsReportedAndTheWriterGoesOn) {
  for (const int status : {413, 400, 500, 404}) {
    SCOPED_TRACE(status);
    XmppServer server(BindingOptions());
    auto session = this->LogInBinding(server);
    ASSERT_TRUE(session);
    auto& proc = *this->m_proc;
    server.RefuseHttpSends("id='refused'", status, 1000);
    ASSERT_EQ(QUEUE_WRITTEN, proc.WritePackage("<message id='refused' type='chat' to='bob@corp'><body>big</body></message>",
                                               ELEMENT_SUC_CHAT));
    ASSERT_EQ(QUEUE_WRITTEN, proc.WritePackage("<message id='behind' type='chat' to='bob@corp'><body>hi</body></message>",
                                               ELEMENT_SUC_CHAT));
    if (status != 404) {
      const auto report = proc.WaitReport(NW_MSG_MESSAGE_FAILED);
      ASSERT_TRUE(report) << "the refused message was not reported";
      EXPECT_EQ("refused", report->messageId);
      EXPECT_TRUE(session->WaitFor(match::All({match::Name("message"), match::Contains("id='behind'")})));
      EXPECT_EQ(0, proc.queue()->Count());
      EXPECT_EQ(1u, proc.CountReports(NW_MSG_MESSAGE_FAILED));
      EXPECT_EQ(0u, proc.CountReports(kClose)) << "a refused POST lost the connection";
      EXPECT_EQ(1u, server.RefusedHttpSends());
    } else {
      ASSERT_TRUE(proc.WaitReport(kClose)) << "the lost session was not reported";
      EXPECT_EQ(0u, proc.CountReports(NW_MSG_MESSAGE_FAILED));
      EXPECT_EQ(2, proc.queue()->Count()) << "the message left the queue";
    }
    EXPECT_EQ(1u, server.SessionCount());
    this->Finish();
  }
}

// A POST that the stop cuts is the stop's, not a send the server lost: however often it is
// cut, its message goes back to the head of the queue with no lost send counted, and the
// writer reports nothing (an ended session refuses its report, which would then go to the
// next session); the session's end reports it. The server holds each POST unanswered, its
// stanzas unread.
TYPED_TEST(HttpBindingTest, APostTheStopCutsIsNoLostSend) {
  XmppServerOptions options = BindingOptions();
  options.httpHoldWhenStalled = true;
  XmppServer server(options);
  ASSERT_TRUE(this->LogInBinding(server));
  auto& proc = *this->m_proc;
  auto& transport = *this->m_transport.get();
  CRefPtr<CElement> kept;
  for (int32_t cut = 1; cut <= kMostMessageSends; ++cut) {
    SCOPED_TRACE(cut);
    if (cut > 1) {
      transport.ResetCounters();
      ASSERT_TRUE(transport.Connect());
      ASSERT_EQ(0, transport.StartAuth());
      const auto again = proc.WaitReport(HTTP_LOGIN, static_cast<size_t>(cut - 1));
      ASSERT_TRUE(again && again->code == 0) << "no log-in";
    }
    server.StallSessions();
    if (!kept) {
      ASSERT_EQ(QUEUE_WRITTEN, proc.WritePackage("<message id='cut' type='chat' to='bob@corp'><body>hi</body></message>",
                                                 ELEMENT_SUC_CHAT));
    } else {
      kept->AddRef();
      proc.queue()->PutBack(kept.get());
    }
    ASSERT_TRUE(HeldSendsReach(server, static_cast<size_t>(cut)))
        << "the POST never reached the server";
    transport.Stop();
    transport.Close();
    EXPECT_EQ(0u, proc.CountReports(NW_MSG_MESSAGE_FAILED)) << "the writer reported a message the stop cut";
    CTakenElement taken(proc.queue());
    ASSERT_TRUE(taken) << "the cut message left the queue";
    EXPECT_EQ(ELEMENT_SUC_CHAT, taken->kind());
    EXPECT_EQ(0, taken->FailedSends()) << "the cut counted as a lost send";
    kept = CRefPtr<CElement>(taken.get());
    taken.Written();
  }
}

TYPED_TEST(HttpBindingTest, ReconnectsOnTheSameTransport) {
  XmppServer server(BindingOptions());
  ASSERT_TRUE(this->LogInBinding(server));
  auto& transport = *this->m_transport.get();
  transport.Close();
  transport.ResetCounters();
  ASSERT_TRUE(transport.Connect());
  ASSERT_EQ(0, transport.StartAuth());
  const auto again = this->m_proc->WaitReport(HTTP_LOGIN, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->code);
  EXPECT_EQ("?sid2", transport.SessionPath());
}

// The owner's close marks it closing and then stops its transports. A stop that lands after
// the log-in thread looked at `closing` and before it reset the transport for the next
// connection holds: no session is begun, and the transport can be released.
TYPED_TEST(HttpBindingTest, AStopOfTheOwnersCloseBeforeTheResetHolds) {
  XmppServer server(BindingOptions());
  ASSERT_TRUE(this->LogInBinding(server));
  ExpectAStopBeforeTheResetHolds(*this->m_proc, *this->m_transport.get());
  EXPECT_EQ(1u, server.SessionCount());
}

template <class T>
class HttpKeepAliveTest : public HttpBindingTest<T> {
 protected:
  std::shared_ptr<XmppSession> StartKeptAlive(XmppServer& server) {
    auto session = this->LogInBinding(server);
    if (!session) return nullptr;
    qv::clock::UseVirtual();
    this->m_transport->lastPingTick = qv::NowMs();
    this->m_transport->lastTimeSyncTick = qv::NowMs();
    this->m_transport->keepAliveOn = true;
    return session;
  }
};
TYPED_TEST_SUITE(HttpKeepAliveTest, BindingTransports);

// Half the stream's interval, two resends 10 s apart, then the connection counts as lost.
TYPED_TEST(HttpKeepAliveTest, UnansweredKeepAliveAtHalfTheIntervalLosesTheConnection) {
  XmppServerOptions options = BindingOptions();
  options.answerPing = false;
  XmppServer server(options);
  auto session = this->StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(30001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 1));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 2));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 3));
  EXPECT_EQ(0u, this->m_proc->CountReports(kClose));
  qv::clock::Advance(10001);
  const auto report = this->m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_KEEPALIVE_UNANSWERED, report->code);
  const auto events = session->Events();
  EXPECT_EQ(3, std::count(events.begin(), events.end(), "ping"));
}

// A keep-alive that falls due while the last one is still unanswered (the clock jumped,
// as after a suspend) restarts the wait like any other: the resends still run out.
TYPED_TEST(HttpKeepAliveTest, AKeepAliveDueWhileUnansweredStillTimesOut) {
  XmppServerOptions options = BindingOptions();
  options.answerPing = false;
  XmppServer server(options);
  auto session = this->StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(30001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 1));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 2));
  qv::clock::Advance(40001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 3));
  qv::clock::Advance(10001);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 4));
  EXPECT_EQ(0u, this->m_proc->CountReports(kClose));
  qv::clock::Advance(10001);
  const auto report = this->m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_KEEPALIVE_UNANSWERED, report->code);
  const auto events = session->Events();
  EXPECT_EQ(4, std::count(events.begin(), events.end(), "ping"));
}

// The clock request every 600 s is the libcurl binding's only.
TYPED_TEST(HttpKeepAliveTest, AnsweredKeepAliveAndTheClockRequest) {
  XmppServer server(BindingOptions());
  auto session = this->StartKeptAlive(server);
  ASSERT_TRUE(session);
  qv::clock::Advance(30001);
  ASSERT_TRUE(this->m_proc->WaitReport(EICMS_PING));
  for (int i = 0; i < 2; ++i) qv::clock::Advance(10001);
  qv::clock::Advance(600000);
  ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 2));
  if (Binding<TypeParam>::kTimeSync) {
    ASSERT_TRUE(session->WaitEvent("time"));
  } else {
    // Another ping after it arrived: the pass that would have asked the clock is over.
    qv::clock::Advance(30001);
    ASSERT_TRUE(session->WaitEvent("ping", Millis(10000), 3));
    const auto events = session->Events();
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "time"));
  }
  EXPECT_EQ(0u, this->m_proc->CountReports(kClose));
}

// A message reader that retires its network object from inside the push with the id
// "close", as closing the library there does, and notes whether the object could be
// released then; the pushes after it read the object they are given.
struct RetiringReader {
  static RetiringReader& Get() {
    static RetiringReader reader;
    return reader;
  }
  static void OnMessage(XmlNode* stanza, CNetworkProc* proc) {
    const char* id = xml_GetAttr(stanza, "id");
    if (id && std::string(id) == "close") {
      static_cast<CEIMNetworkProc*>(proc)->StopConnections();
      proc->valid = false;
      Get().Add(proc->CanRelease() ? "closed, releasable" : "closed");
    } else {
      Get().Add(proc->valid ? "after, valid" : "after");
    }
  }
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(entry);
    changed.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    return seen;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
};

// A network object retired from inside a push is not released while the thread that
// dispatches the push is inside it, and may be once it has come back.
TYPED_TEST(HttpBindingTest, ARetiredObjectStaysWhileAPushIsDispatched) {
  XmppServer server(BindingOptions());
  auto session = this->LogInBinding(server);
  ASSERT_TRUE(session);
  CEIMNetworkProc& proc = *this->m_proc;
  (std::is_same_v<TypeParam, CWirelaneCurl> ? proc.curlTransport : proc.nativeTransport) =
      CRefPtr<CWirelane>(this->m_transport.get());
  RetiringReader::Get().Clear();
  ENR_RegisterStanzaReaders(&RetiringReader::OnMessage, nullptr);
  ASSERT_TRUE(session->Send("<message id='close'><body>one</body></message><message id='after'/>"));
  EXPECT_EQ((std::vector<std::string>{"closed", "after"}), RetiringReader::Get().WaitFor(2));
  bool released = false;
  for (int i = 0; i < 2000 && !released; ++i) {
    released = proc.CanRelease();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
}

// ---------------------------------------------------------------------------------------
// The libcurl binding

TEST_F(CurlTransportTest, AfterAStanzaTheWriterEndsWithATerminateBody) {
  XmppServer server(BindingOptions());
  auto session = LogInBinding(server);
  ASSERT_TRUE(session);
  // One POST after another: once the second arrived, the first one's answer was handled.
  m_proc->WritePackage("<presence id='a'/>", ELEMENT_STANZA);
  m_proc->WritePackage("<presence id='b'/>", ELEMENT_STANZA);
  ASSERT_TRUE(session->WaitFor(match::Contains("id='b'")));
  Finish();
  EXPECT_TRUE(session->WaitEvent("end"));
}

// An end whose polls the server holds is met by the writer's next send, and reported once,
// on the writer's thread: the storm brings the writer's callbacks so (a poll refused at once
// meets nearly every end first).
TEST_F(CurlTransportTest, AnEndWhosePollsAreHeldIsReportedByTheWriter) {
  XmppServerOptions options = BindingOptions();
  // Longer than any load makes the writer's report take; the close ends the poll.
  options.httpPollHold = Millis(30000);
  XmppServer server(options);
  auto session = LogInBinding(server);
  ASSERT_TRUE(session);
  // The hook runs after the report is recorded: its thread's name is waited for apart.
  std::mutex mutex;
  std::condition_variable named;
  std::string reporter;
  m_proc->SetHook([&](const Report& report) {
    if (report.kind != kClose) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mutex);
    if (reporter.empty()) reporter = name;
    named.notify_all();
  });
  server.HoldEndedHttpPolls(true);
  session->Reset();
  ASSERT_EQ(0, NPF_SendPing(m_proc.get(), m_transport.get()));
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_SEND_FAILED, report->code);
  {
    std::unique_lock<std::mutex> lock(mutex);
    named.wait_for(lock, std::chrono::seconds(30), [&] { return !reporter.empty(); });
    EXPECT_EQ("qv-writer", reporter);
  }
  m_proc->SetHook(nullptr);
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

// Stop ends and joins the keep-alive thread: the network object that holds the transport
// may never close it (a process that ends right after closing the library).
TEST_F(CurlTransportTest, TheKeepAliveThreadHasEndedWhenStopReturns) {
  XmppServer server(BindingOptions());
  ASSERT_TRUE(LogInBinding(server));
  ASSERT_TRUE(m_transport->KeepAliveRunning());
  m_transport->Stop();
  EXPECT_FALSE(m_transport->KeepAliveRunning());
}

// Close abandons the poll the server holds and joins its thread: no thread of the transport
// outlives it (a process that ends right after closing the library tears libcurl's TLS
// library down under it).
// A message reader that, on the poll's thread, waits for whoever waits on the waiter (as a
// push's callback that closes the library while the application's own close holds the
// ending calls' turn) until the test lets it go.
struct TurnWaitingReader {
  static TurnWaitingReader& Get() {
    static TurnWaitingReader reader;
    return reader;
  }
  static void OnMessage(XmlNode*, CNetworkProc*) { Get().Hold(); }
  void Hold() {
    const qv::WaitingOnTheWaiter waiting;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
};

// A stop outside a close, by a thread that does not hold the ending calls' turn (a
// reconnection's reset), while the poll's thread is inside the gate and behind that turn:
// the poll's gate does not hold what its calls use, so the stop waits for the thread, but no
// longer than a stop's bound.
TEST_F(CurlTransportTest, AStopOutsideACloseWaitsForAPollBehindTheTurnWithinItsBound) {
  const testkit::TestIni ini{"[TEST]\nclose_wait_ms=1000\n"};
  XmppServer server(BindingOptions());
  auto session = this->LogInBinding(server);
  ASSERT_TRUE(session);
  TurnWaitingReader& reader = TurnWaitingReader::Get();
  ENR_RegisterStanzaReaders(&TurnWaitingReader::OnMessage, nullptr);
  ASSERT_TRUE(session->Send("<message id='held'><body>one</body></message>"));
  ASSERT_TRUE(reader.WaitInside()) << "the push never came";
  std::future<void> closed = std::async(std::launch::async, [this] { m_transport->Close(); });
  const bool returned = closed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  reader.Release();
  closed.wait();
  EXPECT_TRUE(returned) << "the stop waited for the poll's thread without a bound";
}

TEST_F(CurlTransportTest, ThePollThreadHasEndedWhenCloseReturns) {
  XmppServer server(BindingOptions());
  ASSERT_TRUE(LogInBinding(server));
  const CRefPtr<CCURLPostAsyncEx> poll = m_transport->Poll();
  ASSERT_TRUE(poll);
  bool polling = false;
  for (int i = 0; i < 1000 && !(polling = !poll->idle()); ++i) std::this_thread::sleep_for(Millis(10));
  ASSERT_TRUE(polling) << "the poll's POST is held by the server";
  m_transport->Close();
  EXPECT_TRUE(poll->finished());
}

TEST_F(CurlTransportTest, RefusedAuthenticationPosts) {
  struct Case {
    const char* name;
    testkit::HttpResponse answer;
    int32_t code;            // of HTTP_CONNECT_RES; 0: accepted, then lost as not well-formed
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
    web.Route("POST", "/", [&](const testkit::HttpRequest&) { return c.answer; });
    ASSERT_TRUE(Connect(web.Port()));
    ASSERT_EQ(0, m_transport->StartAuth());
    const auto report = m_proc->WaitReport(HTTP_CONNECT_RES);
    ASSERT_TRUE(report);
    if (c.code == 0) {
      EXPECT_EQ(0, report->code);
      const auto lost = m_proc->WaitReport(kClose);
      ASSERT_TRUE(lost);
      EXPECT_EQ(CLOSE_NOT_WELL_FORMED, lost->code);
    } else {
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
  ASSERT_TRUE(Connect(server.HttpBindingPort()));
  ASSERT_EQ(0, m_transport->StartAuth());
  const auto report = m_proc->WaitReport(HTTP_CONNECT_RES);
  ASSERT_TRUE(report);
  EXPECT_EQ(8, report->code);
  EXPECT_EQ(0u, server.SessionCount());
}

TEST_F(CurlTransportTest, LostNetworkIsReportedAs117) {
  XmppServer server(BindingOptions());
  auto session = LogInBinding(server);
  ASSERT_TRUE(session);
  iphlpapi::SetAdaptersForTest({});
  const auto report = m_proc->WaitReport(kClose);
  ASSERT_TRUE(report);
  EXPECT_EQ(CLOSE_NO_NETWORK, report->code);
  m_transport->Close();
  EXPECT_EQ(1u, m_proc->CountReports(kClose));
}

// The system proxy carries the writer's POSTs only when the application gave proxy
// credentials; the poll goes direct either way.
TEST_F(CurlTransportTest, SystemProxyIsUsedOnlyWithTheApplicationsCredentials) {
  struct Case {
    const char* name;
    const char16_t* user;
    size_t tunnels;
  };
  for (const Case c : {Case{"without_credentials", u"", 0}, Case{"with_credentials", u"proxyuser", 1}}) {
    SCOPED_TRACE(c.name);
    XmppServer server(BindingOptions());
    testkit::HttpConnectProxy proxy;
    NWOS_ProxyInfo stored{};
    std::u16string(c.user).copy(stored.szUser, 99);
    std::u16string(u"secret").copy(stored.szPassword, 99);
    NWO_SetProxySettings(&stored, nullptr);
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    auto session = LogInBinding(server);
    ASSERT_TRUE(session);
    ASSERT_EQ(0, NPF_SendPing(m_proc.get(), m_transport.get()));
    EXPECT_TRUE(m_proc->WaitReport(EICMS_PING));
    Finish();
    unsetenv("http_proxy");
    const auto requests = proxy.Requests();
    ASSERT_EQ(c.tunnels, requests.size());
    for (const auto& request : requests) {
      EXPECT_EQ("CONNECT", request.method);
      EXPECT_EQ("localhost:" + std::to_string(server.HttpBindingPort()), request.target);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The WinInet binding

// The application's proxy carries the writer's connection.
TEST_F(NativeTransportTest, TheSendConnectionGoesThroughTheApplicationsProxy) {
  XmppServer server(BindingOptions());
  testkit::HttpConnectProxy proxy;
  NWOS_ProxyInfo settings{};
  settings.nProxyType = 2;
  std::u16string(u"127.0.0.1").copy(settings.szHost, 99);
  std::u16string(u"127.0.0.1").copy(settings.szAddress, 19);
  settings.nPort = proxy.Port();
  NWO_SetProxySettings(&settings, nullptr);
  auto session = LogInBinding(server);
  ASSERT_TRUE(session);
  ASSERT_EQ(0, NPF_SendPing(m_proc.get(), m_transport.get()));
  EXPECT_TRUE(m_proc->WaitReport(EICMS_PING));
  Finish();
  const auto requests = proxy.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_EQ("CONNECT", request.method);
    EXPECT_EQ("localhost:" + std::to_string(server.HttpBindingPort()), request.target);
  }
}

TEST_F(NativeTransportTest, AFailedAuthenticationPostIsReportedTwiceWith110) {
  struct Case {
    const char* name;
    bool untrusted;  // a server whose certificate nobody trusts; else nothing listens
  };
  for (const Case c : {Case{"nobody_listens", false}, Case{"untrusted_certificate", true}}) {
    SCOPED_TRACE(c.name);
    XmppServerOptions options = BindingOptions();
    testkit::TestCA stranger;
    options.cert = stranger.LocalhostCert();
    uint16_t port;
    {
      XmppServer probe(options);
      port = probe.HttpBindingPort();
    }
    std::unique_ptr<XmppServer> server;
    if (c.untrusted) {
      server = std::make_unique<XmppServer>(options);
      port = server->HttpBindingPort();
    }
    ASSERT_TRUE(Connect(port));
    ASSERT_EQ(0, m_transport->StartAuth());
    const auto refused = m_proc->WaitReport(HTTP_CONNECT_RES);
    ASSERT_TRUE(refused);
    EXPECT_EQ(CLOSE_HTTP_AUTH_FAILED, refused->code);
    const auto lost = m_proc->WaitReport(kClose);
    ASSERT_TRUE(lost);
    EXPECT_EQ(CLOSE_HTTP_AUTH_FAILED, lost->code);
    m_transport->Close();
    EXPECT_EQ(1u, m_proc->CountReports(kClose));
    Finish();
  }
}

TEST_F(NativeTransportTest, AnAuthenticationPostAnsweredOtherwiseThan200WaitsForTheTimeOut) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer web(options);
  web.Route("POST", "/", [](const testkit::HttpRequest&) { return testkit::HttpResponse{404}; });
  ASSERT_TRUE(Connect(web.Port()));
  ASSERT_EQ(0, m_transport->StartAuth());
  const auto report = m_proc->WaitReport(HTTP_CONNECT_RES);
  ASSERT_TRUE(report);
  EXPECT_EQ(0, report->code);
  ASSERT_TRUE(web.WaitForRequests(1));
  EXPECT_EQ("<body>", web.Requests()[0].body.substr(0, 6));
  EXPECT_FALSE(m_transport->Established());
  EXPECT_EQ(0u, m_proc->CountReports(kClose));
  EXPECT_NE(0, m_transport->AuthRequestId());
}

// With the gateway setting both connections go to the gateway, and every request names the
// real server in its header.
TEST_F(NativeTransportTest, TheGatewaySettingSendsEverythingThroughTheGateway) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer gateway(options);
  gateway.Route("POST", "/", [](const testkit::HttpRequest& request) {
    testkit::HttpResponse answer;
    answer.body = "<body sid='g1'/>";
    // Polls are held a little, as a server does.
    if (request.body == "<body/>") answer.delayBeforeHeaders = Millis(100);
    return answer;
  });
  testkit::TempFolder folder;
  folder.Write("eimtest.ini", "[SERVER]\nvuv_gateway_enable=1\nvuv_gateway_server=127.0.0.1:" +
                                  std::to_string(gateway.Port()) + "\n");
  setenv("QV_APP_DIR", folder.path().c_str(), 1);
  const bool connected = Connect(8443, 2, u"vuv.example");
  const int32_t started = connected ? m_transport->StartAuth() : -1;
  const bool polled = gateway.WaitForRequests(3);
  Finish();
  unsetenv("QV_APP_DIR");
  ASSERT_TRUE(connected);
  ASSERT_EQ(0, started);
  ASSERT_TRUE(polled);
  const auto requests = gateway.Requests();
  EXPECT_EQ("/", requests[0].target);
  EXPECT_NE(std::string::npos, requests[0].body.find("jabber:iq:auth"));
  EXPECT_EQ("/?g1", requests[1].target);
  EXPECT_EQ("<body/>", requests[1].body);
  for (const auto& request : requests) {
    EXPECT_EQ("https://vuv.example:8443", request.Header("eimserver")) << request.target;
  }
}

TEST(DealRecvHttpBuffLog, PhotoDataIsLeftOut) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"<iq><BINVAL>AAAA</BINVAL></iq>", "<iq><BINVAL>do not show this photo data in log</BINVAL></iq>"},
      {"<a><BINVAL>x</BINVAL><BINVAL>y</BINVAL>z", "<a><BINVAL>do not show this photo data in log</BINVAL>z"},
      {"<iq><BINVAL>AAAA", "<iq>"},
      {"<iq/>", "<iq/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    journo::ClearRecent();
    DealRecvHttpBuffLog(c.text, "h");
    const auto lines = journo::RecentLines();
    ASSERT_FALSE(lines.empty());
    const std::string expected = std::string("Recv response: h,\n          data: ") + c.logged;
    EXPECT_NE(std::string::npos, lines.back().text.find(expected)) << lines.back().text;
    EXPECT_EQ(std::string::npos, lines.back().text.find("AAAA"));
  }
}

}  // namespace
}  // namespace wirelane::test
