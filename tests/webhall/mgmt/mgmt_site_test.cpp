// End to end: the work-log reads, to-do pages, attendance, the merged poll and channel images
// against a scripted site; their records, stores and delivery.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "MgtFixture.h"
#include "MgtArchive.h"
#include "basewell/basewell.h"
#include "records/NWOS.h"
#include "testkit/TempFolder.h"

namespace mgmttest {
namespace {

// Local midnight of the day of `time` (seconds), as the stores compute it.
int64_t Midnight(int64_t time) {
  // Seconds go through local calendar time, so the result is midnight in the machine's own time
  // zone and not in UTC.
  const time_t value = static_cast<time_t>(time);
  struct tm local {};
  localtime_r(&value, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // A negative tm_isdst makes mktime work out for itself whether summer time holds at midnight.
  // The flag localtime_r filled in belongs to the time passed in, and on a day when the clocks
  // change it could shift the result by the hour.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

// Fixture for tests that send requests to the scripted site. It pins the record stores' clock to
// kNow, so times derived from "today" can be written as exact numbers, and adds helpers that pick
// results by request id and wait for a request to finish completely.
class MgtSiteTest : public MgtTest {
 protected:
  void SetUp() override {
    MgtTest::SetUp();
    // SetFixedTime takes milliseconds while kNow is in seconds, hence the factor. It runs after
    // the base SetUp and before a test sends anything, so answers are read against the fixed time.
    recordhub::SetFixedTime(kNow * 1000);
    // Tests start without a log for today; the one that needs it switches it on itself.
    recordhub::SetWorkLogToday(false);
  }
  // The fixed time and today's log are set through free functions, not fixture members, so they
  // would outlive this object. They are reset here before the base class takes its part down.
  void TearDown() override {
    recordhub::ClearFixedTime();
    recordhub::SetWorkLogToday(false);
    MgtTest::TearDown();
  }

  // The results of one request id.
  std::vector<Seen> ResultsOf(int id) {
    // seen_ is shared with the code that records results, so it is read under mutex_. The matches
    // are copied out, which lets the caller examine them after the lock is gone.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> matching;
    for (const Seen& seen : seen_)
      if (seen.requestId == id) matching.push_back(seen);
    return matching;
  }

  // Waits until the queue no longer holds a request of `type`, then takes every message
  // already posted: whatever the request was going to report has then arrived.
  void WaitDone(int type) {
    // EXPECT and not ASSERT: if the request never leaves the queue, the failure is noted and the
    // pumping below still takes place.
    EXPECT_TRUE(PumpUntil([&] { return WEBPA_IsRequesting(type, nullptr) == 0; }));
    int rounds = 0;
    // The condition counts its own evaluations: it is false three times and true on the fourth, so
    // the pump goes round a few more times after the queue is empty. A result that was posted
    // late, or one too many, is then in seen_ before a test counts.
    PumpUntil([&] { return ++rounds > 3; });
  }

  static constexpr int64_t kNow = 1700000000;  // a fixed "now", seconds
  // The client's time zone as text, exactly as the work-log requests append it after timeZone=.
  const std::string zone_ = std::to_string(PALA_GetTimeZone());
};

// Sends the time rule, list and content requests in turn, then checks what the three answers left
// in the stores. The order matters: the list must create log 5 before the content answer for id 5
// can fill it in.
TEST_F(MgtSiteTest, WorkLogReadsSendTheirValuesAndFillTheTimeSectionsTheListAndTheDaysLog) {
  const int64_t day = Midnight(kNow);
  // With a log for today switched on, the content answer, whose date falls on the fixed day, has a
  // second place to go.
  recordhub::SetWorkLogToday(true, 77);
  // Five seconds after midnight, in milliseconds as the site writes times. The stores keep
  // seconds, so this comes back below as day + 5.
  const std::string dayMs = std::to_string(day * 1000 + 5000);
  // One path serves all three requests, so the handler chooses by the action in the body. The root
  // is written WORKLOG in one answer and workLog in the others, which shows that its case does not
  // matter.
  server_.Route("POST", "/site/devizodedador", [&](const testkit::HttpRequest& request) {
    std::string body;
    if (request.body.find("action=rule") != std::string::npos)
      body = "<WORKLOG><return>0</return><action>rule</action><start>8:30</start><end>12:00</end>"
             "<hour>1</hour><minute>0</minute></WORKLOG>";
    else if (request.body.find("action=list") != std::string::npos)
      body = "<workLog><return>0</return><total>25</total><condition><curr>2</curr></condition><items>"
             "<item><id>5</id><shortContent>short</shortContent><commentCount>3</commentCount><logDate>" +
             dayMs + "</logDate><attachment>1</attachment></item><other/>"
             "<item><id>6</id></item></items></workLog>";
    else
      body = "<workLog><return>0</return><id>5</id><logDate>" + dayMs + "</logDate><segments>"
             "<segment><id>1</id><type>1</type><content>plan</content><typeId>0</typeId><status>2</status>"
             "<lastModifyTime>60000</lastModifyTime></segment>"
             "<segment><id>2</id><type>2</type><content>did it</content><begin>9:15</begin><end>x</end></segment>"
             "</segments><attachments><attachment><id>8</id><fileName>a.txt</fileName><fileSize>-1</fileSize>"
             "</attachment></attachments></workLog>";
    return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, body};
  });
  // In the order of the fields: scope 7, 20 entries a page, page 2, and at most 50 characters of
  // content, as the expected list body spells out.
  const WEBPS_Req_WorkLogList query{7, 20, 2, 50};
  struct Case {
    std::function<int()> call;
    int type;
    std::string body;
  } cases[] = {
      {[] { return WEBPA_WorklogGetTimeRule(); }, WORKLOG_SCET_GET, "type=workLog&action=rule&timeZone=" + zone_},
      {[&] { return WEBPA_WorklogGetList(&query); }, WORKLOG_GET,
       "type=workLog&action=list&scope=7&pageMax=20&curr=2&contentMax=50&timeZone=" + zone_},
      {[] { return WEBPA_WorklogGetContent(5); }, WORKLOG_GET_CONTENT,
       "type=workLog&action=view&id=5&timeZone=" + zone_},
  };
  std::vector<int> types;
  // Only results that come with a record are noted, so the comparison after the loop shows both
  // the order of the three types and that each brought a record exactly once.
  inspect_ = [&](int type, void* record) {
    if (record) types.push_back(type);
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // expected counts the requests made so far in this test, not those of this round. Results pile
    // up in the same way, so waiting for that many and taking the last one gives the answer to the
    // request just sent.
    const testkit::HttpRequest request = SendOne(c.call, ++expected);
    EXPECT_EQ(c.body, request.body);
    EXPECT_EQ("/site/devizodedador", request.path);
    const Seen last = WaitResults(expected).back();
    EXPECT_EQ(c.type, last.type);
    EXPECT_EQ(0, last.status);
  }
  EXPECT_EQ((std::vector<int>{WORKLOG_SCET_GET, WORKLOG_GET, WORKLOG_GET_CONTENT}), types);

  const EDMC_CWorKLogTimeSectList* sects = EDMA_GetWorkLogSect();
  // From 8:30 to 12:00 is three and a half hours. Cut by the hour, that gives sections starting at
  // 8:30, 9:30, 10:30 and 11:30.
  ASSERT_EQ(4u, sects->sects_.size());
  const int64_t from = day + 8 * 3600 + 30 * 60;
  for (int i = 0; i < 4; ++i) {
    // Section numbers start at 1, not 0.
    EXPECT_EQ(i + 1, sects->sects_[i].index);
    EXPECT_EQ(from + i * 3600, sects->sects_[i].begin);
  }
  // The last section is cut off at the rule's end: it runs from 11:30 to 12:00 and not on to
  // 12:30.
  EXPECT_EQ(day + 12 * 3600, sects->sects_[3].end);

  const EDMC_CWorkLogList* logs = EDMA_GetWorkLogList();
  EXPECT_EQ(25, logs->total_);
  // The query's 20 entries a page would make 25 entries two pages. The answer's condition names
  // only the current page, and the count expected is 3, so it does not follow the query's page
  // size.
  EXPECT_EQ(3, logs->pageCount_);
  // The unknown element between the two items is passed over without ending the list or leaving an
  // empty entry.
  ASSERT_EQ(2u, logs->logs_.size());
  const EDMC_CWorkLog& listed = logs->logs_[0];
  EXPECT_EQ(u"short", listed.breviary_);
  EXPECT_EQ(day + 5, listed.dateTime_);
  // The detail went into the listed log and, being today's, into the day's log too.
  for (const EDMC_CWorkLog* log : {&listed, static_cast<const EDMC_CWorkLog*>(EDMA_GetWorkLogToday())}) {
    // The answer's two segments are parted by their type: the one of type 1 goes into today_, the
    // one of type 2 into sects_. That is why each holds a single entry.
    ASSERT_EQ(1u, log->today_.size());
    EXPECT_EQ(u"plan", log->today_[0].body_);
    EXPECT_EQ(day + 5, log->today_[0].typeId_);  // no time of its own: the log's date
    // lastModifyTime was 60000 milliseconds, kept as 60 seconds.
    EXPECT_EQ(60, log->today_[0].createTime_);
    ASSERT_EQ(1u, log->sects_.size());
    // A segment's "h:m" is added to midnight of the log's date, so 9:15 becomes 33300 seconds into
    // the day.
    EXPECT_EQ(day + 9 * 3600 + 15 * 60, log->sects_[0].begin_);
    EXPECT_EQ(day + 5, log->sects_[0].end_);  // no "h:m": the log's date
    ASSERT_EQ(1u, log->attachments_.size());
    // A negative size from the site is stored as it came and not turned into 0.
    EXPECT_EQ(-1, log->attachments_[0].fileSize_);
    EXPECT_EQ(1, log->updates_);
  }
}

// The start "830" has no colon and cannot be read as "h:m". The missing minute is not the cause:
// the merged poll's rule leaves it out too and is accepted.
TEST_F(MgtSiteTest, AnUnreadableTimeRuleIsStatus2AndChangesNoSection) {
  Answer("/devizodedador", 200,
         "<workLog><return>0</return><start>830</start><end>12:00</end><hour>1</hour></workLog>");
  ASSERT_NE(0, WEBPA_WorklogGetTimeRule());
  const Seen last = WaitResults(1).back();
  EXPECT_EQ(2, last.status);
  // A record is delivered even with the failure status, so a receiver has to look at the status
  // and not at whether a record is there.
  EXPECT_TRUE(last.hasRecord);
  // No transaction was begun on the section list, so its earlier contents were neither cleared nor
  // replaced.
  EXPECT_EQ(0, EDMA_GetWorkLogSect()->transactions_);
}

// The time rule cuts the day's span into sections of its length; a rule without a length
// (hour 0 and minute 0), or whose end is not after its start, leaves no section at all.
TEST_F(MgtSiteTest, TheTimeRuleCutsTheSpanIntoSectionsAndARuleWithoutALengthGivesNone) {
  const int64_t day = Midnight(kNow);
  // The sections are in seconds from midnight: 8:30 is 30600, and 45 minutes (2700) later is
  // 33300. From 9:00 to 9:50 in steps of 20 minutes the last section is a short one, 34800 to
  // 35400. The empty cases follow cases that produce sections, so they also show that a new rule
  // removes the old sections.
  const struct {
    const char* start;
    const char* end;
    int hour;
    int minute;
    std::vector<std::pair<int64_t, int64_t>> sections;  // seconds from midnight
  } cases[] = {
      {"8:30", "10:00", 0, 45, {{30600, 33300}, {33300, 36000}}},
      {"8:30", "12:00", 0, 0, {}},
      {"9:00", "9:50", 0, 20, {{32400, 33600}, {33600, 34800}, {34800, 35400}}},
      {"12:00", "8:30", 1, 0, {}},
      {"0:00", "0:00", 0, 0, {}},
  };
  // The handler captures this by reference and sends whatever it holds when a request arrives. It
  // is changed only between rounds, after the previous round's result has been awaited.
  std::string body;
  server_.Route("POST", "/site/devizodedador", [&](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, body};
  });
  size_t results = 0;
  for (const auto& c : cases) {
    body = std::string("<workLog><return>0</return><start>") + c.start + "</start><end>" + c.end + "</end><hour>" +
           std::to_string(c.hour) + "</hour><minute>" + std::to_string(c.minute) + "</minute></workLog>";
    const std::string what = std::string(c.start) + "-" + c.end + " by " + std::to_string(c.hour) + ":" +
                             std::to_string(c.minute);
    // A call returns 0 when it made no request. Stopping here avoids waiting for a result that
    // cannot come.
    ASSERT_NE(0, WEBPA_WorklogGetTimeRule()) << what;
    const Seen last = WaitResults(++results).back();
    EXPECT_EQ(0, last.status) << what;
    std::vector<std::pair<int64_t, int64_t>> sections;
    int32_t index = 0;
    for (const auto& section : EDMA_GetWorkLogSect()->sects_) {
      EXPECT_EQ(++index, section.index) << what;
      // The store keeps absolute seconds. Taking off the day's midnight makes them comparable with
      // the table whatever the machine's time zone.
      sections.emplace_back(section.begin - day, section.end - day);
    }
    EXPECT_EQ(c.sections, sections) << what;
  }
}

// Follows a to-do query out and back: its values in the request body, its page in the delivered
// record, and the items in the store. A poll for two ids then shows how its answer joins the list
// already held.
TEST_F(MgtSiteTest, ToDoPagesCarryTheirQueryBackAndPollsKeepTheList) {
  const LONG zone = PALA_GetTimeZone();
  // Both requests get the same three items; only the action differs. "LIST" in capitals has to be
  // taken for the action that was sent in small letters.
  server_.Route("POST", "/site/devizodedador", [](const testkit::HttpRequest& request) {
    const bool poll = request.body.find("action=poll") != std::string::npos;
    std::string body = std::string("<tdlist><return>0</return><action>") + (poll ? "poll" : "LIST") +
                       "</action><total>11</total><items>"
                       "<item><id>1</id><content>a</content><category>2</category><typeId>0</typeId></item>"
                       "<item><id>2</id><category>0</category></item>"
                       "<item><id>3</id><category>0</category><typeId>60000</typeId>"
                       "<updateLatestTime>5000</updateLatestTime></item></items></tdlist>";
    return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, body};
  });
  // In the order of the fields: begin, end, label, category, status, page size and page, as the
  // expected body shows.
  WEBPS_Req_TDListList query{100, 200, 1, 2, 3, 10, 4};
  int curr = 0;
  int count = 0;
  inspect_ = [&](int type, void* record) {
    if (type != TDLIST_GETLISTINFO || !record) return;
    auto* info = static_cast<WEBPS_TDList_ListInfo*>(record);
    curr = info->query.curr;
    count = info->count;
  };
  // Times leave with the zone's seconds taken off and in milliseconds. On the way back it is
  // reversed, so 60000 from the site becomes 60 + zone in the item below.
  EXPECT_EQ("type=tdlist&action=list&begin=" + std::to_string((100 - zone) * 1000) +
                "&end=" + std::to_string((200 - zone) * 1000) + "&label=1&category=2&status=3&pageMax=10&curr=4",
            SendOne([&] { return WEBPA_GetTDListList(&query); }, 1).body);
  EXPECT_EQ(4, curr);
  // The record counts the three items of the answer, including the one the store leaves out.
  EXPECT_EQ(3, count);
  const EDMC_CTDListList* list = EDMA_GetTDList();
  EXPECT_EQ(11, list->total_);
  // The answer names no page, so this is the page that was asked for. It is kept although 11
  // entries at 10 a page make only two pages.
  EXPECT_EQ(4, list->currentPage_);
  EXPECT_EQ(2, list->pageCount_);
  ASSERT_EQ(2u, list->items_.size());  // category 0 is skipped, unless a day made it 1
  EXPECT_EQ(2, list->items_[0].category_);
  EXPECT_EQ(3, list->items_[1].id_);
  // Item 3 came with category 0 like the skipped item 2, but it has a typeId other than 0, and
  // that turned its category into 1.
  EXPECT_EQ(1, list->items_[1].category_);
  EXPECT_EQ(60 + zone, list->items_[1].typeId_);
  EXPECT_EQ(5, list->items_[1].updateLastTime_);

  // The ids travel as one value, so the comma between them is percent-encoded.
  EXPECT_EQ("type=tdlist&action=poll&ids=1%2C3", SendOne([] { return WEBPA_GetTDList(u"1,3"); }, 2).body);
  // The poll's answer adds its two usable items behind the two already there. Ids 1 and 3 now
  // appear twice, so entries are not matched by id.
  EXPECT_EQ(4u, EDMA_GetTDList()->items_.size());  // a poll adds to the page
  // Without ids or a query, no request is made and the call returns 0.
  EXPECT_EQ(0, WEBPA_GetTDList(nullptr));
  EXPECT_EQ(0, WEBPA_GetTDListList(nullptr));
}

// Runs the attendance calls in an order that builds up state: the poll creates the sections and
// the remark, then the check-out and the edit change them. The calls the site refuses come with a
// status of their own and leave what was stored as it was.
TEST_F(MgtSiteTest, AttendanceRequestsNameTheirActionInThePathAndFillTheAttendance) {
  // Check-in and reminder requests match none of the named actions and fall through to the last
  // answer, whose return value 405 reaches the caller as status 14.
  server_.Route("POST", "/site/Attend/attendServlet", [](const testkit::HttpRequest& request) {
    std::string body;
    if (request.body.find("action=poll") != std::string::npos)
      body = "<attendance><return>0</return><action>poll</action><stamp>1700000000123</stamp><items>"
             "<comment>hi</comment><remind checkin=\"1\" ahead_time=\"5\" checkout=\"0\" delay_time=\"9\"/>"
             "<section id=\"s1\" start=\"9:00\" end=\"18:00\"><checkin time=\"1500\" ip=\"1.2.3.4\"/>"
             "<checkout time=\"0\"/></section><note/><section id=\"s2\"/></items></attendance>";
    else if (request.body.find("action=checkout") != std::string::npos)
      body = "<attendance><return>0</return><action>CHECKOUT</action><section>s1</section>"
             "<result time=\"7000\" ip=\"5.6.7.8\"/></attendance>";
    else if (request.body.find("action=edit") != std::string::npos)
      body = "<attendance><return>0</return><action>edit</action></attendance>";
    else
      body = "<attendance><return>405</return></attendance>";
    return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, body};
  });
  std::u16string remark;
  // The remark is copied into a string of the test's own, and a null pointer is passed over,
  // because the comparison happens long after this callback has returned.
  inspect_ = [&](int type, void* record) {
    if (type == ATTENDANCE_EDIT_REMARK && record)
      if (const WCHAR* text = static_cast<WEBPS_AttendanceEditRemark*>(record)->remark) remark = text;
  };
  // Rows run in order and share one store. They also fix how arguments turn into actions: kind 3
  // is sent as checkout and 7 as checkin_pre, while the reminder's 1 is sent as awoke_role=-1 and
  // its 0 as 0.
  struct Case {
    std::function<int()> call;
    std::string query;
    std::string body;
    int status;
  } cases[] = {
      {[] { return WEBPA_GetAttendanceInfo(); }, "type=attendance&action=poll&uid=U7",
       "type=attendance&action=poll&version=2", 0},
      {[] { return WEBPA_CheckAttendance(3, u"s1"); }, "type=attendance&action=checkout&uid=U7",
       "type=attendance&action=checkout&section=s1", 0},
      {[] { return WEBPA_CheckAttendance(7, u"s 2"); }, "type=attendance&action=checkin_pre&uid=U7",
       "type=attendance&action=checkin_pre&section=s%202", 14},
      {[] { return WEBPA_EditAttendanceRemark(u"late bus"); }, "type=attendance&action=edit&uid=U7",
       "type=attendance&action=edit&comment=late%20bus", 0},
      {[] { return WEBPA_SetAttendanceRemind(1); }, "type=attendance&action=awoke&uid=U7",
       "type=attendance&action=awoke&awoke_role=-1", 14},
      {[] { return WEBPA_SetAttendanceRemind(0); }, "type=attendance&action=awoke&uid=U7",
       "type=attendance&action=awoke&awoke_role=0", 14},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const testkit::HttpRequest request = SendOne(c.call, ++expected);
    EXPECT_EQ("/site/Attend/attendServlet", request.path);
    // Position 0 means the query must begin with these parameters; others may follow. A query
    // without them yields npos and fails too, and is then printed.
    EXPECT_EQ(0u, request.query.find(c.query)) << request.query;
    EXPECT_EQ(c.body, request.body);
    EXPECT_EQ(c.status, WaitResults(expected).back().status) << c.body;
  }
  const EDMC_CAttendance* attendance = EDMA_GetAttendance();
  EXPECT_EQ(u"late bus", remark);
  // The poll had set "hi". The edit's answer carries no comment, so the new text can only have
  // come from the request itself.
  EXPECT_EQ(u"late bus", attendance->remark_);
  EXPECT_EQ(5, attendance->aheadTime_);
  // Still the poll's value: the later reminder calls were refused with status 14 and did not
  // switch it off.
  EXPECT_EQ(1, attendance->checkInRemind_);
  // Kept in seconds. The answer's stamp, 1700000000123 milliseconds, falls within this same
  // second.
  EXPECT_EQ(kNow, attendance->lastUpdate_);
  ASSERT_EQ(2u, attendance->sections_.size());
  const EDMC_CAttendanceSection& s1 = attendance->sections_[0];
  EXPECT_EQ(1, s1.checkIn_);
  // 1500 milliseconds are cut down to 1 second, not rounded to 2.
  EXPECT_EQ(1, s1.checkInTime_);
  EXPECT_EQ(u"1.2.3.4", s1.checkInIp_);
  // The poll gave this section a check-out time of 0; the check-out answer later brought 7000,
  // stored below as 7 seconds.
  EXPECT_EQ(1, s1.checkOut_);  // from the check-out answer
  EXPECT_EQ(7, s1.checkOutTime_);
  EXPECT_EQ(u"5.6.7.8", s1.checkOutIp_);
  EXPECT_EQ(1, s1.updates_);
  // The answer's stamp corrects the clock the site's times are read against.
  EXPECT_GE(KT_GetCurrentStamp(), 1700000000123);
  // The clock keeps running after the correction, so the test allows ten minutes (600000
  // milliseconds) above the stamp and does not ask for an exact value.
  EXPECT_LT(KT_GetCurrentStamp(), 1700000000123 + 600000);
  // A missing section id and an empty remark are both turned down before anything is sent.
  EXPECT_EQ(0, WEBPA_CheckAttendance(1, nullptr));
  EXPECT_EQ(0, WEBPA_EditAttendanceRemark(u""));
}

// While a merged poll is under way the polls it covers answer its id; its answer is broken up
// into their results, in a fixed order and never as its own type.
TEST_F(MgtSiteTest, TheMergedPollStandsInForThePollsItCoversAndIsBrokenUpIntoTheirResults) {
  // Nothing goes out before the test thread hands over the token (in WaitResults).
  server_.Route("POST", "/site/client/mergedProtocol.do", [&](const testkit::HttpRequest&) {
    // The blocks stand in a different order from the results expected below. The channel version
    // comes under two names yet makes one result, WORKLOG_RULE is matched despite its capitals,
    // and the empty share_config_status makes none. share_users_list was asked for but is absent
    // here, so it has no result either.
    return testkit::HttpResponse{
        200, {{"Content-Type", "text/xml"}},
        "<general><return>0</return><action>poll</action>"
        "<data type=\"share_node_list\"><node><return>0</return><items><item id=\"n1\"/></items></node></data>"
        "<data type=\"WORKLOG_RULE\"><workLog><return>0</return><start>8:00</start><end>9:00</end>"
        "<hour>1</hour></workLog></data>"
        "<data type=\"winChannel2_version\"><winChannel2><return>0</return></winChannel2></data>"
        "<data type=\"winChannel_version\"><winChannel2><return>0</return></winChannel2></data>"
        "<data type=\"attendance\"><attendance><return>0</return></attendance></data>"
        "<data type=\"share_config_status\"/></general>"};
  });
  const int id = WEBPA_GetCollectionInfo(u"1.0", u"2.0", u"a b", nullptr);
  ASSERT_NE(0, id);
  // Asking again while the first merged poll is waiting gives back its id and queues nothing new.
  // The two calls after it, for polls the merged one covers, do the same.
  EXPECT_EQ(id, WEBPA_GetCollectionInfo(u"1.0", u"2.0", u"a b", nullptr));
  EXPECT_EQ(id, WEBPA_GetDynamicChannelVersion());
  EXPECT_EQ(id, WEBPA_WorklogGetTimeRule());
  int pending = 0;
  // Asked about a covered type, the queue answers for the merged poll and writes that poll's id to
  // pending.
  EXPECT_EQ(1, WEBPA_IsRequesting(CHANNEL_VER, &pending));
  EXPECT_EQ(id, pending);
  EXPECT_EQ(1, WEBPA_IsWorkLogTimeRuleGetting(&pending));
  // This wait hands over the token and lets the request go. The calls above must therefore stay
  // before it, or the merged poll could finish before they are made.
  WaitResults(4);
  // Four results are already in, but a fifth would arrive unnoticed without waiting until the
  // request has left the queue.
  WaitDone(GET_COLLECTION_INFO);
  std::vector<int> types;
  for (const Seen& result : ResultsOf(id)) {
    types.push_back(result.type);
    EXPECT_EQ(0, result.status);
    EXPECT_TRUE(result.hasRecord);
  }
  // The blocks arrived as node list, rule, channel and attendance; the results come in the
  // client's own order. GET_COLLECTION_INFO itself is not among them.
  EXPECT_EQ((std::vector<int>{ATTENDANCE_INFO, WORKLOG_SCET_GET, CHANNEL_VER, FS_GET_USERNODE}), types);
  EXPECT_EQ(0, WEBPA_IsRequesting(CHANNEL_VER, &pending));
  // Four calls, one request on the wire.
  EXPECT_EQ(1u, RequestsTo("/site/client/mergedProtocol.do").size());
  // The versions and the source follow in argument order, and the last argument, being null,
  // leaves no parameter behind.
  EXPECT_EQ("type=general&action=poll&data=attendance%2CworkLog_rule%2CwinChannel2_version%2Cshare_config_status%2C"
            "share_users_list%2Cshare_node_list&from_ver=1.0&up_ver=2.0&up_src=a%20b",
            RequestsTo("/site/client/mergedProtocol.do")[0].body);
  EXPECT_EQ(1u, EDMA_GetWorkLogSect()->sects_.size());  // 8:00-9:00 in hours
}

TEST_F(MgtSiteTest, AFailedMergedPollIsReportedToEachPollItCoversOnce) {
  Answer("/client/mergedProtocol.do", 500, "");
  // Null versions and a null source do not stop the poll from being sent.
  const int id = WEBPA_GetCollectionInfo(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(0, id);
  // A failure has no blocks to go by, so all six covered types are told, including the two the
  // successful answer above had nothing for: CHANNEL_VER_THIRD and FS_GET_USERALLDIR.
  WaitResults(6);
  WaitDone(GET_COLLECTION_INFO);
  std::vector<int> types;
  for (const Seen& result : ResultsOf(id)) {
    types.push_back(result.type);
    // An HTTP 500 is reported as status 6, with the same text for each covered type.
    EXPECT_EQ(6, result.status);
    EXPECT_EQ(u"Error: StartRequest", result.text);
  }
  EXPECT_EQ((std::vector<int>{ATTENDANCE_INFO, WORKLOG_SCET_GET, CHANNEL_VER_THIRD, CHANNEL_VER, FS_GET_USERNODE,
                              FS_GET_USERALLDIR}),
            types);
  int pending = 0;
  EXPECT_EQ(0, WEBPA_IsRequesting(CHANNEL_VER, &pending));  // it no longer stands in
}

// A root element that was read and delivered is the request's outcome, even when junk follows.
TEST_F(MgtSiteTest, AnAnswerDeliveredAtItsRootsEndIsNotAlsoReportedAsAnError) {
  // The attendance element is complete and says 0; after it comes an element that is never closed.
  // The reader meets that fault only once the result has been delivered.
  Answer("/Attend/attendServlet", 200, "<attendance><return>0</return></attendance><junk>");
  const int id = WEBPA_SetAttendanceRemind(1);
  ASSERT_NE(0, id);
  WaitResults(1);
  // WaitResults(1) is satisfied by the first result. Only by waiting for the request to leave the
  // queue would a second one, reporting the error, be caught by the count below.
  WaitDone(ATTENDANCE_SET_REMIND);
  const std::vector<Seen> seen = ResultsOf(id);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(0, seen[0].status);
  EXPECT_TRUE(seen[0].hasRecord);
}

// An archive of channel images: "<id>-<kind>" files; entries that would leave the unpacking
// folder (a new folder in the system's temp folder) are refused.
TEST_F(MgtSiteTest, ChannelImagesComeAsAnArchiveWhoseEscapingEntriesAreRefused) {
  testkit::TempFolder temp;
  const std::string tempDir = temp.path().string();
  // The process id keeps runs side by side from finding each other's files, since this name would
  // end up in the temp folder they share.
  const std::string unique = "qv-mgmt-escaped-" + std::to_string(getpid()) + ".png";
  const std::filesystem::path systemTemp = std::filesystem::temp_directory_path();
  // Three entries are proper images; the others try to leave in three ways: by a parent step, by
  // an absolute path, and by going into a folder and then up twice. For the last, sub/.. is the
  // unpacking folder itself and the next step up is the system's temp folder.
  const std::string archive = MakeArchive(temp.path(), {{"12-1.png", "one"},
                                                      {"12-2.ico", "two"},
                                                      {"7.png", "seven"},
                                                      {"../" + unique, "x"},
                                                      {tempDir + "/absolute.png", "y"},
                                                      {"sub/../../up-" + unique, "z"}});
  server_.Route("POST", "/site/img/a.png", [&](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"Content-Type", "application/zip"}}, archive};
  });
  // The test's own copy of one delivered image pair, so that nothing points into the record after
  // the callback.
  struct Image {
    std::u16string id;
    int ico;
    std::string first, second;
  };
  std::vector<Image> images;
  inspect_ = [&](int type, void* record) {
    if (type != CHANNEL_IMAGE || !record) return;
    auto* result = static_cast<WEBPS_Channel_Image*>(record);
    for (int i = 0; i < result->count; ++i) {
      const WEBPS_Channel_ImageInfo* info = result->images[i];
      // Image bytes come with a length, so the strings are built from pointer and length and do
      // not depend on a terminating zero.
      images.push_back({info->id, info->ico,
                        std::string(reinterpret_cast<const char*>(info->firstImage), info->firstImageLength),
                        std::string(reinterpret_cast<const char*>(info->secondImage), info->secondImageLength)});
    }
  };
  const testkit::HttpRequest request = SendOne([] { return WEBPA_GetDynamicChannelImage(u"img/a.png"); }, 1);
  EXPECT_EQ("/site/img/a.png", request.path);
  // The request is a POST, but it has nothing to say beyond its path and query, so the body is
  // empty.
  EXPECT_EQ("", request.body);
  const Seen last = WaitResults(1).back();
  EXPECT_EQ(CHANNEL_IMAGE, last.type);
  EXPECT_EQ(0, last.status);
  // Five numbered or named PNG entries and one ICO make only two records: 12-1 and 12-2 are joined
  // under id 12, 7.png stands alone, and the refused entries add none.
  ASSERT_EQ(2u, images.size());
  // The order in the record is not what is being tested. Ids are compared as text, so "12" comes
  // before "7".
  std::sort(images.begin(), images.end(), [](const Image& a, const Image& b) { return a.id < b.id; });
  EXPECT_EQ(u"12", images[0].id);
  EXPECT_EQ("one", images[0].first);
  EXPECT_EQ("two", images[0].second);
  EXPECT_EQ(u"7", images[1].id);
  // A file name without a kind supplies the second image; the first one stays empty.
  EXPECT_EQ("seven", images[1].second);
  EXPECT_TRUE(images[1].first.empty());
  // Refusal has to hold on disk too, not only in the record, so each place an entry aimed for is
  // checked before the clean-up below.
  EXPECT_FALSE(std::filesystem::exists(systemTemp / unique));
  EXPECT_FALSE(std::filesystem::exists(systemTemp / ("up-" + unique)));
  EXPECT_FALSE(std::filesystem::exists(tempDir + "/absolute.png"));
  std::error_code ignored;  // whatever escaped anyway is not left behind
  std::filesystem::remove(systemTemp / unique, ignored);
  std::filesystem::remove(systemTemp / ("up-" + unique), ignored);
}

TEST_F(MgtSiteTest, AnImageAnswerThatIsNoArchiveIsAnErrorAndImagePathsGetTheirSlash) {
  // Both paths answer 200 with well-formed XML. Only the content, not the HTTP status, tells the
  // client that this is no archive.
  for (const char* path : {"/site/openapp/b.png", "/site"})
    server_.Route("POST", path, [](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, "<winOpenApp2/>"};
    });
  // A relative image path is joined to the site with a slash. One that starts with a question mark
  // adds no path at all: "?id=3" goes to /site, with id=3 ahead of the client's own parameters.
  struct Case {
    std::function<int()> call;
    int type;
    std::string path;
    std::string query;  // its start
  } cases[] = {
      {[] { return WEBPA_GetDynamicChannelImageThird(u"openapp/b.png"); }, CHANNEL_IMAGE_THIRD,
       "/site/openapp/b.png", "uid=U7"},
      {[] { return WEBPA_GetDynamicChannelImage(u"?id=3"); }, CHANNEL_IMAGE, "/site", "id=3&uid=U7"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const testkit::HttpRequest request = SendOne(c.call, ++expected);
    EXPECT_EQ(c.path, request.path);
    EXPECT_EQ(0u, request.query.find(c.query)) << request.query;
    const Seen last = WaitResults(expected).back();
    EXPECT_EQ(c.type, last.type);
    EXPECT_EQ(6, last.status);  // not an archive: refused
  }
  // A null path makes no request.
  EXPECT_EQ(0, WEBPA_GetDynamicChannelImage(nullptr));
}

// Cloud-message history: the conversation key in the path and in the token request, the range
// first in the query, times in milliseconds.
TEST_F(MgtSiteTest, CloudMessageRequestsNameTheirConversationAndRange) {
  // Only 100_200 and 20_100 are routed for chats, so a key with its two ids the other way round
  // would find no route.
  for (const char* path : {"/site/chat/100_200", "/site/chat/20_100", "/site/muc/room@x", "/site/group/g1"})
    server_.Route("GET", path, [](const testkit::HttpRequest&) {
      return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, "<items/>"};
    });
  // The two ids of a chat are put in numeric order: 200 and 100 give 100_200 either way round, and
  // 20 comes before 100 although it would sort after it as text. Small times are seconds and are
  // multiplied (5 becomes 5000), large ones are taken as milliseconds already. When both ends of
  // the range are given only from is sent, and an end of 0 is left out.
  struct Case {
    std::function<int()> call;
    int type;
    std::string path;
    std::string query;  // its start
    int kind;
    std::u16string key;
  } cases[] = {
      {[] { return WEBPA_GetSUCCloudMessage(u"200", u"100", 5, 0, 20); }, CM_GET_SUC_MESSAGE, "/site/chat/100_200",
       "to=5000&length=20&uid=U7&cid=C9", 0, u"100_200"},
      {[] { return WEBPA_GetSUCCloudMessage(u"100", u"200", 5, 0, 20); }, CM_GET_SUC_MESSAGE, "/site/chat/100_200",
       "to=5000&length=20&uid=U7", 0, u"100_200"},
      {[] { return WEBPA_GetSUCCloudMessage(u"20", u"100", 5, 1700000000000, 30); }, CM_GET_SUC_MESSAGE,
       "/site/chat/20_100", "from=1700000000000&length=30&uid=U7", 0, u"20_100"},
      {[] { return WEBPA_GetMUCCloudMessage(u"room@x", 16756732800, 0, 5); }, CM_GET_MUC_MESSAGE, "/site/muc/room@x",
       "to=16756732800&length=5&uid=U7", 1, u"room@x"},
      {[] { return WEBPA_GetGroupCloudMessage(u"g1", 0, 7, 9); }, CM_GET_GROUP_MESSAGE, "/site/group/g1",
       "from=7000&length=9&uid=U7", 2, u"g1"},
  };
  std::u16string key;
  // The three kinds of history have record types of their own, so the cast must follow the
  // result's type before the key can be read.
  inspect_ = [&](int type, void* record) {
    if (type == CM_GET_SUC_MESSAGE && record) key = static_cast<WEBPS_CloudMessageSUCInfo*>(record)->key;
    if (type == CM_GET_MUC_MESSAGE && record) key = static_cast<WEBPS_CloudMessageMUCInfo*>(record)->key;
    if (type == CM_GET_GROUP_MESSAGE && record) key = static_cast<WEBPS_CloudMessageGroupInfo*>(record)->key;
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // Emptied each round, so that the token request and the key checked below belong to this
    // request and not to an earlier one.
    cloudTokens_.clear();
    key.clear();
    // The call is made before SendOne, which only gets its id handed on. That keeps the id at hand
    // for the comparison with the result's requestId.
    const int id = c.call();
    const testkit::HttpRequest request = SendOne([id] { return id; }, ++expected);
    EXPECT_EQ("GET", request.method);
    EXPECT_EQ(c.path, request.path);
    EXPECT_EQ(0u, request.query.find(c.query)) << request.query;
    EXPECT_NE(std::string::npos, request.query.find("&token=TK1"));
    const Seen last = WaitResults(expected).back();
    EXPECT_EQ(c.type, last.type);
    EXPECT_EQ(id, last.requestId);
    EXPECT_EQ(0, last.status);
    EXPECT_EQ(c.key, key);  // the record carries the conversation back
    // cloudTokens_ is read under the fixture's mutex, held until the end of this round.
    std::lock_guard<std::mutex> lock(mutex_);
    // One history request asks for exactly one token, with the kind of conversation (0, 1 or 2 in
    // the table) and the same key as in the path.
    ASSERT_EQ(1u, cloudTokens_.size());
    EXPECT_EQ(c.kind, cloudTokens_[0].first);
    EXPECT_EQ(c.key, cloudTokens_[0].second);
  }
  EXPECT_EQ(0, WEBPA_GetSUCCloudMessage(nullptr, u"1", 0, 0, 1));
  EXPECT_EQ(0, WEBPA_GetMUCCloudMessage(nullptr, 0, 0, 1));
  EXPECT_EQ(0, WEBPA_GetGroupCloudMessage(nullptr, 0, 0, 1));
}

// Stored messages become the message records live messages make; an item that cannot be read
// keeps its entry with what its item said.
TEST_F(MgtSiteTest, CloudMessagesAreReadIntoMessageRecords) {
  // Group messages are marked as one's own by comparing their sender with this id. It has to be
  // set before the answers are read and is put back to empty at the end.
  recordhub::SetCurrentUserJid(u"u2@q");
  // The first item is a full chat message with a font, a revoke mark and an application summary.
  // The second is written ITEM and holds a groupchat message, which does not belong in a chat
  // between two people.
  server_.Route("GET", "/site/chat/1_2", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{
        200, {{"Content-Type", "text/xml"}},
        "<items><item stamp=\"1700000000001\" serv_id=\"s1\"><message from=\"1@q/pc\" to=\"2@q/web\" "
        "type=\"chat\" id=\"m1\" client_id=\"c1\"><body face=\"1\" font=\"FN=Arial;SZ=10;\">hello</body>"
        "<X xmlns=\"eicms:revoked\"/><x xmlns=\"eicms:app_summary\"><module id=\"0\">mail</module>"
        "<title>t</title></x></message></item><other/>"
        "<ITEM stamp=\"5\" serv_id=\"s2\"><message from=\"1@q\" to=\"2@q\" type=\"groupchat\"><body>no</body>"
        "</message></ITEM></items>"};
  });
  // A full room message that mentions two people and then everybody, one whose sender has no nick
  // after the slash, and one with a subject.
  server_.Route("GET", "/site/muc/r@x", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{
        200, {{"Content-Type", "text/xml"}},
        "<items><item stamp=\"7\"><message from=\"r@x/U7\" type=\"groupchat\" id=\"g1\"><body resp=\"r\">hi</body>"
        "<x xmlns=\"eicms:at_to\"><to pos=\"0\" length=\"3\">a@q</to><to pos=\"4\" length=\"3\">b@q</to></x>"
        "<x xmlns=\"eicms:at_all\"><position pos=\"8\" length=\"4\"/></x><x xmlns=\"eicms:muc_history\" all=\"n\"/>"
        "</message></item><item stamp=\"8\"><message from=\"r@x\" type=\"groupchat\"><body>x</body></message></item>"
        "<item stamp=\"9\"><message from=\"r@x/bob\" type=\"groupchat\"><subject>s</subject><body>x</body>"
        "</message></item></items>"};
  });
  // The first message has an empty body, the second is from the current user and carries a revoke
  // mark in a capital X.
  server_.Route("GET", "/site/group/g1", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{
        200, {{"Content-Type", "text/xml"}},
        "<items><item stamp=\"3\"><message from=\"u1@q/pc\" type=\"groupchat\" id=\"gm1\" gid=\"g1\">"
        "<from name=\"Ann\"/><body face=\"1\" resp=\"rr\"></body></message></item>"
        "<item stamp=\"4\"><message from=\"u2@q/pc\" type=\"groupchat\" id=\"gm2\" gid=\"g1\"><body>yo</body>"
        "<X xmlns=\"eicms:revoked\"/><x xmlns=\"eicms:gs:history\"/></message></item></items>"};
  });
  // The checks run inside the callback. If a record never came they would simply not run, so each
  // branch notes that it got to its end, and the test asks for all three. A failed ASSERT in there
  // leaves only the callback, which also keeps its flag false.
  bool checked[3] = {};
  // Turns a null pointer into an empty text so that it can be compared. Where null itself is the
  // point, the field is compared with nullptr directly.
  auto text = [](const WCHAR* value) { return std::u16string(value ? value : u""); };
  inspect_ = [&](int type, void* record) {
    if (!record) return;
    if (type == CM_GET_SUC_MESSAGE) {
      auto* info = static_cast<WEBPS_CloudMessageSUCInfo*>(record);
      // Two entries for two items: the unknown element between them is not counted, while the item
      // that could not be read is.
      ASSERT_EQ(2, info->count);
      const NWOS_UserRecvSession& first = info->messages[0];
      EXPECT_EQ(1700000000001, first.llStamp);
      // The message id is the item's serv_id; the id the message itself carries goes into
      // szLastId.
      EXPECT_EQ(u"s1", text(first.szMsgId));
      EXPECT_EQ(u"m1", text(first.szLastId));
      // The part after the slash, which names the device, is cut off both ends.
      EXPECT_EQ(u"1@q", text(first.szFromJid));
      EXPECT_EQ(u"2@q", text(first.szToJid));
      EXPECT_EQ(u"hello", text(first.buf));
      EXPECT_EQ(1, first.bFace);
      // The body named a font, so the default is not used.
      EXPECT_EQ(0, first.stFont.nDefaultFont);
      EXPECT_EQ(u"Arial", text(first.stFont.szFontName));
      EXPECT_EQ(u"c1", text(first.szClientId));
      EXPECT_EQ(1, first.nRevoked);  // "x" without regard to case here
      ASSERT_NE(nullptr, first.pBusinessData);  // a module id of 0 is kept in history
      EXPECT_EQ(u"t", text(first.pBusinessData->title));
      EXPECT_EQ(0, first.pBusinessData->module_id);
      const NWOS_UserRecvSession& second = info->messages[1];  // not a chat: its item only
      EXPECT_EQ(5, second.llStamp);
      EXPECT_EQ(u"s2", text(second.szMsgId));
      // The unread message leaves its text null, not empty; only the stamp and serv_id of its item
      // were filled in.
      EXPECT_EQ(nullptr, second.buf);
      EXPECT_EQ(u"", text(second.szFromJid));
      checked[0] = true;
    } else if (type == CM_GET_MUC_MESSAGE) {
      auto* info = static_cast<WEBPS_CloudMessageMUCInfo*>(record);
      ASSERT_EQ(3, info->count);
      const NWOS_MUC_GroupChatInfo& first = info->messages[0];
      // A room message's from is split at the slash: the room before it, the sender's nick after
      // it.
      EXPECT_EQ(u"r@x", text(first.szRoomJid));
      EXPECT_EQ(u"U7", text(first.szFromUser));
      EXPECT_EQ(u"U7", text(first.szFromUser2));
      // The nick U7 is the uid the client sends with its requests, so this message counts as its
      // own.
      EXPECT_EQ(1, first.nIsSelf);
      EXPECT_EQ(u"hi", text(first.pszText));
      EXPECT_EQ(u"r", text(first.szResp));
      // Two people and one entry for everybody. The mention of everybody comes last in the answer
      // but is put first here.
      ASSERT_EQ(3u, first.nAtBuddiesNum);
      EXPECT_EQ(1, first.pAtBuddies[0].bAtAll);  // everybody first
      EXPECT_EQ(u"a@q", text(first.pAtBuddies[1].pszJID));
      EXPECT_EQ(1, first.nHistory);
      // The history mark says all="n", which is read as 0, while the mark's presence alone sets
      // nHistory.
      EXPECT_EQ(0, first.wAll);
      EXPECT_EQ(8, info->messages[1].llStamp);  // no nick: its stamp only
      EXPECT_EQ(u"", text(info->messages[1].szFromUser));
      EXPECT_EQ(9, info->messages[2].llStamp);  // a subject: its stamp only
      EXPECT_EQ(nullptr, info->messages[2].pszText);
      checked[1] = true;
    } else if (type == CM_GET_GROUP_MESSAGE) {
      auto* info = static_cast<WEBPS_CloudMessageGroupInfo*>(record);
      ASSERT_EQ(2, info->count);
      const NWOS_GS_MessageInfo& empty = info->messages[0];
      EXPECT_EQ(u"gm1", text(empty.szMsgId));
      EXPECT_EQ(u"g1", text(empty.szGroupId));
      EXPECT_EQ(u"Ann", text(empty.szFromName));
      // With an empty body the message still keeps its name, ids and the body's attributes; the
      // sender is what stays blank.
      EXPECT_EQ(u"rr", text(empty.szResp));
      EXPECT_EQ(1, empty.bFace);
      EXPECT_EQ(u"", text(empty.szFromJid));  // no body: no sender
      const NWOS_GS_MessageInfo& full = info->messages[1];
      EXPECT_EQ(u"u2@q", text(full.szFromJid));
      // The sender, without its device part, equals the id set at the start of the test.
      EXPECT_EQ(1, full.nIsSelf);
      EXPECT_EQ(u"yo", text(full.body));
      EXPECT_EQ(1, full.nHistory);
      EXPECT_EQ(0, full.nRevoked);  // group extensions are named exactly "x"
      checked[2] = true;
    }
  };
  // All three requests are made before any is awaited; the callback sorts the answers by type. The
  // ids 2 and 1 become the key 1_2, the path routed above.
  ASSERT_NE(0, WEBPA_GetSUCCloudMessage(u"2", u"1", 0, 0, 10));
  ASSERT_NE(0, WEBPA_GetMUCCloudMessage(u"r@x", 0, 0, 10));
  ASSERT_NE(0, WEBPA_GetGroupCloudMessage(u"g1", 0, 0, 10));
  for (const Seen& seen : WaitResults(3)) EXPECT_EQ(0, seen.status);
  // The current user is kept outside the fixture, so it is cleared here and does not carry over
  // into other tests.
  recordhub::SetCurrentUserJid(u"");
  EXPECT_TRUE(checked[0] && checked[1] && checked[2]);
}

// The remaining operations of the site, each with its exact values and its answer delivered
// under its own type; the site answers with an envelope whose root is the request's type value.
TEST_F(MgtSiteTest, EveryOtherOperationSendsItsValuesAndGetsItsAnswer) {
  // Cuts out what stands between "type=" (5 characters) and the next ampersand, so
  // "type=share_dir&action=add" is answered with a share_dir root. The bodies sent here all begin
  // with a type and have an action after it.
  auto envelope = [](const testkit::HttpRequest& request) {
    const size_t start = request.body.find("type=") + 5;
    const std::string root = request.body.substr(start, request.body.find('&', start) - start);
    return testkit::HttpResponse{200, {{"Content-Type", "text/xml"}}, "<" + root + "><return>0</return></" + root + ">"};
  };
  for (const char* path : {"/site/devizodedador", "/site/fileShare/share.do", "/site/openapp/winOpenApp2/poll.w"})
    server_.Route("POST", path, envelope);
  const LONG zone = PALA_GetTimeZone();
  // File entries have the zone taken off their times but stay in seconds: 2 becomes 2 - zone.
  // To-do times, in contrast, are also multiplied by 1000.
  const std::string entryTimes = "&size=1&date=" + std::to_string(2 - zone) + "&share_time=" + std::to_string(3 - zone);
  // Editing sends only the content, category 3, id 9 and time 100 of this item. The values 1 and 2
  // do not appear in the expected body.
  WEBPS_Req_TDList item{u"c d", 1, 3, 2, 9, 100};
  WEBPS_Req_TDListStatus status{2, u"1,2"};
  WEBPS_Req_TDListLabel label{4, u"3"};
  // Zeroed first, so the name ends after its single letter and the fields not set here are 0.
  WEBPS_FS_FileEntry entry{};
  entry.name[0] = u'a';
  entry.size = 1;
  entry.date = 2;
  entry.shareTime = 3;
  const WCHAR* const names[] = {u"x", u"y"};
  // Rows with the same path differ in type and action alone, so the whole body is compared,
  // parameter order included. The id 12345678901 does not fit in 32 bits and must arrive uncut,
  // and deleting two folders repeats the folder parameter once for each name.
  struct Case {
    std::function<int()> call;
    int type;
    std::string path;
    std::string body;
  } cases[] = {
      {[&] { return WEBPA_EditTDList(&item); }, TDLIST_EDIT, "/site/devizodedador",
       "type=tdlist&action=editTdlist&content=c%20d&category=3&id=9&typeId=" + std::to_string((100 - zone) * 1000)},
      {[&] { return WEBPA_ModifyTDListStatus(&status); }, TDLIST_EDIT_STATUS, "/site/devizodedador",
       "type=tdlist&action=updateTdlistStatus&status=2&ids=1%2C2"},
      {[&] { return WEBPA_ModifyTDListLabel(&label); }, TDLIST_EDIT_LABEL, "/site/devizodedador",
       "type=tdlist&action=updateTdlistLabel&label=4&ids=3"},
      {[] { return WEBPA_DeleteTDList(12345678901); }, TDLIST_DELETE, "/site/devizodedador",
       "type=tdlist&action=deleteTdlist&id=12345678901"},
      {[] { return WEBPA_WorklogDeleteAttachment(77); }, WORKLOG_DELETE_ACCE, "/site/devizodedador",
       "type=workLog&action=removeAttachment&id=77"},
      {[] { return WEBPA_GetDynamicChannelVersionThird(); }, CHANNEL_VER_THIRD, "/site/openapp/winOpenApp2/poll.w",
       "type=winOpenApp2&action=version"},
      {[] { return WEBPA_FSAlterNode(u"t", u"h"); }, FS_ALTERNODE, "/site/fileShare/share.do",
       "type=node&action=modify&target=t&host=h"},
      {[] { return WEBPA_FSRestoreNode(u"n1"); }, FS_RESTORENODE, "/site/fileShare/share.do",
       "type=node&action=restore&id=n1"},
      {[] { return WEBPA_FSAddDir(u"n", u"d", u"r"); }, FS_ADDDIR, "/site/fileShare/share.do",
       "type=share_dir&action=add&node=n&name=d&user_r=r"},
      {[] { return WEBPA_FSAddDirAndBindNode(u"n", u"d", u"r", u"h"); }, FS_ADDDIRANDBINDNODE,
       "/site/fileShare/share.do", "type=node_share_dir&action=add&node=n&name=d&user_r=r&host=h"},
      {[] { return WEBPA_FSDelDir(u"n", u"d"); }, FS_DELDIR, "/site/fileShare/share.do",
       "type=share_dir&action=delete&node=n&name=d"},
      {[] { return WEBPA_FSAlterDir(u"n", u"t", u"d", u"r"); }, FS_ALTERDIR, "/site/fileShare/share.do",
       "type=share_dir&action=modify&node=n&target=t&name=d&user_r=r"},
      {[&] { return WEBPA_FSAddFileAndBindNode(u"n", u"s", u"r", &entry, 1, u"h"); }, FS_ADDFILEANDBINDNODE,
       "/site/fileShare/share.do",
       "type=node_dir_files&action=add&node=n&share_dir=s&file=a" + entryTimes + "&dir_user_r=r&host=h"},
      {[&] { return WEBPA_FSAddFloder(u"n", u"s", &entry, 1); }, FS_ADDFLODER, "/site/fileShare/share.do",
       "type=folders&action=add&node=n&share_dir=s&folder=a" + entryTimes},
      {[&] { return WEBPA_FSAddFloderAndBindNode(u"n", u"s", u"r", &entry, 1, u"h"); }, FS_ADDFLODERANDBINDNODE,
       "/site/fileShare/share.do",
       "type=node_dir_folders&action=add&node=n&share_dir=s&folder=a" + entryTimes + "&dir_user_r=r&host=h"},
      {[&] { return WEBPA_FSDelFloder(u"n", u"s", names, 2); }, FS_DELFLODER, "/site/fileShare/share.do",
       "type=folders&action=delete&node=n&share_dir=s&folder=x&folder=y"},
      {[] { return WEBPA_FSGetUserAllDir(); }, FS_GET_USERALLDIR, "/site/fileShare/share.do",
       "type=share_dir&action=cur_user_bind"},
      {[] { return WEBPA_FSGetUserDir(u"u", u"n"); }, FS_GET_USERDIR, "/site/fileShare/share.do",
       "type=share_dir&action=list&user=u&node=n"},
      {[] { return WEBPA_FSGetUserFile(u"u", u"n", u"s", 10, 2); }, FS_GET_USERFILE, "/site/fileShare/share.do",
       "type=files&action=list&user=u&node=n&share_dir=s&pageMax=10&curr=2"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const testkit::HttpRequest request = SendOne(c.call, ++expected);
    EXPECT_EQ(c.path, request.path);
    EXPECT_EQ(c.body, request.body);
    const Seen last = WaitResults(expected).back();
    // The answers look alike, so the result's type is what ties one to its call. The body is
    // printed on failure because it tells which row went wrong.
    EXPECT_EQ(c.type, last.type) << c.body;
    EXPECT_EQ(0, last.status) << c.body;
    EXPECT_TRUE(last.hasRecord);
  }
  // Calls without their main argument return 0 and send nothing, so they need no answer from the
  // site.
  EXPECT_EQ(0, WEBPA_EditTDList(nullptr));
  EXPECT_EQ(0, WEBPA_ModifyTDListStatus(nullptr));
  EXPECT_EQ(0, WEBPA_ModifyTDListLabel(nullptr));
  EXPECT_EQ(0, WEBPA_FSAlterNode(nullptr, u"h"));
  EXPECT_EQ(0, WEBPA_FSRestoreNode(nullptr));
  EXPECT_EQ(0, WEBPA_FSAddDir(nullptr, u"d", u"r"));
}

// Looks up the calls by their plain names at run time, as a program that loads the library itself
// would. A call that lost its export or was renamed is caught here even though the other tests,
// which call the functions directly, might still build.
TEST(MgtExports, EveryManagementSiteCallIsFoundByNameInTheLibrary) {
  // RTLD_NOLOAD only yields a handle if the library is already in the process, so that copy is
  // preferred. Otherwise the next line loads it, and RTLD_NOW makes unresolved symbols fail at
  // that point and not at a later call.
  void* library = dlopen("libWebhall.so", RTLD_NOW | RTLD_NOLOAD);
  if (!library) library = dlopen("libWebhall.so", RTLD_NOW);
  ASSERT_NE(nullptr, library) << dlerror();
  const char* const names[] = {
      "WEBPA_Init", "WEBPA_Release", "WEBPA_IsRequesting", "WEBPA_IsWorkLogTimeRuleGetting",
      "WEBPA_SetRequestResultCallback", "WEBPA_UnsetRequestResultCallback", "WEBPA_WorklogGetTimeRule",
      "WEBPA_WorklogGetList", "WEBPA_WorklogGetContent", "WEBPA_WorklogAddContent", "WEBPA_WorklogEditContent",
      "WEBPA_WorklogDeleteAttachment", "WEBPA_NewTDList", "WEBPA_EditTDList", "WEBPA_ModifyTDListStatus",
      "WEBPA_ModifyTDListLabel", "WEBPA_DeleteTDList", "WEBPA_TransferTDList", "WEBPA_GetTDListList",
      "WEBPA_GetTDList", "WEBPA_GetDynamicChannelVersion", "WEBPA_GetDynamicChannel",
      "WEBPA_GetDynamicChannelImage", "WEBPA_GetDynamicChannelVersionThird", "WEBPA_GetDynamicChannelThird",
      "WEBPA_GetDynamicChannelImageThird", "WEBPA_GetMailPreview", "WEBPA_SetMailState", "WEBPA_GetAdvert",
      "WEBPA_ReportAdvertView", "WEBPA_FSStart", "WEBPA_FSGetState", "WEBPA_FSBindNode", "WEBPA_FSAlterNode",
      "WEBPA_FSClearNode", "WEBPA_FSDelNode", "WEBPA_FSRestoreNode", "WEBPA_FSAddDir", "WEBPA_FSAddDirAndBindNode",
      "WEBPA_FSDelDir", "WEBPA_FSAlterDir", "WEBPA_FSAddFile", "WEBPA_FSAddFileAndBindNode", "WEBPA_FSDelFile",
      "WEBPA_FSAddFloder", "WEBPA_FSAddFloderAndBindNode", "WEBPA_FSDelFloder", "WEBPA_FSGetUserList",
      "WEBPA_FSGetUserNode", "WEBPA_FSGetUserAllDir", "WEBPA_FSGetUserDir", "WEBPA_FSGetUserFile",
      "WEBPA_FSGetAllFile", "WEBPA_GetAttendanceInfo", "WEBPA_CheckAttendance", "WEBPA_EditAttendanceRemark",
      "WEBPA_SetAttendanceRemind", "WEBPA_GetCollectionInfo", "WEBPA_GetSUCCloudMessage",
      "WEBPA_GetMUCCloudMessage", "WEBPA_GetGroupCloudMessage", "WEBPA_GetH5WebCookieAuthInfo"};
  EXPECT_EQ(62u, std::size(names));  // 56 requests and six calls around them
  // EXPECT lets the loop go on, so one run lists each missing name.
  for (const char* name : names) EXPECT_NE(nullptr, dlsym(library, name)) << name;
  // Gives back the reference taken by dlopen above.
  dlclose(library);
}

}  // namespace
}  // namespace mgmttest
