/*
 * Runs reply texts through CControlContentParser and compares the status and the record with
 * written-out expectations. Cases() pairs a text, built by testkit's MainControlAnswer or spelled
 * out where the XML must be odd, with an Expected; AnswerForms parses them in turn and also
 * duplicates the record. The second test parses one full reply under both values of the global
 * g_subaccountInfoDisabled, on which the logged host lines depend.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/maincontrol/ControlContentParser.h"
#include "journo/journo.h"
#include "records/NWOS.h"
#include "testkit/MainControlService.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Null becomes nullopt rather than an empty string, so a field the parser left unset cannot pass
// for one that came empty.
std::optional<std::string> Text(const char16_t* text) {
  if (!text) return std::nullopt;
  return qv::Utf16ToUtf8(qv::WideView(text));
}

struct Service {
  std::string host;
  uint16_t port;
  std::string proto;
  int32_t nProto;
};

// The defaults describe a record with a status and nothing else: {0} expects a record whose texts
// are null and whose lists are empty, while {55, false} expects the parser to hold no record.
struct Expected {
  int32_t status;
  bool hasResult = true;
  std::optional<std::string> locator{};
  std::optional<std::string> gateway{};
  std::vector<std::pair<std::string, std::string>> dns{};
  std::vector<Service> services{};
  std::optional<std::string> accountId{};
  std::optional<std::string> imId{};
  std::optional<std::string> lumCode{};
};

struct Case {
  const char* label;
  std::string reply;
  Expected expected;
};

testkit::MainControlAnswer WithCode(const char* code) {
  testkit::MainControlAnswer answer;
  answer.code = code;
  return answer;
}

testkit::MainControlAnswer Full() {
  testkit::MainControlAnswer answer;
  answer.locator = "locator.example";
  answer.gateway = "https://gw.example:8443/";
  answer.dns = std::vector<testkit::MainControlDns>{{"im.example", "10.0.0.1"}, {"ws.example", "10.0.0.2"}};
  answer.hasAccount = true;
  answer.accountId = "u-1";
  answer.imId = "im-1";
  answer.lumCode = "lum-1";
  answer.servers = std::vector<testkit::MainControlServer>{{"im.example", "5222", "tcp"},
                                                            {"im.example", "443", "https"},
                                                            {"ws.example", "445", "WS"},
                                                            {"\xE5\xBC\xA0.example", "70000", "udp"}};
  return answer;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The protocol text is kept as it came while nProto classifies it: tcp is 1, https 3, WS 4 in
  // spite of its capitals, and udp 0. Port 70000 does not fit 16 bits and wraps to 70000 - 65536 =
  // 4464 instead of failing the reply.
  cases.push_back({"full answer",
                   Full().Xml(),
                   {0, true, "locator.example", "https://gw.example:8443/",
                    {{"im.example", "10.0.0.1"}, {"ws.example", "10.0.0.2"}},
                    {{"im.example", 5222, "tcp", 1},
                     {"im.example", 443, "https", 3},
                     {"ws.example", 445, "WS", 4},
                     {"\xE5\xBC\xA0.example", static_cast<uint16_t>(70000), "udp", 0}},
                    "u-1", "im-1", "lum-1"}});
  testkit::MainControlAnswer upper = Full();
  upper.root = "RESULT";
  // A copy, not a reference: the next push_back may move the vector's elements.
  Expected upperExpected = cases.front().expected;
  cases.push_back({"root RESULT in capitals", upper.Xml(), upperExpected});
  // The root's name counts too: code 0 under error still gives 55, the status of a missing or
  // empty code, and no record.
  cases.push_back({"root error", "<error><code>0</code></error>", {55, false}});
  cases.push_back({"no code", "<location><locator>x</locator></location>", {55, false}});
  cases.push_back({"empty code", "<location><code></code></location>", {55, false}});
  cases.push_back({"not XML", "this is not xml", {53, false}});
  // The code is readable here, but the root never closes, so the text gives 53 like one that is
  // not XML.
  cases.push_back({"unfinished root", "<location><code>0</code>", {53, false}});
  cases.push_back({"code 0 without servers", WithCode("0").Xml(), {0}});
  // Codes 1, 9 and -2 share 2147483647, the largest int32_t. A record is still expected, as for
  // the other refusals.
  cases.push_back({"code 1", WithCode("1").Xml(), {2147483647}});
  cases.push_back({"code 2", WithCode("2").Xml(), {57}});
  cases.push_back({"code 3", WithCode("3").Xml(), {64}});
  cases.push_back({"code 4", WithCode("4").Xml(), {59}});
  cases.push_back({"code 5", WithCode("5").Xml(), {58}});
  cases.push_back({"code 6", WithCode("6").Xml(), {61}});
  cases.push_back({"code 7", WithCode("7").Xml(), {62}});
  cases.push_back({"code 8", WithCode("8").Xml(), {63}});
  cases.push_back({"code 9", WithCode("9").Xml(), {2147483647}});
  cases.push_back({"negative code", WithCode("-2").Xml(), {2147483647}});
  cases.push_back({"code with trailing text reads its leading digits", WithCode("5 refused").Xml(), {58}});

  // The third member names the element. The note entry is dropped and ITEM is taken, so three
  // entries give two addresses.
  testkit::MainControlAnswer mixedDns;
  mixedDns.dns = std::vector<testkit::MainControlDns>{
      {"a.example", "10.0.0.1", "item"}, {"n.example", "10.0.0.9", "note"}, {"b.example", "10.0.0.2", "ITEM"}};
  cases.push_back({"dns items match without regard to case",
                   mixedDns.Xml(),
                   {0, true, std::nullopt, std::nullopt, {{"a.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}}}});

  // Here Item is not taken for item, so only the first of the two servers remains.
  testkit::MainControlAnswer mixedServers;
  mixedServers.servers =
      std::vector<testkit::MainControlServer>{{"a.example", "5222", "tcp", "item"}, {"b.example", "80", "http", "Item"}};
  cases.push_back({"server items match exactly",
                   mixedServers.Xml(),
                   {0, true, std::nullopt, std::nullopt, {}, {{"a.example", 5222, "tcp", 1}}}});

  // A missing port reads as 0 and a missing proto as kind 0; the server is still listed.
  cases.push_back({"server without port or proto",
                   "<location><code>0</code><vuv-server><item host='h.example'/></vuv-server></location>",
                   {0, true, std::nullopt, std::nullopt, {}, {{"h.example", 0, "", 0}}}});
  cases.push_back({"empty account element",
                   "<location><code>0</code><account/></location>",
                   {0}});
  return cases;
}

TEST(ControlContentParser, AnswerForms) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    CControlContentParser parser;
    EXPECT_EQ(parser.ParseReply(c.reply.c_str()), c.expected.status);
    const NWOS_MainControlResult* result = parser.result();
    ASSERT_EQ(result != nullptr, c.expected.hasResult);
    if (!result) continue;
    EXPECT_EQ(result->code, c.expected.status);
    EXPECT_EQ(Text(result->locator), c.expected.locator);
    EXPECT_EQ(Text(result->gateway), c.expected.gateway);
    EXPECT_EQ(Text(result->account.sID), c.expected.accountId);
    EXPECT_EQ(Text(result->account.im_id), c.expected.imId);
    EXPECT_EQ(Text(result->account.lum_code), c.expected.lumCode);
    ASSERT_EQ(result->dnsNum, c.expected.dns.size());
    for (size_t i = 0; i < c.expected.dns.size(); ++i) {
      EXPECT_EQ(Text(result->dns[i].domain), c.expected.dns[i].first);
      EXPECT_EQ(Text(result->dns[i].ip), c.expected.dns[i].second);
    }
    ASSERT_EQ(result->nServicesNum, c.expected.services.size());
    for (size_t i = 0; i < c.expected.services.size(); ++i) {
      const Service& want = c.expected.services[i];
      EXPECT_EQ(Text(result->pServices[i].cHost), want.host);
      EXPECT_EQ(result->pServices[i].wPort, want.port);
      // A null proto and an empty one both satisfy an expected empty text.
      EXPECT_EQ(Text(result->pServices[i].cProto).value_or(""), want.proto);
      EXPECT_EQ(result->pServices[i].nProto, want.nProto);
    }
    EXPECT_EQ(result->subaccountsNum, 0u);
    // What the log-in and the export hand on is a duplicate; it must stand on its own.
    NWOS_MainControlResult* copy = NWOS_MainControlResult_Dup(result);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nServicesNum, result->nServicesNum);
    EXPECT_EQ(copy->dnsNum, result->dnsNum);
    // Only the duplicate is freed here; the original came from the parser as a const pointer.
    NWOS_MainControlResult_Free(copy);
  }
}

TEST(ControlContentParser, HostLinesFollowTheTestSwitch) {
  const std::string reply = Full().Xml();
  for (int32_t disabled : {1, 0}) {
    SCOPED_TRACE(disabled);
    g_subaccountInfoDisabled = disabled;
    // Without this, a host line logged by an earlier parse could answer for this one.
    journo::ClearRecent();
    CControlContentParser parser;
    EXPECT_EQ(parser.ParseReply(reply.c_str()), 0);
    EXPECT_EQ(journo::Contains("MC: Host: im.example  Port: 5222  Proto: tcp", "client_debug"), disabled == 0);
  }
  // The switch is global, so it goes back to 1 for whatever runs next.
  g_subaccountInfoDisabled = 1;
}

}  // namespace
}  // namespace wirelane
