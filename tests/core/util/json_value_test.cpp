/*
 * Checks the conversions of parsed JSON values to integers, text and allocated wide strings, and
 * the helper that polls a condition. The JSON tests parse small literals through Member and
 * compare each result with a table, whose rows cover mismatched types and numbers out of range.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <vector>

#include "core/util/JsonValue.h"
#include "heapwell/heapwell.h"
#include "win32/textconv.h"

namespace wirelane {
namespace {

// Wraps the literal as the member "m" of an object, parses that, and returns the member by value,
// so it outlives the local document.
Json::Value Member(const std::string& json) {
  Json::Value document;
  Json::CharReaderBuilder builder;
  std::string errors;
  const std::string text = "{\"m\":" + json + "}";
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &document, &errors)) << json;
  return document["m"];
}

TEST(JsonValueHelpers, ConversionsByValueType) {
  struct Case {
    std::string json;
    int32_t as_int;
    int64_t as_int64;
    std::string as_text;
  };
  const std::vector<Case> cases = {
      {"42", 42, 42, "42"},
      {"-17", -17, -17, "-17"},
      {"\"42\"", 42, 42, "42"},
      {"\"  -8kg\"", -8, -8, "  -8kg"},
      {"\"abc\"", 0, 0, "abc"},
      {"\"9000000000\"", 2147483647, 9000000000LL, "9000000000"},
      {"true", 1, 1, "1"},
      {"false", 0, 0, "0"},
      {"3.9", 3, 3, "3.900000"},
      {"-3.9", -3, -3, "-3.900000"},
      {"1e300", 2147483647, INT64_MAX, std::string()},  // text checked below
      {"4000000000", -294967296, 4000000000LL, "4000000000"},
      {"18446744073709551615", -1, -1, "18446744073709551615"},
      {"null", 0, 0, ""},
      {"[1,2]", 0, 0, ""},
      {"{\"a\":1}", 0, 0, ""},
      {"\"\xE5\xBC\xA0\"", 0, 0, "\xE5\xBC\xA0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Json::Value value = Member(c.json);
    // Out-of-range input differs by type: the text "9000000000" stops at 2147483647, while the
    // number 4000000000 keeps its low 32 bits, 4000000000 - 4294967296 = -294967296. The real
    // number 1e300 stops at the maximum.
    EXPECT_EQ(JsonValueToInt(value), c.as_int);
    EXPECT_EQ(JsonValueToInt64(value), c.as_int64);
    if (c.json != "1e300") {
      EXPECT_EQ(JsonValueToString(value), c.as_text);
    }
  }
  EXPECT_EQ(JsonValueToString(Member("1e300")).substr(0, 4), "1000");
  // The whole "%f" text, however long: 301 digits and the six decimals, not cut short.
  const std::string huge = JsonValueToString(Member("1e300"));
  // 301 digits, the point and six decimals make 308.
  EXPECT_EQ(huge.size(), 308u);
  EXPECT_EQ(huge.substr(huge.size() - 7), ".000000");
}

TEST(JsonValueHelpers, WideCopyIsNeverNullAndTaggedForTheAllocationLog) {
  struct Case {
    std::string json;
    std::u16string wide;
  };
  const std::vector<Case> cases = {
      {"\"\xE5\xBC\xA0\xE4\xB8\x89\"", u"\u5F20\u4E09"},
      {"7", u"7"},
      {"{}", u""},
      {"null", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WCHAR* text = JsonValueOSStringDup(Member(c.json));
    // Null, objects and the like give an allocated empty string, so the caller has something to
    // free in each case.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), c.wide);
    heapwell::Tag tag;
    ASSERT_TRUE(heapwell::TagOf(text, &tag));
    EXPECT_EQ(tag.function, "JsonValueOSStringDup");
    EXPECT_EQ(tag.module, "Wirelane");
    PALA_FreeMemory(text);
  }
}

}  // namespace
}  // namespace wirelane

namespace wirelane {
namespace {

TEST(WaitWhile, CallsTheConditionUntilItAnswersZero) {
  for (int rounds : {0, 1, 3}) {
    int calls = 0;
    // The count rises on each call, also the one that answers 0: for 3 rounds the answers are 1,
    // 1, 1, 0, which makes 4 calls.
    NWO_WaitWhile([&]() -> BYTE { return calls++ < rounds ? 1 : 0; });
    EXPECT_EQ(calls, rounds + 1);
  }
  // An empty condition has to return at once instead of being called.
  NWO_WaitWhile(nullptr);
}

}  // namespace
}  // namespace wirelane
