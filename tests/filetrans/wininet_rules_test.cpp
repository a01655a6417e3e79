// The WinInet download's rules against the loopback file server: the second try by the
// host's last known address (under the host's name), a 200 or a 206 from the asked byte
// accepted, and a partial file shorter than the task's count started again from nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "TransferFixture.h"
#include "filetrans/FTFileHttpRecver.h"
#include "filetrans/FTFileHttpSender.h"
#include "journo/journo.h"
#include "testkit/HostilePeers.h"
#include "urlatlas/urlatlas.h"

namespace wirelane::test {
namespace {

class WinInetRules : public TransferFixture {
 protected:
  void TearDown() override {
    if (receiver) {
      receiver->StopAndRelease();
      delete receiver;
    }
    ADDRA_SetDnsHostIP(u"127.0.0.2", u"");
    ADDRA_SetDnsHostIP(u"localhost", u"");
    ADDRA_SetUseIPConnect(0);
    TransferFixture::TearDown();
  }
  static std::string PortOf(const testkit::FileServer& server) {
    const std::string host = server.Host();
    return host.substr(host.rfind(':') + 1);
  }
  // Starts the WinInet receiver of a download task on a host text.
  void Receive(CTaskRecverWithTaskInfo* task, const std::string& host) {
    records::LocalRecord<NWOS_FR_StartInfo> start;
    HttpRecvStart(start.get(), host);
    receiver = new CFTFileHttpRecver();
    ASSERT_EQ(receiver->Start(task, start.get()), 1);
  }
  CFTFileHttpRecver* receiver = nullptr;
};

TEST_F(WinInetRules, AFailedFirstConnectionTriesTheHostsLastKnownAddress) {
  // The request keeps the name 127.0.0.2, which the certificate names too.
  testkit::FileServer server(folder.path() / "server",
                             testkit::CertifiedFor({"localhost"}, {"127.0.0.1", "127.0.0.2"}));
  const std::string bytes = RandomBytes(90000, 81);
  server.PutFile("fs-down", bytes);
  // Nothing listens on 127.0.0.2; the address remembered for it is the server's.
  ASSERT_EQ(ADDRA_SetDnsHostIP(u"127.0.0.2", u"127.0.0.1"), 0);
  ADDRA_SetUseIPConnect(0);
  journo::ClearRecent();
  const auto local = folder.path() / "in" / "down.bin";
  Receive(NewRecvTask(local, bytes), "127.0.0.2:" + PortOf(server));
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
  EXPECT_TRUE(ReadFile(local) == bytes);
  EXPECT_TRUE(journo::Contains("use last ip reset"));
  EXPECT_TRUE(journo::Contains("use last ip connect succeed"));
  // A transfer that needed the address turns connecting by address on (right after its
  // result is reported).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ADDRA_IsUseIPConnect() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(ADDRA_IsUseIPConnect(), 0);
}

// A file server whose bytes trickle, never silent for as long as WinInet's time-outs wait:
// the request ends at its bound as a whole, and the download fails instead of trickling on.
TEST_F(WinInetRules, ATricklingServerFailsTheDownloadAtItsRequestsBound) {
  const TestIni ini{"[TEST]\nfile_request_seconds=5\n"};
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(400000, 84);
  server.PutFile("fs-down", bytes);
  testkit::HostileRelayOptions options;
  options.trickle = testkit::Millis(1);
  options.trickleAfter = 16384;  // the TLS handshake and the answer's head, at once
  testkit::HostileRelay trickle(static_cast<uint16_t>(std::stoi(PortOf(server))), options);
  const auto local = folder.path() / "in" / "trickled.bin";
  Receive(NewRecvTask(local, bytes), "127.0.0.1:" + std::to_string(trickle.Port()));
  // The trickle alone would take seven minutes.
  const auto result = WaitFor(135, 0, std::chrono::seconds(60));
  ASSERT_TRUE(result) << "the download trickled on past its bound";
  EXPECT_NE(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
}

// Besides 200, a 206 is taken when its part begins at the asked byte (a server that
// honours the range line); any other partial answer is refused.
// The second try connects to the host's last known address but checks the server's
// certificate against the host's name, as a certificate for the name alone needs.
TEST_F(WinInetRules, TheLastKnownAddressIsReachedUnderTheHostsNameBothWays) {
  testkit::FileServer server(folder.path() / "server", testkit::CertifiedFor({"localhost"}, {}));
  const std::string bytes = RandomBytes(80000, 84);
  server.PutFile("fs-down", bytes);
  // The first answer of each way fails before anything is accepted.
  std::atomic<int> downloads{0};
  server.ScriptDownload([&downloads](const testkit::HttpRequest&) -> std::optional<testkit::HttpResponse> {
    if (downloads++ > 0) return std::nullopt;
    testkit::HttpResponse refused;
    refused.status = 500;
    return refused;
  });
  server.ScriptUploadReply(500, "{}");
  ASSERT_EQ(ADDRA_SetDnsHostIP(u"localhost", u"127.0.0.1"), 0);
  ADDRA_SetUseIPConnect(0);
  const std::string host = "localhost:" + PortOf(server);

  journo::ClearRecent();
  const auto local = folder.path() / "in" / "named.bin";
  Receive(NewRecvTask(local, bytes), host);
  const auto received = WaitFor(135);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->code, 0);
  EXPECT_TRUE(ReadFile(local) == bytes);
  EXPECT_TRUE(journo::Contains("use last ip connect succeed"));
  EXPECT_EQ(server.Requests("download").size(), 2u);

  CFTTaskSend* up = NewSendTask(WriteLocal("named-up.bin", bytes), bytes);
  up->SetText(CFTTask::Sid, u"sid-1");
  up->SetText(CFTTask::FSid, u"fs-up");
  records::LocalRecord<NWOS_FS_StartInfo> start;
  HttpSendStart(start.get(), host);
  auto sender = std::make_unique<CFTFileHttpSender>();
  ASSERT_EQ(sender->Start(up, start->szHost, start->szToken), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (up->GetStatus() != FT_STATUS_SEND_DONE && up->GetStatus() != FT_STATUS_SEND_FAILED &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(up->GetStatus(), FT_STATUS_SEND_DONE);
  EXPECT_TRUE(server.Stored("fs-up") == bytes);
  sender->StopAndRelease();
}

TEST_F(WinInetRules, APartialAnswerIsTakenOnlyFromTheAskedByte) {
  struct Case {
    const char* name;
    const char* contentRange;  // nullptr: none
    int32_t error;
  } cases[] = {
      {"from the asked byte", "bytes 0-29999/30000", 0},
      {"from another byte", "bytes 5-29999/30000", 209},
      {"without a content range", nullptr, 209},
  };
  const std::string bytes = RandomBytes(30000, 82);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FileServer server(folder.path() / ("server" + std::to_string(round)));
    server.ScriptDownload([&bytes, &c](const testkit::HttpRequest&) {
      testkit::HttpResponse partial;
      partial.status = 206;
      partial.headers = {{"Content-Type", "application/octet-stream"}};
      if (c.contentRange) partial.headers.emplace_back("Content-Range", c.contentRange);
      partial.body = bytes;
      return std::optional<testkit::HttpResponse>(partial);
    });
    const auto local = WriteLocal("down" + std::to_string(round++) + ".bin", "");
    Receive(NewRecvTask(local, bytes), server.Host());
    const auto result = WaitFor(135);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, c.error);
    if (c.error == 0) {
      EXPECT_TRUE(ReadFile(local) == bytes);
    } else {
      EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
      // The refused answer was asked for twice (the second time by the last known
      // address) and nothing of it was written.
      EXPECT_EQ(server.Requests("download").size(), 2u);
      EXPECT_EQ(ReadFile(local), "");
    }
    receiver->StopAndRelease();
    delete receiver;
    receiver = nullptr;
    NextRound();
  }
}

TEST_F(WinInetRules, APartialFileShorterThanTheCountStartsAgainFromNothing) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(60000, 83);
  server.PutFile("fs-down", bytes);
  const auto local = WriteLocal("down.bin", bytes.substr(0, 1000));
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 5000);
  task->ranged = true;
  Receive(task, server.Host());
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_TRUE(ReadFile(local) == bytes);
  const auto downloads = server.Requests("download");
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back().Header("RANGE"), "bytes=0-");
}

}  // namespace
}  // namespace wirelane::test
