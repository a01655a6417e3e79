/*
 * Checks the two halves of the switch query without a network: the request's body and query
 * string, and the parsing of the answer into records. The request tests compare whole strings, so
 * order, spacing and encoding of the members are fixed too. The answer test runs JSON replies
 * through ParseSwitchData and compares the record with an expected tree, in which an absent
 * optional stands for a null pointer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "basewell/basewell.h"
#include "core/switch/SwitchData.h"
#include "records/NWOS.h"
#include "testkit/HttpServer.h"
#include "testkit/SwitchService.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Keeps null and empty apart, which a plain string could not do.
std::optional<std::string> Text(const char16_t* text) {
  if (!text) return std::nullopt;
  return qv::Utf16ToUtf8(qv::WideView(text));
}

// The version depends on the machine, so the expected body asks the same function instead of
// holding a fixed text.
std::string OsVersion() {
  char version[200] = {};
  PALA_GetOSVersion(version, sizeof(version));
  return version;
}

TEST(SwitchRequest, BodyIsByteExact) {
  // The part shared by the rows. It leaves the object open, so each tail has to close it.
  const std::string head = "{\"osName\":\"window\",\"manufacturers\":\"Microsoft\",\"channelId\":\"\",\"deviceModel\":\"pc\","
                           "\"osVersion\":\"" + OsVersion() + "\",\"configuration\":\"release\"";
  struct Case {
    const char* label;
    const char* ad;
    const char* httpDns;
    std::string tail;
  };
  // Empty and null mean different things. An empty version leaves out its own module and keeps the
  // list, even if that makes it []. A null one drops the whole modules member, also when the other
  // version is given. Text that is no number is sent as 0.
  const std::vector<Case> cases = {
      {"both versions", "12", "3", ",\"modules\":[{\"key\":\"ad\",\"ver\":12},{\"key\":\"httpdns\",\"ver\":3}]}"},
      {"empty advert version", "", "7", ",\"modules\":[{\"key\":\"httpdns\",\"ver\":7}]}"},
      {"empty HTTP-DNS version", "4", "", ",\"modules\":[{\"key\":\"ad\",\"ver\":4}]}"},
      {"both empty", "", "", ",\"modules\":[]}"},
      {"null HTTP-DNS version", "12", nullptr, "}"},
      {"null advert version", nullptr, "3", "}"},
      {"a version that is not a number", "x1", "2", ",\"modules\":[{\"key\":\"ad\",\"ver\":0},{\"key\":\"httpdns\",\"ver\":2}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SwitchBody(c.ad, c.httpDns), head + c.tail);
  }
}

// Characters outside ASCII are encoded byte by byte from their UTF-8 form, so U+5F20 becomes
// %E5%BC%A0.
TEST(SwitchRequest, QueryValuesAreEncoded) {
  struct Case {
    const char* label;
    SwitchUser user;
    const char* version;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"plain", {u"alice", u"corp.example"}, "5.2.1", "?appId=quorvel&client=win&uid=alice&cid=corp.example&appVersion=5.2.1"},
      {"reserved characters", {u"a&b=c", u"x#y"}, "1.0 beta&x=1",
       "?appId=quorvel&client=win&uid=a%26b%3Dc&cid=x%23y&appVersion=1.0%20beta%26x%3D1"},
      {"wide characters", {u"\u5f20\u4e09", u"c"}, "\xE7\x89\x88",
       "?appId=quorvel&client=win&uid=%E5%BC%A0%E4%B8%89&cid=c&appVersion=%E7%89%88"},
      {"empty ids", {u"", u""}, "1", "?appId=quorvel&client=win&uid=&cid=&appVersion=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SwitchQuery(c.user, c.version), c.query);
    // The service reads back exactly the values that were sent.
    testkit::HeaderList params = testkit::ParseQuery(c.query.substr(1));
    // Empty ids still send their parameter, so the count is the same in all rows and the indexes
    // below hold. The first two parameters are the fixed appId and client.
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[2].second, qv::Utf16ToUtf8(c.user.user));
    EXPECT_EQ(params[3].second, qv::Utf16ToUtf8(c.user.domain));
    EXPECT_EQ(params[4].second, c.version);
  }
}

struct Flag {
  std::optional<std::string> name;
  int32_t flag;
};

// Mirrors a module record. The version is text although the service sends a number, so 12 is
// expected as "12".
struct Module {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::vector<Flag> flags;
};

struct ParseCase {
  const char* label;
  std::string reply;
  std::optional<std::vector<Module>> modules;  // nullopt: no record
};

// Bad parts cost as little as possible. A member of the wrong type reads as null or 0, and an item
// that is no object still takes up a place, so positions match the reply. Without at least one
// item there is no record at all.
std::vector<ParseCase> ParseCases() {
  // The flag values include a negative one and the largest int32_t, to show that the full range
  // gets through, and one name is not ASCII.
  testkit::SwitchModuleSpec five{"ad", 12, {{"a", 1}, {"b", 0}, {"c", -1}, {"d", 2147483647}, {"\xE5\xBC\xA0", 5}}};
  testkit::SwitchModuleSpec none{"httpdns", 3, {}};
  return {
      {"five flags and an empty flag array",
       testkit::SwitchService::ModulesJson({five, none}),
       std::vector<Module>{{"ad", "12", {{"a", 1}, {"b", 0}, {"c", -1}, {"d", 2147483647}, {"\xE5\xBC\xA0", 5}}},
                           {"httpdns", "3", {}}}},
      {"null version with an empty flag array, and no members at all",
       R"({"modules":[{"key":"ad","value":{"ver":null,"flagArr":[]}},{"key":"b","value":{}}]})",
       std::vector<Module>{{"ad", std::nullopt, {}}, {"b", std::nullopt, {}}}},
      {"members of the wrong type are skipped",
       R"({"modules":[{"key":7,"value":{"ver":"12","flagArr":[{"name":1,"flag":"1"},3]}}]})",
       std::vector<Module>{{std::nullopt, std::nullopt, {{std::nullopt, 0}, {std::nullopt, 0}}}}},
      {"an item that is not an object keeps its place",
       R"({"modules":[1,{"key":"x","value":[]},{"key":"y"}]})",
       std::vector<Module>{{std::nullopt, std::nullopt, {}}, {"x", std::nullopt, {}}, {"y", std::nullopt, {}}}},
      {"empty module list", R"({"modules":[]})", std::nullopt},
      {"no module list", R"({"code":0})", std::nullopt},
      {"module list that is not an array", R"({"modules":{"key":"ad"}})", std::nullopt},
      {"not JSON", "<html>busy</html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
}

TEST(SwitchAnswer, ParsesIntoRecords) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.label);
    NWOS_SwitchData* data = ParseSwitchData(c.reply.c_str());
    // Compares presence first: a row without modules must give null, and the loop then moves on
    // since there is nothing to compare or free.
    ASSERT_EQ(data != nullptr, c.modules.has_value());
    if (!data) continue;
    ASSERT_EQ(data->moduleArrCount, c.modules->size());
    for (size_t i = 0; i < c.modules->size(); ++i) {
      const Module& want = (*c.modules)[i];
      const NWOS_SwitchModule& got = data->moduleArr[i];
      EXPECT_EQ(Text(got.name), want.name);
      EXPECT_EQ(Text(got.version), want.version);
      ASSERT_EQ(got.flagArrCount, want.flags.size());
      // The array pointer is null exactly when there are no flags, also if the reply held an empty
      // array.
      EXPECT_EQ(got.flagArr == nullptr, want.flags.empty());
      for (size_t f = 0; f < want.flags.size(); ++f) {
        EXPECT_EQ(Text(got.flagArr[f].name), want.flags[f].name);
        EXPECT_EQ(got.flagArr[f].flag, want.flags[f].flag);
      }
    }
    // The parsed record belongs to the caller, who gives it back with its own free function.
    NWOS_SwitchData_Free(data);
  }
  EXPECT_EQ(ParseSwitchData(nullptr), nullptr);
}

}  // namespace
}  // namespace wirelane
