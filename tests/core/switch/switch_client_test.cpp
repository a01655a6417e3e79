/*
 * Runs the switch query from its start to the callback the application gets, against a local TLS
 * server that plays the service. The fixture registers that server's address as the switch_info
 * URL, and a test sets the service's answer before it starts a query. RunQuery returns after the
 * query's task has ended, so a test can then look at both ends: the requests the service saw and
 * the deliveries that RecordingProc kept. The last tests replace parts of this with the real
 * process object or a proxy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/maincontrol/MainControlTestSupport.h"
#include "core/util/AsyncTask.h"
#include "core/net/EIMNetworkProc.h"
#include "core/dispatch/NetworkProc.h"
#include "core/http/EngineSettings.h"
#include "core/switch/SwitchHttpPro.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/Proxies.h"
#include "testkit/SwitchService.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::SwitchService;

// One callback the application got, with what its record held.
struct Delivery {
  int32_t kind = 0;
  int32_t code = 0;
  bool hasInput = false;
  std::vector<std::pair<std::string, std::string>> modules;  // name, version
  // Runs parallel to modules: entry i is the number of flags of module i.
  std::vector<size_t> flagCounts;
};

// Plays the network object: records what reaches the application.
class RecordingProc : public CNetworkProc {
 public:
  // Copies the record's texts into strings of its own, so a test can look at a delivery without
  // touching the record again.
  void NWO_CallbackProc(int32_t kind, int32_t code, void* input, void* result, void*,
                        NWOS_CallbackFucInfo*) override {
    Delivery delivery;
    delivery.kind = kind;
    delivery.code = code;
    delivery.hasInput = input != nullptr;
    // Failures come with a null result, which leaves both lists empty.
    if (auto* data = static_cast<NWOS_SwitchData*>(result)) {
      for (uint32_t i = 0; i < data->moduleArrCount; ++i) {
        const NWOS_SwitchModule& module = data->moduleArr[i];
        // A null name or version is stored as an empty string, so these tests cannot tell the two
        // apart.
        delivery.modules.emplace_back(module.name ? qv::Utf16ToUtf8(qv::WideView(module.name)) : "",
                                      module.version ? qv::Utf16ToUtf8(qv::WideView(module.version)) : "");
        delivery.flagCounts.push_back(module.flagArrCount);
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(delivery);
  }
  // Returns a copy made under the lock, so the caller can walk through it while callbacks may
  // still arrive.
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;
};

const SwitchUser kUser{u"alice", u"corp.example"};

class SwitchClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_test::ResetWorld();
    service.Mount(server, "/switch");
    // A fatal failure in SetUp makes gtest skip the test body, so no query runs without a
    // registered address.
    ASSERT_TRUE(urlatlas::SetServiceUrls(u"switch_info", {qv::Utf8ToUtf16(server.Url("/switch"))}));
  }

  // Runs one query through the owner's task list and waits until its task has ended.
  void RunQuery(const char* appVersion, const char* ad, const char* dns) {
    CKTTasksManager tasks;
    EXPECT_EQ(NWO_StartSwitchQuery(&proc, &tasks, kUser, appVersion, ad, dns), 0);
    // An ASSERT in a helper leaves just the helper, so after a timeout the calling test goes on
    // with its own checks.
    ASSERT_TRUE(http_test::WaitFor([&] { return tasks.Count() == 0; }));
  }

  qvtest::TestFolder app;
  RecordingProc proc;
  // Declared before the server because members are destroyed in reverse order: the server goes
  // first, while the service mounted on it still exists.
  SwitchService service;
  HttpServer server{[] {
    HttpServerOptions options;
    options.tls = true;
    return options;
  }()};
};

// The version holds a space and an ampersand, which must arrive as %20 and %26, or the ampersand
// would start a new parameter. The body is compared with SwitchBody, whose exact bytes have their
// own test.
TEST_F(SwitchClientTest, RequestIsByteExact) {
  service.SetModules({});
  RunQuery("5.2.1 beta&x", "12", "3");
  const auto calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].query, "appId=quorvel&client=win&uid=alice&cid=corp.example&appVersion=5.2.1%20beta%26x");
  EXPECT_EQ(calls[0].body, SwitchBody("12", "3"));
  // Stays false when the header is absent, so a missing content type fails as well as a wrong one.
  bool contentType = false;
  for (const auto& [name, value] : calls[0].headers)
    if (name == "Content-Type") contentType = value == "application/json; charset=utf-8";
  EXPECT_TRUE(contentType);
}

TEST_F(SwitchClientTest, AnswersReachTheApplicationAsSwitchInfo) {
  struct Case {
    const char* label;
    std::optional<testkit::HttpResponse> reply;  // none: the service's modules
    int32_t code;
    std::vector<std::pair<std::string, std::string>> modules;
    std::vector<size_t> flagCounts;
  };
  // Served just for the row without a reply of its own; the other rows override it through
  // SetReply.
  service.SetModules({{"ad", 12, {{"a", 1}, {"b", 0}, {"c", 1}, {"d", 0}, {"e", 1}}}, {"httpdns", 3, {}}});
  const std::vector<Case> cases = {
      {"modules and flags", std::nullopt, 0, {{"ad", "12"}, {"httpdns", "3"}}, {5, 0}},
      {"no module", testkit::JsonReply(R"({"modules":[]})"), 4, {}, {}},
      {"not JSON", testkit::JsonReply("busy"), 4, {}, {}},
      {"service failure", testkit::JsonReply(R"({"error":{"code":1}})", 500), 2147483647, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service.SetReply(c.reply);
    // The recorder is shared by the rows and never emptied, so the check is for exactly one more
    // delivery than before.
    const size_t before = proc.Deliveries().size();
    RunQuery("5.2.1", "12", "3");
    const auto deliveries = proc.Deliveries();
    ASSERT_EQ(deliveries.size(), before + 1);
    const Delivery& got = deliveries.back();
    EXPECT_EQ(got.kind, 293);
    // An answer without usable modules gives 4, whether it is an empty list or no JSON, while the
    // HTTP 500 gives the largest int32_t.
    EXPECT_EQ(got.code, c.code);
    EXPECT_FALSE(got.hasInput);
    EXPECT_EQ(got.modules, c.modules);
    EXPECT_EQ(got.flagCounts, c.flagCounts);
  }
}

// An empty body differs from an unreadable one: the text busy above is reported with code 4, this
// not at all. RunQuery has waited for the task, so the empty list does not just mean that the
// check came too early.
TEST_F(SwitchClientTest, EmptyReplyReportsNothing) {
  service.SetReply(testkit::JsonReply(""));
  RunQuery("5.2.1", "12", "3");
  EXPECT_EQ(service.Calls().size(), 1u);
  EXPECT_TRUE(proc.Deliveries().empty());
}

TEST_F(SwitchClientTest, NoApplicationVersionNoRequest) {
  CSwitchHttpPro* client = new CSwitchHttpPro(&proc);
  EXPECT_FALSE(client->SetSwitch("1", "2", kUser, ""));
  EXPECT_FALSE(client->SetSwitch("1", "2", kUser, nullptr));
  // Drops what the refused SetSwitch calls may have logged, so the message below must come from
  // Query.
  journo::ClearRecent();
  EXPECT_FALSE(client->Query());
  EXPECT_TRUE(journo::Contains("Failed to load task infos.", "unkown_error"));
  client->Release();
  EXPECT_TRUE(service.Calls().empty());
}

// Removes the address that SetUp registered. Starting the query still returns 0, as RunQuery
// checks, and the failure arrives through the callback instead.
TEST_F(SwitchClientTest, WithoutServiceUrlTheQueryHasNoHost) {
  urlatlas::Reset();
  RunQuery("5.2.1", "12", "3");
  EXPECT_TRUE(journo::Contains("No location service info"));
  EXPECT_TRUE(service.Calls().empty());
  const auto deliveries = proc.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].code, 2147483647);
}

// The process object asks for its signed-in user and its answer reaches the application.
TEST_F(SwitchClientTest, ProcessObjectAsksForItsUser) {
  // Hides the fixture's member of the same name, as proc does below. It is declared before proc
  // and so outlives it, which matters because the callback writes here.
  struct AppCalls {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> calls;  // kind, code
    uint32_t modules = 0;
  } app;
  NWOS_StartLoginInfo start = {};
  // The size of the literal is in bytes and includes the terminator: 18 characters and the zero
  // make 38 bytes.
  std::memcpy(start.stAccount.szAccount, u"alice@corp.example", sizeof(u"alice@corp.example"));
  CEIMNetworkProc proc(&start);
  ASSERT_NE(proc.userInfo, nullptr);
  // Differs from the account name on purpose of the check below: uid=alice%231 shows that the id
  // is taken from userInfo, and that its # is encoded.
  std::memcpy(proc.userInfo->szUserId, u"alice#1", sizeof(u"alice#1"));
  std::memcpy(proc.userInfo->szCorpId, u"corp.example", sizeof(u"corp.example"));
  // The lambda captures nothing so that it can serve as a plain function pointer; its state comes
  // in through userData.
  proc.Init(
      [](int32_t kind, int32_t code, void*, void* result, void*, void* userData) {
        auto* calls = static_cast<AppCalls*>(userData);
        std::lock_guard<std::mutex> lock(calls->mutex);
        calls->calls.emplace_back(kind, code);
        if (result) calls->modules = static_cast<NWOS_SwitchData*>(result)->moduleArrCount;
      },
      &app);
  service.SetModules({{"ad", 12, {{"a", 1}}}});

  EXPECT_EQ(proc.GetSwitch("5.2.1", "12", ""), 0);
  ASSERT_TRUE(http_test::WaitFor([&] { return proc.Tasks().Count() == 0; }));
  const auto calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "appId=quorvel&client=win&uid=alice%231&cid=corp.example&appVersion=5.2.1");
  EXPECT_EQ(calls[0].body, SwitchBody("12", ""));
  std::lock_guard<std::mutex> lock(app.mutex);
  EXPECT_EQ(app.calls, (std::vector<std::pair<int32_t, int32_t>>{{293, 0}}));
  EXPECT_EQ(app.modules, 1u);
}

TEST_F(SwitchClientTest, GoesThroughTheProxyOfTheSettings) {
  testkit::HttpConnectProxy proxy;
  NWOS_ProxyInfo settings = {};
  settings.nProxyType = 1;
  std::memcpy(settings.szAddress, u"127.0.0.1", sizeof(u"127.0.0.1"));
  settings.nPort = proxy.Port();
  NWO_SetProxySettings(&settings, nullptr);
  service.SetModules({{"ad", 1, {}}});
  RunQuery("5.2.1", "1", "1");
  // The settings are not tied to an object, so they are put back before the checks, where a failed
  // ASSERT would leave the test early.
  const NWOS_ProxyInfo none = {};
  NWO_SetProxySettings(&none, nullptr);

  const auto records = proxy.Requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].method, "CONNECT");
  // The proxy sees just the tunnel request for the server's address, as the query itself travels
  // inside TLS.
  EXPECT_EQ(records[0].target, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(service.Calls().size(), 1u);
  const auto deliveries = proc.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].code, 0);
}

}  // namespace
}  // namespace wirelane
