// The network-disk transfer end to end: the disk service answers the token requests, a file
// server on loopback takes the uploads and serves the downloads, and the main client sees
// every status and progress record of its tasks.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "DiskFixture.h"
#include "testkit/FileServer.h"
#include "testkit/TempFolder.h"

namespace webhalltest {
namespace {

struct TransferSeen {
  int type = 0;
  int error = 0;
  int status = 0;
  std::u16string taskId;
  int64_t transferred = 0;
  int64_t fileSize = 0;
};

std::mutex g_seenLock;
std::vector<TransferSeen>& TransferResults() {
  static std::vector<TransferSeen> seen;
  return seen;
}

void CollectTransfer(HTTPE_REQUESTTYPE type, HTTPS_Output* output) {
  if (type < 42 || type > 45 || !output) return;
  TransferSeen seen;
  seen.type = type;
  seen.error = output->status;
  if (type <= 43 && output->result) {
    auto* record = reinterpret_cast<HTTPS_FT_TransStatus*>(output->result);
    seen.status = record->status;
    if (record->taskId) seen.taskId = record->taskId;
  } else if (output->result) {
    auto* record = reinterpret_cast<HTTPS_FT_TransProgress*>(output->result);
    if (record->taskId) seen.taskId = record->taskId;
    seen.transferred = record->transferred;
    seen.fileSize = record->fileSize;
    EXPECT_EQ(record->transferred, record->transferred2);
  }
  std::lock_guard<std::mutex> lock(g_seenLock);
  TransferResults().push_back(seen);
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiskTransferTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_seenLock);
      TransferResults().clear();
    }
    HTTPA_SetRequestResultCallback_Mgt(CollectTransfer, 0, &transferHandle_);
  }
  void TearDown() override {
    HTTPA_UnsetRequestResultCallback_Mgt(transferHandle_);
    DiskTest::TearDown();
  }

  // Statuses reported for a task, in order (status records only).
  static std::vector<std::pair<int, int>> StatusesOf(const std::u16string& taskId) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    std::vector<std::pair<int, int>> statuses;
    for (const TransferSeen& seen : TransferResults())
      if (seen.type <= 43 && seen.taskId == taskId) statuses.push_back({seen.status, seen.error});
    return statuses;
  }
  static bool Reported(const std::u16string& taskId, int status) {
    for (const auto& [s, e] : StatusesOf(taskId))
      if (s == status) return true;
    return false;
  }
  static std::vector<TransferSeen> ProgressOf(const std::u16string& taskId) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    std::vector<TransferSeen> progress;
    for (const TransferSeen& seen : TransferResults())
      if (seen.type >= 44 && seen.taskId == taskId) progress.push_back(seen);
    return progress;
  }

  // The token answers name the file server's addresses for the service id.
  std::string FileUrl(const std::string& serviceId, const std::string& action, const std::string& token) const {
    return files_.BaseUrl() + "/serv/" + serviceId + "?action=" + action + "&token=" + token;
  }
  void AnswerUploadTokens(const std::string& serviceId, std::vector<std::string> tokens) {
    server_.Route("POST", "/api/disk/v1/file/token.cjson", [this, serviceId, tokens](const testkit::HttpRequest&) {
      const size_t n = uploadTokens_++;
      const std::string token = tokens[std::min(n, tokens.size() - 1)];
      return testkit::HttpResponse{200, {},
                                   R"({"fsid":")" + serviceId + R"(","token":"T)" + std::to_string(n) +
                                       R"(","upload_url":")" + FileUrl(serviceId, "upload", token) +
                                       R"(","query_url":")" + FileUrl(serviceId, "querytask", token) + R"("})"};
    });
  }
  // One answer per request, the last one repeated.
  void AnswerDownloadTokens(std::vector<std::string> urls) {
    server_.Route("POST", "/api/v1/common/getdownlaodurl.cjson", [this, urls](const testkit::HttpRequest&) {
      const std::string url = urls[std::min<size_t>(downloadTokens_++, urls.size() - 1)];
      return testkit::HttpResponse{200, {}, R"({"fsid":"F","token":"DT","down_url":")" + url + R"(","md5_url":""})"};
    });
  }

  int Upload(const std::u16string& taskId, const std::u16string& sid, const std::string& path,
             const std::string& bytes) {
    const std::u16string local = Wide(path), md5 = Wide(testkit::FileServer::Md5(bytes));
    HTTPS_FT_UploadFile* record = HTTPS_FT_UploadFile_New();
    record->taskId = W(taskId.c_str());
    record->sid = W(sid.c_str());
    record->localPath = W(local.c_str());
    record->fileName = W(u"report \U0001F600.bin");
    record->fileSize = static_cast<int64_t>(bytes.size());
    record->md5 = W(md5.c_str());
    record->maxAttempts = 3;
    const int result = HTTPS_Disk_UploadFile(record);
    ReleaseBorrowed(record);
    return result;
  }

  int Download(const std::u16string& taskId, const std::string& bytes, const std::filesystem::path& final,
               const std::filesystem::path& temp, int64_t transferred = 0) {
    const std::u16string finalPath = Wide(final.string()), tempPath = Wide(temp.string());
    const std::u16string md5 = Wide(testkit::FileServer::Md5(bytes));
    HTTPS_FT_DownloadFile* record = HTTPS_FT_DownloadFile_New();
    record->taskId = W(taskId.c_str());
    record->fileId = W(u"file-1");
    record->fileName = W(u"report.bin");
    record->fileSize = static_cast<int64_t>(bytes.size());
    record->md5 = W(md5.c_str());
    record->finalPath = W(finalPath.c_str());
    record->tempPath = W(tempPath.c_str());
    record->transferredSize = transferred;
    record->maxAttempts = 3;
    const int result = HTTPS_Disk_DownloadFile(record);
    ReleaseBorrowed(record);
    return result;
  }

  testkit::TempFolder folder_{"qv-disk"};
  testkit::FileServer files_{folder_.path() / "server"};
  std::atomic<size_t> uploadTokens_{0};
  std::atomic<size_t> downloadTokens_{0};
  void* transferHandle_ = nullptr;
};

TEST_F(DiskTransferTest, AFileGoesUpAndComesBackByteExactWithItsStatusesAndProgress) {
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 1);
  const std::string local = folder_.Write("up.bin", bytes);
  AnswerUploadTokens("F1", {"tok-1"});
  ASSERT_EQ(0, Upload(u"up-1", u"", local, bytes));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"up-1", 104) || Reported(u"up-1", 105); }));
  // Queued, waiting for the token, the token taken, sending, complete.
  const std::vector<std::pair<int, int>> upload = {{101, 0}, {102, 0}, {102, 0}, {103, 0}, {104, 0}};
  EXPECT_EQ(upload, StatusesOf(u"up-1"));
  ASSERT_TRUE(bytes == files_.Stored("F1").value_or("")) << "the stored upload differs";
  const auto sent = RequestsTo("/api/disk/v1/file/token.cjson");
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("{\"fsid\":\"\"}\n", sent[0].body);
  // The client's parameters ride on every request of the file server.
  const auto ranges = files_.Requests("upload");
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ("C1", ranges[0].Query("cid"));
  EXPECT_EQ("U1", ranges[0].Query("uid"));
  EXPECT_EQ(std::to_string(bytes.size()), ranges[0].Query("size"));
  const auto progress = ProgressOf(u"up-1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), progress.back().transferred);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), progress.back().fileSize);

  // The first download token has expired: the file server refuses it and a new one is asked for.
  AnswerDownloadTokens({FileUrl("F1", "download", "expired"), FileUrl("F1", "download", "tok-1")});
  const auto final = folder_.path() / "got" / "report.bin";
  const auto temp = folder_.path() / "partial" / "report.bin.part";
  ASSERT_EQ(0, Download(u"down-1", bytes, final, temp));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-1", 153) || Reported(u"down-1", 154); }));
  const std::vector<std::pair<int, int>> download = {{150, 0}, {151, 0}, {151, 0}, {152, 0}, {152, 0}, {153, 0}};
  EXPECT_EQ(download, StatusesOf(u"down-1"));
  EXPECT_TRUE(bytes == ReadAll(final)) << "the downloaded file differs";
  EXPECT_FALSE(std::filesystem::exists(temp));
  const auto asked = RequestsTo("/api/v1/common/getdownlaodurl.cjson");
  ASSERT_EQ(2u, asked.size());
  EXPECT_EQ("{\"id\":\"file-1\"}\n", asked[0].body);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), ProgressOf(u"down-1").back().transferred);

  // The file is there already: the task completes without asking for anything.
  ASSERT_EQ(0, Download(u"down-2", bytes, final, temp));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-2", 153); }));
  EXPECT_EQ(2u, RequestsTo("/api/v1/common/getdownlaodurl.cjson").size());
}

TEST_F(DiskTransferTest, AnUploadContinuesFromTheOffsetTheServerHolds) {
  const std::string bytes = RandomBytes(2 * 1024 * 1024 + 5, 2);
  const std::string local = folder_.Write("up.bin", bytes);
  files_.SetPartialUpload("F2", bytes.substr(0, 1048576));
  AnswerUploadTokens("F2", {"tok-1"});
  ASSERT_EQ(0, Upload(u"up-2", u"F2", local, bytes));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"up-2", 104) || Reported(u"up-2", 105); }));
  EXPECT_FALSE(Reported(u"up-2", 105)) << testing::PrintToString(StatusesOf(u"up-2"));
  ASSERT_TRUE(bytes == files_.Stored("F2").value_or("")) << "the stored upload differs";
  const auto ranges = files_.Requests("upload");
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(0u, ranges[0].Header("Content-Range").rfind("1048576-", 0)) << ranges[0].Header("Content-Range");
}

TEST_F(DiskTransferTest, ADownloadPausedInTheMiddleContinuesFromItsPartialFileAndARemovedOneStops) {
  const std::string bytes = RandomBytes(1024 * 1024, 3);
  // The download trickles until the test lets it go, then serves from the asked offset.
  std::atomic<bool> trickle{true};
  std::vector<std::string> ranges;
  std::mutex rangeLock;
  server_.RouteConnection("*", "/slow", [&](testkit::Connection& connection, const testkit::HttpRequest& request) {
    const std::string range = request.Header("RANGE");
    size_t from = range.rfind("bytes=", 0) == 0 ? std::stoull(range.substr(6)) : 0;
    {
      std::lock_guard<std::mutex> lock(rangeLock);
      ranges.push_back(range);
    }
    const std::string body = bytes.substr(std::min(from, bytes.size()));
    if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
      return;
    size_t sent = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (trickle && sent < body.size() / 2 && std::chrono::steady_clock::now() < limit) {
      if (!connection.Write(body.substr(sent, 1024))) return;
      sent += 1024;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (trickle && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    connection.Write(body.substr(sent));
  });
  AnswerDownloadTokens({server_.Url("/slow?x=1")});
  const auto final = folder_.path() / "got" / "slow.bin";
  const auto temp = folder_.path() / "partial" / "slow.bin.part";
  ASSERT_EQ(0, Download(u"down-3", bytes, final, temp));
  ASSERT_TRUE(PumpUntil([] {
    const auto progress = ProgressOf(u"down-3");
    return !progress.empty() && progress.back().transferred >= 8192;
  }));
  EXPECT_EQ(0, HTTPS_Disk_DownloadFile_Pause(u"down-3"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-3", 155); }));
  EXPECT_FALSE(Reported(u"down-3", 154));
  const auto held = std::filesystem::file_size(temp);
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, bytes.size());

  // Called again with what it was told, the task continues where its partial file ends.
  trickle = false;
  ASSERT_EQ(0, Download(u"down-3", bytes, final, temp, static_cast<int64_t>(held)));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-3", 153) || Reported(u"down-3", 154); }));
  EXPECT_TRUE(bytes == ReadAll(final)) << "the downloaded file differs";
  {
    std::lock_guard<std::mutex> lock(rangeLock);
    ASSERT_EQ(2u, ranges.size());
    EXPECT_EQ("bytes=" + std::to_string(held) + "-", ranges[1]);
  }

  // A removed task stops its transfer, reports its failure and is gone.
  trickle = true;
  const auto other = folder_.path() / "got" / "other.bin";
  ASSERT_EQ(0, Download(u"down-4", bytes, other, folder_.path() / "partial" / "other.bin.part"));
  ASSERT_TRUE(PumpUntil([] { return !ProgressOf(u"down-4").empty(); }));
  EXPECT_EQ(0, HTTPS_Disk_DownloadFile_Remove(u"down-4"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-4", 154); }));
  EXPECT_EQ(-2, HTTPS_Disk_DownloadFile_Pause(u"down-4"));
  EXPECT_EQ(-1, HTTPS_Disk_UploadFile_Remove(u"down-4"));
  EXPECT_EQ(std::make_pair(154, 0), StatusesOf(u"down-4").back());
  EXPECT_FALSE(std::filesystem::exists(other));
  trickle = false;
}

TEST_F(DiskTransferTest, RecordsThatLackWhatATaskNeedsAreRefused) {
  EXPECT_EQ(1, HTTPS_Disk_UploadFile(nullptr));
  EXPECT_EQ(1, HTTPS_Disk_DownloadFile(nullptr));
  EXPECT_EQ(-1, HTTPS_Disk_UploadFile_Pause(u""));
  EXPECT_EQ(-2, HTTPS_Disk_UploadFile_Pause(u"nobody"));
  EXPECT_EQ(-1, HTTPS_Disk_DownloadFile_Remove(u"nobody"));
  // A local file that is not the task's fails at the worker's first pass with 201.
  const std::string local = folder_.Write("other.bin", "not the file");
  ASSERT_EQ(0, Upload(u"up-bad", u"", local, "the file"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"up-bad", 105); }));
  const std::vector<std::pair<int, int>> statuses = {{101, 0}, {105, 201}};
  EXPECT_EQ(statuses, StatusesOf(u"up-bad"));
}

}  // namespace
}  // namespace webhalltest
