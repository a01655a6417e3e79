/*
 * Drives the exported NWOA_RetrieveMaincontrol against a TLS test server and checks what reaches
 * its callback. A test writes the ini, builds a query and passes it to Run, which starts the
 * export with Collect as callback and a local Collector as user data. Collect copies the arguments
 * into a Call under the collector's mutex, and Run returns the copies. One test covers calls
 * turned down with -1 and no callback, the other accepted calls, whose success or failure arrives
 * in a single callback.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MainControlTestSupport.h"
#include "core/maincontrol/MainControlRequest.h"
#include "heapwell/heapwell.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/MainControlService.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::MainControlAnswer;
using testkit::MainControlService;

// What one callback carried, copied while it ran.
struct Call {
  int32_t code = 0;
  std::string account;
  std::string password;
  int32_t value = 0;
  bool hasResult = false;
  int32_t resultCode = -1;
  uint32_t services = 0;
};

struct Collector {
  std::mutex mutex;
  std::vector<Call> calls;
};

// The query is read without a null check, so failing calls must carry it too; only the result may
// be null. The strings are copied because the pointers are used only while the callback runs.
void WINAPI Collect(int32_t code, NWOS_MaincontrolQuery* query, NWOS_MainControlResult* result, void* userData) {
  auto* collector = static_cast<Collector*>(userData);
  Call call;
  call.code = code;
  call.account = qv::Utf16ToUtf8(qv::WideView(query->szAccount));
  call.password = qv::Utf16ToUtf8(qv::WideView(query->szPassword));
  call.value = query->nValue;
  call.hasResult = result != nullptr;
  if (result) {
    call.resultCode = result->code;
    call.services = result->nServicesNum;
  }
  std::lock_guard<std::mutex> lock(collector->mutex);
  collector->calls.push_back(call);
}

// The + 1 copies the terminating zero as well. Nothing checks the length, so the text and its zero
// must fit the fields. The 42 is a marker the tests expect back in the callback.
NWOS_MaincontrolQuery Query(const char16_t* account, const char16_t* password) {
  NWOS_MaincontrolQuery query = {};
  std::memcpy(query.szAccount, account, (qv::WideView(account).size() + 1) * sizeof(char16_t));
  std::memcpy(query.szPassword, password, (qv::WideView(password).size() + 1) * sizeof(char16_t));
  query.nValue = 42;
  return query;
}

class RetrieveMaincontrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_test::ResetWorld();
    service.Mount(server);
    MainControlAnswer answer;
    answer.servers = std::vector<testkit::MainControlServer>{{"im.example", "5222", "tcp"}};
    service.AddAccount("bob", "secret", answer);
    MainControlAnswer refused;
    // The "refusal" case expects this answer to arrive as code 64 without a result.
    refused.code = "3";
    service.AddAccount("mallory", "secret", refused);
  }

  // Calls the export and, when it started, waits for its task to have released everything.
  std::vector<Call> Run(NWOS_MaincontrolQuery* query, int32_t expectedReturn) {
    Collector collector;
    const size_t live = heapwell::LiveCount("Wirelane");
    EXPECT_EQ(NWOA_RetrieveMaincontrol(query, &Collect, &collector), expectedReturn);
    // The callback is awaited before the heap count: just after a return of 0 the task may have
    // allocated nothing yet, so the count alone could pass while the task still points at the
    // local collector.
    if (expectedReturn == 0) {
      EXPECT_TRUE(http_test::WaitFor([&] {
        std::lock_guard<std::mutex> lock(collector.mutex);
        return !collector.calls.empty();
      }));
    }
    EXPECT_TRUE(http_test::WaitFor([&] { return heapwell::LiveCount("Wirelane") <= live; }));
    std::lock_guard<std::mutex> lock(collector.mutex);
    return collector.calls;
  }

  qvtest::TestFolder app;
  // Declared before the server it is mounted on, so it is destroyed after it. Its salt must equal
  // the mc_salt_string of the signed-in cases.
  MainControlService service{"test-salt"};
  HttpServer server{[] {
    HttpServerOptions options;
    options.tls = true;
    return options;
  }()};
};

TEST_F(RetrieveMaincontrolTest, RefusedCallsNeverCallBack) {
  app.WriteIni("[SERVER]\nmain_control=" + server.BaseUrl() + "\n");
  struct Case {
    const char* label;
    std::optional<NWOS_MaincontrolQuery> query;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"null query", std::nullopt, nullptr},
      {"empty account", Query(u"", u"secret"), "The account is null"},
      {"empty password", Query(u"bob", u""), "The password is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    NWOS_MaincontrolQuery query = c.query.value_or(NWOS_MaincontrolQuery{});
    EXPECT_TRUE(Run(c.query ? &query : nullptr, -1).empty());
    if (c.logged) {
      EXPECT_TRUE(journo::Contains(c.logged));
    }
  }
  // The query is one that would be accepted, which leaves the null callback as the only reason for
  // -1. Run cannot be used here, as it passes Collect.
  NWOS_MaincontrolQuery query = Query(u"bob", u"secret");
  journo::ClearRecent();
  EXPECT_EQ(NWOA_RetrieveMaincontrol(&query, nullptr, nullptr), -1);
  EXPECT_TRUE(journo::Contains("The callback is null"));
  // The ini points at the running server, so an empty list shows that the refused calls sent it no
  // query.
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(RetrieveMaincontrolTest, CallsBackExactlyOnce) {
  struct Case {
    const char* label;
    std::string settings;
    const char16_t* account;
    int32_t code;
    bool hasResult;
    uint32_t services;
  };
  const std::string signedIn = "[SERVER]\nmc_salt_string=test-salt\nmain_control=" + server.BaseUrl() + "\n";
  // The export returns 0 in all four cases; failures show only in the callback's code. "wrong
  // sign" differs from "answer" just by leaving out the salt, and gets 59 instead of 0.
  const std::vector<Case> cases = {
      {"answer", signedIn, u"bob", 0, true, 1},
      {"refusal", signedIn, u"mallory", 64, false, 0},
      {"wrong sign", "[SERVER]\nmain_control=" + server.BaseUrl() + "\n", u"bob", 59, false, 0},
      {"no location at all", "", u"bob", 54, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    app.WriteIni(c.settings);
    NWOS_MaincontrolQuery query = Query(c.account, u"secret");
    const std::vector<Call> calls = Run(&query, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[0].account, qv::Utf16ToUtf8(qv::WideView(c.account)));
    EXPECT_EQ(calls[0].password, "secret");
    EXPECT_EQ(calls[0].value, 42);
    EXPECT_EQ(calls[0].hasResult, c.hasResult);
    if (c.hasResult) {
      EXPECT_EQ(calls[0].resultCode, 0);
      EXPECT_EQ(calls[0].services, c.services);
    }
  }
}

}  // namespace
}  // namespace wirelane
