// Filecourier against servers that misbehave: one that never answers, one that goes silent in
// the middle of an answer, and one whose answer never ends. A cancel ends a stalled transfer at
// once over both transports, libcurl gives up by itself once bytes stop moving (after the stall
// bound, which eimtest.ini shortens here), and an endless reply is cut with a reported failure
// while the memory stays bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "../support/TestFolder.h"
#include "FileTransmit.h"
#include "filecourier/filecourier.h"
#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_unusedCancel{false};

bool AskCancel(void* user) { return static_cast<std::atomic<bool>*>(user)->load(); }

struct Outcome {
  int result = 0;
  int code = 0;
};

// One transfer of a fresh instance on a thread of its own.
std::future<Outcome> Start(HTTP_TRANS_METHOD method, bool upload, const std::string& url, const std::string& path,
                       std::atomic<bool>* cancel) {
  return std::async(std::launch::async, [=] {
    CFilecourier* courier = CFilecourier::NewInstance(method);
    courier->SetCancelCallback(AskCancel, cancel);
    Outcome run;
    run.result = upload ? courier->Upload(path.c_str(), 1048576, url.c_str(), url.c_str())
                        : courier->Download(path.c_str(), 1048576, 0, url.c_str(), nullptr);
    run.code = courier->GetLastErrorCode();
    CFilecourier::FreeInstance(courier);
    return run;
  });
}

constexpr const char* kPath = "/serv/F?action=x";

// The 1 MiB file the uploads send.
std::string LocalFile(const qvtest::TestFolder& folder) {
  const std::string path = folder.File("up.bin");
  std::ofstream(path, std::ios::binary) << std::string(1048576, 'u');
  return path;
}


struct StallCase {
  const char* name;
  HTTP_TRANS_METHOD method;
  bool upload;
  testkit::Stall peer;
};

const StallCase kStalls[] = {
    {"libcurl download, no answer", HTTP_TRANS_CURL, false, testkit::Stall::NoAnswer},
    {"libcurl download, silent mid-body", HTTP_TRANS_CURL, false, testkit::Stall::MidBody},
    {"libcurl upload, no answer to the query", HTTP_TRANS_CURL, true, testkit::Stall::NoAnswer},
    {"libcurl upload, query answer silent mid-body", HTTP_TRANS_CURL, true, testkit::Stall::MidBody},
    {"WinInet download, no answer", HTTP_TRANS_WININET, false, testkit::Stall::NoAnswer},
    {"WinInet download, silent mid-body", HTTP_TRANS_WININET, false, testkit::Stall::MidBody},
    {"WinInet upload, no answer to the query", HTTP_TRANS_WININET, true, testkit::Stall::NoAnswer},
    {"WinInet upload, query answer silent mid-body", HTTP_TRANS_WININET, true, testkit::Stall::MidBody},
};

TEST(FilecourierBounds, ACancelEndsAStalledTransferWithinSecondsOverEitherTransport) {
  qvtest::TestFolder folder;
  const std::string local = LocalFile(folder);
  for (const StallCase& c : kStalls) {
    SCOPED_TRACE(c.name);
    testkit::StalledServer peer(c.peer);
    std::atomic<bool> cancel{false};
    auto run = Start(c.method, c.upload, peer.Url(kPath), c.upload ? local : folder.File("down/x.bin"), &cancel);
    ASSERT_TRUE(peer.WaitStalled());
    cancel = true;
    // The transfer's own bounds are 30 s (libcurl) and 300 s (WinInet) of silence: only the
    // cancel can end it this soon.
    const bool ended = run.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cancel did not reach the stalled transfer";
    peer.Release();
    EXPECT_EQ(-1, run.get().result);
  }
}

TEST(FilecourierBounds, TheStallBoundIsThirtySecondsUnlessATestShortensIt) {
  qvtest::TestFolder folder;
  EXPECT_EQ(30, filecourier::StalledSeconds());
  folder.WriteIni("[TEST]\nstall_seconds=0\n");
  EXPECT_EQ(30, filecourier::StalledSeconds());
  folder.WriteIni("[TEST]\nstall_seconds=3\n");
  EXPECT_EQ(3, filecourier::StalledSeconds());
  // A test setting shortens the bound, never lengthens it.
  folder.WriteIni("[TEST]\nstall_seconds=3600\n");
  EXPECT_EQ(30, filecourier::StalledSeconds());
}

TEST(FilecourierBounds, ALibcurlTransferWhoseBytesStopFailsByItself) {
  qvtest::TestFolder folder;
  // The stall bound shortened from 30 s: still far above what a stalled peer's first bytes take.
  folder.WriteIni("[TEST]\nstall_seconds=3\n");
  const std::string local = LocalFile(folder);
  struct Case {
    const char* name;
    bool upload;
    testkit::Stall peer;
    int code;
  };
  // A failed query leaves the code as it was; a failed download reports the request.
  const Case cases[] = {
      {"download, no answer", false, testkit::Stall::NoAnswer, FILECOURIER_ERROR_REQUEST},
      {"download, silent mid-body", false, testkit::Stall::MidBody, FILECOURIER_ERROR_REQUEST},
      {"upload, no answer to the query", true, testkit::Stall::NoAnswer, FILECOURIER_ERROR_UNSPECIFIED},
  };
  // All at once: each waits out the same bound.
  std::vector<std::unique_ptr<testkit::StalledServer>> peers;
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<testkit::StalledServer>(c.peer));
    runs.push_back(Start(HTTP_TRANS_CURL, c.upload, peers.back()->Url(kPath),
                         c.upload ? local : folder.File(std::string("down/") + c.name), &g_unusedCancel));
  }
  // Generous, only so that a fault fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 3 * std::chrono::seconds(filecourier::kStalledSeconds);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool ended = runs[i].wait_until(deadline) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting on a server whose bytes stopped";
    if (!ended) peers[i]->Release();
    const Outcome run = runs[i].get();
    EXPECT_EQ(-1, run.result);
    if (ended) {
      EXPECT_EQ(cases[i].code, run.code);
    }
  }
}

// A range whose body went out whole waits for the file server to store it: a server that
// answers five stall times later (well past libcurl's own speed check) completes the upload;
// one that never answers fails it once the wait for an answer has passed.
TEST(FilecourierBounds, ARangeAnswerThatTakesItsTimeIsWaitedForWithinItsBound) {
  qvtest::TestFolder folder;
  constexpr long kStall = 2;
  constexpr long kAnswerStalls = filecourier::kAnswerWaitStalls;
  folder.WriteIni("[TEST]\nstall_seconds=" + std::to_string(kStall) + "\n");
  const std::string local = folder.File("range.bin");
  std::ofstream(local, std::ios::binary) << std::string(60000, 'r');
  struct Case {
    const char* name;
    std::chrono::seconds answerAfter;
    int result;
  };
  const Case cases[] = {
      {"a server that stores the range slowly", std::chrono::seconds(5 * kStall), 0},
      {"a server that never answers the range", std::chrono::minutes(10), -1},
  };
  std::vector<std::unique_ptr<testkit::HttpServer>> servers;
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases) {
    auto server = std::make_unique<testkit::HttpServer>();
    server->Route("POST", "/query", [](const testkit::HttpRequest&) {
      testkit::HttpResponse response;
      response.body = R"({"code":0,"result":"incomplete","offset":0})";
      return response;
    });
    server->Route("POST", "/upload", [after = c.answerAfter](const testkit::HttpRequest&) {
      testkit::HttpResponse response;
      response.body = R"({"code":0})";
      response.delayBeforeHeaders = after;
      return response;
    });
    runs.push_back(std::async(std::launch::async, [&local, upload = server->Url("/upload"), query = server->Url("/query")] {
      CFilecourier* courier = CFilecourier::NewInstance(HTTP_TRANS_CURL);
      Outcome run;
      run.result = courier->Upload(local.c_str(), 60000, upload.c_str(), query.c_str());
      run.code = courier->GetLastErrorCode();
      CFilecourier::FreeInstance(courier);
      return run;
    }));
    servers.push_back(std::move(server));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Generous, only so that a fault fails instead of hanging.
    ASSERT_EQ(runs[i].wait_for(std::chrono::seconds(6 * kAnswerStalls * kStall)), std::future_status::ready);
    const Outcome run = runs[i].get();
    EXPECT_EQ(cases[i].result, run.result);
    EXPECT_EQ(2u, servers[i]->Requests().size()) << "the query and one range";
  }
}

// A server whose answer trickles, never silent for as long as WinInet's time-outs wait: the
// WinInet try ends once its request has run for its bound as a whole.
TEST(FilecourierBounds, AWinInetTryWhoseAnswerTricklesEndsAtTheRequestsBound) {
  qvtest::TestFolder folder;
  folder.WriteIni("[TEST]\nfile_request_seconds=3\n");
  const std::string local = LocalFile(folder);
  testkit::HttpServer server;
  // As a download's body, or as the upload's offset query's answer (blanks after the JSON).
  server.Route("*", "/serv/F", [](const testkit::HttpRequest&) {
    testkit::HttpResponse response;
    response.body = R"({"code":0,"result":"incomplete","offset":0})" + std::string(400000, ' ');
    return response;
  });
  testkit::HostileRelayOptions options;
  options.trickle = testkit::Millis(1);
  testkit::HostileRelay trickle(server.Port(), options);
  const std::string url = "http://127.0.0.1:" + std::to_string(trickle.Port()) + kPath;
  struct Case {
    const char* name;
    bool upload;
  } cases[] = {{"download", false}, {"upload's query", true}};
  std::vector<std::future<Outcome>> runs;
  for (const Case& c : cases)
    runs.push_back(Start(HTTP_TRANS_WININET, c.upload, url, c.upload ? local : folder.File("down/trickled.bin"),
                         &g_unusedCancel));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The trickle alone would take about seven minutes.
    ASSERT_EQ(runs[i].wait_for(60s), std::future_status::ready) << "the try trickled on past its bound";
    EXPECT_EQ(-1, runs[i].get().result);
  }
}

struct EndlessCase {
  const char* name;
  HTTP_TRANS_METHOD method;
  bool upload;
  const char* head;
  int code;
};

const EndlessCase kEndless[] = {
    {"libcurl, the query's answer", HTTP_TRANS_CURL, true, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
     FILECOURIER_ERROR_REQUEST},
    {"WinInet, the query's answer", HTTP_TRANS_WININET, true,
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", FILECOURIER_ERROR_REQUEST},
    {"libcurl, a refusal's body", HTTP_TRANS_CURL, false, "HTTP/1.1 401 Unauthorized\r\n\r\n",
     FILECOURIER_ERROR_REFUSED},
    {"WinInet, a refusal's body", HTTP_TRANS_WININET, false, "HTTP/1.1 401 Unauthorized\r\n\r\n",
     FILECOURIER_ERROR_REFUSED},
};

TEST(FilecourierBounds, AnEndlessReplyIsCutWithAReportedFailure) {
  qvtest::TestFolder folder;
  const std::string local = LocalFile(folder);
  constexpr std::uint64_t kGuard = std::uint64_t{256} << 20;
  constexpr std::size_t kRestOfTheProcess = std::size_t{4} << 20;
  for (const EndlessCase& c : kEndless) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> peak{0};
    testkit::EndlessReplyOptions options;
    options.head = c.head;
    options.filler = std::string(65536, '7');
    options.limit = kGuard;
    options.eachPiece = testkit::RaisePeakHeap(&peak);
    const std::size_t before = testkit::HeapBytesInUse();
    testkit::EndlessReplyServer server(options);
    auto run = Start(c.method, c.upload, "http://127.0.0.1:" + std::to_string(server.Port()) + kPath, c.upload ? local : folder.File("down/e.bin"),
                     &g_unusedCancel);
    const Outcome outcome = run.get();
    EXPECT_EQ(-1, outcome.result);
    EXPECT_EQ(c.code, outcome.code);
    EXPECT_LT(server.BytesSent(), kGuard / 2) << "the client read on past the cap";
    // A reply that grows by doubling peaks near three caps (the full buffer and its double),
    // and the rest of the process allocates meanwhile too (the log's ring of recent lines
    // alone holds up to half a MiB): a reply read on past its cap would pass 128 MiB.
    EXPECT_LT(peak.load(), before + 3 * filecourier::kMaxReplyBytes + kRestOfTheProcess);
  }
}

}  // namespace
