// End to end: WEBPA_ requests against a scripted management site; results reach the callbacks
// on the test thread.
#include "MgtFixture.h"
#include "basewell/basewell.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "testkit/TempFolder.h"
#include "testkit/TestIni.h"

namespace mgmttest {
namespace {

// Drives the public WEBPA_ calls against a scripted server and checks both ends: the request the
// server received and the result the callback was given. A call returns a request id and queues
// the request, which goes out once a token is there; the answer is parsed into a record, its
// return code becomes the status, and the callbacks run while the test thread pumps its messages.
// inspect_ looks at a record during the callback, and the results are collected for the checks
// after it. WaitResults counts from the start of a test, so tests with several requests raise the
// number each time.
TEST_F(MgtTest, AFileShareListIsSentWithItsQueryValuesAndTokenAndItsAnswerIsDelivered) {
  Answer("/fileShare/share.do", 200,
         "<?xml version=\"1.0\"?><node><return>0</return><action>list</action><items>"
         "<item user=\"u1\" id=\"n1\" host=\"h1\" binding=\"2\"/><other/>"
         "<item user=\"u2\" id=\"n2\" host=\"h2\" binding=\"0\"/></items></node>");
  std::vector<WEBPS_FS_GetUserNode_Res_Item> nodes;
  inspect_ = [&](int type, void* record) {
    if (type != FS_GET_USERNODE || !record) return;
    auto* result = static_cast<WEBPS_FS_GetUserNode_Res*>(record);
    nodes.assign(result->nodes, result->nodes + result->count);
  };
  const int id = WEBPA_FSGetUserNode(u"a b");
  ASSERT_NE(0, id);
  const std::vector<Seen> seen = WaitResults(1);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(FS_GET_USERNODE, seen[0].type);
  EXPECT_EQ(id, seen[0].requestId);
  EXPECT_EQ(0, seen[0].status);
  EXPECT_TRUE(seen[0].hasRecord);
  EXPECT_EQ(GetCurrentThreadId(), seen[0].threadId);
  // The <other/> between the two items is passed over.
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ(u"n1", std::u16string(nodes[0].nodeId));
  // Binding is a yes or no: the site's 2 becomes 1.
  EXPECT_EQ(1, nodes[0].binding);
  EXPECT_EQ(u"h2", std::u16string(nodes[1].host));
  EXPECT_EQ(0, nodes[1].binding);

  // One token was asked for, and for nothing else.
  EXPECT_EQ(std::vector<int>{KT_NOTIFY_TOKEN}, codes_);
  const auto requests = RequestsTo("/site/fileShare/share.do");
  ASSERT_EQ(1u, requests.size());
  // Type and action go out twice, in the query and in the body. The token is in the query only,
  // and the caller's own value is in the body only, with its space as "%20".
  EXPECT_EQ("type=node&action=list&uid=U7&cid=C9&lang=en_US&client=win&puse=win&token=TK1", requests[0].query);
  EXPECT_EQ("type=node&action=list&user=a%20b", requests[0].body);
}

TEST_F(MgtTest, TheValueWritersSendTheirNamesInOrderAndAListRequestWithoutEntriesSendsNone) {
  Answer("/fileShare/share.do", 200, "<files><return>0</return></files>");
  Answer("/devizodedador", 200, "<mail><return>0</return></mail>");
  // Zeroed first, so each field not set below is an empty text or a 0.
  WEBPS_FS_FileEntry files[2] = {};
  // The size of the literal takes in its terminating zero.
  std::memcpy(files[0].name, u"a.txt", sizeof(u"a.txt"));
  files[0].size = 5;
  files[0].date = 100;
  files[0].shareTime = 200;
  std::memcpy(files[0].path, u"C:\\x", sizeof(u"C:\\x"));
  files[1].size = 6;  // no name: no file value, but its numbers
  // Requests subtract the zone that the readers add, so a time survives the way to the site and
  // back. A zero date is not left out: it goes out as the negated zone.
  const LONG zone = PALA_GetTimeZone();
  // The add call without files expects an empty body, without even its type and action. The other
  // cases show the order of the values and the encoding of ":", "\", "," and ";".
  struct Case {
    std::function<int()> call;
    std::string body;
  } cases[] = {
      {[&] { return WEBPA_FSAddFile(u"n", u"d", files, 2); },
       "type=files&action=add&node=n&share_dir=d&file=a.txt&size=5&date=" + std::to_string(100 - zone) +
           "&share_time=" + std::to_string(200 - zone) + "&path=C%3A%5Cx&size=6&date=" + std::to_string(-zone) +
           "&share_time=" + std::to_string(-zone)},
      {[&] { return WEBPA_FSAddFile(u"n", u"d", nullptr, 0); }, ""},
      {[&] { return WEBPA_FSStart(0); }, "type=config&action=stop"},
      {[&] { return WEBPA_FSGetAllFile(20, 2, u"o,1"); }, "type=files&action=get_all&pageMax=20&curr=2&org=o%2C1"},
      {[&] { return WEBPA_SetMailState(u"1;2", 3); }, "type=mail&action=updateState&state=3&ids=1%3B2"},
  };
  size_t expected = 0;
  for (const Case& c : cases) EXPECT_EQ(c.body, SendOne(c.call, ++expected).body);
}

TEST_F(MgtTest, WorkLogToDoAndChannelRequestsSendTheirValuesToTheirPaths) {
  Answer("/devizodedador", 200, "<tdlist><return>0</return></tdlist>");
  for (const char* path : {"/channel/winChannel2/poll.w", "/openapp/winOpenApp2/poll.w"})
    Answer(path, 200, "<winChannel2><return>0</return></winChannel2>");
  const LONG zone = PALA_GetTimeZone();
  // The last field is in seconds of local time and is sent in milliseconds without the zone: with
  // a zone of 3600 it would be (1000 - 3600) * 1000 = -2600000. The 0 before it does not appear in
  // the body.
  WEBPS_Req_TDList item{u"buy milk", 2, 3, 1, 0, 1000};
  WEBPS_Req_TDListTransfer transfer{9, 1, 60};
  // A null content is still sent, as "content=" with nothing after it.
  WEBPS_Req_WorkLogEdit edit{4, 123, nullptr};
  // The two channel requests put their type and action ahead of the user in the query, while the
  // others begin with the user. An empty id list goes out as "ids=0".
  struct Case {
    std::function<int()> call;
    std::string path;
    std::string query;  // the start of the query
    std::string body;
  } cases[] = {
      {[&] { return WEBPA_NewTDList(&item); }, "/site/devizodedador", "uid=U7",
       "type=tdlist&action=addTdlist&content=buy%20milk&label=2&category=3&status=1&typeId=" +
           std::to_string((1000 - zone) * 1000)},
      {[&] { return WEBPA_TransferTDList(&transfer); }, "/site/devizodedador", "uid=U7",
       "type=tdlist&action=transferTdlist&id=9&delete=1&moveTime=" + std::to_string((60 - zone) * 1000)},
      {[&] { return WEBPA_WorklogEditContent(&edit); }, "/site/devizodedador", "uid=U7",
       "type=workLog&action=editSegment&contentType=4&id=123&content=&timeZone=" + std::to_string(zone)},
      {[&] { return WEBPA_GetDynamicChannel(u"", 3); }, "/site/channel/winChannel2/poll.w",
       "type=winChannel2&action=poll&uid=U7", "type=winChannel2&action=poll&image_spec=normal&ids=0"},
      {[&] { return WEBPA_GetDynamicChannelThird(u"a,b", 2); }, "/site/openapp/winOpenApp2/poll.w",
       "type=winOpenApp2&action=poll&uid=U7",
       "type=winOpenApp2&action=poll&image_spec=normal&data=image&ids=a%2Cb"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    const testkit::HttpRequest request = SendOne(c.call, ++expected);
    EXPECT_EQ(c.path, request.path);
    // Found at position 0 means the query starts with the text; the values after it are not
    // compared here.
    EXPECT_EQ(0u, request.query.find(c.query)) << request.query;
    EXPECT_EQ(c.body, request.body);
  }
}

TEST_F(MgtTest, AWorkLogWithAnAttachmentIsUploadedAsAMultipartForm) {
  testkit::TempFolder folder;
  // The space in the name shows whether the file name is encoded in the form.
  const std::string path = folder.Write("note 1.txt", "attached bytes");
  Answer("/devizodedador", 200, "<workLog><return>0</return><id>55</id></workLog>");
  int64_t id = 0;
  int operation = 0;
  inspect_ = [&](int type, void* record) {
    if (type != WORKLOG_ADD || !record) return;
    id = static_cast<WEBPS_WorkLog_OperateRes*>(record)->id;
    operation = static_cast<WEBPS_WorkLog_OperateRes*>(record)->operation;
  };
  // Holds the path for as long as the request's structure points into it.
  const std::u16string wide = qv::Utf8ToUtf16(path);
  WEBPS_Req_WorkLogAdd content{u"done today", wide.c_str()};
  ASSERT_NE(0, WEBPA_WorklogAddContent(&content));
  EXPECT_EQ(0, WaitResults(1).back().status);
  EXPECT_EQ(55, id);
  // The answer names no action, so the operation of 1 does not come from the site.
  EXPECT_EQ(1, operation);
  const auto requests = RequestsTo("/site/devizodedador");
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].Header("Content-Type").find("multipart/form-data"));
  const std::string& body = requests[0].body;
  // Form values are percent-encoded like those of an ordinary body, and so is the file name. The
  // file's bytes go out as they are, as the plain space in "attached bytes" shows.
  EXPECT_NE(std::string::npos, body.find("name=\"newContent\"\r\n\r\ndone%20today"));
  EXPECT_NE(std::string::npos, body.find("filename=\"note%201.txt\""));
  EXPECT_NE(std::string::npos, body.find("attached bytes"));
  // The parts must come in this order: the text, the attachment, the time zone.
  EXPECT_LT(body.find("newContent"), body.find("attachment"));
  EXPECT_LT(body.find("attachment"), body.find("timeZone"));
}

// The site is never sent the record ids and does not answer with them. They are kept beside the
// request and put into its result, so the caller learns which views were reported.
TEST_F(MgtTest, AdvertViewsAreReportedAsOneTextAndTheirRecordIdsComeBackInTheResult) {
  server_.Route("POST", "/site/adlist/setStat", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {}, "<adlist><return>0</return><action>report</action></adlist>"};
  });
  std::u16string reported;
  inspect_ = [&](int type, void* record) {
    if (type == ADVERT_REPORTVIEW && record && static_cast<WEBPS_AdvertView_Res*>(record)->ids)
      reported = static_cast<WEBPS_AdvertView_Res*>(record)->ids;
  };
  // The second view has no advert name, so it is missing from the sent text and from the ids: 11
  // and 13 come back. Seconds are sent as milliseconds, 5 as 5000, and a view without a place is
  // given "win_chat".
  const WEBPS_AdvertViewEntry views[] = {
      {11, u"ad1", 5, u"panel"}, {12, u"", 6, nullptr}, {13, u"ad2", 7, nullptr}};
  const testkit::HttpRequest request = SendOne([&] { return WEBPA_ReportAdvertView(views, 3); }, 1);
  EXPECT_EQ("/site/adlist/setStat", request.path);
  EXPECT_EQ("type=adlist&action=report&viewStat=ad1,5000,panel;ad2,7000,win_chat", request.body);
  EXPECT_EQ(u"11,13", reported);

  // When every view is left out the report is still sent, with an empty list. No views at all, or
  // a null pointer, give 0 instead of a request id.
  const WEBPS_AdvertViewEntry nameless[] = {{1, u"", 1, nullptr}};
  EXPECT_EQ("type=adlist&action=report&viewStat=", SendOne([&] { return WEBPA_ReportAdvertView(nameless, 1); }, 2).body);
  EXPECT_EQ(0, WEBPA_ReportAdvertView(views, 0));
  EXPECT_EQ(0, WEBPA_ReportAdvertView(nullptr, 1));
}

TEST_F(MgtTest, InitAnswersWhetherTheSiteIsHttpAndTheQueueAnswersWhatIsUnderWay) {
  // An address that is neither http nor https makes the initialisation answer 0.
  urlatlas::SetServiceUrls(u"mgt_site", {u"ftp://host/x"});
  EXPECT_EQ(0, WEBPA_Init());
  urlatlas::SetServiceUrls(u"mgt_site", {u"https://host/x"});
  EXPECT_EQ(1, WEBPA_Init());
  // Starts at a value no check below expects from a request, which shows that the id is left alone
  // when nothing is under way.
  int id = -1;
  EXPECT_EQ(0, WEBPA_IsRequesting(FS_GETSTATE, &id));
  EXPECT_EQ(-1, id);
  // Without a token the request stays queued, so it is under way.
  Answer("/fileShare/share.do", 200, "<config><return>0</return></config>");
  // Nothing has pumped messages since the call, so the request cannot have finished before the
  // next line asks about it.
  const int queued = WEBPA_FSGetState();
  EXPECT_EQ(1, WEBPA_IsRequesting(FS_GETSTATE, &id));
  EXPECT_EQ(queued, id);
  EXPECT_EQ(0, WaitResults(1).back().status);
  // The queue lets the request go once its run has finished.
  EXPECT_TRUE(PumpUntil([&] { return WEBPA_IsRequesting(FS_GETSTATE, &id) == 0; }));
  // Asking about a request is still allowed after the release and answers 0.
  WEBPA_Release();
  EXPECT_EQ(0, WEBPA_IsRequesting(FS_GETSTATE, &id));
}

// Null and empty arguments are turned away with 0 in place of an id. No code was notified, so the
// check comes before a token is asked for.
TEST_F(MgtTest, ArgumentChecksRefuseWithoutQueuing) {
  EXPECT_EQ(0, WEBPA_GetMailPreview(nullptr));
  EXPECT_EQ(0, WEBPA_GetMailPreview(u""));
  EXPECT_EQ(0, WEBPA_SetMailState(u"", 1));
  EXPECT_EQ(0, WEBPA_FSBindNode(nullptr, u"h"));
  EXPECT_EQ(0, WEBPA_FSDelFile(nullptr, u"d", nullptr, 0));
  EXPECT_TRUE(codes_.empty());
}

// A failed exchange, an answer that is not XML, and an unexpected root all end as the error
// record of the request's own type: status 6 and the request's error text.
TEST_F(MgtTest, FailedAndRefusedAnswersReachTheCallbacksAsErrors) {
  // The first body would be a good answer, but the 500 decides. The second lacks its closing tag,
  // the third has a root this request does not know, and the fourth is empty.
  struct Case {
    int httpStatus;
    std::string body;
  } cases[] = {{500, "<node><return>0</return></node>"}, {200, "<node><return>0</return>"}, {200, "<other/>"},
               {200, ""}};
  size_t expected = 0;
  for (const Case& c : cases) {
    Answer("/fileShare/share.do", c.httpStatus, c.body);
    // The error result must carry the id this call returned, so that a caller can match the
    // failure to its request.
    const int id = WEBPA_FSClearNode(u"n");
    const std::vector<Seen> seen = WaitResults(++expected);
    const Seen& last = seen.back();
    EXPECT_EQ(FS_CLEARNODE, last.type) << c.body;
    EXPECT_EQ(id, last.requestId);
    EXPECT_EQ(6, last.status);
    EXPECT_EQ(u"Error: StartRequest", last.text);
    EXPECT_FALSE(last.hasRecord);
  }
}

// Unlike a failed exchange, an answer that can be read delivers its record whatever its code is,
// with the status beside it. A code the table does not know, such as "" or "01", gives 100.
TEST_F(MgtTest, TheReturnCodeOfTheAnswerBecomesTheStatusAndTheRecordStillArrives) {
  struct Case {
    std::string code;
    int status;
  } cases[] = {{"0", 0}, {"100", 2}, {"404", 12}, {"406", 10}, {"", 100}, {"01", 100}};
  size_t expected = 0;
  for (const Case& c : cases) {
    Answer("/fileShare/share.do", 200, "<node><return>" + c.code + "</return></node>");
    WEBPA_FSDelNode(u"n");
    const Seen last = WaitResults(++expected).back();
    EXPECT_EQ(c.status, last.status) << c.code;
    EXPECT_TRUE(last.hasRecord);
  }
}

TEST_F(MgtTest, AnOfflineUserGetsStatus20WithoutARecord) {
  // Set before the request is made. The answer itself is good, so the status of 20 comes from the
  // user being offline; the record is held back and the preview is not stored.
  recordhub::SetCurrentUser(u"U7", u"C9", false);
  Answer("/devizodedador", 200,
         "<mail><return>0</return><mail-list><item state=\"1\"><id>5</id></item></mail-list></mail>");
  const int id = WEBPA_GetMailPreview(u"5");
  const Seen last = WaitResults(1).back();
  EXPECT_EQ(id, last.requestId);
  EXPECT_EQ(20, last.status);
  EXPECT_FALSE(last.hasRecord);
  EXPECT_TRUE(recordhub::MailPreviews().empty());
}

TEST_F(MgtTest, MailPreviewsAndAdvertsAreStoredOnSuccessOnly) {
  Answer("/devizodedador", 200,
         "<mail><return>0</return><action>poll</action><mail-list>"
         "<item state=\"1\" has_attach=\"1\"><id>77</id><subject>Hi &amp; bye</subject><url>u</url>"
         "<abstract>ab</abstract><create_time>5000</create_time>"
         "<from uid=\"s1\" mail_addr=\"s@x\">Sender</from></item></mail-list></mail>");
  WEBPA_GetMailPreview(u"77");
  WaitResults(1);
  const auto mails = recordhub::MailPreviews();
  ASSERT_EQ(1u, mails.size());
  EXPECT_EQ(77, mails[0].id_);
  EXPECT_EQ(u"Hi & bye", mails[0].subject_);
  EXPECT_EQ(u"Sender", mails[0].fromName_);
  EXPECT_EQ(u"s@x", mails[0].fromMailAddr_);
  // The site's 5000 milliseconds become 5 seconds, and the time zone is added.
  EXPECT_EQ(5 + PALA_GetTimeZone(), mails[0].sendTime_);
  EXPECT_EQ(1, mails[0].readed_);
  EXPECT_EQ(1, mails[0].attach_);

  Answer("/devizodedador", 200,
         "<adlist><return>0</return><update poll_t=\"60\" report_t=\"120\"/><items>"
         "<item><id>a1</id><subject>S</subject><url>http://x</url><text1>t</text1></item>"
         "<item><id>a2</id><subject></subject><url>http://y</url></item></items></adlist>");
  WEBPA_GetAdvert();
  WaitResults(2);
  recordhub::AdvertStore adverts = recordhub::Adverts();
  // Guards the access to the first advert below.
  ASSERT_EQ(1u, adverts.adverts.size());  // the advert without a subject is left out
  EXPECT_EQ(u"a1", adverts.adverts[0].id_);
  EXPECT_EQ(u"t", adverts.adverts[0].text1_);
  EXPECT_EQ(60, adverts.pollTime);
  EXPECT_EQ(120, adverts.reportTime);

  // Code 300 maps to status 6, and the stored list must stay as it was: the advert from the answer
  // before is still there, not replaced by this one.
  Answer("/devizodedador", 200, "<adlist><return>300</return><items><item><id>a3</id></item></items></adlist>");
  WEBPA_GetAdvert();
  EXPECT_EQ(6, WaitResults(3).back().status);
  EXPECT_EQ(1u, recordhub::Adverts().adverts.size());
}

TEST_F(MgtTest, CallbacksAreCalledNewestFirstOnceEachAndUnsetHandlesAreRemoved) {
  // The callback captures nothing and can reach only a static. A static outlives the test, so it
  // is cleared before use.
  static std::vector<intptr_t> order;
  order.clear();
  auto note = [](int, int, WebResultStatus*, void*, intptr_t context) { order.push_back(context); };
  void* first = nullptr;
  void* second = nullptr;
  void* again = nullptr;
  void* third = nullptr;
  WEBPA_SetRequestResultCallback(note, 1, &first);
  WEBPA_SetRequestResultCallback(note, 2, &second);
  // The same function with the same context is already known, so its first handle comes back and
  // it keeps its place: the order below is 3, 2, 1, with 1 called once.
  WEBPA_SetRequestResultCallback(note, 1, &again);
  WEBPA_SetRequestResultCallback(note, 3, &third);
  EXPECT_EQ(first, again);
  // An address that was never given out as a handle; unsetting it must change nothing.
  int never = 0;
  WEBPA_UnsetRequestResultCallback(&never);
  Answer("/fileShare/share.do", 200, "<users><return>0</return><item>a,b</item></users>");
  WEBPA_FSGetUserList();
  WaitResults(1);
  EXPECT_EQ((std::vector<intptr_t>{3, 2, 1}), order);

  WEBPA_UnsetRequestResultCallback(second);
  order.clear();
  WEBPA_FSGetUserList();
  WaitResults(2);
  EXPECT_EQ((std::vector<intptr_t>{3, 1}), order);
  // The handle in again is the same as first, so these two calls remove what is left of this
  // test's callbacks.
  WEBPA_UnsetRequestResultCallback(first);
  WEBPA_UnsetRequestResultCallback(third);
}

// A site that accepts and never answers holds neither the close nor, once it lets go, the
// application: the request's failure would otherwise reach the callbacks of a later
// initialisation.
TEST_F(MgtTest, ARequestStuckAtTheCloseReportsNothingWhenItsExchangeEndsLater) {
  testkit::StalledServer site(testkit::Stall::NoAnswer);
  // Sends only the file-share requests to the stalled site.
  urlatlas::SetServiceUrls(u"file_share", {qv::Utf8ToUtf16(site.Url("/site/"))});
  const int id = WEBPA_FSGetUserNode(u"a");
  ASSERT_NE(0, id);
  // Asks without waiting, since the messages must go on being pumped for the request to get its
  // token and leave. The close is tested only once the exchange is really stuck.
  ASSERT_TRUE(PumpUntil([&] { return site.WaitStalled(testkit::Millis(0)); }));

  const auto start = std::chrono::steady_clock::now();
  WEBPA_Release();
  HTTPA_Release_Mgt();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "the close waited on the exchange";

  // Initialised and registered again while the old exchange is still open, so that a late result
  // would have a callback to reach.
  ASSERT_EQ(1, HTTPA_Init_Mgt());
  WEBPA_SetRequestResultCallback(Collect, 0, &handle_);
  // Cleared before the site lets go, so the lines looked for below can only come from the late
  // end.
  journo::ClearRecent();
  site.Release();
  const std::string dropped = "[HttpRequestMQ] Result of request[" + std::to_string(id) + " : ";
  // An empty result list alone could mean that the exchange has not ended yet. Waiting for the
  // logged line proves that the result came in and was dropped.
  ASSERT_TRUE(PumpUntil([&] {
    for (const journo::Line& line : journo::RecentLines())
      if (line.text.find(dropped) != std::string::npos && line.text.find("after the close") != std::string::npos)
        return true;
    return false;
  }));
  // The old queue lives until its last thread is done with it, so the close could return without
  // waiting for that thread.
  ASSERT_TRUE(PumpUntil([] { return journo::Contains("[HttpRequestMQ] Gone once its last thread let go of it"); }));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(seen_.empty()) << "the late end reached the callbacks of the later initialisation";
}

// Two attachments go to a site that takes the start of each upload and then stops reading:
// they hold both of the pool's threads only until their bytes have stopped moving for the
// stall bound (shortened here), and the request queued behind them is then served.
TEST_F(MgtTest, UploadsTheSiteStopsReadingEndAtTheStallBoundAndFreeThePoolForTheNextRequest) {
  // Shortens the stall bound to 2 seconds, and is in place before the first upload starts.
  const testkit::TestIni ini{"[TEST]\nwebservo_stall_seconds=2\n"};
  // Each upload is read for its first 256 KiB, out of the 16 MiB of the file, and no further.
  testkit::HostileRelay relay(server_.Port(), {.stopReadingAfter = 256 * 1024});
  // Only the work-log requests go through the relay; the file-share request behind them reaches
  // the server directly.
  urlatlas::SetServiceUrls(u"118", {qv::Utf8ToUtf16("https://127.0.0.1:" + std::to_string(relay.Port()) + "/site/")});
  Answer("/devizodedador", 200, "<workLog><return>0</return><id>55</id></workLog>");
  Answer("/fileShare/share.do", 200, "<?xml version=\"1.0\"?><node><return>0</return><action>list</action></node>");
  testkit::TempFolder folder;
  // Far more than the sockets' buffers take.
  const std::u16string path = qv::Utf8ToUtf16(folder.Write("big.bin", std::string(16 << 20, 'b')));
  WEBPS_Req_WorkLogAdd content{u"done today", path.c_str()};
  // One upload for each of the pool's two threads, so that no thread is free for a third request.
  const int first = WEBPA_WorklogAddContent(&content);
  const int second = WEBPA_WorklogAddContent(&content);
  ASSERT_NE(0, first);
  ASSERT_NE(0, second);
  // Both uploads must have stalled before the next request is queued; otherwise it could find a
  // free thread and prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return relay.WaitClientsUnread(2, testkit::Millis(0)); }));

  const int queued = WEBPA_FSGetUserNode(u"a");
  ASSERT_NE(0, queued);
  // The lock is taken anew on each try and let go before more messages are pumped, because pumping
  // is what adds to the results.
  const auto served = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Seen& seen : seen_)
      if (seen.requestId == queued) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil(served)) << "the request waited behind the stalled uploads";
  std::lock_guard<std::mutex> lock(mutex_);
  // One failed upload is enough to ask for: a single freed thread serves the queued request, and
  // the other upload may still be waiting at that moment.
  bool uploadFailed = false;
  for (const Seen& seen : seen_) {
    if (seen.requestId == queued) {
      EXPECT_EQ(0, seen.status);
    }
    if (seen.type == WORKLOG_ADD && seen.status != 0) uploadFailed = true;
  }
  EXPECT_TRUE(uploadFailed) << "an upload the site stopped reading was reported as sent";
}

}  // namespace
}  // namespace mgmttest
