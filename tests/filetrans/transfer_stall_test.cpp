// File transfers against peers that stop in the middle: a relay that stops reading or
// acknowledging an upload, a file server that stops sending a body or reading one, a server
// that accepts and says nothing. Each transfer fails with its code within a bound and with
// its memory bounded, instead of waiting until the user stops it. The stall time is
// shortened for the tests (eimtest.ini [TEST] stall_seconds), and the connect's for the
// server that says nothing (file_connect_seconds).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "TransferFixture.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileTcpSender.h"
#include "testkit/FileRelay.h"
#include "testkit/HostilePeers.h"

namespace wirelane::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

uint16_t PortOf(const std::string& host) { return static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1))); }

class TransferStalls : public TransferFixture {
 protected:
  // An upload through the relay on `port`, answered active once the sender announced itself.
  CFTTaskSend* StartRelayUpload(const std::string& bytes, uint16_t port) {
    CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
    records::LocalRecord<NWOS_FS_StartInfo> start;
    RelayStart(start.get(), port);
    task->StartTrasmitResult(start.get(), 0);
    EXPECT_FALSE(WaitSent("<action type='upload'/><hostid>relay-1</hostid>").empty());
    records::LocalRecord<NWOS_FS_ActiveInfo> go;
    task->TaskActiveResult(go.get(), 0);
    return task;
  }

  const TestIni ini{"[TEST]\nstall_seconds=2\n"};
};

// A relay that stops reading the upload, or reads on but acknowledges nothing more, holds
// the sender at its window's end: the upload fails with a lost connection (210).
TEST_F(TransferStalls, ARelayThatStopsReadingOrAcknowledgingFailsTheUpload) {
  struct Case {
    const char* name;
    bool stopReading;
  } cases[] = {{"stops reading", true}, {"reads on without acknowledging", false}};
  const std::string bytes = RandomBytes(4 << 20, 51);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileRelayOptions options;
    options.holdOpen = true;
    if (!c.stopReading) options.ackUntil = 100000;
    testkit::FileRelay relay(options);
    testkit::HostileRelay front(relay.Port());
    const size_t heldBefore = testkit::HeapBytesInUse();
    const auto began = Clock::now();
    StartRelayUpload(bytes, front.Port());
    ASSERT_TRUE(relay.WaitForUpload(100000));
    if (c.stopReading) front.StopReading();
    const auto result = WaitFor(121, 0, seconds(60));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, FT_ERROR_NETCLOSE);
    EXPECT_LT(Clock::now() - began, seconds(45));
    EXPECT_LT(relay.Uploaded().size(), bytes.size());
    EXPECT_LT(testkit::HeapBytesInUse(), heldBefore + (16u << 20));
    NextRound();
  }
}

// A relay that holds the whole file but never closes: the upload is done, and the reader of
// its acknowledgements waits for the relay no longer than the stall time.
TEST_F(TransferStalls, AfterTheWholeFileTheSenderWaitsForTheRelayOnlyTheStallTime) {
  testkit::FileRelayOptions options;
  options.holdOpen = true;
  testkit::FileRelay relay(options);
  const std::string bytes = RandomBytes(200000, 52);
  CFTTaskSend* task = StartRelayUpload(bytes, relay.Port());
  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_TRUE(relay.WaitForUpload(bytes.size()));
  const auto deadline = Clock::now() + seconds(30);
  while (task->IsBusy() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(task->IsBusy());
  EXPECT_EQ(CountOf(121), 1u);
}

// A file server that stops sending in the middle of the file (the connection open): the
// download and its one try by address each end after the stall time, as a failed
// connection (209); the file keeps what came.
TEST_F(TransferStalls, AFileServerThatStopsSendingFailsTheDownload) {
  const std::string bytes = RandomBytes(1 << 20, 53);
  testkit::EndlessReplyOptions options;
  options.tls = true;
  options.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                 std::to_string(bytes.size()) + "\r\n\r\n";
  options.filler = bytes;
  options.limit = 100000;
  options.stallAtLimit = true;
  testkit::EndlessReplyServer server(options);
  const auto local = folder.path() / "stalled.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  const size_t heldBefore = testkit::HeapBytesInUse();
  const auto began = Clock::now();
  StartHttpDownload(task, "127.0.0.1:" + std::to_string(server.Port()));
  const auto result = WaitFor(135, 0, seconds(60));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, FT_ERROR_CONNECTFAILED);
  EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
  EXPECT_LT(Clock::now() - began, seconds(45));
  const std::string held = ReadFile(local);
  EXPECT_GT(held.size(), 0u);
  EXPECT_LT(held.size(), 100000u);
  EXPECT_TRUE(held == bytes.substr(0, held.size()));
  EXPECT_LT(testkit::HeapBytesInUse(), heldBefore + (16u << 20));
}

// A file server that stops reading the upload's body: the range POST ends after the stall
// time, its try by address cannot connect, and the upload fails with the failed POST's -1.
TEST_F(TransferStalls, AFileServerThatStopsReadingFailsTheUpload) {
  testkit::FileServer server(folder.path() / "server");
  testkit::HostileRelay front(PortOf(server.Host()));
  const std::string bytes = RandomBytes(8 << 20, 54);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  const auto began = Clock::now();
  StartHttpUpload(task, "127.0.0.1:" + std::to_string(front.Port()));
  // Past the TLS handshake, into the first range.
  ASSERT_TRUE(front.WaitBytesFromClients(4000));
  front.StopReading();
  const auto result = WaitFor(121, 0, seconds(60));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, -1);
  EXPECT_EQ(result->status, FT_STATUS_SEND_FAILED);
  EXPECT_LT(Clock::now() - began, seconds(45));
  EXPECT_FALSE(server.IsComplete("fs-up"));
}

// A server that takes the connection and says nothing (no TLS handshake): the download, the
// upload and a resumed upload's restart query fail within their connect bound, each try on
// its own.
TEST_F(TransferStalls, AServerThatSaysNothingFailsTheTransferWithinTheConnectBound) {
  struct Case {
    const char* name;
    bool upload;
    bool resumed;
    int32_t kind;
    int32_t code;
  } cases[] = {{"download", false, false, 135, FT_ERROR_CONNECTFAILED},
               {"upload", true, false, 121, -1},
               {"resumed upload", true, true, 121, -1}};
  // Each try waits out the connect bound: 3 s instead of 10 s.
  const TestIni connectIni{"[TEST]\nstall_seconds=2\nfile_connect_seconds=3\n"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SilentServer silent;
    const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
    const std::string bytes = RandomBytes(20000, 55);
    const auto began = Clock::now();
    if (c.upload) {
      CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
      task->restartFlag = c.resumed;
      StartHttpUpload(task, host);
    } else {
      StartHttpDownload(NewRecvTask(folder.path() / "silent.bin", bytes), host);
    }
    const auto result = WaitFor(c.kind, 0, seconds(90));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, c.code);
    EXPECT_LT(Clock::now() - began, seconds(75));
    EXPECT_GE(silent.AcceptedCount(), c.resumed ? 3u : 2u);
    NextRound();
  }
}

// The application stops an upload from its progress callback (on the application's own
// thread) once the task's release of the sender, on another thread, has closed the
// connection: the release and the stop both end.
TEST_F(TransferStalls, AStopFromTheSendersCallbackDuringItsReleaseEndsBoth) {
  testkit::FileRelayOptions options;
  options.holdOpen = true;
  testkit::FileRelay relay(options);
  testkit::HostileRelay front(relay.Port());
  const std::string bytes = RandomBytes(4 << 20, 56);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  task->SetText(CFTTask::Sid, u"sid-r");
  auto sender = std::make_unique<CFTFileTcpSender>();
  std::promise<void> progressing;
  std::atomic<bool> hooked{false};
  std::atomic<bool> stopped{false};
  onCallback = [&](const Seen& s) {
    if (s.kind != 123 || hooked.exchange(true)) return;
    progressing.set_value();
    // Once the release has closed the connection, the application stops the transfer.
    if (front.WaitClientsGone(1, std::chrono::seconds(20))) sender->Stop();
    stopped = true;
  };
  NWOS_FileHostInfo host{};
  CopyWideFit(host.szId, u"relay-1");
  CopyWideFit(host.szHost, u"127.0.0.1");
  host.nPort = front.Port();
  ASSERT_EQ(sender->Start(&host, task), 1);
  ASSERT_FALSE(WaitSent("<action type='upload'/><hostid>relay-1</hostid>").empty());
  sender->Active(0);
  ASSERT_EQ(progressing.get_future().wait_for(seconds(20)), std::future_status::ready);
  auto releasing = std::async(std::launch::async, [&] { sender->StopAndRelease(); });
  ASSERT_EQ(releasing.wait_for(seconds(30)), std::future_status::ready) << "the release and the stop wait on each other";
  EXPECT_TRUE(stopped);
  onCallback = nullptr;
}

}  // namespace
}  // namespace wirelane::test
