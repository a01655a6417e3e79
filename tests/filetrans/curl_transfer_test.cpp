// Uploads and downloads over libcurl against the loopback file server (TLS verified).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "TransferFixture.h"
#include "testkit/FileSizeLimit.h"
#include "testkit/RefusingPort.h"
#include "testkit/SilentResolver.h"
#include "filetrans/FTFileCurlSender.h"
#include "urlatlas/urlatlas.h"

namespace wirelane::test {
namespace {

// Runs send and receive tasks over libcurl against a scriptable file server and checks the stored
// bytes, the HTTP requests and the reports to the client. A test prepares the server and the local
// file, creates a task, starts it with the HTTP helper and waits for a report by kind: 121 and 135
// carry upload and download results, 122 upload status, 123 and 136 progress. The transfer goes on
// while the test waits, and an onCallback hook can stop a task from inside a progress report.
// Tests that stop a task call ReleaseTransfer before they examine what is left, and loops clear
// the round's state before the next case.
class CurlTransfer : public TransferFixture {};

TEST_F(CurlTransfer, UploadsAWholeFileByteExactAndCommitsIt) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(300000);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  StartHttpUpload(task, server.Host());
  EXPECT_EQ(task->transferName, "CURL");

  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_SEND_DONE);
  EXPECT_EQ(result->taskId, "task-up");
  EXPECT_EQ(server.Stored("fs-up"), bytes);
  EXPECT_TRUE(server.IsComplete("fs-up"));
  // Several ranges, each continuing the last, the first of 64 KiB.
  const auto uploads = server.Requests("upload");
  // The second request is indexed below, so a shorter list has to end the test here.
  ASSERT_GE(uploads.size(), 2u);
  // The range names everything still to come, with the file size as its end instead of the last
  // byte's index, while the body carries just a piece. The first piece is 65536 bytes, so the
  // second request starts at 65536 and keeps the same end.
  EXPECT_EQ(uploads[0].Header("Content-Range"), "0-300000/300000");
  EXPECT_EQ(uploads[0].Header("Host"), "127.0.0.1");
  EXPECT_EQ(uploads[1].Header("Content-Range"), "65536-300000/300000");
  // The sid changed with the start answer, the transfer went 103 then 104, the server
  // heard of the commit.
  EXPECT_EQ(task->Text(CFTTask::Sid), u"sid-1");
  const auto statuses = StatusesOf(122);
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[1], FT_STATUS_SENDING);
  EXPECT_EQ(statuses.back(), FT_STATUS_SEND_DONE);
  // This takes the newest progress report held so far, which has to count the whole file and not
  // just its last range.
  const auto last = WaitFor(123, CountOf(123) - 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->done, 300000);
  // The commit has to name sid-1, which came with the start answer. A commit under the sid the
  // task was created with would not match the search text.
  bool committed = false;
  for (const std::string& text : Sent())
    committed |= text.find("<action type='commit-formal'/><sid>sid-1</sid>") != std::string::npos;
  EXPECT_TRUE(committed);
}

TEST_F(CurlTransfer, RestartedUploadResumesWhereTheServerStands) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(200000, 3);
  // The server already holds the first 120000 of 200000 bytes, so 80000 remain to be sent.
  server.SetPartialUpload("fs-up", bytes.substr(0, 120000));
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes, u"sid-1");
  // The restart flag makes the task ask the server how much it holds before it sends. The checks
  // below expect one such query and a first range that starts at 120000; starting at 0 would send
  // the held part again.
  task->restartFlag = 1;
  StartHttpUpload(task, server.Host());

  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(server.Stored("fs-up"), bytes);
  ASSERT_EQ(server.Requests("querytask").size(), 1u);
  ASSERT_FALSE(server.Requests("upload").empty());
  EXPECT_EQ(server.Requests("upload")[0].Header("Content-Range"), "120000-200000/200000");
}

TEST_F(CurlTransfer, RestartedUploadThatTheServerHoldsSendsNothing) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(5000, 4);
  // The server holds all 5000 bytes, so the query leaves nothing to upload and the task goes
  // straight to its commit.
  server.SetPartialUpload("fs-up", bytes);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes, u"sid-1");
  task->restartFlag = 1;
  StartHttpUpload(task, server.Host());

  ASSERT_TRUE(WaitFor(122));
  // One deadline of 20 seconds bounds both polling loops together, so a task that never finishes
  // fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The status is polled because this path gives no 121 report, as the count of zero below
  // requires; waiting for one would only time out.
  while (task->GetStatus() != FT_STATUS_SEND_DONE && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(task->GetStatus(), FT_STATUS_SEND_DONE);
  EXPECT_TRUE(server.Requests("upload").empty());
  EXPECT_EQ(CountOf(121), 0u);
  // The commit goes out after the status changes: wait for it as for the status.
  bool committed = false;
  while (!committed && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& text : Sent()) committed |= text.find("commit-formal") != std::string::npos;
    if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(committed);
}

// With code 1 in the reply, error_code selects the result: 1011 gives 218, 1012 gives 224 and 1010
// gives 232. Another code is passed on as it is, so code 5 gives 5 and its error_code 7 is
// ignored. An HTTP status of 500 gives -1.
TEST_F(CurlTransfer, ServerRefusalsFailTheUploadWithTheirCodes) {
  struct Case {
    int status;
    const char* reply;
    int32_t error;
  } cases[] = {
      {200, R"({"code":1,"error_code":1011})", 218},
      {200, R"({"code":1,"error_code":1012})", 224},
      {200, R"({"code":1,"error_code":1010})", 232},
      {200, R"({"code":5,"error_code":7})", 5},
      {500, R"({})", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case uploads under the same id, fs-up, so each gets a server folder of its own, named
    // after the expected error. Nothing stored in one case can then affect the completeness check
    // of another.
    testkit::FileServer server(folder.path() / ("server" + std::to_string(c.error)));
    server.ScriptUploadReply(c.status, c.reply, 2);
    const std::string bytes = RandomBytes(1000);
    CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
    StartHttpUpload(task, server.Host());
    const size_t before = CountOf(121);
    const auto result = WaitFor(121, before);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, c.error);
    EXPECT_EQ(result->status, FT_STATUS_SEND_FAILED);
    EXPECT_FALSE(server.IsComplete("fs-up"));
    // The task is destroyed before its server leaves scope at the end of the pass.
    tasks.clear();
  }
}

TEST_F(CurlTransfer, StoppingAnUploadMidwayLeavesItIncomplete) {
  testkit::FileServer server(folder.path() / "server");
  // The file spans many ranges, so a stop at the first progress report still leaves data unsent.
  const std::string bytes = RandomBytes(1500000, 9);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  // The first range's progress stops the task from the sender's own thread.
  onCallback = [task](const Seen& s) {
    if (s.kind == 123) task->Stop(FT_STATUS_SEND_STOPPED);
  };
  StartHttpUpload(task, server.Host());

  const auto stopped = WaitFor(121);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 211);
  // A second 121 report is expected here, also with 211. The stopped download further down
  // differs: it must report once.
  const auto reported = WaitFor(121, 1);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->code, 211);
  // The transfer is released before the server's copy is measured, so that no range still under
  // way can change the size between the checks.
  task->ReleaseTransfer();
  EXPECT_FALSE(server.IsComplete("fs-up"));
  EXPECT_LT(server.StoredSize("fs-up"), bytes.size());
}

TEST_F(CurlTransfer, DownloadsAWholeFileByteExact) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(400000, 5);
  server.PutFile("fs-down", bytes);
  const auto local = folder.path() / "in" / "down.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  StartHttpDownload(task, server.Host());

  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
  EXPECT_EQ(testkit::FileServer::Md5(ReadFile(local)), testkit::FileServer::Md5(bytes));
  EXPECT_EQ(ReadFile(local), bytes);
  const auto downloads = server.Requests("download");
  // A single request has to be enough. A second one would mean that the first try failed and the
  // retry hid it.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].method, "GET");
  EXPECT_EQ(downloads[0].Query("cid"), "corp.example");
  EXPECT_EQ(downloads[0].Query("uid"), "u100");
  EXPECT_EQ(downloads[0].Header("User-Agent"), "QuorvelWindowsHttpFR");
  // No range line at offset 0.
  EXPECT_FALSE(downloads[0].HasHeader("RANGE"));
}

TEST_F(CurlTransfer, DownloadResumesAPartialFile) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(100000, 6);
  server.PutFile("fs-down", bytes);
  const auto local = WriteLocal("down.bin", bytes.substr(0, 30000));
  // The last argument is the count of bytes already received, and it equals the partial file's
  // length. The answer must be added behind those bytes; written from the start of the file it
  // would leave only 70000 of 100000.
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 30000);
  StartHttpDownload(task, server.Host());

  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(ReadFile(local), bytes);
  ASSERT_EQ(server.Requests("download").size(), 1u);
  EXPECT_EQ(server.Requests("download")[0].Header("RANGE"), "bytes=30000-");
}

TEST_F(CurlTransfer, ACutDownloadIsCompletedByTheSecondTryWithoutDoubledBytes) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(300000, 8);
  server.PutFile("fs-down", bytes);
  // The first answer breaks off after 100000 of 300000 bytes. The receiver must make a second
  // request by itself and report success only.
  server.CutNextDownloadAfter(100000);
  const auto local = folder.path() / "down.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  StartHttpDownload(task, server.Host());

  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(server.Requests("download").size(), 2u);
  // If the second try sent the file from its start and it were added behind the first 100000
  // bytes, the result would be 400000 bytes long.
  EXPECT_EQ(ReadFile(local), bytes);
}

TEST_F(CurlTransfer, DownloadFailuresAndTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(testkit::FileServer&)> script;
    const char16_t* token;
    std::string hash;
    int32_t error;
  } cases[] = {
      {"json error answer",
       [](testkit::FileServer& s) {
         // The answer comes as JSON where file data is expected. It has to be read as an error and
         // give 209; its text must not end up in the file.
         s.ScriptDownload([](const testkit::HttpRequest&) {
           testkit::HttpResponse r;
           r.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
           r.body = R"({"code":1,"error_code":1010})";
           return std::optional<testkit::HttpResponse>(r);
         });
       },
       u"tok-1", "", 209},
      {"refused token", [](testkit::FileServer&) {}, u"wrong", "", 225},
      {"wrong digest", [](testkit::FileServer&) {}, u"tok-1", "00000000000000000000000000000000", 208},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    const std::string bytes = RandomBytes(20000, 11);
    server.PutFile("fs-down", bytes);
    c.script(server);
    // The partial file holds the seven letters of its own text, which matches the count of 7 given
    // to the task, so the download starts as a resumption.
    const auto local = WriteLocal("down" + std::to_string(round++) + ".bin", "partial");
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 7, c.hash);
    StartHttpDownload(task, server.Host(), c.token);
    const auto result = WaitFor(135, CountOf(135) == 0 ? 0 : CountOf(135));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, c.error);
    EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
    // A wrong digest shows only after the bytes have been written, so the file has changed by
    // then. In the other cases the failure comes before any data is accepted, and the partial file
    // must be left as it was.
    if (c.error != 208) {
      EXPECT_EQ(ReadFile(local), "partial");
    }
    NextRound();
  }
}

// A server that honours ranges answers a resume with 206; its part is appended only when
// it begins where the partial file ends.
TEST_F(CurlTransfer, APartialAnswerIsTakenOnlyFromTheAskedByte) {
  struct Case {
    const char* name;
    const char* contentRange;  // nullptr: none
    int32_t error;
  } cases[] = {
      {"from the asked byte", "bytes 30000-99999/100000", 0},
      {"from another byte", "bytes 0-99999/100000", 209},
      {"without a content range", nullptr, 209},
  };
  const std::string bytes = RandomBytes(100000, 14);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    // The script captures the loop's case and the content by reference. Both outlive the server,
    // which is destroyed at the end of each pass.
    server.ScriptDownload([&bytes, &c](const testkit::HttpRequest&) {
      testkit::HttpResponse part;
      part.status = 206;
      part.headers = {{"Content-Type", "application/octet-stream"}};
      if (c.contentRange) part.headers.emplace_back("Content-Range", c.contentRange);
      // The body is the correct rest of the file in all three cases, so the Content-Range header
      // alone decides. A receiver that ignored it would complete the file in the two cases that
      // must fail with 209.
      part.body = bytes.substr(30000);
      return std::optional<testkit::HttpResponse>(part);
    });
    const auto local = WriteLocal("down" + std::to_string(round++) + ".bin", bytes.substr(0, 30000));
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 30000);
    StartHttpDownload(task, server.Host());
    const auto result = WaitFor(135);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, c.error);
    // A refused part must leave the 30000 bytes untouched, so that a later resumption can still
    // build on them.
    EXPECT_TRUE(ReadFile(local) == (c.error == 0 ? bytes : bytes.substr(0, 30000)));
    NextRound();
  }
}

TEST_F(CurlTransfer, StoppingADownloadMidwayReportsOnlyTheStop) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(3000000, 12);
  server.PutFile("fs-down", bytes);
  const auto local = folder.path() / "down.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  // The hook runs inside a progress report, so the stop arrives while the answer is still being
  // received.
  onCallback = [task](const Seen& s) {
    if (s.kind == 136) task->Stop(FT_STATUS_RECV_STOPPED);
  };
  StartHttpDownload(task, server.Host());

  const auto stopped = WaitFor(135);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 211);
  EXPECT_EQ(stopped->status, FT_STATUS_RECV_STOPPED);
  // The release comes before the count, so a late second report from the receiver would be seen.
  // The stop itself must be the only result.
  task->ReleaseTransfer();
  EXPECT_EQ(CountOf(135), 1u);
  EXPECT_LT(std::filesystem::file_size(local), bytes.size());
}

// The file server refuses the download, and the retry by address waits for the host's
// address, which never comes: a stop then ends the transfer at once, not at the look-up's
// bound (5 s here).
TEST_F(CurlTransfer, AStopDuringTheRetrysLookupEndsTheDownloadAtOnce) {
  urlatlas::Reset();
  const testkit::RefusingPort refusing;
  testkit::SilentResolver silent;
  const std::string bytes = RandomBytes(1000, 21);
  CTaskRecverWithTaskInfo* task = NewRecvTask(folder.path() / "down.bin", bytes);
  StartHttpDownload(task, "localhost:" + std::to_string(refusing.Port()));
  // The look-up shows that the first connection was refused and that the retry has begun. A stop
  // before this point would test a different phase.
  ASSERT_TRUE(silent.WaitAsked(1));
  EXPECT_EQ(silent.Names(), std::vector<std::string>{"localhost"});

  const auto stopping = std::chrono::steady_clock::now();
  task->Stop(FT_STATUS_RECV_STOPPED);
  // The release is timed together with the stop, so a wait for the receiver that is put off until
  // then is measured too.
  task->ReleaseTransfer();
  // 2.5 seconds is half of the look-up's bound: wide enough for a slow machine, yet too short for
  // a stop that waits the look-up out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(2500))
      << "the stop waited for the look-up";
  const auto stopped = WaitFor(135);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 211);
  EXPECT_EQ(CountOf(135), 1u);
}

// Whatever moment a download is stopped at, the partial file holds exactly the bytes the
// task counted, and the resumption from that count completes the file.
TEST_F(CurlTransfer, AStoppedDownloadHoldsWhatItCountedAndItsResumptionCompletesIt) {
  // The length is 3146505 bytes, 777 past a whole number of MiB, so the end does not fall on a MiB
  // boundary.
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 777, 15);
  const std::string md5 = testkit::FileServer::Md5(bytes);
  int round = 0;
  // The stops fall at the first progress, one byte past 1 MiB, and at 2197152 bytes, inside the
  // third MiB. They cover a file that has hardly begun as well as stops on either side of such a
  // boundary.
  for (const int64_t stopAt : {int64_t{1}, int64_t{1024 * 1024 + 1}, int64_t{2 * 1024 * 1024 + 100000}}) {
    SCOPED_TRACE(stopAt);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    server.PutFile("fs-down", bytes);
    const auto local = folder.path() / ("down" + std::to_string(round++) + ".bin");
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 0, md5);
    onCallback = [task, stopAt](const Seen& s) {
      // Progress advances in pieces and may jump over the exact value, so the hook compares with
      // at least. The final count can then exceed stopAt but not fall below it.
      if (s.kind == 136 && s.done >= stopAt) task->Stop(FT_STATUS_RECV_STOPPED);
    };
    StartHttpDownload(task, server.Host());
    const auto stopped = WaitFor(135);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, 211);
    EXPECT_EQ(stopped->status, FT_STATUS_RECV_STOPPED);
    task->ReleaseTransfer();
    // The hook holds the stopped task. Left in place, it would call Stop on that task again during
    // the resumption's progress reports.
    onCallback = nullptr;
    EXPECT_EQ(CountOf(135), 1u);
    const int64_t counted = task->transferred.load();
    EXPECT_GE(counted, stopAt);
    // Some bytes must remain, or the resumption below would have nothing to fetch.
    ASSERT_LT(counted, static_cast<int64_t>(bytes.size()));
    const std::string held = ReadFile(local);
    // The file's length must equal the count exactly. Bytes counted but not yet written would
    // leave a gap after the resumption, and bytes written but not counted would be doubled.
    EXPECT_EQ(static_cast<int64_t>(held.size()), counted);
    EXPECT_TRUE(held == bytes.substr(0, held.size()));

    CTaskRecverWithTaskInfo* resumed = NewRecvTask(local, bytes, counted, md5);
    StartHttpDownload(resumed, server.Host());
    // The stop's report is still at index 0, so the resumption's result is the one at index 1.
    const auto result = WaitFor(135, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
    EXPECT_TRUE(ReadFile(local) == bytes);
    // This server also received the stopped download's request, so the resumption is the last in
    // the list.
    EXPECT_EQ(server.Requests("download").back().Header("RANGE"), "bytes=" + std::to_string(counted) + "-");
    NextRound();
  }
}

// A count that disagrees with the partial file (a process that ended before its file took
// every counted byte, or bytes written but never counted) is resumed from what the file
// holds, so the finished file has neither a gap nor a doubled piece.
TEST_F(CurlTransfer, AResumptionWhoseCountDisagreesWithThePartialFileGoesOnFromTheFile) {
  const std::string bytes = RandomBytes(200000, 16);
  struct Case {
    int64_t held;
    int64_t counted;
    int64_t asked;
  };
  int round = 0;
  // The request must start at the smaller of the two numbers. With 20000 held and 30000 counted,
  // going on from 30000 would leave a file of 190000 bytes. With 50000 held and 30000 counted,
  // adding the remaining 170000 bytes behind the surplus would give 220000, so the surplus has to
  // go.
  for (const Case& c : {Case{20000, 30000, 20000}, Case{50000, 30000, 30000}, Case{30000, 30000, 30000}}) {
    SCOPED_TRACE(::testing::Message() << "held " << c.held << " counted " << c.counted);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    server.PutFile("fs-down", bytes);
    const auto local = WriteLocal("down" + std::to_string(round++) + ".bin", bytes.substr(0, c.held));
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, c.counted);
    StartHttpDownload(task, server.Host());
    const auto result = WaitFor(135);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
    EXPECT_TRUE(ReadFile(local) == bytes);
    ASSERT_EQ(server.Requests("download").size(), 1u);
    EXPECT_EQ(server.Requests("download")[0].Header("RANGE"), "bytes=" + std::to_string(c.asked) + "-");
    NextRound();
  }
}

// A file that stops taking bytes (the process's file size limit is reached) fails the
// download with the file's error, whether the file is smaller or larger than what the
// receiver hands to it at a time.
TEST_F(CurlTransfer, ADownloadWhoseFileStopsTakingBytesFails) {
  constexpr rlim_t kLimit = 10000;
  int round = 0;
  for (const size_t size : {size_t{20000}, size_t{3 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    const std::string bytes = RandomBytes(size, 16);
    // The server gets its file before the limit is set, because the file is itself longer than
    // 10000 bytes.
    server.PutFile("fs-down", bytes);
    const auto local = folder.path() / ("limited" + std::to_string(round++) + ".bin");
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
    // Only this process's writes beyond the limit fail (EFBIG instead of the signal).
    const testkit::FileSizeLimit limit(kLimit);
    StartHttpDownload(task, server.Host());
    const auto result = WaitFor(135);
    ASSERT_TRUE(result);
    // The local file's error has its own code, 205, apart from a wrong digest (208) or an unusable
    // answer (209).
    EXPECT_EQ(result->code, 205);
    EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
    NextRound();
  }
}

TEST_F(CurlTransfer, OffsetsBeyondFourGigabytes) {
  testkit::FileServer server(folder.path() / "server", {true, "tok-1", false});
  // The offset is 5368721465, above 2^32. Cut to 32 bits it would become 1073754169 and ask for
  // the wrong byte. The cast comes before the shift because 5 shifted by 30 does not fit in a
  // 32-bit int.
  const uint64_t big = (uint64_t{5} << 30) + 12345;
  const std::string tail = RandomBytes(70000, 13);
  const uint64_t size = big + tail.size();
  // Download: the partial file holds `big` bytes (a hole), the server sends the rest.
  server.PutSparseFile("fs-down", size, tail);
  const auto local = folder.path() / "big.bin";
  { std::ofstream create(local, std::ios::binary); }
  // resize_file needs an existing file, hence the empty one created just before. The added part
  // reads as zeros.
  std::filesystem::resize_file(local, big);
  std::string fake(1, 'x');
  // The record is filled by hand because NewRecvTask takes the whole content as a string, which
  // would be over 5 GiB here.
  records::LocalRecord<NWOS_FT_NewRecvTask> record;
  CopyWideFit(record->szTaskId, u"task-big");
  CopyWideFit(record->szSid, u"sid-2");
  CopyWideFit(record->szSender, u"bob@corp.example");
  CopyWideFit(record->szFileName, u"big.bin");
  CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(local.string()));
  record->llFileSize = static_cast<int64_t>(size);
  // The count equals the length of the prepared file, so the resumption starts at big and fetches
  // just the 70000 bytes of the tail.
  record->llLastSize = static_cast<int64_t>(big);
  tasks.push_back(std::make_unique<CTaskRecverWithTaskInfo>(record.get(), proc.get()));
  auto* down = static_cast<CTaskRecverWithTaskInfo*>(tasks.back().get());
  down->active = true;
  down->StartDown();
  StartHttpDownload(down, server.Host());
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(server.Requests("download")[0].Header("RANGE"), "bytes=" + std::to_string(big) + "-");
  EXPECT_EQ(std::filesystem::file_size(local), size);
  EXPECT_EQ(down->transferred.load(), static_cast<int64_t>(size));
  std::ifstream in(local, std::ios::binary);
  // Only the tail is read back and compared. The part before it was never downloaded, and reading
  // it would take long.
  in.seekg(static_cast<std::streamoff>(big));
  std::string got(tail.size(), '\0');
  in.read(got.data(), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, tail);

  // Upload: the server holds `big` bytes; the restarted upload sends only the rest, from
  // the offset the task query gave.
  server.PutSparseFile("fs-up", big, std::string(1, '\0'));
  records::LocalRecord<NWOS_FT_SendOneFile> send;
  CopyWideFit(send->szTaskId, u"task-bigup");
  CopyWideFit(send->szSid, u"sid-1");
  // The file just completed by the download is the source of the upload, so this half depends on
  // the first having succeeded.
  CopyWideFit(send->szFilePath, qv::Utf8ToUtf16(local.string()));
  CopyWideFit(send->szFileName, u"big.bin");
  CopyWideFit(send->szHash, u"not-checked");
  send->llFileSize = static_cast<int64_t>(size);
  tasks.push_back(std::make_unique<CFTTaskSend>(FT_TASK_SEND, proc.get()));
  auto* up = static_cast<CFTTaskSend*>(tasks.back().get());
  // The task takes its path, name and size from the record here, so a refusal has to end the test
  // before the upload starts.
  ASSERT_EQ(up->FillSendTask(send.get()), 0);
  up->active = true;
  // Without the restart flag the task would not ask what the server holds and would send more than
  // 5 GiB from the start.
  up->restartFlag = 1;
  up->SetStatus(FT_STATUS_SEND_REQUESTED, 0);
  StartHttpUpload(up, server.Host());
  const auto sent = WaitFor(121);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->code, 0);
  const auto uploads = server.Requests("upload");
  ASSERT_FALSE(uploads.empty());
  // In numbers the header reads 5368721465-5368791465/5368791465, so start, end and total all have
  // to pass through 64-bit values.
  EXPECT_EQ(uploads[0].Header("Content-Range"), std::to_string(big) + "-" + std::to_string(size) + "/" +
                                                    std::to_string(size));
  EXPECT_EQ(server.StoredSize("fs-up"), size);
}

}  // namespace
}  // namespace wirelane::test
