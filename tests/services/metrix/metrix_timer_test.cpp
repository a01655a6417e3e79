/*
 * Measures scopes with CFunTimeCollection on a virtual clock and checks what its destructor
 * reports. A timer notes its start when it is built; when it is destroyed, an elapsed time above
 * the threshold for its type leads to an interface_log record and a log line. Because the clock
 * moves only when a test advances it, the times can be compared to the millisecond. The thresholds
 * come from the METRIX section of the ini file, with defaults where the value is missing or
 * unusable.
 */
#include "MetrixTestSupport.h"
#include "journo/journo.h"
#include "win32/clock.h"

namespace {

using qvtest::StoredRecords;

// Adds the virtual clock to the Metrix fixture. The base is set up first and torn down last, so
// the clock changes only while the rest of the fixture stands.
class FunTimeTest : public qvtest::MetrixTest {
 protected:
  void SetUp() override {
    MetrixTest::SetUp();
    qv::clock::UseVirtual();
    journo::ClearRecent();
  }
  void TearDown() override {
    qv::clock::UseReal();
    MetrixTest::TearDown();
  }

  // One timed scope of `elapsed` virtual milliseconds.
  static void TimedScope(uint64_t elapsed, const char* file, const char* method, const char* type, const char* id) {
    // The timer needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the clock moves. As it is, it ends at the closing brace and sees the whole
    // advance.
    CFunTimeCollection timer(file, 77, method, type, id);
    qv::clock::Advance(elapsed);
  }
};

// A scope is reported only when it lasts longer than its threshold, not when it equals it: 1000 ms
// by default, 2000 ms for server_request. A setting of 0 or one that is no number leaves the
// default in force. The type is compared with case, so Server_Request counts as an ordinary type:
// it uses the 1000 ms limit and has its given id replaced by method and file name.
TEST_F(FunTimeTest, ReportsOnlyScopesBeyondTheThresholdOfTheirType) {
  const struct {
    const char* ini;
    const char* type;
    const char* id;
    uint64_t elapsed;
    const char* reportedId;  // null: nothing reported
  } cases[] = {
      {"", "network", nullptr, 1000, nullptr},
      {"", "network", nullptr, 1001, "NWOA_SendMsg_Api.cpp"},
      {"", "server_request", "HTTP_ACCOUNT_LOGIN", 2000, nullptr},
      {"", "server_request", "HTTP_ACCOUNT_LOGIN", 2001, "HTTP_ACCOUNT_LOGIN"},
      {"[METRIX]\nserver_request_time=0\n", "server_request", "X", 2000, nullptr},
      {"[METRIX]\nserver_request_time=0\n", "server_request", "X", 2001, "X"},
      {"[METRIX]\nserver_request_time=300\n", "server_request", "X", 301, "X"},
      {"[METRIX]\ninterface_time=50\n", "network", nullptr, 51, "NWOA_SendMsg_Api.cpp"},
      {"[METRIX]\ninterface_time=abc\n", "network", nullptr, 1000, nullptr},
      {"", "Server_Request", "ignored", 1001, "NWOA_SendMsg_Api.cpp"},
      {"", "server_request", nullptr, 2001, ""},
      {"", "server_request", "", 2001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + c.type + " " + std::to_string(c.elapsed));
    // The settings change between rows of one process, so a threshold remembered from an earlier
    // row would fail the later ones.
    folder_.WriteIni(c.ini);
    storewell::Clear();
    TimedScope(c.elapsed, "/src/api/Api.cpp", "NWOA_SendMsg", c.type, c.id);
    const auto records = StoredRecords();
    if (!c.reportedId) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(1u, records.size());
    const Json::Value& entry = records[0].json["payload"]["logs"][0];
    EXPECT_EQ("interface_log", records[0].json["payload_type"].asString());
    EXPECT_EQ(c.type, entry["type"].asString());
    EXPECT_EQ(c.reportedId, entry["id"].asString());
    EXPECT_EQ(std::to_string(c.elapsed), entry["time"].asString());
  }
}

// Only the file name is kept from the caller's path, here one with backslashes, and the id joins
// method and file name with an underscore. The 77 is the line number TimedScope passes.
TEST_F(FunTimeTest, LogLineNamesTheCallerAndTheTime) {
  TimedScope(1500, "C:\\build\\src\\FlagData.cpp", "CToggleboxData::ProcToggleboxResponse", "network", nullptr);
  const auto lines = journo::RecentLines();
  ASSERT_FALSE(lines.empty());
  const auto& line = lines.back();
  EXPECT_EQ("FlagData.cpp", line.file);
  EXPECT_EQ(77, line.line);
  EXPECT_EQ("CToggleboxData::ProcToggleboxResponse", line.function);
  EXPECT_EQ("client_debug", line.category);
  EXPECT_EQ("function type = network id = CToggleboxData::ProcToggleboxResponse_FlagData.cpp time = 1500ms",
            line.text);
}

// Null texts count as empty, which leaves just the underscore as the id, and percent signs in the
// caller's names must come through without being read as format directives.
TEST_F(FunTimeTest, OddCallerTextsAreTakenAsTheyCome) {
  const struct {
    const char* file;
    const char* method;
    const char* id;
  } cases[] = {
      {"plain.cpp", "Fn", "Fn_plain.cpp"},
      {nullptr, nullptr, "_"},
      {"/a/100%.cpp", "Pct%sFn", "Pct%sFn_100%.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    storewell::Clear();
    TimedScope(1001, c.file, c.method, nullptr, nullptr);
    const auto records = StoredRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(c.id, records[0].json["payload"]["logs"][0]["id"].asString());
    EXPECT_EQ("", records[0].json["payload"]["logs"][0]["type"].asString());
  }
}

TEST_F(FunTimeTest, ElapsedTimeSurvivesAWrapOfTheTickCounter) {
  qv::clock::UseReal();
  // The scope starts at FFFFFF00 and ends at 100000400, whose low 32 bits are 400. Subtracting in
  // 32 bits still gives 400 - FFFFFF00 = 500 in hex, so 1280 ms must be reported.
  qv::clock::UseVirtual(0xFFFFFF00ULL);
  TimedScope(0x500, "w.cpp", "Wrap", "network", nullptr);
  const auto records = StoredRecords();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(std::to_string(0x500), records[0].json["payload"]["logs"][0]["time"].asString());
}

// After the assignment the second timer must report the first one's names, type and start. Its own
// start lies 10 ms later, so keeping it would give 1991 instead of 2001.
TEST_F(FunTimeTest, AssignmentCopiesTheWholeScope) {
  CFunTimeCollection* later = nullptr;
  {
    CFunTimeCollection first("one.cpp", 1, "One", "network", nullptr);
    qv::clock::Advance(10);
    // The second timer lives in raw storage so that the test can end it by hand and read its
    // record while the first one is still running.
    alignas(CFunTimeCollection) unsigned char storage[sizeof(CFunTimeCollection)];
    later = new (storage) CFunTimeCollection("two.cpp", 2, "Two", "server_request", "ID");
    *later = first;
    qv::clock::Advance(1991);
    later->~CFunTimeCollection();
    const auto records = StoredRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("One_one.cpp", records[0].json["payload"]["logs"][0]["id"].asString());
    EXPECT_EQ("2001", records[0].json["payload"]["logs"][0]["time"].asString());
    storewell::Clear();
  }
}

}  // namespace
