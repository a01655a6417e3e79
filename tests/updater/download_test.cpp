// The HTTP download worker against a loopback server: whole and resumed downloads checked
// byte for byte, digests, targets already in place, patches unpacked and placed, and the
// update check's POST; every notice arrives at a real window.
#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include "win32/clock.h"

#include "testkit/FileSizeLimit.h"
#include "testkit/HostilePeers.h"
#include "testkit/HttpServer.h"
#include "testkit/LyingFileServer.h"
#include "testkit/Memory.h"
#include "testkit/TcpServer.h"
#include "updater/common/Helpers.h"
#include "updater/core/DownloadWorkers.h"
#include "updater/core/Folders.h"
#include "LanPeer.h"
#include "UpdaterFixture.h"
#include "updater/common/Log.h"
#include "updater/lan/Exchange.h"
#include "winui/timer.h"
#include "winui/winui.h"

namespace fs = std::filesystem;

namespace rnv {
namespace download_test {
namespace {

constexpr UINT kNoticeMessage = 0x8000 + 77;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Md5Of(const std::string& bytes) {
  testkit::TempFolder folder;
  return FileMd5(folder.Write("f", bytes));
}

std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  testkit::TempFolder folder;
  const std::string path = (folder.path() / "z.zip").string();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
    zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  return Read(path);
}

// A window that keeps the notices the worker posts, in order.
class NoticeWindow {
 public:
  NoticeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NoticeWindow::Proc;
    wc.lpszClassName = u"RnvNoticeWindow";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"RnvNoticeWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    Current() = this;
  }
  ~NoticeWindow() {
    DestroyWindow(window);
    Current() = nullptr;
  }
  // Pumps until a final notice (4, 5 or 6) arrives; the codes seen so far.
  std::vector<int> WaitForEnd() {
    MSG message;
    while (!ended && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return codes;
  }
  // The same, giving up once `bound` has passed on the process clock (ended stays false).
  std::vector<int> WaitForEndWithin(std::chrono::milliseconds bound) {
    constexpr UINT_PTR kBound = 77;
    SetTimer(window, kBound, static_cast<UINT>(bound.count()), nullptr);
    MSG message;
    while (!ended && GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == WM_TIMER && message.hwnd == window && message.wParam == kBound) break;
      DispatchMessageW(&message);
    }
    KillTimer(window, kBound);
    return codes;
  }
  HWND window;
  std::vector<int> codes;
  std::vector<DownloadTask> tasks;
  bool ended = false;

 private:
  static NoticeWindow*& Current() {
    static NoticeWindow* current = nullptr;
    return current;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNoticeMessage) {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(lParam));
      NoticeWindow* self = Current();
      const int code = static_cast<int>(wParam);
      if (self && (self->codes.empty() || self->codes.back() != code || code != kNoticeProgress))
        self->codes.push_back(code);
      if (self) self->tasks.push_back(*task);
      if (self && code >= kNoticeFailed) self->ended = true;
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
};

class DownloadTest : public testing::UpdaterFixture {
 protected:
  DownloadTask Task(const std::string& path, int16_t type, const std::string& bytes) {
    DownloadTask task;
    task.url = server.Url(path);
    task.type = type;
    task.fileName = "setup.exe";
    task.targetFolder = (root.path() / "target").string();
    task.packageHash = Md5Of(bytes);
    task.expectedHash = task.packageHash;
    task.expectedSize = static_cast<int64_t>(bytes.size());
    return task;
  }
  // Starts a full-package download from `url` whose answer declares no size and whose task
  // has no hash, so nothing but the end of the answer can tell the file is whole.
  bool StartUndeclared(const std::string& bytes, const std::string& url) {
    DownloadTask task = Task("/", DownloadTask::kFullPackage, bytes);
    task.url = url;
    task.packageHash.clear();
    task.totalSize = 0;
    worker.SetOwner(notices.window, kNoticeMessage);
    worker.AddTask(task);
    return worker.Start();
  }
  // Pumps the notices until the first progress: the worker is reading the answer.
  void PumpUntilProgress() {
    MSG message;
    while (std::find(notices.codes.begin(), notices.codes.end(), kNoticeProgress) == notices.codes.end() &&
           GetMessageW(&message, nullptr, 0, 0) > 0)
      DispatchMessageW(&message);
  }
  std::vector<int> Run(const DownloadTask& task) {
    worker.SetOwner(notices.window, kNoticeMessage);
    worker.AddTask(task);
    EXPECT_TRUE(worker.Start());
    return notices.WaitForEnd();
  }
  // Serves the bytes, honouring "Range: bytes=N-".
  void Serve(const std::string& path, const std::string& bytes) {
    server.Route("GET", path, [bytes](const testkit::HttpRequest& request) {
      const std::string range = request.Header("Range");
      if (range.rfind("bytes=", 0) == 0) {
        const size_t from = std::stoul(range.substr(6));
        return testkit::HttpResponse{206, {}, bytes.substr(from)};
      }
      return testkit::HttpResponse{200, {}, bytes};
    });
  }

  testkit::HttpServer server;
  NoticeWindow notices;
  CEMDownloadThread worker;
};

std::string Payload(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return bytes;
}

TEST_F(DownloadTest, WholeDownloadIsPlacedByteExact) {
  const std::string bytes = Payload(150000);
  Serve("/setup.exe", bytes);
  const std::vector<int> codes = Run(Task("/setup.exe", DownloadTask::kFullPackage, bytes));
  EXPECT_EQ(codes, (std::vector<int>{kNoticeStarted, kNoticeProgress, kNoticeDone}));
  EXPECT_EQ(Read(root.path() / "target/setup.exe"), bytes);
  EXPECT_EQ(notices.tasks.back().bytesDone, 150000);
  EXPECT_EQ(notices.tasks.back().totalSize, 150000);
}

TEST_F(DownloadTest, ResumeContinuesThePartialWithARange) {
  const std::string bytes = Payload(90000);
  Serve("/setup.exe", bytes);
  std::ofstream(fs::path(temp) / "setup.exe", std::ios::binary) << bytes.substr(0, 30000);
  DownloadTask task = Task("/setup.exe", DownloadTask::kFullPackage, bytes);
  task.resume = 1;
  task.totalSize = 90000;
  EXPECT_EQ(Run(task).back(), kNoticeDone);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=30000-");
  EXPECT_EQ(Read(root.path() / "target/setup.exe"), bytes);
}

TEST_F(DownloadTest, CompletePartialIsPlacedWithoutARequest) {
  const std::string bytes = Payload(8000);
  std::ofstream(fs::path(temp) / "setup.exe", std::ios::binary) << bytes;
  DownloadTask task = Task("/setup.exe", DownloadTask::kFullPackage, bytes);
  task.resume = 1;
  task.totalSize = 8000;
  EXPECT_EQ(Run(task), (std::vector<int>{kNoticeStarted, kNoticeDone}));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Read(root.path() / "target/setup.exe"), bytes);
}

TEST_F(DownloadTest, RangeIgnoredByTheServerStartsOver) {
  const std::string bytes = Payload(40000);
  server.Route("GET", "/setup.exe", [bytes](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, bytes}; });
  std::ofstream(fs::path(temp) / "setup.exe", std::ios::binary) << bytes.substr(0, 1000);
  DownloadTask task = Task("/setup.exe", DownloadTask::kFullPackage, bytes);
  task.resume = 1;
  EXPECT_EQ(Run(task).back(), kNoticeDone);
  EXPECT_EQ(Read(root.path() / "target/setup.exe"), bytes);
}

TEST_F(DownloadTest, FailuresEndWithNoticeFour) {
  const std::string bytes = Payload(5000);
  Serve("/setup.exe", bytes);
  server.Route("GET", "/partial", [](const testkit::HttpRequest&) { return testkit::HttpResponse{206, {}, "x"}; });
  server.Route("GET", "/missing", [](const testkit::HttpRequest&) { return testkit::HttpResponse{404, {}, ""}; });
  struct Case {
    const char* path;
    std::string packageHash;
  } cases[] = {
      {"/setup.exe", Md5Of("other bytes")},  // wrong digest: the download is deleted
      {"/partial", ""},                       // 206 without resume
      {"/missing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    notices.codes.clear();
    notices.ended = false;
    DownloadTask task = Task(c.path, DownloadTask::kFullPackage, bytes);
    task.packageHash = c.packageHash;
    EXPECT_EQ(Run(task).back(), kNoticeFailed);
    EXPECT_FALSE(fs::exists(root.path() / "target/setup.exe"));
  }
  EXPECT_FALSE(fs::exists(fs::path(temp) / "setup.exe"));  // the wrong digest's download is gone
}

TEST_F(DownloadTest, TargetAlreadyInPlaceEndsWithoutARequest) {
  const std::string bytes = Payload(3000);
  fs::create_directories(root.path() / "target");
  std::ofstream(root.path() / "target/setup.exe", std::ios::binary) << bytes;
  EXPECT_EQ(Run(Task("/setup.exe", DownloadTask::kFullPackage, bytes)),
            (std::vector<int>{kNoticeStarted, kNoticeDone}));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, PatchIsUnpackedAndItsFilePlaced) {
  const std::string inner = Payload(20000);
  const std::string archive = ZipOf({{"bin/readme.txt", "r"}, {"bin/Quorvel.dll", inner}});
  Serve("/patch.zip", archive);
  DownloadTask task = Task("/patch.zip", DownloadTask::kPatchUnpack, archive);
  task.fileName = "Quorvel.dll";
  task.expectedHash = Md5Of(inner);
  task.expectedSize = static_cast<int64_t>(inner.size());
  task.totalSize = static_cast<int64_t>(archive.size());
  EXPECT_EQ(Run(task).back(), kNoticeDone);
  EXPECT_EQ(Read(root.path() / "target/Quorvel.dll"), inner);
  const std::string archiveName = task.packageHash + "-" + std::to_string(archive.size()) + ".zip";
  EXPECT_EQ(Read(root.path() / "target" / archiveName), archive);
  EXPECT_FALSE(fs::exists(fs::path(UpdateRootFolder()) / "Temp"));
}

TEST_F(DownloadTest, PatchWithoutTheFileFails) {
  const std::string archive = ZipOf({{"other.txt", "o"}});
  Serve("/patch.zip", archive);
  DownloadTask task = Task("/patch.zip", DownloadTask::kPatchUnpack, archive);
  task.fileName = "Quorvel.dll";
  task.expectedHash = Md5Of("not in there");
  task.expectedSize = 12;
  EXPECT_EQ(Run(task).back(), kNoticeFailed);
  EXPECT_FALSE(fs::exists(root.path() / "target/Quorvel.dll"));
  EXPECT_FALSE(fs::exists(fs::path(UpdateRootFolder()) / "Temp"));
}

TEST_F(DownloadTest, UpdateCheckPostsItsBodyAndSavesTheAnswer) {
  server.Route("POST", "/conf.json", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {}, "{\"client_update\":{\"last\":\"1\"}}"};
  });
  DownloadTask task;
  task.skipExistingCheck = 1;
  task.type = DownloadTask::kCheck;
  task.url = server.Url("/conf.json");
  task.fileName = task.key = "quorvel-win-client-config.json";
  task.targetFolder = DownloadFolder();
  task.version = "7.0.0.1";
  task.lang = "en";
  EXPECT_EQ(Run(task).back(), kNoticeDone);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "{\"lang\":\"en\",\"version\":\"7.0.0.1\"}\n");
  EXPECT_EQ(server.Requests()[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Read(fs::path(temp) / "quorvel-win-client-config.json"), "{\"client_update\":{\"last\":\"1\"}}");
}

// Servers that misbehave: whatever they send, a download ends with notice 4 within its
// bound, and puts no more on disk than its declared size (or the bound of an answer whose
// size nobody declared), with the process's memory bounded meanwhile.
class HostileDownloadTest : public DownloadTest {
 protected:
  struct Outcome {
    std::vector<int> codes;
    std::chrono::steady_clock::duration took;
    uintmax_t partialBytes = 0;
  };
  Outcome RunWithin(const DownloadTask& task, std::chrono::seconds bound) {
    worker.SetOwner(notices.window, kNoticeMessage);
    worker.AddTask(task);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker.Start());
    Outcome outcome{};
    outcome.codes = notices.WaitForEndWithin(bound);
    outcome.took = std::chrono::steady_clock::now() - started;
    std::error_code error;
    outcome.partialBytes = fs::file_size(fs::path(temp) / task.fileName, error);
    if (error) outcome.partialBytes = 0;
    return outcome;
  }
  // zedizurid.ini of the updater's own folder shortens a bound of the downloads (in seconds).
  void ShortenBound(const std::string& key, int seconds) {
    std::ofstream(fs::path(own) / "zedizurid.ini") << "[TEST]\n" << key << "=" << seconds << "\n";
  }
};

TEST_F(HostileDownloadTest, NothingBeyondTheDeclaredSizeIsWritten) {
  const std::string bytes = Payload(300000);
  const int64_t checkBound = int64_t(4) << 20;
  const struct Case {
    const char* what;
    testkit::SizeLie lie;
    int16_t type;
    uint64_t extra;    // the lie's bytes
    int64_t declared;  // the task's total size; 0: none
    int64_t most;      // the most bytes the partial file may hold
  } cases[] = {
      {"the file and more behind it", testkit::SizeLie::SendsBeyond, DownloadTask::kFullPackage, 64 << 20, 300000,
       300000},
      {"the file, then bytes without end", testkit::SizeLie::Endless, DownloadTask::kFullPackage, 64 << 20, 300000,
       300000},
      {"a patch, then bytes without end", testkit::SizeLie::Endless, DownloadTask::kPatchKeep, 64 << 20, 300000,
       300000},
      {"a check answer without end or size", testkit::SizeLie::Endless, DownloadTask::kCheck, 64 << 20, 0,
       checkBound},
      {"a check answer declared beyond its bound", testkit::SizeLie::SendsBeyond, DownloadTask::kCheck, 64 << 20, 0,
       checkBound},
  };
  // Each lie is larger than loopback's socket buffers can hold (32 MiB to receive, 4 MiB to
  // send here), so a server that sent all of it had a client that went on reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LyingFileServer lying(bytes, c.lie, c.extra, false);
    notices.codes.clear();
    notices.ended = false;
    DownloadTask task = Task("/", c.type, bytes);
    task.url = lying.BaseUrl() + "/serv/setup?action=download";
    task.totalSize = c.declared;
    task.skipExistingCheck = 1;
    const size_t heapBefore = testkit::AllocatedBytes();
    const Outcome outcome = RunWithin(task, std::chrono::seconds(120));
    ASSERT_TRUE(notices.ended);
    EXPECT_EQ(outcome.codes.back(), kNoticeFailed);
    EXPECT_LE(outcome.partialBytes, static_cast<uintmax_t>(c.most));
    EXPECT_LE(notices.tasks.back().bytesDone, c.most);
    EXPECT_FALSE(fs::exists(root.path() / "target/setup.exe"));
    EXPECT_LT(lying.BytesSent(), bytes.size() + c.extra) << "the client stopped reading";
    // The server's own answer (up to the lie's bytes) is in this process too.
    EXPECT_LT(testkit::AllocatedBytes(), heapBefore + c.extra + (16u << 20));
  }
}

// A disk that takes no more (here: the process's file size limit) ends the download at the
// failed write, not after the server has sent everything.
TEST_F(HostileDownloadTest, AFailedWriteEndsTheDownloadAtOnce) {
  const std::string bytes = Payload(100000);
  testkit::LyingFileServer lying(bytes, testkit::SizeLie::Endless, 256ull << 20, false);
  DownloadTask task = Task("/", DownloadTask::kFullPackage, bytes);
  task.url = lying.BaseUrl() + "/serv/setup?action=download";
  task.totalSize = 0;
  Outcome outcome;
  {
    const testkit::FileSizeLimit limit(1 << 20);
    outcome = RunWithin(task, std::chrono::seconds(120));
  }
  ASSERT_TRUE(notices.ended);
  EXPECT_EQ(outcome.codes.back(), kNoticeFailed);
  EXPECT_LE(outcome.partialBytes, 1u << 20);
  EXPECT_LE(notices.tasks.back().bytesDone, 1 << 20);
  EXPECT_LT(lying.BytesSent(), 128ull << 20);
}

// A server that accepts and never answers: the receive time-out (60 s, 5 s here) fails the
// download.
TEST_F(HostileDownloadTest, ASilentServerFailsTheDownloadWithinItsBound) {
  ShortenBound("receive_timeout_seconds", 5);
  testkit::SilentServer silent;
  DownloadTask task = Task("/", DownloadTask::kFullPackage, "bytes");
  task.url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/setup.exe";
  const Outcome outcome = RunWithin(task, std::chrono::seconds(180));
  ASSERT_TRUE(notices.ended);
  EXPECT_EQ(outcome.codes.back(), kNoticeFailed);
  EXPECT_LT(outcome.took, std::chrono::seconds(120));
  EXPECT_EQ(outcome.partialBytes, 0u);
}

// A server whose bytes trickle in, one every 10 ms (fewer than 4 KiB in the window of 30 s, 5 s
// here): stalled, the download fails, long before the file would be complete.
TEST_F(HostileDownloadTest, ATrickledDownloadFailsWithinItsBound) {
  ShortenBound("stall_window_seconds", 5);
  const std::string bytes = Payload(1 << 20);
  Serve("/setup.exe", bytes);
  testkit::HostileRelay relay(server.Port(), {.trickle = testkit::Millis(10)});
  DownloadTask task = Task("/setup.exe", DownloadTask::kFullPackage, bytes);
  task.url = "http://127.0.0.1:" + std::to_string(relay.Port()) + "/setup.exe";
  task.totalSize = static_cast<int64_t>(bytes.size());
  const Outcome outcome = RunWithin(task, std::chrono::seconds(180));
  ASSERT_TRUE(notices.ended) << "still downloading";
  EXPECT_EQ(outcome.codes.back(), kNoticeFailed);
  EXPECT_LT(outcome.took, std::chrono::seconds(120));
  EXPECT_LT(outcome.partialBytes, 8192u);
}

// A download whose declared size lies beyond the bound of an undeclared one (2 GiB) is taken
// at its word: here its last 4 KiB arrive behind a partial file of 2 GiB (sparse, so the test
// stays cheap) that the partial's own folder then holds as the placed file.
TEST_F(DownloadTest, ADeclaredSizeBeyondTwoGibibytesIsTakenAsDeclared) {
  constexpr int64_t before = int64_t(2) << 30;
  const std::string tail = Payload(4096);
  server.Route("GET", "/big.exe", [tail](const testkit::HttpRequest& request) {
    if (request.Header("Range") != "bytes=" + std::to_string(before) + "-") return testkit::HttpResponse{416, {}, ""};
    return testkit::HttpResponse{206, {}, tail};
  });
  const fs::path partial = qv::JoinPath(DownloadFolder(), "big.exe");
  { std::ofstream(partial, std::ios::binary); }
  fs::resize_file(partial, static_cast<uintmax_t>(before));
  DownloadTask task = Task("/big.exe", DownloadTask::kFullPackage, "");
  task.fileName = "big.exe";
  task.targetFolder = DownloadFolder();
  task.packageHash.clear();
  task.expectedHash.clear();
  task.skipExistingCheck = 1;
  task.resume = 1;
  task.totalSize = task.expectedSize = before + static_cast<int64_t>(tail.size());
  EXPECT_EQ(Run(task).back(), kNoticeDone);
  EXPECT_EQ(notices.tasks.back().bytesDone, task.totalSize);
  EXPECT_EQ(fs::file_size(partial), static_cast<uintmax_t>(task.totalSize));
  std::ifstream in(partial, std::ios::binary);
  in.seekg(before);
  std::string last(tail.size(), '\0');
  in.read(last.data(), static_cast<std::streamsize>(last.size()));
  EXPECT_EQ(last, tail);
}

// A worker whose stop lands after it took a task and before it opens the task's request, the
// moment a test orders here: the stop gives up waiting for the worker after 500 ms (and logs
// it), and only then does the worker go on.
class StoppedBeforeItsRequest : public CEMDownloadThread {
 public:
  std::function<void()> beforeRequest;

 protected:
  int Transfer(DownloadTask& task, const std::string& partial, bool& partialPresent, int32_t entryId) override {
    if (beforeRequest) beforeRequest();
    return CEMDownloadThread::Transfer(task, partial, partialPresent, entryId);
  }
};

bool WaitForLogText(const std::string& path, const std::string& text, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Read(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The request would be a server that accepts and never answers (60 s of receive time-out):
// the stop that landed before it ends the task at once, and no connection is ever made.
TEST_F(DownloadTest, AStopBeforeTheRequestIsOpenedEndsItAtOnce) {
  testkit::SilentServer silent;
  CEMFileLog& log = CurrentLog();
  const int oldLevel = log.Level();
  const std::string oldName = log.FileName();
  const std::string logPath = (root.path() / "stop.log").string();
  log.SetFileName(logPath);
  log.SetLevel(5);
  StoppedBeforeItsRequest stopped;
  std::promise<void> stopReturned;
  std::future<void> stopDone = stopReturned.get_future();
  std::thread stopper;
  stopped.beforeRequest = [&] {
    stopper = std::thread([&] {
      stopped.Stop();
      stopReturned.set_value();
    });
    EXPECT_TRUE(WaitForLogText(logPath, "thread is terminated", std::chrono::seconds(60)));
  };
  DownloadTask task = Task("/", DownloadTask::kFullPackage, "bytes");
  task.url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/setup.exe";
  stopped.AddTask(task);
  ASSERT_TRUE(stopped.Start());
  const bool prompt = stopDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (stopper.joinable()) stopper.join();
  log.SetLevel(oldLevel);
  log.SetFileName(oldName);
  EXPECT_TRUE(prompt) << "the stop waited for the request";
  EXPECT_EQ(silent.AcceptedCount(), 0u);
}

// A stop while the worker waits for the next bytes of an answer of no declared size ends the
// task there: what came so far stays as the partial file, and is never placed as the file.
TEST_F(DownloadTest, AStopInTheMiddleOfAnUndeclaredAnswerPlacesNothing) {
  const std::string bytes = Payload(100000);
  testkit::LyingFileServer lying(bytes, testkit::SizeLie::Endless, 1 << 20, false);
  const uint16_t port = static_cast<uint16_t>(std::stoi(lying.BaseUrl().substr(lying.BaseUrl().rfind(':') + 1)));
  testkit::HostileRelay relay(port, {.trickle = testkit::Millis(20)});
  ASSERT_TRUE(StartUndeclared(bytes, "http://127.0.0.1:" + std::to_string(relay.Port()) + "/serv/setup?action=download"));
  PumpUntilProgress();
  const auto started = std::chrono::steady_clock::now();
  worker.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_NE(notices.codes.back(), kNoticeDone);
  EXPECT_FALSE(fs::exists(root.path() / "target/setup.exe"));
  EXPECT_TRUE(fs::exists(fs::path(DownloadFolder()) / "setup.exe"));
}

// A stop while a worker hashes the target it found in place ends that hash at its next
// block. The target is a pipe the test writes into without end: it stands for a file too
// large to hash before a closing window gives up, and without the cut the stop never returns.
template <class Worker>
void StopWhileHashingAnEndlessTarget(Worker& worker, DownloadTask task, HWND window) {
  fs::create_directories(task.targetFolder);
  const std::string target = qv::JoinPath(task.targetFolder, task.fileName);
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  task.expectedSize = 0;  // a pipe has no size to compare
  std::atomic<bool> done{false};
  std::promise<void> opened;
  std::future<void> hashing = opened.get_future();
  std::thread writer([&] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a closed reader ends the loop instead
    const int fd = open(target.c_str(), O_WRONLY);      // returns once the hash opened the pipe
    opened.set_value();
    const std::string block(4096, 'x');
    while (fd >= 0 && !done && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  });
  worker.SetOwner(window, kNoticeMessage);
  worker.AddTask(task);
  EXPECT_TRUE(worker.Start());
  if (hashing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the worker never opened its target";
    close(open(target.c_str(), O_RDONLY | O_NONBLOCK));  // lets the writer go
  }
  auto stopped = std::async(std::launch::async, [&] { worker.Stop(); });
  const bool prompt = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  done = true;  // the pipe ends, and so does a hash that was not cut
  writer.join();
  stopped.wait();
  EXPECT_TRUE(prompt) << "the stop waited for the hash";
}

TEST_F(DownloadTest, AStopCutsTheHashOfATargetShort) {
  StopWhileHashingAnEndlessTarget(worker, Task("/setup.exe", DownloadTask::kFullPackage, "bytes"), notices.window);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(std::count(notices.codes.begin(), notices.codes.end(), kNoticeDone), 0);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(DownloadTest, AStopOfTheLanWorkerCutsTheHashOfATargetShort) {
  CEMSwitchDownloadThread lan;
  StopWhileHashingAnEndlessTarget(lan, Task("/setup.exe", DownloadTask::kFullPackage, "bytes"), notices.window);
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(std::count(notices.codes.begin(), notices.codes.end(), kNoticeDone), 0);
}

// An answer of no declared size that breaks off (the server resets the connection in the
// middle of it) is no end of the body: the download fails and nothing is placed.
TEST_F(DownloadTest, AnUndeclaredAnswerThatBreaksOffPlacesNothing) {
  testkit::TcpServer breaking;
  const std::string bytes = Payload(100000);
  ASSERT_TRUE(StartUndeclared(bytes, "http://127.0.0.1:" + std::to_string(breaking.Port()) + "/setup.exe"));
  const auto connection = breaking.NextConnection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(connection->Write("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes));
  PumpUntilProgress();
  connection->Reset();
  const std::vector<int> codes = notices.WaitForEndWithin(std::chrono::seconds(120));
  ASSERT_TRUE(notices.ended);
  EXPECT_EQ(codes.back(), kNoticeFailed);
  EXPECT_FALSE(fs::exists(root.path() / "target/setup.exe"));
}

// An exchange that never reports on a task (here: one that was never started, so no query
// ever ends) must not hold the LAN worker for ever: after the quiet limit on the process
// clock the task fails with notice 4, which sends the dialog to HTTP.
TEST_F(DownloadTest, LanWorkerGivesUpATaskTheExchangeNeverReportsOn) {
  qv::clock::UseVirtual();
  CEMSwitchDownloadThread lan;
  lan.SetOwner(notices.window, kNoticeMessage);
  DownloadTask task = Task("/unused.zip", DownloadTask::kFullPackage, "bytes");
  task.totalSize = task.expectedSize;
  lan.AddTask(task);
  ASSERT_TRUE(lan.Start());
  std::atomic<bool> done{false};
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (qv::clock::WaitersOnVirtualClock() > 0) qv::clock::Advance(10000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Unblocks a failing test: an end the worker never sends.
    if (!done) PostMessageW(notices.window, kNoticeMessage, 99, reinterpret_cast<LPARAM>(new DownloadTask()));
  });
  const std::vector<int> codes = notices.WaitForEnd();
  done = true;
  driver.join();
  lan.Stop();
  qv::clock::UseReal();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), kNoticeStarted);
  EXPECT_EQ(codes.back(), kNoticeFailed);
}

// The LAN worker fetches the package from a second updater (a child process) and places it
// as the HTTP worker would.
class LanDownloadTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    host = testing::InterfaceAddress();
    if (host.empty()) GTEST_SKIP() << testing::kNoTestLan;
    setenv("QV_LAN_HOST", host.c_str(), 1);
    setenv("QV_LAN_GROUP_PORT", std::to_string(testing::FreeUdpPort()).c_str(), 1);
    setenv("QV_LAN_UDP_PORTS", "20000-60000", 1);
    setenv("QV_LAN_TCP_PORTS", "20000-60000", 1);
    worker = std::make_unique<CEMSwitchDownloadThread>();
    worker->SetOwner(notices.window, kNoticeMessage);
    lan::Switch_Start();
  }
  void TearDown() override {
    if (worker) worker->Stop();
    lan::Switch_Stop();
    worker.reset();
    for (const char* name : {"QV_LAN_HOST", "QV_LAN_GROUP_PORT", "QV_LAN_UDP_PORTS", "QV_LAN_TCP_PORTS"})
      unsetenv(name);
    UpdaterFixture::TearDown();
  }
  std::string host;
  NoticeWindow notices;
  std::unique_ptr<CEMSwitchDownloadThread> worker;
};

TEST_F(LanDownloadTest, PackageComesFromAPeerAndIsPlaced) {
  const std::string bytes = Payload(10240 * 4 + 17);
  fs::create_directories(root.path() / "served");
  const std::string source = Write("served/pkg.zip", bytes);
  testing::Peer peer(root.path(), "serve '" + source + "'");
  ASSERT_TRUE(peer.Ready());
  DownloadTask task;
  task.type = DownloadTask::kFullPackage;
  task.url = "http://unused/pkg.zip";
  task.fileName = "pkg.zip";
  task.targetFolder = (root.path() / "target").string();
  task.packageHash = task.expectedHash = Md5Of(bytes);
  task.totalSize = task.expectedSize = static_cast<int64_t>(bytes.size());
  worker->AddTask(task);
  ASSERT_TRUE(worker->Start());
  const std::vector<int> codes = notices.WaitForEnd();
  ASSERT_EQ(codes.back(), kNoticeDone);
  EXPECT_EQ(codes.front(), kNoticeStarted);
  EXPECT_EQ(Read(root.path() / "target/pkg.zip"), bytes);
  EXPECT_EQ(notices.tasks.back().bytesDone, static_cast<int64_t>(bytes.size()));
}

}  // namespace
}  // namespace download_test
}  // namespace rnv
