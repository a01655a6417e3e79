// The three file receivers (libcurl, WinInet, the TCP relay) against peers and disks that
// misbehave: a file that takes no more bytes, servers that lie about sizes, a relay that
// sends more than the file, and a file left at the download's path.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "TransferFixture.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTFileHttpRecver.h"
#include "testkit/FileRelay.h"
#include "testkit/FileSizeLimit.h"
#include "testkit/LyingFileServer.h"
#include "testkit/Memory.h"

namespace wirelane::test {
namespace {

enum class Way { Curl, WinInet, Relay };

const char* Name(Way way) {
  switch (way) {
    case Way::Curl: return "libcurl";
    case Way::WinInet: return "WinInet";
    case Way::Relay: return "relay";
  }
  return "";
}

class ReceiverBounds : public TransferFixture {
 protected:
  void TearDown() override {
    EndWinInet();
    TransferFixture::TearDown();
  }
  void EndWinInet() {
    if (!receiver_) return;
    receiver_->StopAndRelease();
    receiver_.reset();
  }

  // Starts the task's download by `way` from an HTTP file server at `host`, or from a relay
  // on `relayPort`.
  void Start(Way way, CTaskRecverWithTaskInfo* task, const std::string& host, uint16_t relayPort = 0) {
    records::LocalRecord<NWOS_FR_StartInfo> start;
    switch (way) {
      case Way::Curl:
        StartHttpDownload(task, host);
        return;
      case Way::WinInet:
        HttpRecvStart(start.get(), host);
        receiver_ = std::make_unique<CFTFileHttpRecver>();
        ASSERT_EQ(receiver_->Start(task, start.get()), 1);
        return;
      case Way::Relay:
        start->nMode = 2;
        CopyWideFit(start->szSid, u"sid-2");
        start->bRanged = 1;
        CopyWideFit(start->stStreamHost.szId, u"relay-2");
        CopyWideFit(start->stStreamHost.szHost, u"127.0.0.1");
        start->stStreamHost.nPort = relayPort;
        task->StartTrasmitResult(start.get(), 0);
        return;
    }
  }

  // A file server or a relay that serves `bytes` (the relay from the task's count, as the
  // notice announces it).
  struct Peer {
    std::unique_ptr<testkit::FileServer> server;
    std::unique_ptr<testkit::FileRelay> relay;
  };
  Peer Serve(Way way, const std::string& bytes, const std::string& name, uint64_t from = 0) {
    Peer peer;
    if (way == Way::Relay) {
      testkit::FileRelayOptions options;
      options.download = bytes;
      options.downloadOffset = from;
      peer.relay = std::make_unique<testkit::FileRelay>(options);
    } else {
      peer.server = std::make_unique<testkit::FileServer>(folder.path() / name);
      peer.server->PutFile("fs-down", bytes);
    }
    return peer;
  }
  void Start(Way way, CTaskRecverWithTaskInfo* task, const Peer& peer) {
    Start(way, task, peer.server ? peer.server->Host() : "", peer.relay ? peer.relay->Port() : 0);
  }

  std::unique_ptr<CFTFileHttpRecver> receiver_;
};

// A write the file refuses fails the download with the file error and its system error;
// the file keeps what it took and the task's count says so, so that the download resumes
// from there once the file takes bytes again. A full disk is 206, the file size limit 205.
TEST_F(ReceiverBounds, AFileThatTakesNoMoreBytesFailsAndKeepsWhatItTookForTheResume) {
  constexpr rlim_t kLimit = 10000;
  const std::string bytes = RandomBytes(60000, 91);
  int round = 0;
  for (const Way way : {Way::Curl, Way::WinInet, Way::Relay}) {
    SCOPED_TRACE(Name(way));
    // The process's file size limit.
    {
      const Peer peer = Serve(way, bytes, "limited" + std::to_string(round));
      const auto local = folder.path() / ("limited" + std::to_string(round++) + ".bin");
      CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
      std::optional<Seen> result;
      {
        const testkit::FileSizeLimit limit(kLimit);
        Start(way, task, peer);
        result = WaitFor(135);
        EndWinInet();
      }
      ASSERT_TRUE(result);
      EXPECT_EQ(result->code, FT_ERROR_WIRTEERROR);
      EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
      const std::string held = ReadFile(local);
      EXPECT_EQ(held.size(), kLimit);
      EXPECT_TRUE(held == bytes.substr(0, held.size()));
      EXPECT_EQ(task->transferred.load(), static_cast<int64_t>(held.size()));

      // Taken up again from what the file holds, it completes.
      const int64_t counted = task->transferred.load();
      NextRound();
      const Peer again = Serve(way, bytes, "again" + std::to_string(round), static_cast<uint64_t>(counted));
      CTaskRecverWithTaskInfo* resumed = NewRecvTask(local, bytes, counted);
      resumed->ranged = true;
      Start(way, resumed, again);
      const auto done = WaitFor(135);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->code, 0);
      EXPECT_TRUE(ReadFile(local) == bytes);
      EndWinInet();
      NextRound();
    }
    // A full disk.
    {
      const Peer peer = Serve(way, bytes, "full" + std::to_string(round++));
      CTaskRecverWithTaskInfo* task = NewRecvTask("/dev/full", bytes);
      Start(way, task, peer);
      const auto result = WaitFor(135);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->code, FT_ERROR_DISKFULL);
      EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
      EXPECT_EQ(task->transferred.load(), 0);
      EndWinInet();
      NextRound();
    }
  }
}

// A file left at the download's path by something else does not stand in front of the
// download's bytes.
TEST_F(ReceiverBounds, ADownloadFromTheStartReplacesAFileLeftAtItsPath) {
  const std::string bytes = RandomBytes(70000, 92);
  int round = 0;
  for (const Way way : {Way::Curl, Way::WinInet, Way::Relay}) {
    SCOPED_TRACE(Name(way));
    const Peer peer = Serve(way, bytes, "server" + std::to_string(round));
    const auto local = WriteLocal("left" + std::to_string(round++) + ".bin", "an older file of the same name");
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
    Start(way, task, peer);
    const auto result = WaitFor(135);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, 0);
    EXPECT_TRUE(ReadFile(local) == bytes);
    EndWinInet();
    NextRound();
  }
}

// Servers that lie about sizes: a download is complete only with the file's bytes, no more
// and no fewer, and never takes more memory or disk than the file does.
TEST_F(ReceiverBounds, ServersThatLieAboutSizesNeverGetATruncatedOrLongerFileReportedComplete) {
  const std::string bytes = RandomBytes(300000, 93);
  constexpr uint64_t kEndless = 96ull << 20;  // what an endless answer sends at most
  struct Case {
    const char* name;
    testkit::SizeLie lie;
    uint64_t extra;
    int32_t curlCode;
    int32_t winInetCode;
  } cases[] = {
      // More than the WinInet stand-in buffers is sent, so that the answer cannot end before
      // the receiver reads it and the broken answer is a broken connection (210).
      {"declares more than it sends", testkit::SizeLie::DeclaresMore, 1000, FT_ERROR_CONNECTFAILED,
       FT_ERROR_NETCLOSE},
      {"declares less than it sends", testkit::SizeLie::DeclaresLess, 1000, FT_ERROR_NETCLOSE, FT_ERROR_NETCLOSE},
      {"sends more than the file", testkit::SizeLie::SendsBeyond, 4ull << 20, 0, 0},
      {"sends without end", testkit::SizeLie::Endless, kEndless, 0, 0},
      // WinInet takes no content type: the text is the file's size of bytes that are not it.
      {"a refusal without end", testkit::SizeLie::EndlessJson, kEndless, FT_ERROR_CONNECTFAILED, FT_ERROR_HASHERROR},
      {"a range from elsewhere", testkit::SizeLie::RangeElsewhere, 5, FT_ERROR_CONNECTFAILED, FT_ERROR_CONNECTFAILED},
  };
  int round = 0;
  for (const Case& c : cases) {
    for (const Way way : {Way::Curl, Way::WinInet}) {
      SCOPED_TRACE(std::string(c.name) + " to " + Name(way));
      testkit::LyingFileServer server(bytes, c.lie, c.extra);
      const auto local = folder.path() / ("lied" + std::to_string(round++) + ".bin");
      CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
      // What the allocator holds when the result is reported, the download's objects alive.
      struct Measure {
        std::promise<size_t> held;
        std::atomic<bool> taken{false};
      };
      auto measure = std::make_shared<Measure>();
      onCallback = [measure](const Seen& s) {
        if (s.kind == 135 && !measure->taken.exchange(true)) measure->held.set_value(testkit::AllocatedBytes());
      };
      std::future<size_t> held = measure->held.get_future();
      const size_t before = testkit::AllocatedBytes();
      Start(way, task, server.Host());
      const auto result = WaitFor(135);
      ASSERT_TRUE(result);
      ASSERT_EQ(held.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      const int32_t expected = way == Way::Curl ? c.curlCode : c.winInetCode;
      EXPECT_EQ(result->code, expected);
      const std::string file = ReadFile(local);
      if (expected == 0) {
        EXPECT_TRUE(file == bytes) << file.size();
      } else {
        EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
        EXPECT_LE(file.size(), bytes.size());
      }
      // While the download's objects still lived, they held far less than the endless
      // answers sent.
      EXPECT_LT(held.get(), before + (16u << 20));
      onCallback = nullptr;
      EndWinInet();
      NextRound();
    }
  }
}

// A relay that sends more than the file: the receiver takes the file's bytes and no more.
TEST_F(ReceiverBounds, ARelayThatSendsMoreThanTheFileGivesTheFileAndNoMore) {
  const std::string bytes = RandomBytes(120001, 94);
  const Peer relay = Serve(Way::Relay, bytes + std::string(50000, '\x5a'), "relay");
  const auto local = folder.path() / "relayed.bin";
  CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes);
  Start(Way::Relay, task, relay);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_TRUE(ReadFile(local) == bytes);
}

}  // namespace
}  // namespace wirelane::test
