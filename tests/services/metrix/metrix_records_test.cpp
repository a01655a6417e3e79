/*
 * Calls the METRIXA_ functions and reads back what they leave in the store: the record type, the
 * JSON members, the exact text and the stamp. Texts given to the setters are held for the process
 * and turn up in records written later, so a test sets them before the call it checks.
 * Record-writing calls are expected to return -1 here, setters and request counts 0. StoredRecords
 * hands the records back in the order of the calls, and tests that loop over cases clear the store
 * first so that each case sees one record. The last tests reach the same functions through the
 * module loader, by name and by ordinal.
 */
#include <set>

#include "MetrixTestSupport.h"
#include "journo/journo.h"
#include "win32/module.h"

namespace {

using qvtest::MetrixTest;
using qvtest::StoredRecords;

std::vector<std::string> MemberNames(const Json::Value& object) { return object.getMemberNames(); }

// The comparison covers the whole text, so a changed member order, a missing member or a lost
// final line feed all fail it. The input names b before a, yet the log entries come out as a, then
// b, and the true of b is written as the text 1.
TEST_F(MetrixTest, RunLogExStoresOneEntryPerMemberInTheSortedEnvelope) {
  METRIXA_SetSysID("S1");
  METRIXA_SetClientVersion("6.2.0.11");
  METRIXA_SetNewUID("A9");
  METRIXA_SetUID("U7");
  METRIXA_SetCID("C3");
  EXPECT_EQ(-1, METRIXA_RunLogEx("{\"b\":true,\"a\":3}"));
  const auto records = StoredRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("pc.action", records[0].type);
  // The system version depends on the machine, so it is taken from the record itself and put into
  // the expected text. Its value is therefore not checked here, only its place.
  const std::string osVersion = records[0].json["os_version"].asString();
  const std::string expected =
      "{\"aid\":\"A9\",\"app\":\"quorvel_vuv\",\"cid\":\"C3\",\"client_version\":\"6.2.0.11\",\"device\":\"\","
      "\"os\":\"windows\",\"os_version\":\"" +
      osVersion +
      "\",\"payload\":{\"logs\":[{\"content\":\"3\",\"type\":\"a\"},{\"content\":\"1\",\"type\":\"b\"}]},"
      "\"payload_type\":\"run_log\",\"stamp\":\"20201022103958123+0800\",\"sys_id\":\"S1\",\"uid\":\"U7\"}\n";
  EXPECT_EQ(expected, records[0].text);
}

// Each member of the input object becomes one entry whose content is a text, in the order of the
// member names. Whole numbers keep their sign, reals get six decimals (1.5 gives 1.500000) and
// booleans become 0 or 1, while null, objects and lists give an empty text. Integers are cut to
// their low 32 bits: 4294967297 is 2^32 + 1 and leaves 1. Input that is empty, unreadable, an
// empty object or not an object still stores a record, with a null payload.
TEST_F(MetrixTest, RunLogExValuesBecomeTexts) {
  const struct {
    const char* json;
    Json::Value payload;  // null: no payload
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"{\"i\":-7,\"r\":1.5,\"s\":\"x y\",\"f\":false,\"n\":null,\"o\":{\"k\":1},\"l\":[1]}", Json::objectValue,
       {{"f", "0"}, {"i", "-7"}, {"l", ""}, {"n", ""}, {"o", ""}, {"r", "1.500000"}, {"s", "x y"}}},
      {"{\"big\":4294967297}", Json::objectValue, {{"big", "1"}}},
      {"/* the caller's note */ {\"z\":1}", Json::objectValue, {{"z", "1"}}},
      {"{}", Json::nullValue, {}},
      {"not json at all", Json::nullValue, {}},
      {"[1,2]", Json::nullValue, {}},
      {"", Json::nullValue, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    storewell::Clear();
    EXPECT_EQ(-1, METRIXA_RunLogEx(c.json));
    const auto records = StoredRecords();
    ASSERT_EQ(1u, records.size());
    const Json::Value& payload = records[0].json["payload"];
    // Reading a missing member of a const Json::Value also gives null, so isMember is what tells a
    // payload written as null from one left out.
    ASSERT_TRUE(records[0].json.isMember("payload"));
    if (c.payload.isNull()) {
      EXPECT_TRUE(payload.isNull());
      EXPECT_NE(std::string::npos, records[0].text.find("\"payload\":null"));
      continue;
    }
    const Json::Value& logs = payload["logs"];
    // The sizes must agree before the loop, which indexes the expected entries by the position in
    // the log list.
    ASSERT_EQ(c.entries.size(), logs.size());
    for (Json::ArrayIndex i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(c.entries[i].first, logs[i]["type"].asString());
      EXPECT_EQ(c.entries[i].second, logs[i]["content"].asString());
    }
  }
}

// The member names are compared as whole sets, so a member too many fails just as a missing one
// does. Whoever adds a member to one of these records has to add it to the set here.
TEST_F(MetrixTest, FlatRecordsCarryTheMembersOfTheirKind) {
  const struct {
    const char* type;
    // The call is wrapped so that it runs inside the loop, after the store was cleared, and not
    // while the table is being built.
    std::function<int()> call;
    std::set<std::string> members;
  } kinds[] = {
      {"pc.sysinfo", [] { return METRIXA_SysInfo(); },
       {"sys_id", "os", "app", "os_version", "os_memory", "resolution", "cpu", "network_adapter", "client_version",
        "client_lang", "client_font", "stamp", "enable_uac"}},
      {"pc.errorlog",
       [] { return METRIXA_ErrorLog("crash", 3, "Wirelane", "a.cpp", "Run", 42, "scene", "info"); },
       {"sys_id", "os", "app", "os_version", "client_version", "session_id", "aid", "uid", "cid", "error_type",
        "level", "module_name", "file_name", "method_name", "file_line", "scene_id", "error_info", "stamp"}},
      {"pc.updatelog", [] { return METRIXA_UpdateLog("1.0", "2.0", "web", "full"); },
       {"sys_id", "os", "app", "os_version", "from_version", "up_version", "up_src", "up_type", "aid", "uid", "cid",
        "stamp"}},
      {"pc.checklog", [] { return METRIXA_CheckLog("launcher", "start_main_exe", nullptr); },
       {"sys_id", "os", "app", "client_version", "session_id", "aid", "uid", "cid", "location", "function", "stamp",
        "content"}},
      {"pc.userfeedback", [] { return METRIXA_UserFeedbackLog("bug", "subject", "content"); },
       {"sys_id", "os", "app", "client_version", "stamp", "type", "subject", "content"}},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.type);
    storewell::Clear();
    EXPECT_EQ(-1, kind.call());
    const auto records = StoredRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(kind.type, records[0].type);
    const auto names = MemberNames(records[0].json);
    EXPECT_EQ(kind.members, std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ("windows", records[0].json["os"].asString());
    EXPECT_EQ("quorvel_vuv", records[0].json["app"].asString());
    EXPECT_EQ("20201022103958123+0800", records[0].json["stamp"].asString());
    // Each record is one JSON object closed by a line feed, which the uploader takes off again
    // before sending.
    EXPECT_EQ('\n', records[0].text.back());
    EXPECT_EQ('{', records[0].text.front());
  }
}

// A null text argument is stored as an empty string, not as null or as a missing member. Numbers
// given to the error log stay JSON integers, whereas the UAC flag of the system record is a text.
TEST_F(MetrixTest, FlatRecordValuesAndIdentityTexts) {
  METRIXA_SetSessionID("sess");
  METRIXA_SetNewUID("aid-1");
  METRIXA_ErrorLog("crash", 3, nullptr, "a.cpp", "Run", 42, "scene", "info");
  METRIXA_CheckLog("launcher", "start_main_exe", nullptr);
  METRIXA_SysInfo();
  const auto records = StoredRecords();
  ASSERT_EQ(3u, records.size());
  const Json::Value& error = records[0].json;
  EXPECT_TRUE(error["level"].isInt());
  EXPECT_EQ(3, error["level"].asInt());
  EXPECT_TRUE(error["file_line"].isInt());
  EXPECT_EQ("", error["module_name"].asString());
  EXPECT_EQ("sess", error["session_id"].asString());
  EXPECT_EQ("aid-1", error["aid"].asString());
  EXPECT_EQ("", records[1].json["content"].asString());
  EXPECT_EQ("start_main_exe", records[1].json["function"].asString());
  const Json::Value& sysinfo = records[2].json;
  EXPECT_EQ("0", sysinfo["enable_uac"].asString());
  // The width and height are joined by the multiplication sign U+00D7, the UTF-8 bytes C3 97. The
  // literal is split in two because a hex escape takes every hex digit that follows, so 1080 would
  // otherwise be read as part of the second byte.
  EXPECT_EQ("1920\xC3\x97" "1080", sysinfo["resolution"].asString());
  EXPECT_FALSE(sysinfo["os_version"].asString().empty());
  EXPECT_NE(std::string::npos, sysinfo["os_memory"].asString().find("B"));
}

// Pins which argument lands in which member, since several calls take neighbouring integers that
// are easily swapped. ConnectTypeInfo(2, 5) stores 2 as set_connect_type and 5 as connect_type.
// IQResponseTimeout takes the connect type, ntype, type, error code and time in that order, and
// its null type becomes an empty text.
TEST_F(MetrixTest, ActionEntriesOfEachKind) {
  METRIXA_ConnectTypeInfo(2, 5);
  METRIXA_IQResponseTimeout(3, 118, "FT_SENDFILE", 2, 2500);
  METRIXA_IQResponseTimeout(3, 1, nullptr, 0, 1);
  METRIXA_KeldaError("grant", "2", "req-9", "HTTP 500");
  METRIXA_InterfaceLog("network", "Run_a.cpp", "1001");
  METRIXA_RunLog("kind", "text");
  const auto records = StoredRecords();
  ASSERT_EQ(6u, records.size());
  const struct {
    const char* payloadType;
    std::string entry;
  } expected[] = {
      {"connect_type_info", "{\"connect_type\":5,\"set_connect_type\":2}"},
      {"iq_response_info", "{\"connect_type\":3,\"errorcode\":2,\"ntype\":118,\"time\":2500,\"type\":\"FT_SENDFILE\"}"},
      {"iq_response_info", "{\"connect_type\":3,\"errorcode\":0,\"ntype\":1,\"time\":1,\"type\":\"\"}"},
      {"kelda_error", "{\"detail\":\"HTTP 500\",\"requestId\":\"req-9\",\"times\":\"2\",\"type\":\"grant\"}"},
      {"interface_log", "{\"id\":\"Run_a.cpp\",\"time\":\"1001\",\"type\":\"network\"}"},
      {"run_log", "{\"content\":\"text\",\"type\":\"kind\"}"},
  };
  // The check for six records above keeps this index within the table, which has one row per call
  // in the order of the calls.
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].payloadType);
    EXPECT_EQ("pc.action", records[i].type);
    EXPECT_EQ(expected[i].payloadType, records[i].json["payload_type"].asString());
    // The closing brackets are part of the searched text, so a second entry in the same record
    // would make the search fail.
    const std::string logs = "\"payload\":{\"logs\":[" + expected[i].entry + "]}";
    EXPECT_NE(std::string::npos, records[i].text.find(logs)) << records[i].text;
  }
}

TEST_F(MetrixTest, TextBytesAreKeptAndOnlyJsonSpecialsEscaped) {
  METRIXA_RunLog("t", "\xE4\xB8\xAD \"q\" back\\slash\nline\ttab\x01/");
  const auto records = StoredRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_NE(std::string::npos,
            records[0].text.find("\"content\":\"\xE4\xB8\xAD \\\"q\\\" back\\\\slash\\nline\\ttab\\u0001/\""))
      << records[0].text;
}

// A null argument returns 0 like any other and leaves the earlier text in place, as the uid of the
// record at the end shows.
TEST_F(MetrixTest, SettersIgnoreNullAndKeepTheLastText) {
  METRIXA_SetUID("first");
  EXPECT_EQ(0, METRIXA_SetUID(nullptr));
  journo::ClearRecent();
  EXPECT_EQ(0, METRIXA_SetNewUID(nullptr));
  // The searched text stops before the value, so the test does not settle how a null is printed in
  // the log.
  EXPECT_TRUE(journo::Contains("Metrix:SetNewUID[0:", "client_debug"));
  METRIXA_SetClientFont("Song");
  EXPECT_TRUE(journo::Contains("Metrix:SetClientFont[0:Song]", "client_debug"));
  METRIXA_RunLog("a", "b");
  const auto records = StoredRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("first", records[0].json["uid"].asString());
}

// The stamp is local time down to the millisecond, followed by the zone's offset from UTC. POSIX
// zone texts count westward, so CST-8 means eight hours ahead and gives +0800. The last digits
// show how the unit is recognised: the sample divided by 1000 is taken as seconds and gives the
// same second with 000 milliseconds. In the summer row 15:33:20 UTC reads 11:33:20, four hours
// behind, while the offset still says -0500.
TEST_F(MetrixTest, StampsFollowTheZoneAndTheUnitOfTheClock) {
  const struct {
    const char* zone;
    int64_t time;
    const char* stamp;
  } cases[] = {
      {"CST-8", qvtest::kSampleStamp, "20201022103958123+0800"},
      {"CST-8", qvtest::kSampleStamp / 1000, "20201022103958000+0800"},
      {"UTC0", qvtest::kSampleStamp, "20201022023958123+0000"},
      // Summer time moves the clock but not the zone text.
      {"EST5EDT,M3.2.0,M11.1.0", 1595000000000LL, "20200717113320000-0500"},
      {"IST-5:30", qvtest::kSampleStamp, "20201022080958123+0530"},
      {"NST3:30", qvtest::kSampleStamp, "20201021230958123-0330"},
      {"UTC0", 0, "19700101000000000+0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    // Makes the C library take up the TZ value just set, before the record below is stamped.
    tzset();
    recordhub::SetFixedTime(c.time);
    storewell::Clear();
    METRIXA_RunLog("a", "b");
    const auto records = StoredRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(c.stamp, records[0].json["stamp"].asString());
    // The store keeps the clock's number as it came, in seconds or milliseconds, without
    // converting it.
    EXPECT_EQ(c.time, storewell::MetrixRecords()[0].stamp);
  }
}

// Counts are kept per pair of number and name and go to the store's counters, so these calls add
// no record.
TEST_F(MetrixTest, RequestCountsAddUpPerKind) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, METRIXA_RunLogRqCount(11, "IQ_GET_VCARD"));
  EXPECT_EQ(0, METRIXA_RunLogRqCount(12, "IQ_SEND_MSG"));
  EXPECT_EQ(3, storewell::RequestCount(11, u"IQ_GET_VCARD"));
  EXPECT_EQ(1, storewell::RequestCount(12, u"IQ_SEND_MSG"));
  EXPECT_TRUE(StoredRecords().empty());
}

TEST_F(MetrixTest, TheMessagingEngineReachesItsCallsByName) {
  // As the engine binds them: the library by its Windows name, each call looked up.
  HMODULE metrix = LoadLibraryW(u"Metrix.dll");
  ASSERT_NE(nullptr, metrix);
  // GetProcAddress returns an untyped pointer, so the argument list and calling convention written
  // here must match the export exactly; the compiler cannot check them.
  auto count = reinterpret_cast<int(WINAPI*)(int, const char*)>(GetProcAddress(metrix, "METRIXA_RunLogRqCount"));
  auto slow = reinterpret_cast<int(WINAPI*)(int, int, const char*, int, int)>(
      GetProcAddress(metrix, "METRIXA_IQResponseTimeout"));
  auto connect = reinterpret_cast<int(WINAPI*)(int, int)>(GetProcAddress(metrix, "METRIXA_ConnectTypeInfo"));
  ASSERT_TRUE(count && slow && connect);
  EXPECT_EQ(nullptr, GetProcAddress(metrix, "METRIXA_RunLogRqTime")) << "no such call: the binding ends there";
  EXPECT_EQ(0, count(118, "FT_SENDFILE"));
  EXPECT_EQ(-1, slow(2, 118, "FT_SENDFILE", 2, 120000));
  EXPECT_EQ(-1, connect(4, 4));
  EXPECT_EQ(1, storewell::RequestCount(118, u"FT_SENDFILE"));
  const auto records = StoredRecords();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("iq_response_info", records[0].json["payload_type"].asString());
  EXPECT_EQ(120000, records[0].json["payload"]["logs"][0]["time"].asInt());
  EXPECT_EQ("connect_type_info", records[1].json["payload_type"].asString());
  FreeLibrary(metrix);
}

// The order of the list matters: the entry at index i must be exported with ordinal i + 1, so
// METRIXA_Start is 1 and METRIXA_ConnectTypeInfo is 20. Callers bound by number would reach
// another function if an export were inserted or moved.
TEST_F(MetrixTest, CallersFindEveryExportByNameAndThePlainOnesByOrdinal) {
  HMODULE metrix = LoadLibraryW(u"Metrix.dll");
  ASSERT_NE(nullptr, metrix);
  const std::vector<std::string> plain = {
      "METRIXA_Start",        "METRIXA_Stop",           "METRIXA_SetSysID",        "METRIXA_SetSessionID",
      "METRIXA_SetUID",       "METRIXA_SetCID",         "METRIXA_SetClientVersion", "METRIXA_SetClientLang",
      "METRIXA_SetClientFont", "METRIXA_SysInfo",       "METRIXA_ErrorLog",        "METRIXA_UpdateLog",
      "METRIXA_CheckLog",     "METRIXA_RunLog",         "METRIXA_InterfaceLog",    "METRIXA_UserFeedbackLog",
      "METRIXA_RunLogEx",     "METRIXA_RunLogRqCount",  "METRIXA_IQResponseTimeout", "METRIXA_ConnectTypeInfo"};
  for (size_t i = 0; i < plain.size(); ++i) {
    void* byName = GetProcAddress(metrix, plain[i].c_str());
    EXPECT_NE(nullptr, byName) << plain[i];
    // MAKEINTRESOURCEA passes the ordinal in place of the name pointer. Comparing the two
    // addresses proves that both ways lead to the same function, not merely that something is
    // exported there.
    EXPECT_EQ(byName, GetProcAddress(metrix, MAKEINTRESOURCEA(i + 1))) << plain[i];
  }
  for (const char* name : {"METRIXA_FreeInsetanceArray", "METRIXA_KeldaError", "METRIXA_RunlogWithFileTrans",
                           "METRIXA_SetNewUID"})
    EXPECT_NE(nullptr, GetProcAddress(metrix, name)) << name;
  // The list ends at 20, so the four calls checked by name just above have no ordinal following
  // it.
  EXPECT_EQ(nullptr, GetProcAddress(metrix, MAKEINTRESOURCEA(21)));
  FreeLibrary(metrix);
}

}  // namespace
