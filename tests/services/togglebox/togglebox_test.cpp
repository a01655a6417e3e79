/*
 * Runs the TOGGLEBOXA_ functions against local HTTP servers with scripted answers and checks the
 * effects from outside: the requests that arrive, the flag getters, the rows in the store, the log
 * and the error message. The fixture gives each test its own folder, database and pair of
 * services. A load goes on after Startup has returned, so tests first wait for a request, a log
 * line or a flag value and only then check the rest. Cleanup ends a run, which lets one test start
 * the library several times. Tests of long waits switch to the virtual clock and drive it by hand.
 */
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "FlagServices.h"
#include "TestFolder.h"
#include "VirtualClockDriver.h"
#include "bellhop/bellhop.h"
#include "journo/journo.h"
#include "storewell/storewell.h"
#include "testkit/HostilePeers.h"
#include "testkit/TestCA.h"
#include "togglebox/togglebox.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace {

using qvtest::WaitUntil;

// The library writes no terminator, so the buffer starts zeroed and its last byte is held back
// from the call. Messages of up to 255 bytes fit.
std::string ErrorMessage() {
  char buffer[256] = {};
  EXPECT_EQ(0, TOGGLEBOXA_GetErrorMsg(buffer, sizeof buffer - 1));
  return buffer;
}

// The record the main client hands to the token function: a 32-bit value, then the token.
struct TokenRecord {
  int32_t unused = 0;
  // Zeroed, so a shorter token copied in is already terminated, and an untouched record stands for
  // an empty token.
  WCHAR token[128] = {};
};

class ToggleboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storewell::SetDatabasePath(folder_.File("store.db"));
    // Many waits look for log lines, and one left by an earlier test would end such a wait too
    // soon.
    journo::ClearRecent();
    WriteIni("");
  }
  // Runs after a failed ASSERT as well, so a test that returned early still ends its run. Cleanup
  // comes first, while the handler, the database path and the server are still in place.
  void TearDown() override {
    TOGGLEBOXA_Cleanup();
    bellhop::SetHandler({});
    storewell::SetDatabasePath("");
  }

  // A result of 0 does not mean that the flags have arrived; callers wait for that separately.
  int Start(const char* account = "alice", const char* company = "corp", const char* token = "tok") {
    return TOGGLEBOXA_Startup(account, company, services_.FlagUrl().c_str(), services_.DetentionUrl().c_str(),
                              token);
  }

  // Both services answered and the answers were taken in.
  bool WaitForLoad(size_t detentionRequests = 1) {
    // A request is recorded before its answer goes out, so seeing it is not enough. The timer's
    // log line is what shows that the load has finished.
    return WaitUntil([&] { return services_.Requests("detention").size() >= detentionRequests; }) &&
           WaitUntil([&] { return journo::Contains("Thread for timer") || journo::Contains("Start timer at"); });
  }

  // Every request here may take a minute: a loaded machine must not end a request whose
  // answer a test looks at (the library's own bound has a test of its own).
  void WriteIni(const std::string& more) const { folder_.WriteIni("[TEST]\nflag_timeout_ms=60000\n" + more); }

  // The order matters: services_ needs server_ when it is built. Destruction runs in reverse, so
  // the folder outlives both and is removed last.
  qvtest::TestFolder folder_;
  testkit::HttpServer server_;
  qvtest::FlagServices services_{server_};
};

// Follows one flag through a whole round: the answer, the getter, the store, and back out of the
// store on the next start.
TEST_F(ToggleboxTest, AFlagAnswerSwitchesCurlOnAndStoresItsVersion) {
  services_.AnswerFlags("{\"4\":0,\"2\":7,\"3\":[{\"1\":4,\"2\":\"1\"}]}");
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForLoad());
  EXPECT_TRUE(TOGGLEBOXA_FTUsingCURL());
  EXPECT_FALSE(TOGGLEBOXA_MetrixFtEnable());
  EXPECT_FALSE(TOGGLEBOXA_UpdateUseNewStrategy());
  int key = 0, version = 0;
  // The lookup yields the version and also the key under which the rows of this account's flags
  // are found.
  ASSERT_TRUE(storewell::ServiceVersion(u"service_version", u"alice", u"corp", 200, &key, &version));
  EXPECT_EQ(7, version);
  const auto stored = storewell::Flags(u"feature_flag", key);
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(4, stored[0].id);
  EXPECT_EQ(u"1", stored[0].value);

  // The requests: compact JSON in insertion order; the flag service first.
  const auto requests = services_.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("flag", requests[0].service);
  // Version 0 is what a client with nothing stored sends. The 200 is the same client code that the
  // store lookup above uses.
  EXPECT_EQ("{\"1\":200,\"2\":0,\"3\":\"alice\",\"4\":\"corp\",\"5\":\"tok\"}", requests[0].body);
  EXPECT_EQ("detention", requests[1].service);
  EXPECT_TRUE(journo::Contains("[Feature flag] Get feature flag: [4 -> 1]", "client_debug"));

  // The next start asks with the stored version, and has the stored flags before any answer.
  TOGGLEBOXA_Cleanup();
  services_.Clear();
  // Result code 2 brings no flags, so the value seen after this start can only come from the
  // store.
  services_.AnswerFlags("{\"4\":2}");
  ASSERT_EQ(0, Start());
  EXPECT_TRUE(TOGGLEBOXA_FTUsingCURL());
  ASSERT_TRUE(WaitUntil([&] { return !services_.Requests("flag").empty(); }));
  // The version 7 stored by the first run goes out as field 2, where the first request had 0.
  EXPECT_EQ(7, services_.Requests("flag")[0].json["2"].asInt());
}

TEST_F(ToggleboxTest, FlagValuesReadAsTheClientExpects) {
  // Id 1 is "False" with a capital, which counts as true. Id 2 is "0" here but "1" in the
  // detention answer, and reads false. Id 4 comes twice, and its first value, "false", beats the
  // later "1".
  services_.AnswerFlags(
      "{\"4\":0,\"2\":3,\"3\":[{\"1\":1,\"2\":\"False\"},{\"1\":2,\"2\":\"0\"},{\"1\":4,\"2\":\"false\"},"
      "{\"1\":4,\"2\":\"1\"},{\"1\":9,\"2\":\"x\"}]}");
  services_.AnswerDetention("{\"4\":0,\"2\":1,\"3\":[{\"1\":2,\"2\":\"1\"},{\"1\":\"5\",\"2\":\"yes\"}]}");
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForLoad());
  EXPECT_TRUE(TOGGLEBOXA_MetrixFtEnable()) << "only \"false\" and \"0\" read as false";
  EXPECT_FALSE(TOGGLEBOXA_UpdateUseNewStrategy()) << "the feature-flag table wins over detention";
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL()) << "the first value of an id stays";
}

// None of these answers may switch a flag, store a version or ask the client for a token. They
// differ in whether the load goes on to the detention service.
TEST_F(ToggleboxTest, AnswersThatChangeNothing) {
  const struct {
    const char* answer;
    bool counted;  // the answer counts as taken in, so the load goes on to detention
    const char* logged = nullptr;
  } cases[] = {
      {"{\"4\":0,\"2\":9,\"3\":[]}", true},
      {"{\"4\":0,\"2\":9,\"3\":{\"1\":4}}", true, "The json type should be 5 but is 6"},
      {"{\"4\":0,\"2\":9,\"3\":\"x\"}", true, "The json type should be 5 but is 4"},
      {"{\"4\":0,\"2\":9}", true, "Not found string json object for 3"},
      {"{\"4\":\"0\",\"2\":9}", true},
      {"{\"4\":1}", true},
      {"{\"4\":2}", true},
      {"{\"4\":-3}", true},
      {"not json", true},
      {"{\"4\":\"-2\"}", false},
      {"{\"4\":-1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    int requestsForToken = 0;
    // The string "-2" is among the cases: unlike the number -2, it must not be taken for a refused
    // token, so the count has to stay 0.
    bellhop::SetHandler([&](int, const std::u16string&, const KT_StartFunctionBlock&) {
      ++requestsForToken;
      return -1;
    });
    services_.Clear();
    journo::ClearRecent();
    services_.AnswerFlags(c.answer);
    if (c.counted) {
      ASSERT_EQ(0, Start());
      // The detention service is asked second, so its request shows that the flag answer has been
      // dealt with and the checks below are not made too early.
      ASSERT_TRUE(WaitUntil([&] { return !services_.Requests("detention").empty(); }));
    } else {
      // The load waits five seconds for an answer that counts, then gives up.
      qv::clock::UseVirtual();
      ASSERT_EQ(0, Start());
      // This message shows that the answer has come in. Only then is the time noted, so the five
      // seconds are counted from a point when the load is already under way.
      ASSERT_TRUE(WaitUntil([] { return ErrorMessage() == "Error from normal api: "; }));
      const uint64_t answered = qv::NowMs();
      // Steps of 50 ms make about 100 steps for the 5000 ms. Asking for no waiters as well makes
      // sure that the load has left its wait before the checks look for a missing detention
      // request.
      ASSERT_TRUE(qvtest::DriveClockUntil(
          [&] { return qv::NowMs() >= answered + 5000 && qv::clock::WaitersOnVirtualClock() == 0; }, 50));
      qv::clock::UseReal();
      EXPECT_TRUE(services_.Requests("detention").empty());
      EXPECT_FALSE(journo::Contains("Start timer at"));
    }
    EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
    int key = 0, version = 0;
    // The cases share one database, so a version stored by one of them would also show up in those
    // after it.
    EXPECT_FALSE(storewell::ServiceVersion(u"service_version", u"alice", u"corp", 200, &key, &version));
    EXPECT_EQ(0, requestsForToken);
    if (c.logged) {
      EXPECT_TRUE(journo::Contains(c.logged, "client_debug")) << c.logged;
    }
    TOGGLEBOXA_Cleanup();
  }
}

// An answer larger than any flag answer (4 MiB) is refused, whether its size is declared or
// not: the flags stay as they were, and the client hangs up rather than take in the rest.
TEST_F(ToggleboxTest, AnAnswerBeyondItsBoundIsRefused) {
  // The text is left open inside the "pad" string. It carries version 9 and flag 4 switched on, so
  // taking in any of it would show in the getter or the store.
  const std::string flags = "{\"4\":0,\"2\":9,\"3\":[{\"1\":4,\"2\":\"1\"}],\"pad\":\"";
  auto refused = [] {
    EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
    int key = 0, version = 0;
    EXPECT_FALSE(storewell::ServiceVersion(u"service_version", u"alice", u"corp", 200, &key, &version));
  };
  {
    SCOPED_TRACE("a well-formed answer of 5 MiB, its size declared");
    // The padding alone is 5,242,880 bytes against a bound of 4,194,304. The closing quote and
    // brace make the JSON valid, which leaves size as the only ground for refusal.
    services_.AnswerFlags(flags + std::string(5 << 20, 'a') + "\"}");
    ASSERT_EQ(0, Start());
    ASSERT_TRUE(WaitUntil([] { return journo::Contains("[Feature flag] The answer is larger than 4 MiB"); }));
    refused();
    TOGGLEBOXA_Cleanup();
  }
  {
    SCOPED_TRACE("an answer of no declared size that goes on (64 MiB here)");
    testkit::EndlessReplyOptions reply;
    // With no Content-Length, the body lasts until the connection closes, so the client can notice
    // the excess only while reading.
    reply.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + flags;
    reply.limit = uint64_t(64) << 20;
    testkit::EndlessReplyServer endless(reply);
    // The first part logged the same line, which would end the wait below at once.
    journo::ClearRecent();
    const std::string url = "http://127.0.0.1:" + std::to_string(endless.Port()) + "/flag";
    ASSERT_EQ(0, TOGGLEBOXA_Startup("alice", "corp", url.c_str(), services_.DetentionUrl().c_str(), "tok"));
    ASSERT_TRUE(WaitUntil([] { return journo::Contains("[Feature flag] The answer is larger than 4 MiB"); }));
    EXPECT_TRUE(endless.WaitClientClosed());
    // Less than half of the 64 MiB on offer went out, so the client closed the connection and the
    // reply did not simply run to its end. The margin above 4 MiB allows for data already in
    // socket buffers.
    EXPECT_LT(endless.BytesSent(), uint64_t(32) << 20);
    refused();
  }
}

// A service that takes the request and never answers holds it for two seconds, connect
// included, and no longer: the request ends with libcurl's time-out and the flags stay.
TEST_F(ToggleboxTest, AnUnansweredRequestEndsAfterTwoSeconds) {
  // Replaces the one-minute bound that SetUp wrote, so that the library's own applies.
  folder_.WriteIni("");
  testkit::SilentServer silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/flag";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(0, TOGGLEBOXA_Startup("alice", "corp", url.c_str(), url.c_str(), "tok"));
  ASSERT_TRUE(WaitUntil([] { return journo::Contains("Send request done with code: 28"); }));
  // Only the lower bound is measured, since a loaded machine may notice the end late.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  EXPECT_TRUE(silent.WaitClosedByClient(1));
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
}

TEST_F(ToggleboxTest, ARejectedTokenAsksTheClientForANewOneAndReloads) {
  services_.AcceptOnlyToken("fresh");
  services_.AnswerFlags("{\"4\":0,\"2\":2,\"3\":[{\"1\":4,\"2\":\"1\"}]}");
  std::promise<KT_StartFunctionBlock> asked;
  std::u16string askedFor;
  int askedCode = 0;
  std::atomic<int> requests{0};
  // Both services refuse the stale token; the client takes the first request only.
  bellhop::SetHandler([&](int code, const std::u16string& text, const KT_StartFunctionBlock& block) {
    // A promise can be set only once. The atomic count lets a single call through even if two
    // arrive together; the others get -1.
    if (requests++ > 0) return -1;
    askedCode = code;
    askedFor = text;
    // Set last: the test thread reads askedCode and askedFor after get() returns, and this call is
    // what makes the earlier writes visible to it.
    asked.set_value(block);
    return 0;
  });
  ASSERT_EQ(0, Start("alice", "corp", "stale"));
  const KT_StartFunctionBlock block = asked.get_future().get();
  EXPECT_EQ(1004, askedCode);
  EXPECT_EQ(u"alice", askedFor);
  EXPECT_NE(std::u16string::npos, std::u16string(block.modulePath).find(u"libTogglebox.so"));
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());

  // The client answers on a thread of its own.
  TokenRecord record;
  std::u16string fresh = u"fresh";
  // Copies five units and no terminator; the zeroed rest of the record ends the token.
  fresh.copy(record.token, fresh.size());
  std::thread client([&] { EXPECT_EQ(0, bellhop::CallStartFunction(block, &record)); });
  client.join();
  // The reload goes on after the client's call has returned, so the flag is polled for.
  ASSERT_TRUE(WaitUntil([] { return TOGGLEBOXA_FTUsingCURL(); }));
  const auto flagRequests = services_.Requests("flag");
  // Only the first and the last request are looked at, so the test does not depend on how many
  // were made in between.
  EXPECT_EQ("stale", flagRequests.front().json["5"].asString());
  EXPECT_EQ("fresh", flagRequests.back().json["5"].asString());
}

TEST_F(ToggleboxTest, WithoutATokenTheClientIsAskedFirst) {
  std::promise<KT_StartFunctionBlock> asked;
  bellhop::SetHandler([&](int, const std::u16string&, const KT_StartFunctionBlock& block) {
    // The promise takes one value, so this test counts on being asked only once.
    asked.set_value(block);
    return 0;
  });
  services_.AnswerFlags("{\"4\":0,\"2\":2,\"3\":[{\"1\":2,\"2\":\"on\"}]}");
  ASSERT_EQ(0, Start("alice", "corp", ""));
  const KT_StartFunctionBlock block = asked.get_future().get();
  // The client has been asked by now, so an empty list shows that asking came before any request.
  EXPECT_TRUE(services_.Requests().empty());
  TokenRecord empty;
  EXPECT_EQ(0, bellhop::CallStartFunction(block, &empty)) << "an empty token changes nothing";
  EXPECT_TRUE(services_.Requests().empty());
}

TEST_F(ToggleboxTest, LocalServersOfTheTestSettingsReplaceTheGivenOnes) {
  testkit::HttpServer local;
  qvtest::FlagServices localServices(local);
  localServices.AnswerFlags("{\"4\":0,\"2\":2,\"3\":[{\"1\":4,\"2\":\"1\"}]}");
  // Both addresses are given here, and the check at the end of this part finds no request at the
  // ones passed to Startup.
  WriteIni("[SERVER]\nflag_use_local=1\nflag_server=" + localServices.FlagUrl() +
                   "\ndetention_server=" + localServices.DetentionUrl() + "\n");
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitUntil([&] { return localServices.Requests("detention").size() == 1; }));
  EXPECT_TRUE(WaitUntil([] { return TOGGLEBOXA_FTUsingCURL(); }));
  EXPECT_TRUE(services_.Requests().empty());

  // With one of the two missing, the given addresses stay.
  TOGGLEBOXA_Cleanup();
  // The file is written whole, so the detention address from before is gone.
  WriteIni("[SERVER]\nflag_use_local=1\nflag_server=" + localServices.FlagUrl() + "\n");
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitUntil([&] { return services_.Requests("detention").size() == 1; }));
  // Still the one request of the first start: a lone flag_server is not used even for the flag
  // service.
  EXPECT_EQ(1u, localServices.Requests("flag").size());
}

TEST_F(ToggleboxTest, AccountAndAddressChanges) {
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForLoad());
  // A second start keeps the first account and addresses.
  services_.Clear();
  // Nothing is expected to listen at these addresses, so requests that reach services_ prove that
  // the first ones were kept.
  ASSERT_EQ(0, TOGGLEBOXA_Startup("bob", "other", "http://127.0.0.1:1/x", "http://127.0.0.1:1/y", "tok"));
  ASSERT_TRUE(WaitUntil([&] { return services_.Requests("detention").size() == 1; }));
  EXPECT_EQ("alice", services_.Requests("flag")[0].json["3"].asString());

  services_.Clear();
  // The account already in use, an empty account and a null company are all refused. The later
  // wait for exactly one detention request relies on these calls not starting a load.
  EXPECT_EQ(-1, TOGGLEBOXA_SetAccount("alice", "corp"));
  EXPECT_EQ(-1, TOGGLEBOXA_SetAccount("", "corp"));
  EXPECT_EQ(-1, TOGGLEBOXA_SetAccount("bob", nullptr));
  EXPECT_EQ(0, TOGGLEBOXA_SetAccount("bob", "corp2"));
  EXPECT_TRUE(journo::Contains("[Feature flag] Set account: bob@corp2"));
  ASSERT_TRUE(WaitUntil([&] { return services_.Requests("detention").size() == 1; }));
  const auto flag = services_.Requests("flag")[0].json;
  EXPECT_EQ("bob", flag["3"].asString());
  EXPECT_EQ("corp2", flag["4"].asString());

  // New addresses are used by the next request; the answer is -1 even when they were taken.
  testkit::HttpServer moved;
  qvtest::FlagServices movedServices(moved);
  // The result is -1 whether the pair is taken or not, so only the place where the next request
  // arrives can tell.
  EXPECT_EQ(-1, TOGGLEBOXA_SetServerUrl(movedServices.FlagUrl().c_str(), ""));
  EXPECT_EQ(-1, TOGGLEBOXA_SetServerUrl(movedServices.FlagUrl().c_str(), movedServices.DetentionUrl().c_str()));
  EXPECT_TRUE(movedServices.Requests().empty());
  // The change of account sets off a load, which is what brings the new addresses into use.
  EXPECT_EQ(0, TOGGLEBOXA_SetAccount("carol", "corp2"));
  ASSERT_TRUE(WaitUntil([&] { return movedServices.Requests("detention").size() == 1; }));
}

TEST_F(ToggleboxTest, StartingWithoutAnAccountUsesOneAddressForBoth) {
  ASSERT_EQ(0, TOGGLEBOXA_StartupWithoutAccount(services_.FlagUrl().c_str()));
  // The flag and the detention request both go to the one address. The test service names a
  // request after its route, so both are listed under "flag".
  ASSERT_TRUE(WaitUntil([&] { return services_.Requests("flag").size() == 2; }));
  const auto requests = services_.Requests("flag");
  EXPECT_EQ("{\"1\":200,\"2\":0,\"3\":\"-1\",\"4\":\"-1\",\"5\":\"-1\"}", requests[0].body);
  EXPECT_TRUE(services_.Requests("detention").empty());
}

TEST_F(ToggleboxTest, TheTimerRefreshesOnlyTheFeatureFlags) {
  WriteIni("[SERVER]\nflag_request_interval=60000\n");
  services_.AnswerFlags("{\"4\":0,\"2\":1,\"3\":[{\"1\":4,\"2\":\"0\"}]}");
  ASSERT_EQ(0, Start());
  ASSERT_TRUE(WaitForLoad());
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
  // WaitForLoad is content with either of two log lines; this test needs the timer itself to be
  // running before the clock is swapped.
  ASSERT_TRUE(WaitUntil([] { return journo::Contains("[Feature flag] Start timer at"); }));
  // Starts the virtual clock at the present time, so the timer's due time stays about a minute
  // ahead: some 60 steps of 1000 ms.
  qv::clock::UseVirtual(qv::NowMs());
  services_.AnswerFlags("{\"4\":0,\"2\":2,\"3\":[{\"1\":4,\"2\":\"1\"}]}");
  ASSERT_TRUE(qvtest::DriveClockUntil([&] { return services_.Requests("flag").size() == 2; }, 1000));
  ASSERT_TRUE(WaitUntil([] { return TOGGLEBOXA_FTUsingCURL(); }));
  // The detention request of the first load remains the only one, although the flag service has
  // been asked twice.
  EXPECT_EQ(1u, services_.Requests("detention").size());
  qv::clock::UseReal();
}

TEST_F(ToggleboxTest, ErrorMessagesFollowTheLastStep) {
  EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
  // The getter call above set this message; before any start it returns false and leaves the
  // reason here.
  EXPECT_EQ("Feature flag data error: feature flag is not initiated, please call Startup first", ErrorMessage());
  EXPECT_EQ(-1, TOGGLEBOXA_SetAccount("a", "b"));
  EXPECT_EQ(-1, TOGGLEBOXA_SetServerUrl("a", "b"));

  EXPECT_EQ(-1, TOGGLEBOXA_Startup("", "corp", "u", "u", "t"));
  EXPECT_EQ("Initialize feature flag: account is empty", ErrorMessage());
  EXPECT_EQ(-1, TOGGLEBOXA_Startup("a", nullptr, "u", "u", "t"));

  const std::string message = "Initialize feature flag: account is empty";
  char exact[64];
  std::memset(exact, '#', sizeof exact);
  // The message has 41 characters: a size of 41 is enough, as no room for a terminator is needed,
  // while 40 is refused and leaves the buffer untouched.
  EXPECT_EQ(0, TOGGLEBOXA_GetErrorMsg(exact, static_cast<int>(message.size())));
  EXPECT_EQ(message, std::string(exact, message.size()));
  EXPECT_EQ('#', exact[message.size()]) << "no terminator is written";
  char shorter[64];
  std::memset(shorter, '#', sizeof shorter);
  EXPECT_EQ(-1, TOGGLEBOXA_GetErrorMsg(shorter, static_cast<int>(message.size()) - 1));
  EXPECT_EQ(std::string(64, '#'), std::string(shorter, 64));
  EXPECT_EQ(-1, TOGGLEBOXA_GetErrorMsg(nullptr, 10));
  EXPECT_EQ(-1, TOGGLEBOXA_GetErrorMsg(shorter, 0));

  // The flag service keeps its default answer, so the load gets past it and the last message comes
  // from the detention step.
  services_.AnswerDetention("{\"4\":1}");
  ASSERT_EQ(0, Start());
  // The stage changes before the code does: wait for the whole message.
  const std::string notFound = "Error from detention api: ServiceNotFound. 1 field is ok, other fields are meaningless";
  EXPECT_TRUE(WaitUntil([&] { return ErrorMessage() == notFound; })) << ErrorMessage();
}

TEST_F(ToggleboxTest, SecureServicesAreVerifiedUnlessTheTestSettingsAllowOtherwise) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer secure(options);
  qvtest::FlagServices secureServices(secure);
  secureServices.AnswerFlags("{\"4\":0,\"2\":2,\"3\":[{\"1\":4,\"2\":\"1\"}]}");
  // The refused case has to come first. Once a later case has stored flag 4, the next start would
  // have it from the store and the check for false could not hold.
  const struct {
    std::string ini;
    bool trusted;
  } cases[] = {
      {"", false},
      {"[TLS]\nca_file=" + testkit::TestCA::Shared().CaPemPath().string() + "\n", true},
      {"[TLS]\nallow_insecure=1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteIni(c.ini);
    // The settings file has just changed, and the TLS policy has to be read again before the start
    // that depends on it.
    qv::tls::ReloadPolicy();
    journo::ClearRecent();
    ASSERT_EQ(0, TOGGLEBOXA_Startup("alice", "corp", secureServices.FlagUrl().c_str(),
                                    secureServices.DetentionUrl().c_str(), "tok"));
    if (c.trusted) {
      ASSERT_TRUE(WaitUntil([&] { return secureServices.Requests("detention").size() == 1; }));
      EXPECT_TRUE(TOGGLEBOXA_FTUsingCURL());
    } else {
      // An unknown authority: the handshake fails and no request arrives.
      ASSERT_TRUE(WaitUntil([] { return journo::Contains("Send request done with code: 60"); }));
      EXPECT_TRUE(secureServices.Requests().empty());
      EXPECT_FALSE(TOGGLEBOXA_FTUsingCURL());
    }
    TOGGLEBOXA_Cleanup();
  }
  qv::tls::ReloadPolicy();
}

TEST_F(ToggleboxTest, CallersFindEveryExportByName) {
  // RTLD_NOLOAD only finds a library that is already in the process, so the names are looked up in
  // the very module that the other tests call. The handle still counts as a reference, which
  // dlclose gives back.
  void* module = dlopen("libTogglebox.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, module);
  for (const char* name :
       {"TOGGLEBOXA_Startup", "TOGGLEBOXA_StartupWithoutAccount", "TOGGLEBOXA_SetAccount", "TOGGLEBOXA_SetServerUrl",
        "TOGGLEBOXA_Cleanup", "TOGGLEBOXA_GetErrorMsg", "TOGGLEBOXA_MetrixFtEnable",
        "TOGGLEBOXA_UpdateUseNewStrategy", "TOGGLEBOXA_FTUsingCURL"})
    EXPECT_NE(nullptr, dlsym(module, name)) << name;
  dlclose(module);
}

}  // namespace
