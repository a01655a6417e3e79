/*
 * Runs the uploader thread against a local HTTP service and follows records from the store to the
 * posted packet and out of the store again. METRIXA_Start takes the address and starts the thread,
 * which wakes once per interval, posts the stored records one by one and removes each that the
 * answer confirms. The tests move a virtual clock through DriveClockUntil until the state they
 * wait for appears, since the thread works alongside them. Settings must be written, and mostly
 * records stored, before the start.
 */
#include <future>
#include <random>

#include "MetrixTestSupport.h"
#include "StatisticsService.h"
#include "VirtualClockDriver.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"

namespace {

using qvtest::DriveClockUntil;
using qvtest::StoredRecords;

// Milliseconds between two passes. The fixture writes the value into the ini file, and the tests
// measure their waits by it.
constexpr uint64_t kInterval = 5000;

// The uploader is one per process: each test starts it at most once (each has a process of its
// own, OWN_PROCESS in CMakeLists.txt).
class UploaderTest : public qvtest::MetrixTest {
 protected:
  // The interval has to be in the ini file and the clock virtual before a test calls
  // METRIXA_Start, so that the thread's first wait already follows both.
  void SetUp() override {
    MetrixTest::SetUp();
    folder_.WriteIni("[METRIX]\nupload_time_space=" + std::to_string(kInterval) + "\n");
    qv::clock::UseVirtual();
  }
  // The uploader is stopped first, while the clock it waits on and the store it reads are still in
  // place.
  void TearDown() override {
    METRIXA_Stop();
    qv::clock::UseReal();
    MetrixTest::TearDown();
  }

  // Stores a record of the given type and JSON text directly, as Metrix would.
  static void StoreRaw(const char16_t* type, const std::u16string& content) {
    auto* array = new CIPtrArray<IDBMetrix_CacheInfo>;
    void* item = nullptr;
    // The object is made from its interface name and comes back as a void pointer, so the name
    // here and the type in the cast below must agree.
    DB_GetInstanceMetrix(u"IDBMetrix_CacheInfo", &item);
    auto* record = static_cast<IDBMetrix_CacheInfo*>(item);
    record->SetType(type);
    record->SetContent(content.c_str());
    array->Add(record);
    DB_GetInstanceMetrix(u"IDBInMetrix_WriteMetrixInfo", &item);
    auto* order = static_cast<IDBInMetrix_WriteMetrixInfo*>(item);
    order->SetArray(array);
    DB_Sync_Metrix_WriteMetrixInfo(order, nullptr);
    order->Release();
    array->Release();
  }

  // Declared before the service, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  testkit::HttpServer server_;
  qvtest::StatisticsService service_{server_};
};

// Each record travels in a post of its own, in stored order, with its type as the topic. The first
// check shows that the thread waits before its first pass and does not send at the start.
TEST_F(UploaderTest, PostsFramedGzipPacketsOnItsIntervalAndRemovesConfirmedRecords) {
  METRIXA_RunLog("first", "1");
  METRIXA_CheckLog("launcher", "start_main_exe", nullptr);
  const auto stored = StoredRecords();
  ASSERT_EQ(2u, stored.size());

  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  // Nothing goes out before one whole interval has passed.
  ASSERT_TRUE(DriveClockUntil([&] { return qv::NowMs() >= 1000000 + kInterval - 1000; }, 500));
  EXPECT_TRUE(service_.Packets().empty());
  ASSERT_TRUE(DriveClockUntil([&] { return service_.Packets().size() == 2; }, 100));

  const auto packets = service_.Packets();
  const char* topics[] = {"{'topic': 'pc.action'}", "{'topic': 'pc.checklog'}"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(packets[i].wellFormed);
    EXPECT_EQ(topics[i], packets[i].topic);
    // The packet carries the topic's length as a field of its own, which must match the topic
    // text.
    EXPECT_EQ(std::strlen(topics[i]), packets[i].topicLength);
    // The record goes without its final line feed.
    EXPECT_EQ(stored[i].text.substr(0, stored[i].text.size() - 1), packets[i].json);
  }
  // Counted out for pc.action: two braces, 7 characters for the quoted word topic, a colon and a
  // space, and 11 for the quoted type make 22.
  EXPECT_EQ(22u, packets[0].topicLength);
  // A record is removed only after the answer was read, which is later than the moment the service
  // lists the packet, so this has to be waited for.
  ASSERT_TRUE(DriveClockUntil([&] { return storewell::MetrixRecords().empty(); }, 100));
  const auto requests = server_.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
}

// Failure records have a null payload. Indexing a const null value gives null again and its text
// is empty, so they are passed over without a special case.
bool HoldsProbe(const std::vector<qvtest::StoredRecord>& records) {
  for (const auto& r : records)
    if (r.json["payload"]["logs"][0]["type"].asString() == "probe") return true;
  return false;
}

// An answer confirms when the status is 200 and isSuccessed is a text with a y in it, large or
// small: y, Yes and okY all pass. The values true and 1 do not, nor does a Y that comes with
// status 500.
TEST_F(UploaderTest, RemovesARecordOnlyWhenTheAnswerConfirmsIt) {
  const struct {
    int status;
    const char* answer;
    bool confirmed;
  } answers[] = {
      {200, "{\"isSuccessed\":\"N\"}", false},
      {200, "{\"isSuccessed\":true}", false},
      {200, "{\"isSuccessed\":1}", false},
      {200, "{\"isSuccess\":\"Y\"}", false},
      {200, "not json", false},
      {200, "", false},
      {500, "{\"isSuccessed\":\"Y\"}", false},
      {200, "{\"isSuccessed\":\"y\"}", true},
      {200, "{\"isSuccessed\":\"Yes\"}", true},
      {200, "{\"isSuccessed\":\"okY\"}", true},
  };
  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  for (const auto& a : answers) {
    SCOPED_TRACE(std::to_string(a.status) + " " + a.answer);
    storewell::Clear();
    METRIXA_RunLog("probe", "1");
    service_.Answer(a.status, a.answer);
    // The service keeps the packets of all earlier answers, so a new post is recognised by the
    // count rising above this.
    const size_t before = service_.Packets().size();
    ASSERT_TRUE(DriveClockUntil([&] { return service_.Packets().size() > before; }, 200));
    if (a.confirmed) {
      // Waits only for the probe to go, so any other record in the store does not matter.
      ASSERT_TRUE(DriveClockUntil([&] { return !HoldsProbe(StoredRecords()); }, 200));
      continue;
    }
    // A failed post keeps the record first in line and notes the failure as a record.
    ASSERT_TRUE(DriveClockUntil([&] { return StoredRecords().size() == 2; }, 200));
    const auto records = StoredRecords();
    EXPECT_EQ("probe", records[0].json["payload"]["logs"][0]["type"].asString());
    EXPECT_EQ("run_log", records[1].json["payload_type"].asString());
    // The failure note looks like what METRIXA_RunLogEx stores for a text that is not a JSON
    // object: a run_log with a null payload.
    EXPECT_TRUE(records[1].json["payload"].isNull());
  }
}

// The two bytes sent grow when packed, because the gzip header and trailer alone take 18. The
// packet must go out all the same and be removed once confirmed.
TEST_F(UploaderTest, ARecordGzipCannotShrinkIsStillSent) {
  StoreRaw(u"pc.action", u"{}\n");
  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  ASSERT_TRUE(DriveClockUntil([&] { return service_.Packets().size() == 1; }, 200));
  EXPECT_EQ("{}", service_.Packets()[0].json);
  EXPECT_GT(service_.Packets()[0].gzipLength, 2u);
  ASSERT_TRUE(DriveClockUntil([&] { return storewell::MetrixRecords().empty(); }, 100));
}

// Random text from 64 characters carries 6 bits each, so 700000 characters pack to about 525000
// bytes at best. One record therefore stays under a megabyte and two go over it, whether plain or
// packed bytes are counted, and the pass ends after the second.
TEST_F(UploaderTest, OnePassEndsAfterAMegabyte) {
  std::mt19937 random(11);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 4; ++i) {
    std::u16string text = u"{\"noise\":\"";
    // The remainder of 64 leaves out the zero that ends the alphabet's array. The fixed seed makes
    // the same text in each run.
    for (int n = 0; n < 700000; ++n) text.push_back(static_cast<char16_t>(alphabet[random() % 64]));
    text += u"\"}\n";
    StoreRaw(u"pc.action", text);
  }
  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  ASSERT_TRUE(DriveClockUntil([&] { return service_.Packets().size() == 2; }, 200));
  // The pass is over: the two records left wait for the next interval.
  ASSERT_TRUE(DriveClockUntil([&] { return storewell::MetrixRecords().size() == 2; }, 100));
  const uint64_t passEnded = qv::NowMs();
  // Half an interval is long enough to show a pass that wrongly went on, and short enough that the
  // next one is not yet due.
  ASSERT_TRUE(DriveClockUntil([&] { return qv::NowMs() >= passEnded + kInterval / 2; }, 500));
  EXPECT_EQ(2u, service_.Packets().size());
  ASSERT_TRUE(DriveClockUntil([&] { return service_.Packets().size() == 4; }, 500));
}

TEST_F(UploaderTest, StartWithoutAddressRunsButSendsNothing) {
  METRIXA_RunLog("waiting", "1");
  EXPECT_EQ(0, METRIXA_Start(nullptr));
  ASSERT_TRUE(DriveClockUntil([&] { return qv::NowMs() >= 1000000 + 3 * kInterval; }, 500));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(1u, StoredRecords().size()) << "nothing removed and no failure record";
}

// A stop is final for the process: a later start still returns 0 but uploads nothing. The early
// stop must leave no log line, which is how the test tells it from one that ended a running
// thread.
TEST_F(UploaderTest, StopEndsUploadingForTheProcess) {
  journo::ClearRecent();
  EXPECT_EQ(0, METRIXA_Stop()) << "stopping before any start does nothing";
  EXPECT_FALSE(journo::Contains("Metrix:Stop"));
  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  EXPECT_TRUE(journo::Contains("Metrix:SetURL[0:" + server_.Url(service_.Path()) + "]"));
  EXPECT_EQ(0, METRIXA_Stop());
  EXPECT_TRUE(journo::Contains("Metrix:Stop", "client_debug"));
  METRIXA_RunLog("after", "stop");
  EXPECT_EQ(0, METRIXA_Start(server_.Url(service_.Path()).c_str()));
  // A second start only takes the address: no thread waits on the clock any more.
  qv::clock::Advance(3 * kInterval);
  // Real time, not virtual: a thread started by mistake gets a moment to reach its wait and be
  // counted below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(0, qv::clock::WaitersOnVirtualClock());
  EXPECT_TRUE(service_.Packets().empty());
}

TEST_F(UploaderTest, HttpsServiceIsVerifiedAgainstTheTrustedAuthority) {
  testkit::HttpServerOptions options;
  options.tls = true;
  testkit::HttpServer secure(options);
  qvtest::StatisticsService service(secure);
  // The policy has to name the test authority before the start, as the server's certificate is
  // issued by it.
  qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
  METRIXA_RunLog("secure", "1");
  EXPECT_EQ(0, METRIXA_Start(secure.Url(service.Path()).c_str()));
  ASSERT_TRUE(DriveClockUntil([&] { return service.Packets().size() == 1; }, 200));
  ASSERT_TRUE(DriveClockUntil([&] { return storewell::MetrixRecords().empty(); }, 100));
  qv::tls::ReloadPolicy();
}

// The service takes the packet and never answers: the send ends when the bytes stop moving
// (shortened here), not at its half-hour total.
TEST_F(UploaderTest, ASendTheServiceNeverAnswersEndsWhenItsBytesStopMoving) {
  folder_.WriteIni("[METRIX]\nupload_time_space=" + std::to_string(kInterval) + "\n[TEST]\nwebservo_stall_seconds=1\n");
  testkit::StalledServer silent(testkit::Stall::NoAnswer);
  METRIXA_RunLog("unanswered", "1");
  journo::ClearRecent();
  EXPECT_EQ(0, METRIXA_Start(silent.Url("/metrix").c_str()));
  ASSERT_TRUE(DriveClockUntil([&] { return journo::Contains("no bytes moved for 1000 ms"); }, 100));
  EXPECT_TRUE(silent.WaitClientClosed());
}

// A stop while a send waits on a silent service cuts the send: it returns with the thread
// ended, without waiting out the send's bounds or its own.
TEST_F(UploaderTest, StopDuringASendTheServiceNeverAnswersReturnsPromptly) {
  testkit::StalledServer silent(testkit::Stall::NoAnswer);
  METRIXA_RunLog("unanswered", "1");
  EXPECT_EQ(0, METRIXA_Start(silent.Url("/metrix").c_str()));
  // The probe waits zero milliseconds, because the clock moves on only between calls of this
  // condition.
  ASSERT_TRUE(DriveClockUntil([&] { return silent.WaitStalled(testkit::Millis(0)); }, 500));

  // The clock stands still meanwhile: a stop that waits for the send's thread never gets past
  // its own wait.
  auto stopping = std::async(std::launch::async, [] { return METRIXA_Stop(); });
  const bool prompt = stopping.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the stop hangs, moving the clock lets it finish. Without this the future's destructor would
  // block, since a future from std::async waits for its task.
  if (!prompt)
    DriveClockUntil([&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 1000);
  EXPECT_TRUE(prompt) << "the stop waited for the send";
  EXPECT_TRUE(silent.WaitClientClosed()) << "the send was not cut";
  EXPECT_TRUE(journo::Contains("Metrix:Stop"));
  EXPECT_FALSE(journo::Contains("thread left running"));
}

}  // namespace
