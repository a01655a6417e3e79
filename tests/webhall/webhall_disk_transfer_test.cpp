// The network-disk transfer end to end: the disk service answers the token requests, a file
// server on loopback takes the uploads and serves the downloads, and the main client sees
// every status and progress record of its tasks.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

#include "DiskFixture.h"
#include "testkit/Bytes.h"
#include "testkit/FileServer.h"
#include "testkit/HostilePeers.h"
#include "testkit/TempFolder.h"
#include "testkit/TestCA.h"
#include "urlatlas/urlatlas.h"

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

// A local file whose opening waits until the test lets it go, as a file on a network share
// that stopped answering: the test holds a write lease on it, so another open waits for the
// lease to be given up (or for the kernel's lease-break time, 45 s by default).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    std::signal(SIGIO, SIG_IGN);  // the notice of a lease break
    held_ = fd_ >= 0 && fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~HeldFile() {
    Release();
    if (fd_ >= 0) close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool Held() const { return held_; }
  // An open of the file waits on the lease now.
  bool OpenWaits() const { return held_ && fcntl(fd_, F_GETLEASE) == F_RDLCK; }
  void Release() {
    if (held_) fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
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

using testkit::RandomBytes;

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
  std::string FileUrl(const std::string& serviceId, const std::string& action, const std::string& token,
                      const std::string& base = "") const {
    return (base.empty() ? files_.BaseUrl() : base) + "/serv/" + serviceId + "?action=" + action + "&token=" + token;
  }
  // `base` names another file server than the fixture's.
  void AnswerUploadTokens(const std::string& serviceId, std::vector<std::string> tokens, const std::string& base = "") {
    server_.Route("POST", "/api/disk/v1/file/token.cjson", [this, serviceId, tokens, base](const testkit::HttpRequest&) {
      const size_t n = uploadTokens_++;
      const std::string token = tokens[std::min(n, tokens.size() - 1)];
      return testkit::HttpResponse{200, {},
                                   R"({"fsid":")" + serviceId + R"(","token":"T)" + std::to_string(n) +
                                       R"(","upload_url":")" + FileUrl(serviceId, "upload", token, base) +
                                       R"(","query_url":")" + FileUrl(serviceId, "querytask", token, base) + R"("})"};
    });
  }
  // One answer per request, the last one repeated.
  void AnswerDownloadTokens(std::vector<std::string> urls, const std::string& md5Url = "") {
    server_.Route("POST", "/api/v1/common/getdownlaodurl.cjson", [this, urls, md5Url](const testkit::HttpRequest&) {
      const std::string url = urls[std::min<size_t>(downloadTokens_++, urls.size() - 1)];
      return testkit::HttpResponse{
          200, {}, R"({"fsid":"F","token":"DT","down_url":")" + url + R"(","md5_url":")" + md5Url + R"("})"};
    });
  }

  // What a trickling route and its test share. The route holds it, so a request still being
  // served after the test's last line reads live state.
  struct Trickle {
    explicit Trickle(std::string served) : bytes(std::move(served)) {}
    const std::string bytes;
    std::atomic<bool> on{true};
    std::mutex rangeLock;
    std::vector<std::string> ranges;
  };

  // "/slow" of the fixture's server serves `bytes` from the asked offset ("RANGE") in a trickle
  // of half the answer while the trickle is on, then waits until it is off and sends the rest;
  // each request's RANGE goes into `ranges` under `rangeLock`.
  std::shared_ptr<Trickle> RouteTrickle(const std::string& bytes) {
    auto trickle = std::make_shared<Trickle>(bytes);
    server_.RouteConnection("*", "/slow", [trickle](testkit::Connection& connection,
                                                   const testkit::HttpRequest& request) {
      const std::string range = request.Header("RANGE");
      size_t from = range.rfind("bytes=", 0) == 0 ? std::stoull(range.substr(6)) : 0;
      {
        std::lock_guard<std::mutex> lock(trickle->rangeLock);
        trickle->ranges.push_back(range);
      }
      const std::string body = trickle->bytes.substr(std::min(from, trickle->bytes.size()));
      if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
        return;
      size_t sent = 0;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (trickle->on && sent < body.size() / 2 && std::chrono::steady_clock::now() < limit) {
        if (!connection.Write(body.substr(sent, 1024))) return;
        sent += 1024;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      while (trickle->on && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      connection.Write(body.substr(sent));
    });
    return trickle;
  }

  // Transfers go to the file server without Filecourier (eimtest.ini of the application
  // folder switches it off).
  void UseOwnPath() { UseTestSettings("http_file_service_enable=0\n"); }
  // eimtest.ini of the application folder holds these lines of section [TEST].
  void UseTestSettings(const std::string& lines) {
    const auto app = folder_.path() / "app";
    std::filesystem::create_directories(app);
    std::ofstream(app / "eimtest.ini", std::ios::trunc) << "[TEST]\n" << lines;
    if (!ownPath_)
      if (const char* old = std::getenv("QV_APP_DIR")) oldAppDir_ = old;
    setenv("QV_APP_DIR", app.c_str(), 1);
    ownPath_ = true;
  }
  void TearDown() override {
    if (ownPath_) {
      if (oldAppDir_) setenv("QV_APP_DIR", oldAppDir_->c_str(), 1);
      else unsetenv("QV_APP_DIR");
    }
    HTTPA_UnsetRequestResultCallback_Mgt(transferHandle_);
    DiskTest::TearDown();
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
               const std::filesystem::path& temp, int64_t transferred = 0, const std::u16string& fileId = u"file-1",
               bool withMd5 = true) {
    const std::u16string finalPath = Wide(final.string()), tempPath = Wide(temp.string());
    const std::u16string md5 = Wide(testkit::FileServer::Md5(bytes));
    HTTPS_FT_DownloadFile* record = HTTPS_FT_DownloadFile_New();
    record->taskId = W(taskId.c_str());
    record->fileId = W(fileId.c_str());
    record->fileName = W(u"report.bin");
    record->fileSize = static_cast<int64_t>(bytes.size());
    if (withMd5) record->md5 = W(md5.c_str());
    record->finalPath = W(finalPath.c_str());
    record->tempPath = W(tempPath.c_str());
    record->transferredSize = transferred;
    record->maxAttempts = 3;
    const int result = HTTPS_Disk_DownloadFile(record);
    ReleaseBorrowed(record);
    return result;
  }

  testkit::TempFolder folder_{"qv-disk"};
  // Reached as 127.0.0.1 and, by Urlatlas's address, under the name 127.0.0.2.
  testkit::FileServer files_{folder_.path() / "server",
                             testkit::CertifiedFor({"localhost"}, {"127.0.0.1", "127.0.0.2"})};
  std::atomic<size_t> uploadTokens_{0};
  std::atomic<size_t> downloadTokens_{0};
  void PauseResumeAndRemove();

  void* transferHandle_ = nullptr;
  bool ownPath_ = false;
  std::optional<std::string> oldAppDir_;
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

// A download paused in the middle continues from its partial file, and a removed one stops.
void DiskTransferTest::PauseResumeAndRemove() {
  const std::string bytes = RandomBytes(1024 * 1024, 3);
  // The download trickles until the test lets it go, then serves from the asked offset.
  const auto trickle = RouteTrickle(bytes);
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
  trickle->on = false;
  ASSERT_EQ(0, Download(u"down-3", bytes, final, temp, static_cast<int64_t>(held)));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-3", 153) || Reported(u"down-3", 154); }));
  EXPECT_TRUE(bytes == ReadAll(final)) << "the downloaded file differs";
  {
    std::lock_guard<std::mutex> lock(trickle->rangeLock);
    ASSERT_EQ(2u, trickle->ranges.size());
    EXPECT_EQ("bytes=" + std::to_string(held) + "-", trickle->ranges[1]);
  }

  // A removed task stops its transfer, reports its failure and is gone.
  trickle->on = true;
  const auto other = folder_.path() / "got" / "other.bin";
  ASSERT_EQ(0, Download(u"down-4", bytes, other, folder_.path() / "partial" / "other.bin.part"));
  ASSERT_TRUE(PumpUntil([] { return !ProgressOf(u"down-4").empty(); }));
  EXPECT_EQ(0, HTTPS_Disk_DownloadFile_Remove(u"down-4"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-4", 154); }));
  EXPECT_EQ(-2, HTTPS_Disk_DownloadFile_Pause(u"down-4"));
  EXPECT_EQ(-1, HTTPS_Disk_UploadFile_Remove(u"down-4"));
  EXPECT_EQ(std::make_pair(154, 0), StatusesOf(u"down-4").back());
  EXPECT_FALSE(std::filesystem::exists(other));
  trickle->on = false;
}

TEST_F(DiskTransferTest, ADownloadPausedInTheMiddleContinuesFromItsPartialFileAndARemovedOneStops) {
  PauseResumeAndRemove();
}

TEST_F(DiskTransferTest, WithoutFilecourierAPausedDownloadContinuesFromItsPartialFileAndARemovedOneStops) {
  UseOwnPath();
  PauseResumeAndRemove();
}

struct StallCase {
  const char* name;
  bool upload;
  const char* settings;  // lines of eimtest.ini [TEST]
  testkit::Stall stall;
};

const StallCase kStallCases[] = {
    {"download by Filecourier over libcurl, silent mid-body", false, "", testkit::Stall::MidBody},
    {"download by Filecourier over libcurl, no answer", false, "", testkit::Stall::NoAnswer},
    {"download by Filecourier over WinInet, silent mid-body", false, "file_curl_enable=0\n", testkit::Stall::MidBody},
    {"download without Filecourier, silent mid-body", false, "http_file_service_enable=0\n",
     testkit::Stall::MidBody},
    {"upload by Filecourier over libcurl, no answer to the query", true, "", testkit::Stall::NoAnswer},
    {"upload without Filecourier, no answer to the query", true, "http_file_service_enable=0\n",
     testkit::Stall::NoAnswer},
};

// A file server that goes quiet (a Wi-Fi drop without a reset) holds neither the caller of a
// pause or removal nor the task's thread: the call returns at once and the transfer lets go
// of the server within seconds, though on its own it would wait out its 30 s or 300 s.
TEST_F(DiskTransferTest, PausingOrRemovingAStalledTransferReturnsAtOnceAndEndsIt) {
  const std::string bytes = RandomBytes(1024 * 1024, 9);
  const std::string local = folder_.Write("stalled.bin", bytes);
  int n = 0;
  for (const StallCase& c : kStallCases) {
    UseTestSettings(c.settings);
    for (const bool remove : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (remove ? ", removed" : ", paused"));
      testkit::StalledServer peer(c.stall, bytes.size());
      const std::u16string id = Wide(("stall-" + std::to_string(++n)).c_str());
      if (c.upload) {
        AnswerUploadTokens("FS", {"tok"}, peer.Url(""));
        ASSERT_EQ(0, Upload(id, u"FS", local, bytes));
      } else {
        AnswerDownloadTokens({peer.Url("/serv/FS?action=download")});
        ASSERT_EQ(0, Download(id, bytes, folder_.path() / "got" / "s.bin", folder_.path() / "partial" / "s.part"));
      }
      // The token answer reaches the task through this thread's result window.
      ASSERT_TRUE(PumpUntil([&] { return peer.WaitStalled(std::chrono::milliseconds(0)); }));
      auto call = std::async(std::launch::async, [&] {
        if (remove) return HTTPS_Disk_DownloadFile_Remove(id.c_str());
        return c.upload ? HTTPS_Disk_UploadFile_Pause(id.c_str()) : HTTPS_Disk_DownloadFile_Pause(id.c_str());
      });
      const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(returned) << "the call waits on the stalled transfer";
      EXPECT_TRUE(peer.WaitClientClosed(std::chrono::seconds(10))) << "the transfer still waits on the server";
      if (!returned) peer.Release();
      EXPECT_EQ(0, call.get());
      const int status = remove ? (c.upload ? 105 : 154) : (c.upload ? 106 : 155);
      ASSERT_TRUE(PumpUntil([&] { return Reported(id, status); }));
      EXPECT_EQ(std::make_pair(status, 0), StatusesOf(id).back());
    }
  }
}

// The worker's start hashes the local file; a file that does not answer holds that start, but
// no add, remove or pause of any task waits for it.
TEST_F(DiskTransferTest, AddRemoveAndPauseReturnWhileAStartHashesAFileThatDoesNotAnswer) {
  const std::string bytes = RandomBytes(64 * 1024, 5);
  const std::string local = folder_.Write("held.bin", bytes);
  const std::string other = folder_.Write("other.bin", bytes);
  HeldFile held(local);
  ASSERT_TRUE(held.Held());
  ASSERT_EQ(0, Upload(u"up-held", u"", local, bytes));
  ASSERT_TRUE(PumpUntil([&] { return held.OpenWaits(); }));

  struct Call {
    const char* name;
    std::function<int()> call;
  };
  const Call calls[] = {
      {"add", [&] { return Upload(u"up-other", u"", other, bytes); }},
      {"remove", [] { return HTTPS_Disk_UploadFile_Remove(u"up-other"); }},
      {"pause", [] { return HTTPS_Disk_UploadFile_Pause(u"up-held"); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    auto running = std::async(std::launch::async, c.call);
    const bool returned = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call waits for the hash";
    if (!returned) held.Release();
    EXPECT_EQ(0, running.get());
  }
  EXPECT_TRUE(held.OpenWaits()) << "the hash ended before the calls were made";
  held.Release();
  ASSERT_TRUE(PumpUntil([] { return Reported(u"up-held", 106); }));
  // The start that the paused task's check belonged to is not made once the hash ends.
  EXPECT_EQ(std::make_pair(106, 0), StatusesOf(u"up-held").back());
}

// The same start hash does not hold the process's exit either, where every task is stopped.
// The child process's alarm stands for a user whose client never quits: without the hand-over
// it fires while the exit waits for the lease.
TEST_F(DiskTransferTest, TheProcessExitsWhileAStartHashesAFileThatDoesNotAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string bytes = RandomBytes(64 * 1024, 5);
  EXPECT_EXIT(
      {
        const std::string local = folder_.Write("held-at-exit.bin", bytes);
        HeldFile held(local);
        if (!held.Held() || Upload(u"up-held", u"", local, bytes) != 0 ||
            !PumpUntil([&] { return held.OpenWaits(); }))
          _exit(2);
        alarm(20);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A download that learns its file's hash from the file server's answer first looks whether the
// final file is that file already. A pause or removal does not wait for that hash (here of a
// final file that does not answer), and the transfer reports nothing once the hash ends.
TEST_F(DiskTransferTest, PauseAndRemoveReturnWhileADownloadHashesAFileThatDoesNotAnswer) {
  UseOwnPath();
  const std::string bytes = RandomBytes(64 * 1024, 11);
  server_.Route("POST", "/hashed", [&](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"md5", testkit::FileServer::Md5(bytes)}}, bytes};
  });
  AnswerDownloadTokens({server_.Url("/hashed?action=download")});
  int n = 0;
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "paused");
    const std::u16string id = Wide(("hashed-" + std::to_string(++n)).c_str());
    const auto final = folder_.path() / "got" / ("hashed-" + std::to_string(n) + ".bin");
    std::filesystem::create_directories(final.parent_path());
    // The same bytes: were the check to go on after the stop, it would report the task complete.
    std::ofstream(final, std::ios::binary) << bytes;
    HeldFile held(final.string());
    ASSERT_TRUE(held.Held());
    // Without a hash in the task the worker's start reads nothing; the answer's hash comes on
    // the transfer's own thread.
    ASSERT_EQ(0, Download(id, bytes, final, folder_.path() / "partial" / (final.filename().string() + ".part"), 0,
                          u"file-1", false));
    ASSERT_TRUE(PumpUntil([&] { return held.OpenWaits(); }));
    auto call = std::async(std::launch::async, [&] {
      return remove ? HTTPS_Disk_DownloadFile_Remove(id.c_str()) : HTTPS_Disk_DownloadFile_Pause(id.c_str());
    });
    const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call waits for the hash";
    EXPECT_TRUE(held.OpenWaits()) << "the hash ended before the call returned";
    held.Release();
    EXPECT_EQ(0, call.get());
    const int status = remove ? 154 : 155;
    ASSERT_TRUE(PumpUntil([&] { return Reported(id, status); }));
    EXPECT_EQ(std::make_pair(status, 0), StatusesOf(id).back());
  }
  // The paused task's check has ended by now or is about to: whatever it found, it reported
  // nothing, and what the server sent was never written.
  EXPECT_FALSE(Reported(u"hashed-1", 153));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "partial" / "hashed-1.bin.part") &&
               std::filesystem::file_size(folder_.path() / "partial" / "hashed-1.bin.part") > 0);
}

// A file server that trickles (a byte every 100 ms, never silent long enough for WinInet's
// time-outs) holds no try of the own path past its bound (shortened here to 6 s): the MD5 and
// task queries end within their total, a download's body once it brings less than 4 KiB in a
// window. On their own each would go on for hours. The bound also covers the download's connect
// and request before its body starts, which a loaded sanitizer run once took past 2 s, ending
// that try as a failed connection (209) instead of in its trickled body.
TEST_F(DiskTransferTest, WithoutFilecourierATricklingFileServerEndsEachTryWithinItsBound) {
  UseTestSettings("http_file_service_enable=0\ndisk_try_seconds=6\n");
  const auto trickled = [](std::string body) {
    testkit::HttpResponse response{200, {{"Content-Type", "application/json"}}, std::move(body)};
    response.pieceSize = 1;
    response.delayBetweenPieces = std::chrono::milliseconds(100);
    return response;
  };
  const std::string bytes = RandomBytes(64 * 1024, 7);
  server_.Route("POST", "/trickle/body", [&](const testkit::HttpRequest&) { return trickled(bytes); });
  server_.Route("POST", "/trickle/md5", [&](const testkit::HttpRequest&) {
    return trickled(R"({"code":0,"md5":")" + std::string(4096, '0') + R"("})");
  });
  server_.Route("POST", "/serv/TQ", [&](const testkit::HttpRequest&) {
    return trickled(R"({"code":0,"result":"incomplete","offset":0,"pad":")" + std::string(4096, ' ') + R"("})");
  });
  const std::string local = folder_.Write("trickled.bin", bytes);
  struct Case {
    const char* name;
    std::function<int()> start;
    std::u16string id;
    std::pair<int, int> end;
  };
  const Case cases[] = {
      {"download body",
       [&] {
         AnswerDownloadTokens({server_.Url("/trickle/body?action=download")});
         return Download(u"trickle-body", bytes, folder_.path() / "got" / "t1.bin", folder_.path() / "part" / "t1");
       },
       u"trickle-body", {154, 210}},
      {"MD5 query",
       [&] {
         AnswerDownloadTokens({server_.Url("/trickle/body?action=download")}, server_.Url("/trickle/md5?action=md5"));
         return Download(u"trickle-md5", bytes, folder_.path() / "got" / "t2.bin", folder_.path() / "part" / "t2");
       },
       u"trickle-md5", {154, 4}},
      {"task query",
       [&] {
         AnswerUploadTokens("TQ", {"tok"}, server_.BaseUrl());
         return Upload(u"trickle-query", u"TQ", local, bytes);
       },
       u"trickle-query", {105, 209}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(0, c.start());
    ASSERT_TRUE(PumpUntil([&] { return Reported(c.id, c.end.first); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // A failed task is tried again once its retry interval has passed (three tries), and a
    // loaded machine may report that retry's start before this looks: the first end is what
    // the trickled try came to.
    const auto statuses = StatusesOf(c.id);
    EXPECT_EQ(c.end, *std::find_if(statuses.begin(), statuses.end(),
                                   [&](const std::pair<int, int>& s) { return s.first == c.end.first; }));
  }
}

// The MD5 query's answer is read whole, up to 32 MiB (the engine's cap on an answer): an
// endless one fails the download with 4 instead of taking the memory.
TEST_F(DiskTransferTest, AnEndlessMd5AnswerFailsTheDownloadWithBoundedMemory) {
  std::atomic<std::size_t> peak{0};
  testkit::EndlessReplyOptions options;
  options.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"code\":0,\"md5\":\"";
  options.limit = std::uint64_t{256} << 20;
  options.eachPiece = testkit::RaisePeakHeap(&peak);
  const std::size_t before = testkit::HeapBytesInUse();
  testkit::EndlessReplyServer endless(options);
  const std::string bytes = RandomBytes(1000, 4);
  AnswerDownloadTokens({FileUrl("F5", "download", "tok-1")},
                       "http://127.0.0.1:" + std::to_string(endless.Port()) + "/serv/F5?action=md5");
  ASSERT_EQ(0, Download(u"down-md5", bytes, folder_.path() / "got" / "md5.bin", folder_.path() / "partial" / "md5.part"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-md5", 153) || Reported(u"down-md5", 154); }));
  EXPECT_EQ(std::make_pair(154, 4), StatusesOf(u"down-md5").back());
  EXPECT_LT(endless.BytesSent(), options.limit / 2) << "the answer was read on past the cap";
  EXPECT_LT(peak.load(), before + (std::size_t{96} << 20));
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

TEST_F(DiskTransferTest, WithoutFilecourierTheFileGoesUpByRangesAndComesBackByTheAddressByteExact) {
  UseOwnPath();
  const std::string bytes = RandomBytes(3 * 1024 * 1024 + 17, 4);
  const std::string local = folder_.Write("up.bin", bytes);
  AnswerUploadTokens("F1", {"tok-1"});
  ASSERT_EQ(0, Upload(u"up-own", u"", local, bytes));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"up-own", 104) || Reported(u"up-own", 105); }));
  const std::vector<std::pair<int, int>> upload = {{101, 0}, {102, 0}, {102, 0}, {103, 0}, {104, 0}};
  EXPECT_EQ(upload, StatusesOf(u"up-own"));
  ASSERT_TRUE(bytes == files_.Stored("F1").value_or("")) << "the stored upload differs";
  const std::string size = std::to_string(bytes.size());
  // The task query asks first; the ranges follow from the offset it gave.
  const auto queries = files_.Requests("querytask");
  ASSERT_EQ(1u, queries.size());
  EXPECT_EQ("POST", queries[0].method);
  EXPECT_EQ("", queries[0].body);
  EXPECT_EQ(testkit::FileServer::Md5(bytes), queries[0].Query("hash"));
  EXPECT_EQ(size, queries[0].Query("size"));
  EXPECT_EQ("C1", queries[0].Query("cid"));
  const auto ranges = files_.Requests("upload");
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ("0-65536/" + size, ranges[0].Header("Content-Range"));
  EXPECT_EQ(0u, ranges[0].body.rfind("----MULTI-PARTS-FORM-DATA-BOUNDARY\r\nContent-Disposition: form-data; "
                                     "name=\"httpfile\"; filename=\"",
                                     0));
  EXPECT_NE(std::string::npos, ranges[0].body.find("\"\r\nContent-Type: \r\n\r\n"));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), ProgressOf(u"up-own").back().transferred);

  // The download's address names no server: the second try goes by the address Urlatlas
  // knows for it, and the whole client goes by addresses from then on.
  ASSERT_EQ(0, ADDRA_SetDnsHostIP(u"127.0.0.2", u"127.0.0.1"));
  const std::string port = std::to_string(files_.http().Port());
  AnswerDownloadTokens({"https://127.0.0.2:" + port + "/serv/F1?action=download&token=tok-1"},
                       FileUrl("F1", "md5", "tok-1"));
  const auto final = folder_.path() / "got" / "own.bin";
  const auto temp = folder_.path() / "partial" / "own.bin.part";
  ASSERT_EQ(0, Download(u"down-own", bytes, final, temp));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-own", 153) || Reported(u"down-own", 154); }));
  const std::vector<std::pair<int, int>> download = {{150, 0}, {151, 0}, {151, 0}, {152, 0}, {153, 0}};
  EXPECT_EQ(download, StatusesOf(u"down-own"));
  EXPECT_TRUE(bytes == ReadAll(final)) << "the downloaded file differs";
  EXPECT_EQ(1, ADDRA_IsUseIPConnect());
  const auto md5s = files_.Requests("md5");
  ASSERT_EQ(1u, md5s.size());
  EXPECT_EQ("POST", md5s[0].method);
  EXPECT_EQ("U1", md5s[0].Query("uid"));
  const auto downloads = files_.Requests("download");
  ASSERT_EQ(1u, downloads.size());
  EXPECT_EQ("report.bin", downloads[0].Query("filename"));
  EXPECT_EQ("bytes=0-", downloads[0].Header("RANGE"));
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), ProgressOf(u"down-own").back().transferred);
}

TEST_F(DiskTransferTest, WithoutFilecourierTheTaskQueryDecidesWhereTheUploadStarts) {
  UseOwnPath();
  const std::string bytes = RandomBytes(2 * 1024 * 1024 + 5, 5);
  const std::string local = folder_.Write("up.bin", bytes);
  const std::string size = std::to_string(bytes.size());
  const struct {
    const char16_t* task;
    const char* serviceId;
    std::string held;                         // what the server holds already
    std::optional<std::string> queryReply;    // scripted instead of the server's own
    std::vector<std::pair<int, int>> ending;  // the statuses after the token was taken
    std::string firstRange;                   // the first range's Content-Range ("" none)
  } cases[] = {
      {u"up-half", "F2", bytes.substr(0, 1048576), std::nullopt, {{103, 0}, {104, 0}},
       "1048576-1114112/" + size},
      // The file is there whole: one range of nothing completes the upload.
      {u"up-whole", "F3", bytes, std::nullopt, {{103, 0}, {104, 0}}, size + "-" + size + "/" + size},
      // The server lost the task: the upload starts from the beginning.
      {u"up-lost", "F4", "", R"({"code":1,"error_code":1010})", {{103, 0}, {104, 0}}, "0-65536/" + size},
      {u"up-full", "F5", "", R"({"code":1,"error_code":1011})", {{105, 218}, {105, 209}}, ""},
      {u"up-bad", "F6", "", "not json", {{105, 4}, {105, 209}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serviceId);
    if (!c.held.empty()) files_.SetPartialUpload(c.serviceId, c.held);
    if (c.queryReply) files_.ScriptQueryReply(*c.queryReply);
    const size_t ranges = files_.Requests("upload").size();
    uploadTokens_ = 0;
    AnswerUploadTokens(c.serviceId, {"tok-1"});
    ASSERT_EQ(0, Upload(c.task, u"", local, bytes));
    const std::u16string task = c.task;
    ASSERT_TRUE(PumpUntil([&] { return Reported(task, 104) || StatusesOf(task).size() >= 5; }));
    std::vector<std::pair<int, int>> expected = {{101, 0}, {102, 0}, {102, 0}};
    expected.insert(expected.end(), c.ending.begin(), c.ending.end());
    EXPECT_EQ(expected, StatusesOf(task));
    const auto sent = files_.Requests("upload");
    if (c.firstRange.empty()) {
      EXPECT_EQ(ranges, sent.size());
      continue;
    }
    ASSERT_GT(sent.size(), ranges);
    EXPECT_EQ(c.firstRange, sent[ranges].Header("Content-Range"));
    EXPECT_TRUE(bytes == files_.Stored(c.serviceId).value_or("")) << "the stored upload differs";
  }
}

// Filecourier and the own path alike: a download whose bytes are not the task's file is not
// complete. Its temporary file goes, and nothing reaches the final path.
TEST_F(DiskTransferTest, ADownloadIsCompleteOnlyWhenItsBytesAreTheTasksFileByEitherPath) {
  const std::string bytes = RandomBytes(400000, 6);
  std::string other = bytes;
  other[1234] ^= 0x40;
  files_.PutFile("F7", other);
  AnswerDownloadTokens({FileUrl("F7", "download", "tok-1")});
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own path" : "Filecourier");
    if (own) UseOwnPath();
    const std::u16string task = own ? u"down-own-7" : u"down-7";
    const auto final = folder_.path() / "got" / (own ? "own7.bin" : "seven.bin");
    const auto temp = folder_.path() / "partial" / (own ? "own7.part" : "seven.part");
    ASSERT_EQ(0, Download(task, bytes, final, temp));
    ASSERT_TRUE(PumpUntil([&] { return Reported(task, 153) || Reported(task, 154); }));
    EXPECT_EQ(std::make_pair(154, 208), StatusesOf(task).back());
    EXPECT_FALSE(Reported(task, 153));
    EXPECT_FALSE(std::filesystem::exists(final));
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

// A task taken up again by its id while its transfer runs goes on as it is: the new record
// changes nothing under the transfer's thread.
TEST_F(DiskTransferTest, ATaskTakenUpAgainWhileItRunsGoesOnAsItIs) {
  const std::string bytes = RandomBytes(1024 * 1024, 7);
  const auto trickle = RouteTrickle(bytes);
  AnswerDownloadTokens({server_.Url("/slow?x=1")});
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own path" : "Filecourier");
    if (own) UseOwnPath();
    trickle->on = true;
    const std::u16string task = own ? u"down-own-8" : u"down-8";
    const auto final = folder_.path() / "got" / (own ? "own8.bin" : "eight.bin");
    const auto temp = folder_.path() / "partial" / (own ? "own8.part" : "eight.part");
    ASSERT_EQ(0, Download(task, bytes, final, temp));
    ASSERT_TRUE(PumpUntil([&] {
      const auto progress = ProgressOf(task);
      return !progress.empty() && progress.back().transferred >= 8192;
    }));
    // Another file, size and place under the same id, again and again while it runs.
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(0, Download(task, "x", folder_.path() / "got" / "elsewhere.bin",
                            folder_.path() / "partial" / "elsewhere.part"));
    trickle->on = false;
    ASSERT_TRUE(PumpUntil([&] { return Reported(task, 153) || Reported(task, 154); }));
    EXPECT_EQ(std::make_pair(153, 0), StatusesOf(task).back());
    EXPECT_TRUE(bytes == ReadAll(final)) << "the downloaded file differs";
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "got" / "elsewhere.bin"));
  }
}

// A file server that refuses every token: the task asks for three and then fails with the
// refusal's error, instead of asking for ever.
TEST_F(DiskTransferTest, AFileServerThatRefusesEveryTokenEndsTheTaskAfterThreeTokens) {
  const std::string bytes = RandomBytes(20000, 8);
  files_.PutFile("F9", bytes);
  AnswerDownloadTokens({FileUrl("F9", "download", "expired")});
  const auto final = folder_.path() / "got" / "refused.bin";
  ASSERT_EQ(0, Download(u"down-9", bytes, final, folder_.path() / "partial" / "refused.part"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-9", 153) || Reported(u"down-9", 154); }));
  EXPECT_EQ(std::make_pair(154, 225), StatusesOf(u"down-9").back());
  EXPECT_EQ(3u, RequestsTo("/api/v1/common/getdownlaodurl.cjson").size());
  EXPECT_FALSE(std::filesystem::exists(final));
}

// Addresses longer than 1024 characters reach the file server whole, by either path.
TEST_F(DiskTransferTest, LongAddressesReachTheFileServerWholeByEitherPath) {
  const std::string bytes = RandomBytes(150000, 9);
  const std::string local = folder_.Write("long.bin", bytes);
  const std::string pad(3000, 'p');
  server_.Route("POST", "/api/disk/v1/file/token.cjson", [&](const testkit::HttpRequest& request) {
    const std::string id = request.body.find("F11") != std::string::npos ? "F11" : "F10";
    return testkit::HttpResponse{200, {},
                                 R"({"fsid":")" + id + R"(","token":"T","upload_url":")" +
                                     FileUrl(id, "upload", "tok-1") + "&pad=" + pad + R"(","query_url":")" +
                                     FileUrl(id, "querytask", "tok-1") + "&pad=" + pad + R"("})"};
  });
  AnswerDownloadTokens({FileUrl("F10", "download", "tok-1") + "&pad=" + pad});
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own path" : "Filecourier");
    if (own) UseOwnPath();
    const std::u16string up = own ? u"up-own-10" : u"up-10";
    const std::u16string sid = own ? u"F11" : u"F10";
    ASSERT_EQ(0, Upload(up, sid, local, bytes));
    ASSERT_TRUE(PumpUntil([&] { return Reported(up, 104) || Reported(up, 105); }));
    EXPECT_EQ(std::make_pair(104, 0), StatusesOf(up).back());
    EXPECT_TRUE(bytes == files_.Stored(qv::Utf16ToUtf8(sid)).value_or(""));
    for (const char* action : {"querytask", "upload"}) {
      const auto requests = files_.Requests(action);
      ASSERT_FALSE(requests.empty()) << action;
      EXPECT_EQ(pad, requests.back().Query("pad")) << action;
      EXPECT_EQ("U1", requests.back().Query("uid")) << action;
    }
    const std::u16string down = own ? u"down-own-10" : u"down-10";
    const auto final = folder_.path() / "got" / (own ? "own10.bin" : "ten.bin");
    ASSERT_EQ(0, Download(down, bytes, final, folder_.path() / "partial" / (own ? "own10.part" : "ten.part")));
    ASSERT_TRUE(PumpUntil([&] { return Reported(down, 153) || Reported(down, 154); }));
    EXPECT_EQ(std::make_pair(153, 0), StatusesOf(down).back());
    EXPECT_TRUE(bytes == ReadAll(final));
    EXPECT_EQ(pad, files_.Requests("download").back().Query("pad"));
  }
}

// By Urlatlas's address the connection goes to the address while the certificate is checked
// against the host's name: a server whose certificate names only that host is reached.
TEST_F(DiskTransferTest, WithoutFilecourierTheAddressIsReachedUnderTheHostsName) {
  UseOwnPath();
  testkit::FileServer named(folder_.path() / "named", testkit::CertifiedFor({"localhost"}, {}));
  const std::string bytes = RandomBytes(120000, 10);
  named.PutFile("F12", bytes);
  ASSERT_EQ(0, ADDRA_SetDnsHostIP(u"localhost", u"127.0.0.1"));
  ADDRA_SetUseIPConnect(1);
  AnswerDownloadTokens({"https://localhost:" + std::to_string(named.http().Port()) +
                        "/serv/F12?action=download&token=tok-1"});
  const auto final = folder_.path() / "got" / "named.bin";
  ASSERT_EQ(0, Download(u"down-12", bytes, final, folder_.path() / "partial" / "named.part"));
  ASSERT_TRUE(PumpUntil([] { return Reported(u"down-12", 153) || Reported(u"down-12", 154); }));
  ADDRA_SetUseIPConnect(0);
  ADDRA_SetDnsHostIP(u"localhost", u"");
  EXPECT_EQ(std::make_pair(153, 0), StatusesOf(u"down-12").back());
  EXPECT_TRUE(bytes == ReadAll(final));
}

// Ten transfers per direction at a time: an eleventh upload stays queued until one of the
// ten stops running.
TEST_F(DiskTransferTest, AnEleventhUploadWaitsUntilOneOfTheTenStops) {
  const std::string bytes = RandomBytes(10000, 11);
  const std::string local = folder_.Write("ten.bin", bytes);
  // The token answers wait until the test lets them go: the ten wait for their tokens. The
  // gate outlives the test's body, for requests still on their way.
  struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  server_.Route("POST", "/api/disk/v1/file/token.cjson", [gate](const testkit::HttpRequest&) {
    std::unique_lock<std::mutex> lock(gate->lock);
    gate->opened.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
    return testkit::HttpResponse{200, {}, "{}"};
  });
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() {
      {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
      }
      gate->opened.notify_all();
    }
  } openAtEnd{gate};
  std::vector<std::u16string> ids;
  for (int i = 0; i < 11; ++i) ids.push_back(u"up-ten-" + Wide(std::to_string(i)));
  for (const std::u16string& id : ids) ASSERT_EQ(0, Upload(id, u"", local, bytes));
  ASSERT_TRUE(PumpUntil([&] {
    for (int i = 0; i < 10; ++i)
      if (!Reported(ids[i], 102)) return false;
    return true;
  }));
  EXPECT_TRUE(Reported(ids[10], 101));
  EXPECT_EQ(0, HTTPS_Disk_UploadFile_Pause(ids[3].c_str()));
  ASSERT_TRUE(PumpUntil([&] { return Reported(ids[10], 102); }));
  // The eleventh was asked for its token only after the pause.
  {
    std::lock_guard<std::mutex> lock(g_seenLock);
    bool paused = false;
    for (const TransferSeen& seen : TransferResults()) {
      if (seen.type == 42 && seen.taskId == ids[3] && seen.status == 106) paused = true;
      if (seen.type == 42 && seen.taskId == ids[10] && seen.status == 102) {
        EXPECT_TRUE(paused) << "the eleventh started while ten were running";
        break;
      }
    }
  }
  for (const std::u16string& id : ids) HTTPS_Disk_UploadFile_Remove(id.c_str());
  // The removals are reported before the window goes.
  EXPECT_TRUE(PumpUntil([&] {
    for (const std::u16string& id : ids)
      if (id != ids[3] && !Reported(id, 105)) return false;
    return true;
  }));
}

// Without the result window a token answer never reaches its task: tasks waiting for one,
// and tasks that would ask for one, fail instead of holding the ten places for ever.
TEST_F(DiskTransferTest, WithoutTheResultWindowTasksFailInsteadOfWaitingForTheirTokens) {
  const std::string bytes = RandomBytes(30000, 12);
  files_.PutFile("F13", bytes);
  // The tokens of "lost-" files come late, after the window is gone.
  server_.Route("POST", "/api/v1/common/getdownlaodurl.cjson", [this](const testkit::HttpRequest& request) {
    testkit::HttpResponse response{200, {},
                                   R"({"fsid":"F","token":"DT","down_url":")" + FileUrl("F13", "download", "tok-1") +
                                       R"(","md5_url":""})"};
    if (request.body.find("lost-") != std::string::npos) response.delayBeforeHeaders = std::chrono::seconds(2);
    return response;
  });
  int round = 0;
  for (const bool whileWaiting : {true, false}) {
    SCOPED_TRACE(whileWaiting ? "the window goes while they wait" : "no window when they ask");
    std::vector<std::u16string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(u"lost-" + Wide(std::to_string(round) + "-" + std::to_string(i)));
    auto queue = [&] {
      for (const std::u16string& id : ids)
        ASSERT_EQ(0, Download(id, bytes, folder_.path() / "got" / (qv::Utf16ToUtf8(id) + ".bin"),
                              folder_.path() / "partial" / (qv::Utf16ToUtf8(id) + ".part"), 0, id));
    };
    if (whileWaiting) {
      queue();
      ASSERT_TRUE(PumpUntil([&] {
        for (const std::u16string& id : ids)
          if (!Reported(id, 151)) return false;
        return true;
      }));
      HTTPA_Release_Mgt();
    } else {
      HTTPA_Release_Mgt();
      queue();
    }
    ASSERT_EQ(1, HTTPA_Init_Mgt());
    // The ten places are free again: another download runs to its end.
    const std::u16string next = u"after-" + Wide(std::to_string(round));
    const auto final = folder_.path() / "got" / ("after" + std::to_string(round++) + ".bin");
    ASSERT_EQ(0, Download(next, bytes, final, folder_.path() / "partial" / "after.part", 0, u"file-after"));
    ASSERT_TRUE(PumpUntil([&] { return Reported(next, 153) || Reported(next, 154); }))
        << testing::PrintToString(StatusesOf(next));
    EXPECT_EQ(std::make_pair(153, 0), StatusesOf(next).back());
    EXPECT_TRUE(bytes == ReadAll(final));
  }
}

}  // namespace
}  // namespace webhalltest
