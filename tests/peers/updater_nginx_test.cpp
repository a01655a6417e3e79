// The updater's HTTP download worker against nginx over TLS: a file of some MiB byte-exact,
// a partial file resumed with a range request, a file that changed on the server between
// the two parts, and a certificate that is not trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "../updater/UpdaterFixture.h"
#include "testkit/RealServer.h"
#include "testkit/TestCA.h"
#include "updater/common/Helpers.h"
#include "updater/core/DownloadWorkers.h"
#include "winui/winui.h"
#include "wininet/tlspolicy.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

constexpr UINT kNoticeMessage = 0x8000 + 78;
constexpr size_t kSize = 3 * 1024 * 1024 + 517;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Payload(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xFF);
  return bytes;
}

// Keeps the codes of the notices the worker posts until a final one.
class NoticeWindow {
 public:
  NoticeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NoticeWindow::Proc;
    wc.lpszClassName = u"PeersNoticeWindow";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"PeersNoticeWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    Current() = this;
  }
  ~NoticeWindow() {
    DestroyWindow(window);
    Current() = nullptr;
  }
  int WaitForEnd() {
    MSG message;
    while (last < kNoticeFailed && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return last;
  }
  HWND window;
  int last = 0;

 private:
  static NoticeWindow*& Current() {
    static NoticeWindow* current = nullptr;
    return current;
  }
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNoticeMessage) {
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(lParam));
      if (Current()) Current()->last = static_cast<int>(wParam);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
};

class UpdaterNginxTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    TESTKIT_NEED_SERVER(NginxSetup());
    testing::UpdaterFixture::SetUp();
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    nginx = std::make_unique<testkit::RealServer>(NginxSetup());
    ASSERT_TRUE(nginx->Started()) << nginx->Error() << "\n" << nginx->Log();
  }
  void TearDown() override {
    nginx.reset();
    qv::tls::ReloadPolicy();
    testing::UpdaterFixture::TearDown();
  }

  testkit::ServerSetup NginxSetup() {
    const auto& cert = testkit::TestCA::Shared().LocalhostCert();
    return testkit::NginxTlsSetup(files.path(), cert.certPath, cert.keyPath);
  }

  DownloadTask Task(const std::string& bytes) {
    DownloadTask task;
    task.url = "https://127.0.0.1:" + std::to_string(nginx->Port()) + "/setup.exe";
    task.type = DownloadTask::kFullPackage;
    task.fileName = "setup.exe";
    task.targetFolder = (root.path() / "target").string();
    task.packageHash = FileMd5(files.Write("expected", bytes));
    task.expectedHash = task.packageHash;
    task.expectedSize = static_cast<int64_t>(bytes.size());
    return task;
  }
  int Run(const DownloadTask& task) {
    worker.SetOwner(notices.window, kNoticeMessage);
    worker.AddTask(task);
    EXPECT_TRUE(worker.Start());
    return notices.WaitForEnd();
  }
  std::string AccessLog() { return Read(nginx->Folder() / "access.log"); }
  fs::path Target() { return root.path() / "target" / "setup.exe"; }

  testkit::TempFolder files{"qv-served"};
  std::unique_ptr<testkit::RealServer> nginx;
  NoticeWindow notices;
  CEMDownloadThread worker;
};

TEST_F(UpdaterNginxTest, WholeFileIsPlacedByteExact) {
  const std::string bytes = Payload(kSize, 1);
  files.Write("setup.exe", bytes);
  EXPECT_EQ(kNoticeDone, Run(Task(bytes)));
  EXPECT_TRUE(Read(Target()) == bytes);
  EXPECT_NE(std::string::npos, AccessLog().find("\" 200 " + std::to_string(kSize) + " "));
}

TEST_F(UpdaterNginxTest, PartialFileIsResumedWithARange) {
  const std::string bytes = Payload(kSize, 2);
  files.Write("setup.exe", bytes);
  std::ofstream(fs::path(temp) / "setup.exe", std::ios::binary) << bytes.substr(0, 1024 * 1024);
  DownloadTask task = Task(bytes);
  task.resume = 1;
  task.totalSize = static_cast<int64_t>(bytes.size());
  EXPECT_EQ(kNoticeDone, Run(task));
  EXPECT_TRUE(Read(Target()) == bytes);
  // Only the rest travelled.
  EXPECT_NE(std::string::npos, AccessLog().find("\" 206 " + std::to_string(kSize - 1024 * 1024) + " "));
}

TEST_F(UpdaterNginxTest, FileChangedBetweenThePartsFails) {
  const std::string before = Payload(kSize, 3);
  const std::string after = Payload(kSize, 4);
  files.Write("setup.exe", after);
  std::ofstream(fs::path(temp) / "setup.exe", std::ios::binary) << before.substr(0, 1024 * 1024);
  DownloadTask task = Task(before);
  task.resume = 1;
  task.totalSize = static_cast<int64_t>(before.size());
  EXPECT_EQ(kNoticeFailed, Run(task));
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(UpdaterNginxTest, UntrustedCertificateFails) {
  const std::string bytes = Payload(64 * 1024, 5);
  files.Write("setup.exe", bytes);
  qv::tls::SetPolicy({"", false});
  EXPECT_EQ(kNoticeFailed, Run(Task(bytes)));
  EXPECT_FALSE(fs::exists(Target()));
  EXPECT_EQ(std::string::npos, AccessLog().find("GET /setup.exe"));
}

}  // namespace
}  // namespace rnv
