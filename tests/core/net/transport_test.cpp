/*
 * Drives the timing of a transport by hand: a fake transport counts its keep-alives and clock
 * requests while the tests move a virtual clock and run writer passes. Make builds the network
 * object and its transport, keepAliveOn stands for a session that is up, and a due request or a
 * timeout shows only when a pass follows a move of the clock. Lost connections arrive at a
 * recorder that takes the application's place. Further tests use real threads for the waits, and a
 * second fixture answers queued requests through the request list.
 */
#include "core/transport/Wirelane.h"

#include "core/transport/LibraryState.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/http/EngineSettings.h"
#include "core/net/EIMNetworkProc.h"
#include "core/net/KeepAliveRequests.h"
#include "core/util/NetClock.h"
#include "core/dispatch/StanzaId.h"
#include "core/xml/XMLParse.h"
#include "core/dispatch/RequestList.h"
#include "journo/journo.h"
#include "tests/core/net/NetFakes.h"
#include "tests/core/net/NetTestSupport.h"
#include "win32/clock.h"

namespace wirelane {
namespace {

using test::AppRecorder;
using test::FakeTransport;

// The clock, the journal, the recorder, the keep-alive settings and the request list are shared by
// the whole process, so they are reset around each test instead of being left to the next one.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    journo::ClearRecent();
    AppRecorder::Get().Clear();
    NWO_SetKeepAlive(1, 60);
    NWO_SetInternetReachabilityValue(1);
  }
  void TearDown() override {
    // The network object is still alive here, since members are destroyed after TearDown, so
    // requests are dropped before the object they were made for.
    CRequestList::Clear();
    qv::clock::UseReal();
  }

  // An object with the [PING] interval of the test settings and one transport of a kind.
  FakeTransport* Make(TransportKind kind, const char* pingInterval = nullptr) {
    folder.WriteTestIni(pingInterval ? std::string("[PING]\ninterval=") + pingInterval + "\n" : "");
    // Replaces the object of an earlier Make in the same test, which gives up its transport too,
    // so a pointer from that earlier call must not be used again.
    proc = std::make_unique<CEIMNetworkProc>(info.get());
    proc->Init(&AppRecorder::Callback, &AppRecorder::Get());
    auto* transport = new FakeTransport(proc.get(), kind);
    // The network object takes over the only reference. The pointer returned to the test is
    // borrowed and lasts as long as that object keeps the transport.
    proc->tcpTransport = CRefPtr<CWirelane>::Adopt(transport);
    transport->ResetCounters();
    return transport;
  }

  // Runs writer passes every 500 ms for the given time.
  static void Run(FakeTransport* transport, uint64_t ms) {
    // The clock moves first and the pass follows, so the last pass sees the full time. A time that
    // is no multiple of 500 is rounded up.
    for (uint64_t t = 0; t < ms; t += 500) {
      qv::clock::Advance(500);
      transport->PingProc();
    }
  }

  // The start information is declared before the network object that is given a pointer to it, so
  // the object is destroyed first.
  test::AppFolder folder;
  test::StartInfo info;
  std::unique_ptr<CEIMNetworkProc> proc;
};

// The stalled-send watch reads the clock, then waits out what is left of its bound: a clock
// moved in between must shorten that wait, never start it over from the moved time (on the
// virtual clock such a wait would outlast every move a test makes).
TEST_F(TransportTest, AWaitToATickEndsAtOnceWhenTheClockPassedItMeanwhile) {
  const uint64_t read = NetNowMs();
  qv::clock::Advance(NWO_StalledSendMs() + 1000);
  // The condition never holds, so only the tick can end this wait, and false is the result
  // expected from that.
  auto waited = std::async(std::launch::async, [read] { return NetWaitUntilTick(read + 20000, [] { return false; }); });
  // These are real seconds, a bound for a wait that fails to end. A future from std::async blocks
  // in its destructor until its task is done, so a stuck wait would otherwise hang the test.
  const bool ended = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) qv::clock::Advance(60000);  // lets the wait go, so that the test ends
  EXPECT_TRUE(ended) << "the wait ran from the moved clock";
  EXPECT_FALSE(waited.get());
}

TEST_F(TransportTest, NoKeepAliveBeforeTheSessionIsUp) {
  FakeTransport* t = Make(TRANSPORT_TCP);
  // An hour of passes without a session sends nothing. Below, the session is up but the setting is
  // off, and that alone must stop the keep-alives as well.
  Run(t, 3600000);
  EXPECT_EQ(t->pings.load(), 0);
  EXPECT_EQ(t->timeSyncs.load(), 0);
  t->keepAliveOn = true;
  NWO_SetKeepAlive(0, 60);
  Run(t, 600000);
  EXPECT_EQ(t->pings.load(), 0);
}

TEST_F(TransportTest, KeepAliveIntervalsByTransportAndSetting) {
  struct Case {
    TransportKind kind;
    const char* setting;
    uint64_t intervalMs;
  };
  // Without a setting TCP uses 60 s and the others 30 s. A setting is raised to a lower bound that
  // depends on the transport: 25 becomes 30 s on TCP but stays 25 s on WS and CURL, and 5 becomes
  // 20 s on HTTP.
  const Case cases[] = {
      {TRANSPORT_TCP, nullptr, 60000},  {TRANSPORT_WS, nullptr, 30000},  {TRANSPORT_HTTP, nullptr, 30000},
      {TRANSPORT_CURL, nullptr, 30000}, {TRANSPORT_TCP, "25", 30000},    {TRANSPORT_WS, "25", 25000},
      {TRANSPORT_CURL, "25", 25000},    {TRANSPORT_TCP, "90", 90000},    {TRANSPORT_HTTP, "5", 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.setting ? c.setting : "default"));
    FakeTransport* t = Make(c.kind, c.setting);
    EXPECT_EQ(t->PingIntervalMs(), c.intervalMs);
    t->keepAliveOn = true;
    t->PingProc();  // the first keep-alive goes out at once
    ASSERT_EQ(t->pings.load(), 1);
    // Answered each time: one keep-alive per interval.
    for (int i = 0; i < 3; ++i) {
      // Marks the last keep-alive as answered; otherwise the passes below would resend it as
      // overdue instead of waiting for the interval.
      t->pongSeen = true;
      qv::clock::Advance(c.intervalMs);
      t->PingProc();
      EXPECT_EQ(t->pings.load(), 1 + i) << "not before the interval has passed";
      // The interval has to be exceeded, not just reached: at 60000 ms nothing is sent, at 60001
      // ms the next keep-alive goes out.
      qv::clock::Advance(1);
      t->PingProc();
      EXPECT_EQ(t->pings.load(), 2 + i);
    }
  }
}

TEST_F(TransportTest, TheServersIntervalIsUsedUnlessTheTestSettingOverridesIt) {
  struct Case {
    TransportKind kind;
    const char* setting;
    int32_t server;
    uint64_t intervalMs;
  };
  // The server's 45 replaces the default on every transport, while its 10 is raised to 30 s on TCP
  // and 20 s on WS. A setting of 25 wins over the server's 45 but is still raised on TCP, and a
  // server value of 0 leaves the default of 60 s.
  const Case cases[] = {
      {TRANSPORT_TCP, nullptr, 45, 45000}, {TRANSPORT_WS, nullptr, 45, 45000}, {TRANSPORT_CURL, nullptr, 90, 90000},
      {TRANSPORT_HTTP, nullptr, 45, 45000}, {TRANSPORT_TCP, nullptr, 10, 30000}, {TRANSPORT_WS, nullptr, 10, 20000},
      {TRANSPORT_TCP, "25", 45, 30000},     {TRANSPORT_WS, "25", 45, 25000},     {TRANSPORT_TCP, nullptr, 0, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.setting ? c.setting : "default") + " " + std::to_string(c.server));
    FakeTransport* t = Make(c.kind, c.setting);
    NWO_SetServerPingInterval(c.server);
    EXPECT_EQ(t->PingIntervalMs(), c.intervalMs);
  }
  NWO_SetKeepAlive(1, 60);
}

TEST_F(TransportTest, AnUnansweredKeepAliveIsResentTwiceThenTheConnectionIsLost) {
  struct Case {
    TransportKind kind;
    bool network;
    int32_t code;
  };
  // Code 117 is expected only for TCP without a network; the other transports report 113 even when
  // they are offline.
  const Case cases[] = {
      {TRANSPORT_TCP, true, 113},
      {TRANSPORT_TCP, false, 117},
      {TRANSPORT_WS, false, 113},
      {TRANSPORT_CURL, false, 113},
      {TRANSPORT_HTTP, true, 113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.network ? " online" : " offline"));
    AppRecorder::Get().Clear();
    FakeTransport* t = Make(c.kind);
    t->networkAvailable = c.network;
    t->keepAliveOn = true;
    t->PingProc();
    const uint64_t first = qv::NowMs();
    std::vector<uint64_t> sends = {0};
    // Stops at the first report, or after two minutes of virtual time if none comes.
    while (AppRecorder::Get().Calls().empty() && qv::NowMs() - first < 120000) {
      const int before = t->pings;
      Run(t, 500);
      if (t->pings > before) sends.push_back(qv::NowMs() - first);
    }
    ASSERT_EQ(sends.size(), 3u);
    // The wait for an answer has to be longer than 10 s and passes come every 500 ms, so the
    // resends fall at 10500 and 21000 ms and the loss at 31500 ms, the upper bounds checked here
    // and below.
    EXPECT_GT(sends[1], 10000u);
    EXPECT_LE(sends[1], 10500u);
    EXPECT_GT(sends[2] - sends[1], 10000u);
    const auto calls = AppRecorder::Get().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, kKindSocketClose);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_GT(qv::NowMs() - first, 30000u);
    EXPECT_LE(qv::NowMs() - first, 31500u);
    EXPECT_TRUE(journo::Contains("ping timeout"));
    Run(t, 60000);
    EXPECT_EQ(AppRecorder::Get().Calls().size(), 1u);  // reported once
  }
}

TEST_F(TransportTest, AnAnswerAfterTheFirstResendStartsOver) {
  FakeTransport* t = Make(TRANSPORT_TCP);
  t->keepAliveOn = true;
  t->PingProc();
  Run(t, 10500);
  EXPECT_EQ(t->pings.load(), 2);
  EXPECT_EQ(t->pingRetries.load(), 1);
  t->pongSeen = true;  // what the keep-alive answer does
  t->pingRetries = 0;
  // Brings the time to 60500 ms after the first keep-alive but only 50000 ms after the resend.
  // Still two sends shows that the interval of 60 s is counted from the resend.
  Run(t, 50000);
  EXPECT_EQ(t->pings.load(), 2);
  EXPECT_TRUE(AppRecorder::Get().Calls().empty());
}

TEST_F(TransportTest, ClockRequestsEveryTenMinutesExceptOnTheNativeHttpTransport) {
  struct Case {
    TransportKind kind;
    int expected;
  };
  const Case cases[] = {{TRANSPORT_TCP, 3}, {TRANSPORT_WS, 3}, {TRANSPORT_CURL, 3}, {TRANSPORT_HTTP, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeTransport* t = Make(c.kind);
    t->keepAliveOn = true;
    t->PingProc();  // at once, then each 600 s
    for (int i = 0; i < 2; ++i) {
      qv::clock::Advance(600000);
      // Ten minutes without an answer would count as a lost connection, so each pass is given one
      // and only the clock requests are left to watch.
      t->pongSeen = true;
      t->PingProc();
      qv::clock::Advance(1);
      t->pongSeen = true;
      t->PingProc();
    }
    EXPECT_EQ(t->timeSyncs.load(), c.expected);
  }
}

TEST_F(TransportTest, ALostConnectionIsReportedOncePerConnection) {
  FakeTransport* t = Make(TRANSPORT_TCP);
  t->NetworkErrorProc(114);
  // A second error on the same connection is dropped, so the application sees the first code, 114,
  // and not 115.
  t->NetworkErrorProc(115);
  ASSERT_EQ(AppRecorder::Get().Calls().size(), 1u);
  EXPECT_EQ(AppRecorder::Get().Calls()[0].code, 114);
  EXPECT_TRUE(journo::Contains("tcp error, code: 114"));
  EXPECT_TRUE(t->IsStopping());
  t->ResetCounters();  // the next connection reports again
  t->NetworkErrorProc(112);
  ASSERT_EQ(AppRecorder::Get().Calls().size(), 2u);
  EXPECT_EQ(AppRecorder::Get().Calls()[1].code, 112);
}

// The end of a send watch past the close's deadline, while the watch is busy outside any
// callback (held here in its look at the send in progress): the end waits for it without
// burning a CPU, and returns once the watch has ended.
TEST_F(TransportTest, AnEndPastTheClosesDeadlineWaitsForTheWatchWithoutSpinning) {
  FakeTransport* t = Make(TRANSPORT_TCP);
  std::promise<void> sending;
  std::promise<void> sendEnds;
  // Keeps a send in progress on a thread of its own until sendEnds is set, so that the watch has
  // something to look at.
  std::thread writer([&] {
    t->MarkedSend([&] {
      sending.set_value();
      sendEnds.get_future().wait();
      return 0;
    });
  });
  sending.get_future().wait();

  // A promise cannot be copied and throws if it is set twice. The shared pointer lets the probe be
  // copied, and dropping it after the first look keeps later looks from setting it again; the
  // pointer held here keeps the promise alive meanwhile.
  auto probing = std::make_shared<std::promise<void>>();
  std::promise<void> probeEnds;
  std::shared_future<void> probeLet = probeEnds.get_future().share();
  auto watch = std::make_unique<CSendWatch>(
      *t,
      [probing, probeLet]() mutable {
        if (probing) {
          probing->set_value();
          probing.reset();
        }
        probeLet.wait();
        return SendProbe{};
      },
      [] {});
  // From here on the watch is known to be inside its probe, so End is sure to meet a busy watch.
  probing->get_future().wait();

  std::promise<void> ended;
  std::thread ender([&] {
    // A deadline of zero has already passed when End is called. It is not handed to End but takes
    // effect by being in scope.
    const CCloseDeadline deadline(std::chrono::milliseconds(0));
    watch->End();
    ended.set_value();
  });
  // Measures the CPU time of the ending thread alone, so it has to be read before that thread is
  // joined.
  clockid_t clock{};
  ASSERT_EQ(pthread_getcpuclockid(ender.native_handle(), &clock), 0);
  auto usedMs = [clock] {
    timespec used{};
    EXPECT_EQ(clock_gettime(clock, &used), 0);
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
  };
  // A window to measure the end's CPU in, not a wait for an event: the watch stays held for
  // a second, or until the end has burnt more than a waiting thread ever does.
  constexpr double kBurnt = 50.0;
  const auto window = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (usedMs() < kBurnt && std::chrono::steady_clock::now() < window)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read before the probe is let go, so that only the time spent waiting for the held watch is
  // counted.
  const double used = usedMs();
  probeEnds.set_value();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ender.join();
  // The send is let go last, so it was in progress for as long as the end was waiting.
  sendEnds.set_value();
  writer.join();
  EXPECT_LT(used, kBurnt) << "the end spun while the watch was held: " << used << " ms of CPU";
}

TEST_F(TransportTest, WriterPassesSendReadReportsOfASession) {
  FakeTransport* t = Make(TRANSPORT_WS);
  proc->SetLastSUCMsgID("bob@corp", "m1", 1);
  // Without a session the report is neither sent nor lost: the pass after the session is
  // established queues exactly one.
  t->WriterPass();
  EXPECT_EQ(proc->queue()->Count(), 0);
  proc->EstablishForTest();
  t->WriterPass();
  EXPECT_EQ(proc->queue()->Count(), 1);
}

// A keep-alive or clock query as the base sends it, answered through the request list.
class KeepAliveRequestTest : public TransportTest {
 protected:
  // Takes the one queued stanza and returns the request id it carries.
  int32_t TakeQueuedId(const char* expectedXmlns) {
    CElement* element = proc->queue()->ReadMsg();
    EXPECT_NE(element, nullptr);
    // ASSERT macros work only in functions that return void, so a missing element is turned into
    // an id of -1 by hand.
    if (!element) return -1;
    const std::string text(reinterpret_cast<const char*>(element->data()), static_cast<size_t>(element->length()));
    EXPECT_EQ(element->kind(), ELEMENT_KEEPALIVE);
    element->Release();
    EXPECT_NE(text.find(expectedXmlns), std::string::npos) << text;
    // The id starts four characters further on, after id and its opening quote. The rest of the
    // stanza is passed along with it.
    const size_t at = text.find("id='");
    return NWO_RequestIdOf(text.substr(at + 4).c_str());
  }
  void Answer(int32_t id, const std::string& stanza) {
    CXMLParse parser;
    ASSERT_TRUE(parser.Create());
    ASSERT_TRUE(parser.Parse(stanza.c_str(), -1, true));
    // The request is found by the id given here, not by the one in the stanza, so the answers can
    // carry any id. The parsed stanza is the first child of the parser's root.
    EXPECT_EQ(CRequestList::FindAndResult(id, parser.Root().children[0], proc.get()), 0);
  }
};

TEST_F(KeepAliveRequestTest, AnsweredKeepAliveMarksItsTransport) {
  NWO_SetStanzaIdPrefix(u"WIN_");
  FakeTransport* t = Make(TRANSPORT_TCP);
  // Leaving out either the network object or the transport gives 1; a request needs both.
  EXPECT_EQ(NPF_SendPing(nullptr, t), 1);
  EXPECT_EQ(NPF_SendPing(proc.get(), nullptr), 1);
  ASSERT_EQ(NPF_SendPing(proc.get(), t), 0);
  const int32_t id = TakeQueuedId("<query xmlns='eicms:ping'");
  ASSERT_GT(id, 10);
  // As if two resends had gone unanswered, so that the reset to zero can be seen.
  t->pingRetries = 2;
  Answer(id, "<iq type='result' id='x'><query xmlns='eicms:ping'/></iq>");
  EXPECT_TRUE(t->pongSeen);
  EXPECT_EQ(t->pingRetries.load(), 0);

  NPF_SendPing(proc.get(), t);
  const int32_t second = TakeQueuedId("eicms:ping");
  Answer(second, "<iq type='error' id='x'><error><service-unavailable/></error></iq>");
  // The first answer had set this to true, so it was cleared again since then, and an error answer
  // does not set it.
  EXPECT_FALSE(t->pongSeen);
  // Keep-alive answers are the object's own: the application hears of none.
  EXPECT_TRUE(AppRecorder::Get().Calls().empty());
}

TEST_F(KeepAliveRequestTest, ClockAnswerGivesTheServerTimes) {
  // Static because the callback captures nothing and can reach no other locals. They are set to
  // zero separately, since their initial values apply only once when a test is repeated.
  static int64_t requestTime = 0, responseTime = 0;
  requestTime = responseTime = 0;
  FakeTransport* t = Make(TRANSPORT_WS);
  // Replaces the recorder's callback from Make, so this test sees the result object itself and
  // copies the times out during the call.
  proc->Init([](int32_t kind, int32_t code, void*, void* result, void*, void*) {
    if (kind == kKindTimeSync && code == 0 && result) {
      requestTime = static_cast<NWOS_EicmsTimeSync*>(result)->request_time;
      responseTime = static_cast<NWOS_EicmsTimeSync*>(result)->response_time;
    }
  }, nullptr);
  ASSERT_EQ(NPF_SendTimeSync(proc.get(), t), 0);
  const int32_t id = TakeQueuedId("<query xmlns='eicms:time'");
  Answer(id,
         "<iq type='result' id='x'><query xmlns='eicms:time'><request_time>1700000000123</request_time>"
         "<response_time>1700000000456</response_time></query></iq>");
  // Times in this range do not fit in 32 bits, so a narrowed value anywhere on the way would fail
  // here.
  EXPECT_EQ(requestTime, 1700000000123);
  EXPECT_EQ(responseTime, 1700000000456);
}

}  // namespace
}  // namespace wirelane
