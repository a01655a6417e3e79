/*
 * Runs location queries from the account to the finished status against servers in the same
 * process, and checks the sign and the location list on their own. The fixture resets shared
 * state, fixes the random source and writes eimtest.ini; a Location serves bob's answer; a
 * QueryRun starts a query and waits for its end. The tests then read the status, the record, the
 * calls the service saw and the recent log lines. Settings, proxy and random source must be in
 * place before a QueryRun is built, because its constructor starts the query.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "MainControlTestSupport.h"
#include "core/http/EngineSettings.h"
#include "core/http/TempLog.h"
#include "core/maincontrol/ControlContentParser.h"
#include "core/maincontrol/MainControlRequest.h"
#include "core/maincontrol/MCRequest.h"
#include "core/maincontrol/MainControlSign.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/MainControlService.h"
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

using testkit::HttpServer;
using testkit::HttpServerOptions;
using testkit::MainControlAnswer;
using testkit::MainControlService;

constexpr const char* kSalt = "test-salt";

std::string Utf8(const char16_t* text) { return text ? qv::Utf16ToUtf8(qv::WideView(text)) : std::string(); }

HttpServerOptions Tls() {
  HttpServerOptions options;
  options.tls = true;
  return options;
}

// The application's proxy settings: a kind and a port on 127.0.0.1.
void UseProxy(int32_t kind, uint16_t port) {
  NWOS_ProxyInfo settings = {};
  settings.nProxyType = kind;
  // The size of the literal includes its terminator: 10 units, 20 bytes.
  std::memcpy(settings.szAddress, u"127.0.0.1", sizeof(u"127.0.0.1"));
  settings.nPort = port;
  NWO_SetProxySettings(&settings, nullptr);
}

// Only the parity matters to the walk: 7 puts libcurl first, 8 puts WinInet first, wherever
// libcurl is switched on.
int32_t Odd() { return 7; }
int32_t Even() { return 8; }

// Two servers are part of the contract: AnswersAndRefusalsEndTheWalk counts them to tell that the
// second location's record was taken.
MainControlAnswer Servers() {
  MainControlAnswer answer;
  answer.locator = "loc-1";
  answer.gateway = "https://gw.example/";
  answer.dns = std::vector<testkit::MainControlDns>{{"im.example", "10.1.1.1"}};
  answer.servers = std::vector<testkit::MainControlServer>{{"im.example", "5222", "tcp"}, {"ws.example", "445", "ws"}};
  return answer;
}

// Copies each text with its terminator, so bob takes 4 units or 8 bytes. The texts must fit the
// record's arrays. Neither may be null, since their length is measured first.
NWOS_LoginAccount Account(const char16_t* name, const char16_t* password, bool personal = false) {
  NWOS_LoginAccount account = {};
  std::memcpy(account.szAccount, name, (qv::WideView(name).size() + 1) * sizeof(char16_t));
  std::memcpy(account.szPassword, password, (qv::WideView(password).size() + 1) * sizeof(char16_t));
  account.bPersonal = personal ? 1 : 0;
  return account;
}

// A location service that knows bob, on a server of its own (HTTPS unless told). The
// service is declared first: the server's handlers use it until the server has stopped.
struct Location {
  explicit Location(HttpServerOptions options = Tls(), const char* prefix = "") : server(options) {
    service.Mount(server, prefix);
    // The name and password must match what the tests pass to Account, or the service would not
    // know the caller.
    service.AddAccount("bob", "secret", Servers());
  }
  MainControlService service{kSalt};
  HttpServer server;
};

// One query from start to done.
struct QueryRun {
  // A refused query leaves finished false without waiting, and so does a wait that runs out. Tests
  // that need a result therefore assert finished before they read the request.
  explicit QueryRun(const NWOS_LoginAccount& account) {
    log = new CTempLog();
    request = new CMainControlRequest(log);
    started = request->Query(&account);
    if (started) finished = http_test::WaitFor([&] { return request->done(); });
  }
  // Runs at the end of the scope even when an ASSERT leaves the test early, so both references are
  // given back on that path too.
  ~QueryRun() {
    request->Release();
    log->Release();
  }
  // A copy would release the same request and log a second time.
  QueryRun(const QueryRun&) = delete;
  QueryRun& operator=(const QueryRun&) = delete;

  std::string LoginLog() const { return qv::Utf16ToUtf8(log->Text()); }

  CTempLog* log;
  CMainControlRequest* request;
  bool started = false;
  bool finished = false;
};

class MainControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_test::ResetWorld();
    MC_SetRandomSource(&Odd);
    // The proxy settings outlive a single test; a zeroed record clears what an earlier one set
    // with UseProxy.
    NWOS_ProxyInfo none = {};
    NWO_SetProxySettings(&none, nullptr);
  }
  void TearDown() override { MC_SetRandomSource(nullptr); }

  // eimtest.ini with the salt, the locations and further lines.
  void Settings(const std::string& locations, const std::string& more = "") {
    // Without locations the main_control key is left out altogether, which sends the query to the
    // address library. The further lines come last, so they can open a section of their own such
    // as [TEST].
    std::string text = "[SERVER]\nmc_salt_string=" + std::string(kSalt) + "\n";
    if (!locations.empty()) text += "main_control=" + locations + "\n";
    app.WriteIni(text + more);
  }

  qvtest::TestFolder app;
};

// ---- the sign ----

TEST(MainControlSign, MatchesIndependentVectors) {
  struct Case {
    const char* label;
    const char16_t* password;
    const char16_t* name;
    const char* salt;
    const char* sign;  // computed outside: sha1(encoded name + encoded password + salt)
  };
  // The name and password are encoded before hashing, so the second case hashes
  // alice%40example.com, then p%26ss%20w0rd, then the salt. An empty or null password or an empty
  // name gives an empty sign, not the hash of what is left.
  const std::vector<Case> cases = {
      {"plain", u"secret", u"bob", "test-salt", "347df40f7d860c038a70ec145d1fe28aa41802b1"},
      {"encoded texts", u"p&ss w0rd", u"alice@example.com", kMainControlDefaultSalt,
       "4e8861e19a739f0e6556d5608b611628e092c02d"},
      {"wide name", u"pw", u"\u5f20\u4e09", "test-salt", "cd02b150ce55fe3614870a5f7120a6833805055c"},
      {"empty password", u"", u"bob", "test-salt", ""},
      {"empty name", u"secret", u"", "test-salt", ""},
      {"null password", nullptr, u"bob", "test-salt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_STREQ(mc_make_sign_with_salt(c.password, c.name, c.salt).c_str(), c.sign);
  }
}

TEST_F(MainControlTest, SignTakesTheSaltOfTheSettings) {
  // With no salt in the file the default one applies, so this is the same sign as in the encoded
  // vector above. Once Settings writes test-salt, the sign of the plain vector is due, which shows
  // that the file is read anew.
  app.WriteIni("");
  EXPECT_STREQ(mc_make_sign(u"p&ss w0rd", u"alice@example.com").c_str(), "4e8861e19a739f0e6556d5608b611628e092c02d");
  Settings("");
  EXPECT_STREQ(mc_make_sign(u"secret", u"bob").c_str(), "347df40f7d860c038a70ec145d1fe28aa41802b1");
}

// ---- the location list ----

TEST(MainControlLocations, FromTheSetting) {
  struct Want {
    std::string host;
    uint16_t port;
    int32_t scheme;
    std::string path;
  };
  struct Case {
    const char* label;
    const char16_t* setting;
    bool personal;
    std::vector<Want> locations;
  };
  // An item without a scheme becomes https, kind 1, on port 443; http is kind 2. The login path is
  // appended to the item's own, so srv2:8443/mc gives /mc/client/vuv/login, and a closing slash is
  // not doubled. A personal account changes only the last part, to login2.
  const std::vector<Case> cases = {
      {"two items", u"srv1,srv2:8443/mc", false,
       {{"srv1", 443, 1, "/client/vuv/login"}, {"srv2", 8443, 1, "/mc/client/vuv/login"}}},
      {"an empty item ends the list", u"srv1,,srv2", false, {{"srv1", 443, 1, "/client/vuv/login"}}},
      {"a path ending in a slash", u"http://srv3:8080/a/", false, {{"srv3", 8080, 2, "/a/client/vuv/login"}}},
      {"personal account", u"https://srv4", true, {{"srv4", 443, 1, "/client/vuv/login2"}}},
      {"empty", u"", false, {}},
      {"trailing comma", u"srv5,", false, {{"srv5", 443, 1, "/client/vuv/login"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<MCLocation> locations = MC_LocationsFromSetting(c.setting, c.personal);
    // The counts must agree before the loop, which indexes both lists by the number of parsed
    // locations.
    ASSERT_EQ(locations.size(), c.locations.size());
    for (size_t i = 0; i < locations.size(); ++i) {
      EXPECT_STREQ(locations[i].host.c_str(), c.locations[i].host.c_str());
      EXPECT_EQ(locations[i].port, c.locations[i].port);
      EXPECT_EQ(locations[i].scheme, c.locations[i].scheme);
      EXPECT_STREQ(locations[i].path.c_str(), c.locations[i].path.c_str());
    }
  }
  // An item that starts with "://" has no scheme of its own either; with "https://" in
  // front it is no URL WinInet can split, and its location names no host.
  const std::vector<MCLocation> odd = MC_LocationsFromSetting(u"://srv6/x", false);
  // The item still takes a place in the list; it is not dropped for its empty host.
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_STREQ(odd[0].host.c_str(), "");
}

TEST_F(MainControlTest, DefaultLocationsComeFromTheAddressLibrary) {
  Location location(Tls(), "/mc");
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  Settings("");
  // This has to follow SetUp, whose ResetWorld resets urlatlas. The /mc prefix is both in the
  // registered address and in the service's mount, so the call below shows that the login path was
  // joined to it.
  ASSERT_TRUE(urlatlas::SetServiceUrls(u"control", {qv::Utf8ToUtf16(server.Url("/mc"))}));

  QueryRun run(Account(u"bob", u"secret"));
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.request->status(), 0);
  ASSERT_EQ(run.request->locations().size(), 1u);
  const auto calls = service.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/mc/client/vuv/login");
  EXPECT_TRUE(calls[0].signValid);
}

TEST_F(MainControlTest, QueryRefusesWithoutLocationsOrAccount) {
  Settings("");
  struct Case {
    const char* label;
    NWOS_LoginAccount account;
    const char* logged;
  };
  // Settings wrote no location and the address library was reset, so the first case has nowhere to
  // go. The other two cases concern the account itself; a null logged text means that no
  // particular line is checked.
  const std::vector<Case> cases = {
      {"no location anywhere", Account(u"bob", u"secret"), "Failed to load main control server infos."},
      {"personal account without password", Account(u"bob", u"", true), "It's a personal account but not password"},
      {"empty account", Account(u"", u"secret"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    QueryRun run(c.account);
    EXPECT_FALSE(run.started);
    // A refused query never counts as done. Code that polls done() without looking at Query's
    // return value would wait for ever.
    EXPECT_FALSE(run.request->done());
    EXPECT_EQ(run.request->status(), 53);
    if (c.logged) {
      EXPECT_TRUE(journo::Contains(c.logged, "unkown_error"));
    }
    // Picks out the first case alone: the empty account and the personal one are not checked for
    // this line.
    if (c.account.szAccount[0] && !c.account.bPersonal) {
      EXPECT_TRUE(journo::Contains("No location service info"));
    }
  }
}

// ---- the walk ----

TEST_F(MainControlTest, WalkTriesBothMethodsInBothStagesInTheInjectedOrder) {
  // Nothing listens on these ports, so every attempt fails and the walk runs to its end.
  const uint16_t closed1 = mc_test::ClosedPort();
  const uint16_t closed2 = mc_test::ClosedPort();
  const std::string locations =
      "https://127.0.0.1:" + std::to_string(closed1) + ",https://127.0.0.1:" + std::to_string(closed2);
  struct Case {
    const char* label;
    MCRandomSource random;
    const char* curlEnable;  // null: not set
    std::vector<std::string> methods;
    int32_t status;  // of the last attempt: libcurl's refused connection 53, WinInet's 54
  };
  const std::string curlHost = "Main control: curl method with host";
  const std::string nativeHost = "Main control: native method with host";
  const std::string curlIp = "Main control: curl method with ip";
  const std::string nativeIp = "Main control: native method with ip";
  // Two locations, two methods and two stages make 8 attempts; with libcurl off 4 remain. A method
  // goes through both locations before the other takes its turn, and the host stage is over before
  // the address stage begins. The status shows who came last: the odd order ends with WinInet and
  // 54, the even one with libcurl and 53.
  const std::vector<Case> cases = {
      {"odd: libcurl first", &Odd, nullptr,
       {curlHost, curlHost, nativeHost, nativeHost, curlIp, curlIp, nativeIp, nativeIp}, 54},
      {"even: WinInet first", &Even, nullptr,
       {nativeHost, nativeHost, curlHost, curlHost, nativeIp, nativeIp, curlIp, curlIp}, 53},
      {"libcurl switched off", &Odd, "0", {nativeHost, nativeHost, nativeIp, nativeIp}, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Settings(locations, c.curlEnable ? "[TEST]\ncurl_enable=" + std::string(c.curlEnable) + "\n" : "");
    MC_SetRandomSource(c.random);
    journo::ClearRecent();
    QueryRun run(Account(u"bob", u"secret"));
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished);
    // Compares the whole list, so a missing, repeated or misplaced attempt fails as well.
    EXPECT_EQ(mc_test::LinesStartingWith("Main control: "), c.methods);
    EXPECT_EQ(run.request->status(), c.status);
    EXPECT_EQ(run.request->result(), nullptr);
  }
}

TEST_F(MainControlTest, AnswersAndRefusalsEndTheWalk) {
  Location first;
  Location second;
  MainControlService& firstService = first.service;
  MainControlService& secondService = second.service;
  Settings(first.server.BaseUrl() + "," + second.server.BaseUrl());

  struct Case {
    const char* label;
    std::string reply;
    int32_t status;
    bool hasResult;
    size_t secondCalls;
  };
  MainControlAnswer code3;
  code3.code = "3";
  code3.locator = "refused";
  MainControlAnswer code1;
  code1.code = "1";
  // Whether the second location is asked depends on the first reply. Code 3 (status 64) and a
  // wrong root (55) are final, so it gets no call. Code 1 (2147483647) and a text that is not XML
  // let the walk go on, and the second location's answer then gives status 0.
  const std::vector<Case> cases = {
      {"refusal with code 3 ends the walk with the parsed record", code3.Xml(), 64, true, 0},
      {"wrong root ends the walk without a record", "<error><code>0</code></error>", 55, false, 0},
      {"code 1 moves on to the next location", code1.Xml(), 0, true, 1},
      {"a reply that is not XML moves on", "<html>busy", 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    firstService.SetReply(testkit::MainControlReply(c.reply));
    // The second service keeps its calls from case to case, so only the difference belongs to this
    // query.
    const size_t before = secondService.Calls().size();
    journo::ClearRecent();
    QueryRun run(Account(u"bob", u"secret"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.request->status(), c.status);
    ASSERT_EQ(run.request->result() != nullptr, c.hasResult);
    EXPECT_EQ(secondService.Calls().size() - before, c.secondCalls);
    if (c.status == 64) {
      EXPECT_EQ(Utf8(run.request->result()->locator), "refused");
    }
    if (c.status == 0) {
      EXPECT_EQ(run.request->result()->nServicesNum, 2u);
    }
    // The log names the unknown result only for code 1, although the query itself went on to
    // succeed.
    EXPECT_EQ(journo::Contains("Unkown the result : 2147483647"), c.reply == code1.Xml());
  }
}

TEST_F(MainControlTest, FormIsTheSameOverBothMethods) {
  Location location;
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  service.AddAccount("alice@example.com", "p&ss w0rd", Servers());
  service.AddAccount("carol", "", Servers());
  Settings(server.BaseUrl());
  // The sign is made from the encoded name and password, the same texts that stand in the form.
  // Spaces must become %20, not +, or neither the body nor the sign would match.
  const std::string aliceForm =
      "action=location&client=windows&type=user&name=alice%40example.com&password=p%26ss%20w0rd&sign=" +
      MainControlService::Sign("alice%40example.com", "p%26ss%20w0rd", kSalt);
  struct Case {
    const char* label;
    MCRandomSource random;
    NWOS_LoginAccount account;
    std::string body;
    std::string path;
  };
  // Both methods must send the same bytes. For carol the form ends after the name: the password
  // and sign fields are left out, not sent empty.
  const std::vector<Case> cases = {
      {"libcurl", &Odd, Account(u"alice@example.com", u"p&ss w0rd"), aliceForm, "/client/vuv/login"},
      {"WinInet", &Even, Account(u"alice@example.com", u"p&ss w0rd"), aliceForm, "/client/vuv/login"},
      {"personal account over libcurl", &Odd, Account(u"alice@example.com", u"p&ss w0rd", true), aliceForm,
       "/client/vuv/login2"},
      {"no password: no password and no sign", &Odd, Account(u"carol", u""),
       "action=location&client=windows&type=user&name=carol", "/client/vuv/login"},
      {"no password over WinInet", &Even, Account(u"carol", u""),
       "action=location&client=windows&type=user&name=carol", "/client/vuv/login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MC_SetRandomSource(c.random);
    const size_t before = service.Calls().size();
    QueryRun run(c.account);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.request->status(), 0);
    const auto calls = service.Calls();
    // One call more and no other: the first attempt is answered, so the walk neither repeats it
    // nor turns to the second method.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().body, c.body);
    EXPECT_EQ(calls.back().path, c.path);
    // Only the start is compared, which leaves room for parameters such as a charset.
    EXPECT_EQ(calls.back().contentType.rfind("application/x-www-form-urlencoded", 0), 0u);
  }
}

TEST_F(MainControlTest, AddressStageUsesTheRememberedAddress) {
  // The certificate names only the address, so asking by host name fails its check and the
  // address stage is the one that answers.
  testkit::CertRequest addressOnly;
  // With no DNS names in it, the certificate cannot match localhost.
  addressOnly.commonName = "127.0.0.1";
  addressOnly.dnsNames = {};
  HttpServerOptions options = Tls();
  options.cert = testkit::TestCA::Shared().Issue(addressOnly);
  Location location(options);
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  Settings("https://localhost:" + std::to_string(server.Port()));
  // The address stage takes its address from here. The location names localhost, yet the
  // certificate matches only 127.0.0.1.
  ASSERT_EQ(ADDRA_SetDnsHostIP(u"localhost", u"127.0.0.1"), 0);

  for (MCRandomSource random : {&Odd, &Even}) {
    SCOPED_TRACE(random == &Odd ? "libcurl first" : "WinInet first");
    MC_SetRandomSource(random);
    // Cleared in each round, so that the 1 checked below comes from this query and not from the
    // round before.
    ADDRA_SetUseIPConnect(0);
    journo::ClearRecent();
    QueryRun run(Account(u"bob", u"secret"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.request->status(), 0);
    EXPECT_EQ(ADDRA_IsUseIPConnect(), 1);
    const auto calls = service.Calls();
    ASSERT_FALSE(calls.empty());
    // The Host header carries the address instead of localhost, which proves that the answer came
    // in the address stage.
    EXPECT_EQ(calls.back().hostHeader, "127.0.0.1:" + std::to_string(server.Port()));
    // The odd order fails with curl by host and native by host, then curl by ip answers and ends
    // the walk. That makes the last line curl's, and in the even order WinInet's.
    EXPECT_EQ(mc_test::LinesStartingWith("Main control: ").back(),
              random == &Odd ? "Main control: curl method with ip" : "Main control: native method with ip");
  }
}

TEST_F(MainControlTest, UntrustedServersAreNotAnswers) {
  testkit::TestCA stranger;
  HttpServerOptions options = Tls();
  options.cert = stranger.LocalhostCert();
  Location location(options);
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  Settings(server.BaseUrl());

  QueryRun refused(Account(u"bob", u"secret"));
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.request->status(), 54);
  EXPECT_EQ(refused.request->result(), nullptr);
  // The certificate is refused during the handshake, before any request is sent, so the service
  // has seen no form and no password.
  EXPECT_TRUE(service.Calls().empty());

  // Only the explicit setting relaxes the check.
  qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), true});
  QueryRun relaxed(Account(u"bob", u"secret"));
  ASSERT_TRUE(relaxed.finished);
  EXPECT_EQ(relaxed.request->status(), 0);
}

TEST_F(MainControlTest, LoginLogFollowsTheAttempt) {
  Location location;
  HttpServer& server = location.server;
  Settings(server.BaseUrl());
  QueryRun run(Account(u"bob", u"secret"));
  ASSERT_TRUE(run.finished);
  const std::string log = run.LoginLog();
  const std::string start = "Start location:127.0.0.1:" + std::to_string(server.Port()) + ", proxy:()";
  // The position moves on with each match, so the lines must come in this order. The line end in
  // the search matters: without it "Location: send request" would also match the start of the
  // "successfully" line.
  size_t at = 0;
  for (const std::string& line : {start, std::string("Location: send request"),
                                  std::string("Location: send request successfully")}) {
    SCOPED_TRACE(line);
    at = log.find(line + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << log;
  }
}

TEST_F(MainControlTest, ThroughTheProxyOfTheSettings) {
  Location location;
  HttpServer& server = location.server;
  Settings(server.BaseUrl());
  testkit::HttpConnectProxy proxy;

  UseProxy(1, proxy.Port());
  // The service speaks HTTPS, so either method has to ask the proxy for a tunnel: exactly one
  // CONNECT for each query, naming the service's address and port.
  for (MCRandomSource random : {&Odd, &Even}) {
    SCOPED_TRACE(random == &Odd ? "libcurl" : "WinInet");
    MC_SetRandomSource(random);
    const size_t before = proxy.Requests().size();
    QueryRun run(Account(u"bob", u"secret"));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.request->status(), 0);
    const auto records = proxy.Requests();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().method, "CONNECT");
    EXPECT_EQ(records.back().target, "127.0.0.1:" + std::to_string(server.Port()));
  }

  // A kind the attempts cannot use: WinInet says so and goes direct.
  UseProxy(4, proxy.Port());
  // WinInet goes first so that its attempt is the one that meets the unsupported kind.
  MC_SetRandomSource(&Even);
  const size_t before = proxy.Requests().size();
  journo::ClearRecent();
  QueryRun direct(Account(u"bob", u"secret"));
  ASSERT_TRUE(direct.finished);
  EXPECT_EQ(direct.request->status(), 0);
  EXPECT_TRUE(journo::Contains("Unsupported for socket udp proxy type."));
  // An unchanged count proves that the query reached the service without the proxy.
  EXPECT_EQ(proxy.Requests().size(), before);
}

TEST_F(MainControlTest, WinInetGivesUpWhenTheProxyWantsCredentials) {
  Location location(HttpServerOptions{});  // plain HTTP, so the proxy itself answers the request
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  Settings(server.BaseUrl());
  testkit::HttpProxyOptions options;
  // UseProxy passes no user name or password, so the proxy's demand cannot be met from the
  // settings.
  options.credentials = testkit::ProxyCredentials{"user", "pw"};
  testkit::HttpConnectProxy proxy(options);
  UseProxy(1, proxy.Port());
  MC_SetRandomSource(&Even);
  // With libcurl off, the final status can only be WinInet's.
  Settings(server.BaseUrl(), "[TEST]\ncurl_enable=0\n");
  journo::ClearRecent();

  QueryRun run(Account(u"bob", u"secret"));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.request->status(), 54);
  EXPECT_TRUE(journo::Contains("retring for proxy"));
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(MainControlTest, WinInetNeedsStatus200) {
  Location location;
  HttpServer& server = location.server;
  MainControlService& service = location.service;
  Settings(server.BaseUrl(), "[TEST]\ncurl_enable=0\n");
  MC_SetRandomSource(&Even);
  // The body is a complete, valid answer, so the failure can come only from the status 500.
  service.SetReply(testkit::MainControlReply(Servers().Xml(), 500));
  QueryRun failed(Account(u"bob", u"secret"));
  ASSERT_TRUE(failed.finished);
  EXPECT_EQ(failed.request->status(), 54);
  EXPECT_EQ(failed.request->result(), nullptr);

  // The opposite case: the status is right but the body is empty, and that is a failed attempt
  // too.
  service.SetReply(testkit::MainControlReply("", 200));
  QueryRun empty(Account(u"bob", u"secret"));
  ASSERT_TRUE(empty.finished);
  EXPECT_EQ(empty.request->status(), 54);
}

TEST_F(MainControlTest, WinInetRefusesAnAddressNoHostNameCanHave) {
  Settings("");
  // Query is never called on this request; it only serves as the owner the attempts below are
  // built with.
  CMainControlRequest* request = new CMainControlRequest(nullptr);
  const NWOS_LoginAccount account = Account(u"bob", u"secret");
  struct Case {
    const char* label;
    size_t length;
    bool refused;
  };
  // The limit is inclusive: kMaxAddress bytes pass the check and kMaxAddress + 1 do not.
  for (const Case& c : {Case{"longest host name", CMCRequestWIN::kMaxAddress, false},
                        Case{"one byte more", CMCRequestWIN::kMaxAddress + 1, true},
                        Case{"far too long", 4096, true}}) {
    SCOPED_TRACE(c.label);
    MCLocation location;
    location.host.assign(std::string(c.length, 'a').c_str());
    location.port = mc_test::ClosedPort();
    location.scheme = 1;
    location.path.assign("/client/vuv/login");
    journo::ClearRecent();
    CMCRequestWIN attempt(request);
    // All three lengths end in 54, the accepted one because it cannot connect. Only the log line
    // checked next tells a refusal from a failed connection.
    EXPECT_EQ(attempt.OpenRequest(&account, location, false), 54);
    EXPECT_EQ(journo::Contains("the address is too long"), c.refused);
  }
  // The attempts were built on this request, and the last of them is gone by the end of the loop,
  // so the reference can be given back here.
  request->Release();
}

}  // namespace
}  // namespace wirelane
