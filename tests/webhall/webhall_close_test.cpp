// Closing Webhall while a request's exchange waits on a web service that does not answer (a
// Wi-Fi drop without a reset, a server that trickles): the close returns within its bound,
// the request reports nothing then or later (not to the window of a later initialisation
// either), and the thread it left running ends its exchange once the service lets go,
// without touching what the close freed (the sanitizers watch that).
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "WebhallFixture.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "testkit/TestIni.h"

namespace webhalltest {
namespace {

using std::chrono::steady_clock;

// A web service that holds the exchanges it gets until it is released.
class StuckService {
 public:
  virtual ~StuckService() = default;
  virtual std::string BaseUrl() const = 0;
  // An exchange has reached the service and waits on it.
  virtual bool Holding() const = 0;
  // Closes the connections: the exchange that waited ends with an error.
  virtual void Release() = 0;
};

// Accepts and says nothing, or answers 200 and goes silent in the middle of the body.
class StalledService : public StuckService {
 public:
  explicit StalledService(testkit::Stall how) : peer_(how) {}
  std::string BaseUrl() const override { return peer_.Url(""); }
  bool Holding() const override { return peer_.WaitStalled(testkit::Millis(0)); }
  void Release() override { peer_.Release(); }

 private:
  testkit::StalledServer peer_;
};

// A real service behind a relay that hands its answer over a byte every 250 ms: the whole
// answer would take longer than the exchange's 30 s.
class TricklingService : public StuckService {
 public:
  TricklingService() {
    server_.SetFallback([](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, {}, "{\"error_code\":0,\"token\":\"late\"," + std::string(200, ' ') + "}"};
    });
    relay_ = std::make_unique<testkit::HostileRelay>(server_.Port(), testkit::HostileRelayOptions{testkit::Millis(250)});
  }
  std::string BaseUrl() const override { return "http://127.0.0.1:" + std::to_string(relay_->Port()); }
  bool Holding() const override { return !server_.Requests().empty(); }
  void Release() override { relay_.reset(); }

 private:
  testkit::HttpServer server_;
  std::unique_ptr<testkit::HostileRelay> relay_;
};

enum class Peer { NoAnswer, MidBody, Trickle };

struct StuckCase {
  const char* name;
  Peer peer;
  // Points the request's service at `base` and queues the request; its id.
  std::function<LONG(const std::u16string& base)> queue;
  // Who runs it: the log names it when it drops the late result, and when it is gone.
  const char* owner;
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

LONG UrlConfig(const std::u16string& base) { return HTTPA_GetUrlConfig(u"", base.c_str()); }

LONG DocumentPreview(const std::u16string& base) {
  urlatlas::SetServiceUrls(u"105", {base});
  return HTTPS_Doc_GetDocPreviewUrl(u"d1");
}

LONG MailStatus(const std::u16string& base) {
  urlatlas::SetServiceUrls(u"mail", {base + u"/mail"});
  HTTPS_EMail_SetToken(u"MT0");
  return HTTPS_EMail_SyncStatus(u"me@x");
}

LONG WebLogin(const std::u16string& base) {
  urlatlas::SetServiceUrls(u"web_login", {base + u"/"});
  return HTTPA_WebLogin();
}

constexpr char kQueue[] = "HttpRequestMQ";
constexpr char kRunner[] = "EMailRunner";

const StuckCase kStuckCases[] = {
    {"PoolNoAnswer", Peer::NoAnswer, UrlConfig, kQueue},
    {"PoolMidBody", Peer::MidBody, UrlConfig, kQueue},
    {"SingleNoAnswer", Peer::NoAnswer, DocumentPreview, kQueue},
    {"SingleTrickle", Peer::Trickle, DocumentPreview, kQueue},
    {"WebLoginNoAnswer", Peer::NoAnswer, WebLogin, kQueue},
    {"WebLoginTrickle", Peer::Trickle, WebLogin, kQueue},
    {"MailNoAnswer", Peer::NoAnswer, MailStatus, kRunner},
    {"MailMidBody", Peer::MidBody, MailStatus, kRunner},
};

std::unique_ptr<StuckService> MakeService(Peer peer) {
  switch (peer) {
    case Peer::NoAnswer:
      return std::make_unique<StalledService>(testkit::Stall::NoAnswer);
    case Peer::MidBody:
      return std::make_unique<StalledService>(testkit::Stall::MidBody);
    case Peer::Trickle:
      break;
  }
  return std::make_unique<TricklingService>();
}

class CloseTest : public WebhallTest, public ::testing::WithParamInterface<StuckCase> {
 protected:
  void SetUp() override {
    WebhallTest::SetUp();
    server_.Route("POST", "/common/Login.cjson",
                  [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, LoginAnswer("WT1")}; });
  }

  static size_t ResultsOf(long requestId) {
    size_t n = 0;
    for (const Result& result : Results()) n += result.requestId == requestId ? 1 : 0;
    return n;
  }

  // A kept log line of `owner` says that it dropped the request's late result.
  static bool Dropped(const std::string& owner, long requestId) {
    const std::string request = "[" + owner + "] Result of request[" + std::to_string(requestId) + " : ";
    for (const journo::Line& line : journo::RecentLines())
      if (line.text.find(request) != std::string::npos && line.text.find("after the close: dropped") != std::string::npos)
        return true;
    return false;
  }
};

TEST_P(CloseTest, AClosedLibraryLetsGoOfAStuckExchangeWithinItsBoundAndItReportsNothing) {
  const StuckCase& c = GetParam();
  std::unique_ptr<StuckService> service = MakeService(c.peer);
  const LONG id = c.queue(Wide(service->BaseUrl()));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(PumpUntil([&] { return service->Holding(); }));

  // The close waits out its bound for the stuck thread: 2 s instead of 5 s, still far above
  // what a thread that ends takes to end.
  const testkit::TestIni ini{"[TEST]\nrelease_wait_ms=2000\n"};
  journo::ClearRecent();
  const auto start = steady_clock::now();
  HTTPA_Release_Mgt();
  // The bound is 5 s for the queue's threads and 5 s for the e-mail runner's (2 s each here);
  // on its own the exchange would wait out its 30 s.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15)) << "the close waited on the exchange";
  // The thread it let go runs the library's code to the exchange's end, after any unload.
  EXPECT_TRUE(journo::Contains("the library stays loaded"));
  const size_t atClose = ResultsOf(id);
  EXPECT_EQ(0u, atClose);

  // A later initialisation makes a new window; the exchange that ends now reaches nothing.
  // What the initialisation let go of is gone by now; only the stuck exchange's owner is left.
  ASSERT_EQ(1, HTTPA_Init_Mgt());
  journo::ClearRecent();
  service->Release();
  const std::string owner = c.owner;
  ASSERT_TRUE(PumpUntil([&] { return Dropped(owner, id); }));
  // Its thread ended its exchange and let go of it: nothing of it runs any more.
  ASSERT_TRUE(PumpUntil([&] { return journo::Contains("[" + owner + "] Gone once its last thread let go of it"); }));
  EXPECT_EQ(atClose, ResultsOf(id));
}

// With nothing stuck, the close joins every thread it started, the pool's and the runner's
// included, and leaves the library free to be unloaded.
TEST_F(CloseTest, AnIdleCloseJoinsEveryThreadAndKeepsNothingLoaded) {
  server_.Route("POST", "/common/urlconfig.cjson",
                [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "{\"ver\":\"1\"}"}; });
  server_.Route("POST", "/mail/*",
                [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "{\"code\":3}"}; });
  const LONG config = UrlConfig(Wide(server_.BaseUrl()));
  const LONG preview = DocumentPreview(Wide(server_.BaseUrl()));
  const LONG mail = MailStatus(Wide(server_.BaseUrl()));
  ASSERT_GT(config, 0);
  ASSERT_GT(preview, 0);
  ASSERT_GT(mail, 0);
  ASSERT_TRUE(PumpUntil([&] { return ResultsOf(config) == 1 && ResultsOf(preview) == 1 && ResultsOf(mail) == 1; }));

  journo::ClearRecent();
  HTTPA_Release_Mgt();
  EXPECT_FALSE(journo::Contains("its thread is let go"));
  EXPECT_FALSE(journo::Contains("the library stays loaded"));
  // Re-initialised, the library lets go of the stopped queue and runner at once.
  ASSERT_EQ(1, HTTPA_Init_Mgt());
  EXPECT_TRUE(journo::Contains("[HttpRequestMQ] Gone once its last thread let go of it"));
  EXPECT_TRUE(journo::Contains("[EMailRunner] Gone once its last thread let go of it"));
}

INSTANTIATE_TEST_SUITE_P(Stuck, CloseTest, ::testing::ValuesIn(kStuckCases),
                         [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webhalltest
