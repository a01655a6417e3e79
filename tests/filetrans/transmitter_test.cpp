// The transmitter's worker: tasks started from their records, the server's answers acted
// on before the application sees them, the retry over the other transport, and stops.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "TransferFixture.h"
#include "core/dispatch/StanzaFixture.h"

namespace wirelane::test {
namespace {

class Transmitter : public TransferFixture {
 protected:
  void SetUp() override {
    keepTransmitter = true;
    TransferFixture::SetUp();
  }

  // The next queued stanza that holds `marker`, waiting for the worker to send it; its
  // request id.
  int32_t WaitSent(const std::string& marker, std::string* text = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& sent : Sent()) {
        if (sent.find(marker) == std::string::npos) continue;
        std::smatch id;
        if (!std::regex_search(sent, id, std::regex("id='WIN_(\\d+)'"))) continue;
        if (text) *text = sent;
        return std::stoi(id[1]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  void Answer(int32_t id, const std::string& query) {
    ParsedStanza answer("<iq type='result' from='es' to='alice@corp.example/pc' id='WIN_" + std::to_string(id) + "'>" +
                        query + "</iq>");
    CRequestList::FindAndResult(id, answer.node(), proc.get());
  }
  void Queue(const std::filesystem::path& path, const std::string& bytes) {
    records::LocalRecord<NWOS_FT_SendOneFile> record;
    CopyWideFit(record->szTaskId, u"tx-up");
    CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(path.string()));
    CopyWideFit(record->szFileName, qv::Utf8ToUtf16(path.filename().string()));
    CopyWideFit(record->szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5(bytes)));
    record->llFileSize = static_cast<int64_t>(bytes.size());
    record->nRetryTimes = 1;
    ASSERT_EQ(proc->transmitter->NewSendTask(record.get(), proc.get()), 0);
  }
};

TEST_F(Transmitter, AFailedRelayUploadIsRetriedOverHttpWithoutTellingTheClient) {
  testkit::FileServer server(folder.path() / "server");
  const std::string bytes = RandomBytes(70000, 51);
  Queue(WriteLocal("up.bin", bytes), bytes);

  const int32_t first = WaitSent("<action type='create-task'/>");
  ASSERT_NE(first, 0);
  // A relay that nobody listens on: the relay upload fails to connect.
  Answer(first,
         "<query xmlns='eicms:ft'><action type='upload'/><sid>sid-t</sid><fsid>fs-t</fsid>"
         "<streamhost id='relay-x' host='127.0.0.1' port='1'/></query>");
  const int32_t second = WaitSent("<action type='create-task'/>");
  ASSERT_NE(second, 0);
  EXPECT_GT(second, first);
  EXPECT_EQ(CountOf(121), 0u);
  Answer(second, "<query xmlns='eicms:ft'><action type='create-task'/><sid>sid-t</sid><fsid>fs-up</fsid><host>" +
                     server.Host() + "</host><token>tok-1</token></query>");
  const int32_t commit = WaitSent("<action type='commit-formal'/>");
  ASSERT_NE(commit, 0);
  Answer(commit, "");
  const auto done = WaitFor(121);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->status, FT_STATUS_SEND_DONE);
  EXPECT_TRUE(server.Stored("fs-up") == bytes);
  // Both start answers reached the client after the task had acted on them.
  EXPECT_EQ(CountOf(118), 2u);
}

TEST_F(Transmitter, StoppingEveryTaskReportsTheStopsAndForgetsTheTasks) {
  const std::string bytes = RandomBytes(1000, 52);
  Queue(WriteLocal("up.bin", bytes), bytes);
  ASSERT_NE(WaitSent("<action type='create-task'/>"), 0);
  records::LocalRecord<NWOS_FT_NewRecvTask> recv;
  CopyWideFit(recv->szTaskId, u"tx-down");
  CopyWideFit(recv->szSid, u"sid-d");
  CopyWideFit(recv->szSender, u"bob@corp.example");
  CopyWideFit(recv->szFileName, u"d.bin");
  CopyWideFit(recv->szFilePath, qv::Utf8ToUtf16((folder.path() / "d.bin").string()));
  recv->llFileSize = 10;
  ASSERT_EQ(proc->transmitter->NewRecvTask(recv.get(), proc.get()), 0);
  ASSERT_NE(WaitSent("<action type='get-token'/>"), 0);

  proc->transmitter->StopAllTask(105, 154);
  const auto sendStop = WaitFor(121);
  const auto recvStop = WaitFor(135);
  ASSERT_TRUE(sendStop);
  ASSERT_TRUE(recvStop);
  EXPECT_EQ(sendStop->code, 211);
  EXPECT_EQ(sendStop->status, FT_STATUS_SEND_STOPPED);
  EXPECT_EQ(recvStop->code, 211);
  EXPECT_EQ(recvStop->status, FT_STATUS_RECV_STOPPED);
  EXPECT_EQ(proc->transmitter->TaskStatus(u"tx-up"), -1);
  EXPECT_EQ(proc->transmitter->TaskStatus(u"tx-down"), -1);
  // A stop of an unknown or empty id does nothing.
  proc->transmitter->StopTask(u"", 106);
  proc->transmitter->StopTask(u"nobody", 106);
  EXPECT_EQ(CountOf(121), 1u);
}

// Whether this process holds `path` open (the worker reading it).
bool OpenHere(const std::filesystem::path& path) {
  std::error_code failed;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(fd.path(), unreadable) == path) return true;
  }
  return false;
}

// The worker reads a local file before its upload starts (its digest), which takes minutes
// for a large file or a share that stopped answering. Meanwhile a pause, a removal and a new
// task are taken at once.
TEST_F(Transmitter, TasksChangeAtOnceWhileALargeFileIsReadBeforeItsStart) {
  // A sparse file of 32 GiB: its digest takes the best part of a minute.
  const std::filesystem::path large = std::filesystem::canonical(folder.path()) / "large.bin";
  std::ofstream(large).close();
  std::filesystem::resize_file(large, std::uintmax_t(32) << 30);
  records::LocalRecord<NWOS_FT_SendOneFile> record;
  CopyWideFit(record->szTaskId, u"tx-up");
  CopyWideFit(record->szFilePath, qv::Utf8ToUtf16(large.string()));
  CopyWideFit(record->szFileName, u"large.bin");
  CopyWideFit(record->szHash, u"00000000000000000000000000000000");
  record->llFileSize = static_cast<int64_t>(std::filesystem::file_size(large));
  record->nRetryTimes = 1;
  ASSERT_EQ(proc->transmitter->NewSendTask(record.get(), proc.get()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!OpenHere(large) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(OpenHere(large)) << "the worker never read the file";

  auto changes = std::async(std::launch::async, [&] {
    proc->transmitter->StopTask(u"tx-up", FT_STATUS_SEND_STOPPED);
    records::LocalRecord<NWOS_FT_SendOneFile> other;
    CopyWideFit(other->szTaskId, u"tx-other");
    CopyWideFit(other->szFilePath, qv::Utf8ToUtf16(WriteLocal("small.bin", "abc").string()));
    CopyWideFit(other->szFileName, u"small.bin");
    CopyWideFit(other->szHash, qv::Utf8ToUtf16(testkit::FileServer::Md5("abc")));
    other->llFileSize = 3;
    const int32_t added = proc->transmitter->NewSendTask(other.get(), proc.get());
    proc->transmitter->RemoveReceiveByTaskID(u"tx-other");
    return added;
  });
  ASSERT_EQ(changes.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the task changes waited for the file's reading";
  EXPECT_EQ(changes.get(), 0);
  const auto stopped = WaitFor(121);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->code, 211);
}

TEST_F(Transmitter, RefusedRecordsLeaveNoTask) {
  records::LocalRecord<NWOS_FT_SendOneFile> empty;
  EXPECT_EQ(proc->transmitter->NewSendTask(empty.get(), proc.get()), 1);
  records::LocalRecord<NWOS_FT_NewRecvTask> noSid;
  CopyWideFit(noSid->szTaskId, u"x");
  EXPECT_EQ(proc->transmitter->NewRecvTask(noSid.get(), proc.get()), 1);
  EXPECT_EQ(proc->transmitter->TaskCount(), 0u);
  EXPECT_EQ(proc->transmitter->GetActiveRecvTaskCount(), 0);
}

}  // namespace
}  // namespace wirelane::test
