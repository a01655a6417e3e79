/*
 * Checks small conversions between codes, times, host names and text, then whether the machine's
 * adapters count as a usable network. Most tests run a table that includes invalid input, and
 * check both the returned value and what is left in the caller's buffer. The journal and the
 * adapter list are shared by the process, so tests that use them clear or restore them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/NetworkUtil.h"
#include "journo/journo.h"

namespace wirelane {
namespace {

TEST(TextForms, SendTypeNames) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "type='normal'"}, {1, "type='simg'"}, {2, "type='uface'"},
      {3, "type='audio'"},  {4, "type='video'"}, {5, ""}, {255, ""},
  };
  for (const auto& [type, text] : cases) {
    // Both 5 and 255 are invalid and log the same line; without clearing, the entry from 5 would
    // satisfy the check for 255.
    journo::ClearRecent();
    EXPECT_EQ(FT_GetSendTypeName(static_cast<BYTE>(type)), text) << type;
    EXPECT_EQ(journo::Contains("file send type is invalid", "unkown_error"), text.empty()) << type;
  }
}

// Letter case does not matter, and anything unknown gives 0, including wss, empty text and null.
TEST(TextForms, ServerProtocolTypes) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"tcp", 1}, {"HTTP", 2}, {"https", 3}, {"HTTPS", 3}, {"Ws", 4}, {"wss", 0}, {"", 0}, {nullptr, 0},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(NWO_GetServerProtoType(text), code) << (text ? text : "null");
}

// The rows cover the epoch, a leap day in a century year and the last second of 2099. INT64_MAX
// has no printable date: the call still returns 1 but leaves an empty string. Only a null buffer
// gives 0.
TEST(TextForms, UtcStamps) {
  struct Case {
    int64_t time;
    const char* stamp;
    const char16_t* log_stamp;
  };
  const std::vector<Case> cases = {
      {0, "19700101T00:00:00", u"[1970-01-01 00:00:00]: "},
      {1700000000, "20231114T22:13:20", u"[2023-11-14 22:13:20]: "},
      {951782400, "20000229T00:00:00", u"[2000-02-29 00:00:00]: "},
      {4102444799, "20991231T23:59:59", u"[2099-12-31 23:59:59]: "},
      {INT64_MAX, "", u""},
  };
  for (const Case& c : cases) {
    char narrow[128];
    // Filling the buffer means the comparison passes only if the function writes its own
    // terminator.
    std::memset(narrow, 'x', sizeof narrow);
    EXPECT_EQ(NWO_FormatUTCStamp(c.time, narrow), 1);
    EXPECT_STREQ(narrow, c.stamp) << c.time;
    WCHAR wide[128];
    EXPECT_EQ(NWO_FormatLogStamp(c.time, wide), 1);
    EXPECT_EQ(std::u16string(wide), c.log_stamp) << c.time;
  }
  EXPECT_EQ(NWO_FormatUTCStamp(0, nullptr), 0);
  EXPECT_EQ(NWO_FormatLogStamp(0, nullptr), 0);
}

TEST(TextForms, SignSaltHasItsFormAndNeverChanges) {
  // Copied into a string, so the later comparison is with the old characters even if the function
  // returns the same buffer again.
  const std::string salt = NWO_GetSignSalt();
  ASSERT_EQ(salt.size(), 36u);
  for (char c : salt) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << salt;
  NWO_BuildSignSalt();
  EXPECT_EQ(std::string(NWO_GetSignSalt()), salt);
}

// Both lookups must leave the buffer untouched on failure, which the initial text reveals. An
// empty host counts as a failure, not as the local machine.
TEST(Addresses, ResolveLoopbackAndAddressTexts) {
  struct Case {
    const char* host;
    BYTE found;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 1, "127.0.0.1"},
      {"10.1.2.3", 1, "10.1.2.3"},
      {"localhost", 1, "127.0.0.1"},
      {"no-such-host.invalid", 0, "unchanged"},
      {"", 0, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Sixteen characters hold the longest dotted IPv4 text, 15 characters, and its terminator.
    char out[16] = "unchanged";
    EXPECT_EQ(NWO_ResolveHostLast(c.host, out), c.found);
    EXPECT_STREQ(out, c.address);
    char first[64] = "unchanged";
    NWO_HostToIPText(c.host, first, sizeof first);
    EXPECT_STREQ(first, c.address);
  }
  char small[4] = "abc";
  NWO_HostToIPText("127.0.0.1", small, sizeof small);
  EXPECT_STREQ(small, "127");
}

}  // namespace
}  // namespace wirelane

#include "iphlpapi/iphlpapi.h"

namespace wirelane {
namespace {

// One adapter of an accepted kind that has an address is enough. A wired adapter without an
// address does not end the search, so the wireless one after it still gives 1. Loopback (24) and
// type 53 are logged as unsupported even though they have addresses.
TEST(Addresses, UsableAdapterMeansTheNetworkIsAvailable) {
  using iphlpapi::Adapter;
  struct Case {
    const char* label;
    std::vector<Adapter> adapters;
    int32_t available;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"wired with address", {{"eth0", MIB_IF_TYPE_ETHERNET, {"192.0.2.1"}}}, 1, {}},
      {"only other kinds", {{"lo", MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}}, {"tun0", 53, {"10.8.0.2"}}}, 0,
       {"Unsupport Adapter type : 24", "Unsupport Adapter type : 53"}},
      {"wired without address, then wireless", {{"eth0", MIB_IF_TYPE_ETHERNET, {}}, {"wlan0", IF_TYPE_IEEE80211, {"172.16.0.4"}}},
       1, {}},
      {"mobile broadband", {{"wwan0", IF_TYPE_WWANPP2, {"100.64.1.1"}}}, 1, {}},
      {"ppp", {{"ppp0", MIB_IF_TYPE_PPP, {"0.1.2.3"}}}, 0, {}},
      {"no adapters", {}, 0, {}},
      {"many adapters need a larger block",
       std::vector<Adapter>(5, Adapter{"lo", MIB_IF_TYPE_LOOPBACK, {"127.0.0.1"}}), 0,
       {"Unsupport Adapter type : 24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    journo::ClearRecent();
    iphlpapi::SetAdaptersForTest(c.adapters);
    EXPECT_EQ(IsIPAvailable(), c.available);
    // Checks only that the listed lines are present; an empty list does not require silence.
    for (const std::string& line : c.logged) EXPECT_TRUE(journo::Contains(line, "login_error")) << line;
  }
  // The test list would otherwise stay in force for later tests in the same process.
  iphlpapi::UseMachineAdapters();
}

}  // namespace
}  // namespace wirelane
