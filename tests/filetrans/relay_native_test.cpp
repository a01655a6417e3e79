// The file relay transports and the WinInet transports against their loopback peers.
#include <gtest/gtest.h>

#include <filesystem>

#include "TransferFixture.h"
#include "core/net/TestSwitches.h"
#include "filetrans/FTFileTcp.h"
#include "filetrans/FTFileHttpRecver.h"
#include "filetrans/FTFileHttpSender.h"
#include "filetrans/FTSettings.h"
#include "testkit/FileRelay.h"
#include "urlatlas/urlatlas.h"

namespace wirelane::test {
namespace {

// Runs whole transfers between a real task and an in-process peer on loopback. A test fills a
// start record with the peer's address, hands it to the task or directly to a sender or receiver,
// and waits for the outcome. Results arrive as callback 121 for uploads and 135 for downloads,
// except for the WinInet upload, whose task status is polled. Afterwards the peer's record of what
// it saw is compared with what was sent. The relay tests depend on the client encrypt switch, so a
// test that turns it off turns it on again at its end. The acknowledgement reader is tested on
// byte strings alone.
class RelayTransfer : public TransferFixture {};

TEST_F(RelayTransfer, UploadStreamsTheFileAndIsAcknowledged) {
  FT_SetClientEncrypt(true);
  const std::string bytes = RandomBytes(200000, 31);
  testkit::FileRelayOptions options;
  options.uploadSize = bytes.size();
  testkit::FileRelay relay(options);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  records::LocalRecord<NWOS_FS_StartInfo> start;
  RelayStart(start.get(), relay.Port());
  task->StartTrasmitResult(start.get(), 0);
  // The relay start record alone selects TCP, and the method is already set when the call returns.
  EXPECT_EQ(task->transferMethod.load(), kFTMethodTcp);

  // The sender announced itself to the messaging server; its answer lets the bytes flow.
  const std::string active = WaitSent("<action type='upload'/><hostid>relay-1</hostid>");
  ASSERT_FALSE(active.empty());
  EXPECT_NE(active.find("<sid>sid-r</sid><activate/>"), std::string::npos) << active;
  records::LocalRecord<NWOS_FS_ActiveInfo> go;
  // This has to come after the announcement was seen and before waiting for the result, because
  // the upload holds its bytes back until it is told that the session is active.
  task->TaskActiveResult(go.get(), 0);

  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_SEND_DONE);
  EXPECT_TRUE(relay.WaitForUpload(bytes.size()));
  EXPECT_TRUE(relay.Uploaded() == bytes);
  const auto peers = relay.Peers();
  ASSERT_EQ(peers.size(), 1u);
  // TLS was asked for (both switches on), the digest is that of the sid and the user id.
  EXPECT_EQ(peers[0].greeting, (std::vector<unsigned char>{5, 1, 1}));
  EXPECT_TRUE(peers[0].tls);
  EXPECT_FALSE(peers[0].receiver);
  // The digest is computed from the same sid that the announcement carried, which lets both ends
  // arrive at the same 40 characters.
  EXPECT_EQ(peers[0].digest, FT_RelayDigest(u"sid-r", u"u100"));
  EXPECT_EQ(peers[0].digest.size(), 40u);
}

// The refusal comes before any activation, so this test neither waits for an announcement nor
// answers one. The failure must reach the task as 209 by itself.
TEST_F(RelayTransfer, ARefusingRelayFailsTheUploadAsAConnectionFailure) {
  FT_SetClientEncrypt(false);
  testkit::FileRelayOptions options;
  options.refuse = true;
  testkit::FileRelay relay(options);
  const std::string bytes = RandomBytes(1000);
  CFTTaskSend* task = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  records::LocalRecord<NWOS_FS_StartInfo> start;
  RelayStart(start.get(), relay.Port());
  task->StartTrasmitResult(start.get(), 0);
  const auto result = WaitFor(121);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 209);
  // Exactly one peer also shows that the refused relay was not contacted a second time before the
  // result was reported.
  ASSERT_EQ(relay.Peers().size(), 1u);
  // The last byte follows the encrypt switch: 0 here with it off, 1 in the upload test with it on.
  EXPECT_EQ(relay.Peers()[0].greeting, (std::vector<unsigned char>{5, 1, 0}));
  FT_SetClientEncrypt(true);
}

TEST_F(RelayTransfer, DownloadReadsFromTheAnnouncedOffset) {
  const std::string bytes = RandomBytes(120000, 32);
  testkit::FileRelayOptions options;
  options.download = bytes;
  options.downloadOffset = 20000;
  testkit::FileRelay relay(options);
  // The first 20000 bytes are right and the rest is wrong. Appending to the file would leave the
  // stale text in the middle, so the final comparison passes only if writing begins at offset
  // 20000.
  const auto local = WriteLocal("down.bin", bytes.substr(0, 20000) + "stale bytes beyond the offset");
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, 20000);
  records::LocalRecord<NWOS_FR_StartInfo> start;
  start->nMode = 2;
  CopyWideFit(start->szSid, u"sid-2");
  // Marks the download as ranged, in step with the 20000 bytes the task already counts and the
  // offset from which the relay sends.
  start->bRanged = 1;
  CopyWideFit(start->stStreamHost.szId, u"relay-2");
  CopyWideFit(start->stStreamHost.szHost, u"127.0.0.1");
  start->stStreamHost.nPort = relay.Port();
  task->StartTrasmitResult(start.get(), 0);

  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
  EXPECT_TRUE(ReadFile(local) == bytes);
  bool announced = false;
  // Other texts may have been sent too, so all are searched. The length is announced as 0 although
  // 100000 bytes are still to come, so it is not the count of remaining bytes.
  for (const std::string& text : Sent())
    announced |= text.find("<hostid>relay-2</hostid><sid>sid-2</sid><activate/><range offset='20000' length='0'/>") !=
                 std::string::npos;
  EXPECT_TRUE(announced);
  ASSERT_EQ(relay.Peers().size(), 1u);
  EXPECT_TRUE(relay.Peers()[0].receiver);
}

// A message is a two-byte type, a two-byte length and a payload, high byte first: 00 01 86 a0 is
// 100000. Whole messages are removed from the buffer and an unfinished one stays for the next
// read. The literals contain zero bytes, so each string is built with an explicit length.
TEST(RelayAcknowledgements, ReadFromTheStreamInPieces) {
  struct Case {
    std::string bytes;
    int64_t before;
    int64_t after;
    size_t left;
  } cases[] = {
      // 100000 then 90000: the count stays at the higher.
      {std::string("\0\1\0\4\0\1\x86\xa0\0\1\0\4\0\1\x5f\x90", 16), 0, 100000, 0},
      // Half a message waits for the rest.
      {std::string("\0\1\0\4\0\1", 6), 5, 5, 6},
      // A message of another type is skipped by its length.
      {std::string("\0\2\0\2xy\0\1\0\4\0\0\0\7", 14), 0, 7, 0},
      // Beyond 4 GiB the 32-bit count continues the last one.
      {std::string("\0\1\0\4\0\0\0\x10", 8), (int64_t{1} << 32) + 0x0ffffff0, (int64_t{1} << 32) + 0x10000000 + 0x10 - 0x10000000, 0},
  };
  for (Case& c : cases) {
    int64_t acknowledged = c.before;
    FT_TakeAcknowledgements(c.bytes, &acknowledged);
    EXPECT_EQ(c.bytes.size(), c.left);
    // For a row that starts at 4 GiB or more, only the bytes left in the buffer are compared; the
    // count across a wrap is checked below.
    if (c.before < (int64_t{1} << 32)) {
      EXPECT_EQ(acknowledged, c.after);
    }
  }
  // Past a wrap of the 32-bit count.
  std::string wrapped("\0\1\0\4\0\0\0\x10", 8);
  // This is 16 short of 4 GiB. The next 32-bit count, 16, is smaller but must be read as having
  // wrapped, giving 4 GiB plus 16. That differs from 90000 after 100000, which is merely an older
  // count and is ignored.
  int64_t acknowledged = 0xfffffff0LL;
  FT_TakeAcknowledgements(wrapped, &acknowledged);
  EXPECT_EQ(acknowledged, (int64_t{1} << 32) + 0x10);
}

class NativeTransfer : public TransferFixture {};

TEST_F(NativeTransfer, UploadAndDownloadOverWinInet) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(180000, 41);
  CFTTaskSend* up = NewSendTask(WriteLocal("up.bin", bytes), bytes);
  records::LocalRecord<NWOS_FS_StartInfo> start;
  HttpSendStart(start.get(), server.Host());
  up->SetText(CFTTask::Sid, u"sid-1");
  // The sender is started directly, so the test sets the ids itself. The server files the upload
  // under this one, which is the key used to fetch it back below.
  up->SetText(CFTTask::FSid, u"fs-up");
  auto* sender = new CFTFileHttpSender();
  ASSERT_EQ(sender->Start(up, start->szHost, start->szToken), 1);
  // The upload ends with the commit, not with a result of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a stuck upload from hanging the test; the check after the loop then reports
  // it.
  while (up->GetStatus() != FT_STATUS_SEND_DONE && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(up->GetStatus(), FT_STATUS_SEND_DONE);
  EXPECT_TRUE(server.Stored("fs-up") == bytes);
  const auto uploads = server.Requests("upload");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].Header("Content-Range"), "0-65536/180000");
  EXPECT_EQ(uploads[0].version, 10u);
  // Start can return while the transfer is still running, so the sender is stopped before it is
  // deleted. The receiver below is handled in the same order.
  sender->StopAndRelease();
  delete sender;

  server.PutFile("fs-down", bytes);
  const auto local = folder.path() / "in" / "down.bin";
  CTaskRecverWithTaskInfo* down = NewRecvTask(local, bytes);
  records::LocalRecord<NWOS_FR_StartInfo> recvStart;
  HttpRecvStart(recvStart.get(), server.Host());
  auto* receiver = new CFTFileHttpRecver();
  ASSERT_EQ(receiver->Start(down, recvStart.get()), 1);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_TRUE(ReadFile(local) == bytes);
  const auto downloads = server.Requests("download");
  // The open-ended range from 0 asks for everything, so all 180000 bytes come in a single answer,
  // whereas the upload declares a range of its own.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].method, "POST");
  EXPECT_EQ(downloads[0].Header("RANGE"), "bytes=0-");
  EXPECT_EQ(downloads[0].Query("cid"), "corp.example");
  receiver->StopAndRelease();
  delete receiver;
}

}  // namespace
}  // namespace wirelane::test
