#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "Owned.h"
#include "testkit/SilentResolver.h"
#include "win32/textconv.h"

namespace {

struct ClassCase {
  std::string text;
  int kind;  // 0 IPv4, 2 domain name, 3 IPv6, 1 anything else
};

TEST(BasewellAddress, ClassifiesAddressTexts) {
  const std::vector<ClassCase> cases = {
      {"192.168.1.10", 0},  {"0.0.0.0", 0},         {"255.255.255.255", 0}, {"8.8.8.8", 0},
      {"example.com", 2},   {"im.example.com.", 2}, {"localhost", 2},       {"a-b_c.x9", 2},
      {"1.2.3.4.example", 2}, {"::1", 3},           {"[fe80::1]", 3},       {"2001:db8::8:800:200c:417a", 3},
      {"", 1},              {"256.1.1.1", 1},       {"1.2.3", 1},           {"1.2.3.4.5", 1},
      {"1.2.3.4 ", 1},      {"-bad.com", 1},        {"bad-.com", 1},        {"a..b", 1},
      {"has space.com", 1}, {"\xe4\xb8\xad.com", 1}, {std::string(64, 'a') + ".com", 1},
      {"host:80", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, PALA_CheckIPAddr(c.text.c_str())) << c.text;
    EXPECT_EQ(c.kind, PALA_CheckIPAddrW(qv::Utf8ToUtf16(c.text).c_str())) << c.text;
  }
  EXPECT_EQ(1, PALA_CheckIPAddr(nullptr));
  EXPECT_EQ(1, PALA_CheckIPAddrW(nullptr));
}

TEST(BasewellAddress, ClassifiesPublicAndPrivateRanges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},      {"1.1.1.1", true},         {"172.32.0.1", true},     {"100.128.0.1", true},
      {"10.1.2.3", false},    {"172.16.0.1", false},     {"172.31.255.255", false}, {"192.168.0.1", false},
      {"127.0.0.1", false},   {"169.254.10.1", false},   {"100.64.0.1", false},    {"0.1.2.3", false},
      {"224.0.0.1", false},   {"255.255.255.255", false}, {"192.0.2.1", false},    {"198.18.0.1", false},
      {"not an address", false}, {"::1", false},
  };
  for (const auto& [address, isPublic] : cases) EXPECT_EQ(isPublic, basewell::IsPublicIPv4(address)) << address;
}

TEST(BasewellAddress, SplitsDottedAddresses) {
  INT numbers[4] = {};
  EXPECT_EQ(0, PALA_IPStr2Int(u"10.20.30.240", numbers));
  EXPECT_EQ(10, numbers[0]);
  EXPECT_EQ(20, numbers[1]);
  EXPECT_EQ(30, numbers[2]);
  EXPECT_EQ(240, numbers[3]);
  for (const char16_t* bad : {u"1.2.3", u"host.com", u"1.2.3.999", u""}) EXPECT_NE(0, PALA_IPStr2Int(bad, numbers));
  EXPECT_NE(0, PALA_IPStr2Int(nullptr, numbers));
}

TEST(BasewellAddress, ResolvesHostsToIPv4Addresses) {
  char narrow[128] = "stale";
  EXPECT_EQ(0, PALA_GetIPByHost("localhost", narrow, 128));
  EXPECT_EQ(0, PALA_CheckIPAddr(narrow)) << narrow;
  EXPECT_EQ(0, PALA_GetIPByHost("10.0.0.7", narrow, 128));
  EXPECT_STREQ("10.0.0.7", narrow);
  WCHAR wide[128];
  EXPECT_EQ(0, PALA_GetIPByHostW(u"127.0.0.1", wide, 128));
  EXPECT_EQ(u"127.0.0.1", std::u16string(wide));
  // The reserved ".invalid" domain never resolves.
  EXPECT_NE(0, PALA_GetIPByHost("no-such-host.invalid", narrow, 128));
  EXPECT_STREQ("", narrow);
  // An address that does not fit is not cut.
  EXPECT_NE(0, PALA_GetIPByHost("10.0.0.7", narrow, 8));
  EXPECT_STREQ("", narrow);
}

// A name server that does not answer: both forms wait for the process's bounded look-up
// (which the silent resolver holds), not for the system's resolver, and answer no address
// once it gives up.
TEST(BasewellAddress, HostLookupsGoThroughTheBoundedLookup) {
  using Answer = std::pair<INT, std::string>;
  const struct {
    const char* name;
    std::function<Answer()> lookUp;
  } cases[] = {
      {"narrow",
       [] {
         char out[128] = "stale";
         const INT result = PALA_GetIPByHost("files.quorvel.test", out, 128);
         return Answer{result, out};
       }},
      {"wide",
       [] {
         WCHAR out[128] = u"stale";
         const INT result = PALA_GetIPByHostW(u"files.quorvel.test", out, 128);
         return Answer{result, qv::Utf16ToUtf8(out)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SilentResolver silent;
    auto lookup = std::async(std::launch::async, c.lookUp);
    // Held by the silent resolver, or ended without asking it.
    while (!silent.WaitAsked(1, std::chrono::milliseconds(20)) &&
           lookup.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    EXPECT_EQ(silent.Names(), std::vector<std::string>{"files.quorvel.test"}) << "the system's resolver was asked";
    silent.Release();
    const Answer answer = lookup.get();
    EXPECT_NE(0, answer.first);
    EXPECT_EQ("", answer.second);
  }
}

TEST(BasewellAddress, ReportsAdaptersConsistently) {
  WCHAR ip[20];
  if (PALA_GetLocalIpW(ip, 20) == 0) {
    const std::string address = qv::Utf16ToUtf8(ip);
    EXPECT_EQ(0, PALA_CheckIPAddr(address.c_str()));
    EXPECT_NE("127.0.0.1", address);
  } else {
    EXPECT_EQ(u"", std::u16string(ip));
  }
  WCHAR mac[64];
  if (PALA_GetAdapterMac(mac, 64) == 0) {
    const std::u16string text(mac);
    ASSERT_EQ(17u, text.size());
    for (size_t i = 2; i < 17; i += 3) EXPECT_EQ(u'-', text[i]);
  }
  WCHAR tiny[4];
  EXPECT_NE(0, PALA_GetAdapterMac(tiny, 4));
}

TEST(BasewellAddress, PublicNetworkAnswerCanBeForced) {
  basewell::SetPublicNetworkOverride(true);
  EXPECT_EQ(0, PALA_IsOnPublicNetwork());
  basewell::SetPublicNetworkOverride(false);
  EXPECT_EQ(1, PALA_IsOnPublicNetwork());
  basewell::SetPublicNetworkOverride(std::nullopt);
  const int answer = PALA_IsOnPublicNetwork();
  EXPECT_TRUE(answer == 0 || answer == 1);
}

struct ProxyCase {
  const char* variable;
  std::u16string host;
  int port;
  bool enabled;
};

TEST(BasewellAddress, ReadsTheSystemProxyFromTheEnvironment) {
  const std::vector<ProxyCase> cases = {
      {"http://proxy.corp:3128", u"proxy.corp", 3128, true},
      {"http://user:secret@10.1.1.1:8080/", u"10.1.1.1", 8080, true},
      {"proxy.corp", u"proxy.corp", 80, true},
      {"https://secure.proxy", u"secure.proxy", 443, true},
      {"http://[::1]:8888", u"::1", 8888, true},
      {"", u"", 0, false},
      {"http://:8080", u"", 0, false},
      {"http://host:99999", u"", 0, false},
      {"http://host:12ab", u"", 0, false},
  };
  for (const auto& c : cases) {
    setenv("http_proxy", c.variable, 1);
    unsetenv("HTTP_PROXY");
    WCHAR host[512] = u"stale";
    INT port = -1;
    BOOL enabled = -1;
    EXPECT_EQ(0, PALA_GetIEProxyInfo(host, 512, &port, &enabled)) << c.variable;
    EXPECT_EQ(c.host, std::u16string(host)) << c.variable;
    EXPECT_EQ(c.port, port) << c.variable;
    EXPECT_EQ(c.enabled, enabled != 0) << c.variable;
  }
  setenv("http_proxy", "http://a-rather-long-proxy-name.example:3128", 1);
  WCHAR small[8];
  INT port = 0;
  BOOL enabled = 0;
  EXPECT_NE(0, PALA_GetIEProxyInfo(small, 8, &port, &enabled));
  EXPECT_FALSE(enabled);
  unsetenv("http_proxy");
}

}  // namespace
