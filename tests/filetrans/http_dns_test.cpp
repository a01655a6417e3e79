// The HTTP DNS resolver of the curl transfers against the loopback HTTP DNS service: its
// servers and time limits from eimtest.ini, its cache, and services that answer nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "TransferFixture.h"
#include "filetrans/HttpDNS.h"
#include "testkit/TcpServer.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"

namespace wirelane::test {
namespace {

// The lookups ask the services eimtest.ini names.
std::string ServersIni(const std::vector<std::string>& addresses, const std::string& more = "") {
  std::string servers;
  char name = 'a';
  for (const std::string& address : addresses) {
    if (!servers.empty()) servers += ", ";
    servers += std::string("dns-") + name++ + ".example=" + address;
  }
  return "[FT]\nhttpdns_servers=" + servers + "\nhttpdns_host=" + testkit::kHttpDnsServiceHost + "\n" + more;
}

class HttpDns : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    ADDRA_SetUseHttpDNS(1);
    // No earlier test's answer is in the cache, nor its services' silence.
    CHttpDNS::GetInstance().ClearHost(CHttpDNS::GetInstance().CachedHost().c_str());
    CHttpDNS::GetInstance().ForgetUnanswered();
  }
  void TearDown() override { ADDRA_SetUseHttpDNS(0); }
};

TEST_F(HttpDns, SettingsComeFromEimtestIniWithTheDeploymentsValuesAsDefaults) {
  const std::vector<std::pair<std::string, std::string>> kDeployment = {
      {"httpdns1.quorvel-dns.example", "203.0.113.10"},
      {"httpdns2.quorvel-dns.example", "203.0.113.11"},
      {"httpdns3.quorvel-dns.example", "203.0.113.12"}};
  struct Case {
    const char* name;
    std::string ini;
    std::vector<std::pair<std::string, std::string>> servers;
    std::string host;
    int32_t connectMs;
    int32_t seconds;
  } cases[] = {
      {"none",
       "",
       kDeployment,
       "httpdns.quorvel-dns.example",
       2000,
       5},
      {"all",
       "[FT]\nhttpdns_servers= one.example=10.0.0.1 ,two.example, three.example=10.0.0.3:8443\n"
       "httpdns_host=service.example\nhttpdns_connect_timeout=700\nhttpdns_timeout=3\n",
       {{"one.example", "10.0.0.1"}, {"two.example", ""}, {"three.example", "10.0.0.3:8443"}},
       "service.example",
       700,
       3},
      {"nothing usable", "[FT]\nhttpdns_servers= , =10.0.0.9\nhttpdns_connect_timeout=-4\nhttpdns_timeout=0\n",
       kDeployment,
       "httpdns.quorvel-dns.example",
       2000,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestIni ini(c.ini);
    const CHttpDNS::Settings settings = CHttpDNS::ReadSettings();
    std::vector<std::pair<std::string, std::string>> servers;
    for (const CHttpDNS::Server& server : settings.servers) servers.emplace_back(server.name, server.fallback);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(settings.serviceHost, c.host);
    EXPECT_EQ(settings.connectTimeoutMs, c.connectMs);
    EXPECT_EQ(settings.timeoutSeconds, c.seconds);
  }
}

TEST_F(HttpDns, LookupCacheAndClear) {
  testkit::HttpDnsService service;
  service.SetAnswer("files.example", {"10.1.2.3", "10.1.2.4"}, 600);
  const TestIni ini(ServersIni({service.Address(), service.Address()}));
  CHttpDNS& dns = CHttpDNS::GetInstance();
  EXPECT_EQ(CHttpDNS::GetHostFromUrl("https://files.example:8443/serv/x?y=1"), "files.example");
  EXPECT_EQ(CHttpDNS::GetHostFromUrl("files.example:80/a"), "files.example");

  EXPECT_EQ(dns.GetIpByHost("https://files.example:8443/serv"), "10.1.2.3");
  EXPECT_EQ(service.QueryCount(), 1u);
  EXPECT_EQ(service.http().Requests()[0].Header("Host"), testkit::kHttpDnsServiceHost);
  // Within the time to live the cache answers.
  EXPECT_EQ(dns.GetIpByHost("files.example"), "10.1.2.3");
  EXPECT_EQ(service.QueryCount(), 1u);
  // A host the service does not know is tried at every server and changes nothing.
  EXPECT_EQ(dns.GetIpByHost("other.example"), "");
  EXPECT_EQ(service.QueryCount(), 3u);
  EXPECT_EQ(dns.CachedHost(), "files.example");
  // A failed transfer over the address forgets it; the next lookup asks again.
  dns.ClearHost("10.1.2.3");
  EXPECT_EQ(dns.CachedAddress(), "");
  EXPECT_EQ(dns.GetIpByHost("files.example"), "10.1.2.3");
  EXPECT_EQ(service.QueryCount(), 4u);
  // Switched off, nothing is asked.
  ADDRA_SetUseHttpDNS(0);
  EXPECT_EQ(dns.GetIpByHost("fresh.example"), "");
  EXPECT_EQ(service.QueryCount(), 4u);
}

// An answer that names no address for the host leaves none cached for it: the old address
// is not used again on the strength of the new answer's time to live.
TEST_F(HttpDns, AnAnswerWithoutAddressesForgetsTheOldOne) {
  testkit::HttpDnsService service;
  const TestIni ini(ServersIni({service.Address()}));
  CHttpDNS& dns = CHttpDNS::GetInstance();
  // A time to live of 0: the next lookup asks again.
  service.SetAnswer("files.example", {"10.1.2.3"}, 0);
  EXPECT_EQ(dns.GetIpByHost("files.example"), "10.1.2.3");
  service.SetAnswer("files.example", {}, 600);
  EXPECT_EQ(dns.GetIpByHost("files.example"), "");
  EXPECT_EQ(dns.CachedAddress(), "");
  EXPECT_EQ(dns.GetIpByHost("files.example"), "");
  EXPECT_EQ(service.QueryCount(), 3u);
}

class HttpDnsTransfer : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    ADDRA_SetUseHttpDNS(1);
    CHttpDNS::GetInstance().ForgetUnanswered();
  }
  void TearDown() override {
    ADDRA_SetUseHttpDNS(0);
    TransferFixture::TearDown();
  }
};

// HTTP DNS services that take the connection and answer nothing: each lookup gives up
// within the time limits of eimtest.ini and the download goes to the file server by its name.
TEST_F(HttpDnsTransfer, SilentServicesGiveUpWithinTheirLimitsAndTheDownloadGoesByName) {
  auto silent = std::make_unique<testkit::TcpServer>();
  const TestIni ini(ServersIni({silent->Address(), silent->Address(), silent->Address()},
                               "httpdns_connect_timeout=1000\nhttpdns_timeout=1\n"));
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(50000, 71);
  server.PutFile("fs-down", bytes);
  const auto local = folder.path() / "by-name.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  const auto began = std::chrono::steady_clock::now();
  // The start (on a thread of its own, so that a start that never ends fails the test
  // instead of hanging it) leaves the lookups to the download's thread.
  std::future<void> started = std::async(std::launch::async, [&] { StartHttpDownload(task, server.Host()); });
  const bool ended = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) silent.reset();  // the lookups fail once their connections are gone
  started.get();
  ASSERT_TRUE(ended) << "the start did not end";
  const auto result = WaitFor(135, 0, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result);
  EXPECT_GE(silent->AcceptedCount(), 3u);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(result->code, 0);
  EXPECT_TRUE(ReadFile(local) == bytes);
  EXPECT_EQ(server.Requests("download").size(), 1u);
}

// The lookups of a transfer run on its own thread: its start (which the transmitter runs
// under its task lock) returns while the services still say nothing, and a stop ends the
// lookup in progress at once.
TEST_F(HttpDnsTransfer, TheStartDoesNotWaitForTheLookupAndAStopEndsIt) {
  auto silent = std::make_unique<testkit::TcpServer>();
  const TestIni ini(ServersIni({silent->Address(), silent->Address(), silent->Address()},
                               "httpdns_connect_timeout=20000\nhttpdns_timeout=20\n"));
  const std::string bytes = RandomBytes(5000, 72);
  CTaskRecverWithTaskInfo* task = NewRecvTask(folder.path() / "waits.bin", bytes);
  std::future<void> started = std::async(std::launch::async, [&] { StartHttpDownload(task, "127.0.0.1:9"); });
  const bool ended = started.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) silent.reset();
  started.get();
  ASSERT_TRUE(ended) << "the start waited for the lookup";
  ASSERT_TRUE(silent->WaitAccepted(1));
  const auto stopping = std::chrono::steady_clock::now();
  tasks.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_EQ(silent->AcceptedCount(), 1u);
}

// Services that answered nothing are not asked again for a while: the next lookups answer
// at once, by name, and the services are asked again once the pause is over.
TEST_F(HttpDns, ServicesThatAnsweredNothingAreLeftAloneForAWhile) {
  testkit::TcpServer silent;
  const TestIni ini(ServersIni({silent.Address(), silent.Address()}, "httpdns_connect_timeout=1000\nhttpdns_timeout=1\n"));
  CHttpDNS& dns = CHttpDNS::GetInstance();
  qv::clock::UseVirtual();
  EXPECT_EQ(dns.GetIpByHost("files.example"), "");
  ASSERT_TRUE(silent.WaitAccepted(2));
  const auto asking = std::chrono::steady_clock::now();
  EXPECT_EQ(dns.GetIpByHost("files.example"), "");
  EXPECT_EQ(dns.GetIpByHost("other.example"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - asking, std::chrono::milliseconds(900));
  EXPECT_EQ(silent.AcceptedCount(), 2u);
  qv::clock::Advance(CHttpDNS::kUnansweredPauseMs);
  EXPECT_EQ(dns.GetIpByHost("files.example"), "");
  EXPECT_TRUE(silent.WaitAccepted(4));
  qv::clock::UseReal();
}

}  // namespace
}  // namespace wirelane::test
