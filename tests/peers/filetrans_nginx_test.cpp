// The file-transfer receivers (libcurl and WinInet) against nginx over TLS with the test
// CA's certificate: a file of some MiB byte-exact, a partial file resumed with a range
// request (nginx answers 206 with the rest), a file that changed on the server between the
// two parts (the task's hash catches it), and a certificate that is not trusted.
#include <gtest/gtest.h>

#include <memory>

#include "filetrans/FTFileCurlRecver.h"
#include "filetrans/FTFileHttpRecver.h"
#include "../filetrans/TransferFixture.h"
#include "testkit/RealServer.h"

namespace wirelane::test {
namespace {

constexpr size_t kSize = 3 * 1024 * 1024 + 331;
constexpr size_t kHead = 1024 * 1024;

enum class Kind { Curl, WinInet };

class NginxReceivers : public TransferFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    TESTKIT_NEED_SERVER(NginxSetup());
    TransferFixture::SetUp();
    std::filesystem::create_directories(served.path() / "serv");
    nginx = std::make_unique<testkit::RealServer>(NginxSetup());
    ASSERT_TRUE(nginx->Started()) << nginx->Error() << "\n" << nginx->Log();
  }
  void TearDown() override {
    if (receiver) {
      receiver->StopAndRelease();
      receiver.reset();
    }
    if (nginx && HasFailure()) std::cout << nginx->Log();
    nginx.reset();
    TransferFixture::TearDown();
  }
  testkit::ServerSetup NginxSetup() {
    const auto& cert = testkit::TestCA::Shared().LocalhostCert();
    return testkit::NginxTlsSetup(served.path(), cert.certPath, cert.keyPath);
  }
  // The file that the download of the service id "fs-down" gets.
  void Serve(const std::string& bytes) { served.Write("serv/fs-down", bytes); }
  // Starts the receiver of the test's kind on a task; a partial file of `held` bytes is
  // continued with a range.
  CTaskRecverWithTaskInfo* Receive(const std::filesystem::path& local, const std::string& bytes, int64_t held = 0,
                                   const std::string& hash = "") {
    CTaskRecverWithTaskInfo* task = NewRecvTask(local, bytes, held, hash);
    task->ranged = true;
    records::LocalRecord<NWOS_FR_StartInfo> start;
    HttpRecvStart(start.get(), "127.0.0.1:" + std::to_string(nginx->Port()));
    if (GetParam() == Kind::Curl)
      receiver = std::make_unique<CFTFileCurlRecver>();
    else
      receiver = std::make_unique<CFTFileHttpRecver>();
    EXPECT_EQ(receiver->Start(task, start.get()), 1);
    return task;
  }
  std::string AccessLog() { return testkit::RealServer::ReadText(nginx->Folder() / "access.log"); }

  testkit::TempFolder served{"qv-served"};
  std::unique_ptr<testkit::RealServer> nginx;
  std::unique_ptr<CFTFileRecver> receiver;
};

TEST_P(NginxReceivers, FetchesTheFileByteExact) {
  const std::string bytes = RandomBytes(kSize, 21);
  Serve(bytes);
  const auto local = folder.path() / "in" / "down.bin";
  Receive(local, bytes);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
  EXPECT_TRUE(ReadFile(local) == bytes);
}

TEST_P(NginxReceivers, ResumesAPartialFileWithARange) {
  const std::string bytes = RandomBytes(kSize, 22);
  Serve(bytes);
  const auto local = WriteLocal("down.bin", bytes.substr(0, kHead));
  CTaskRecverWithTaskInfo* task = Receive(local, bytes, kHead);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 0);
  EXPECT_EQ(result->status, FT_STATUS_RECV_DONE);
  EXPECT_TRUE(ReadFile(local) == bytes);
  EXPECT_EQ(task->transferred.load(), static_cast<int64_t>(kSize));
  // Only the rest travelled, as a part.
  EXPECT_NE(std::string::npos, AccessLog().find("\" 206 " + std::to_string(kSize - kHead) + " "));
}

TEST_P(NginxReceivers, AFileChangedBetweenThePartsFailsTheHashCheck) {
  const std::string before = RandomBytes(kSize, 23);
  const std::string after = RandomBytes(kSize, 24);
  Serve(after);
  const auto local = WriteLocal("down.bin", before.substr(0, kHead));
  // The task names the file as the server now holds it; the partial file is of the old one.
  Receive(local, after, kHead);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 208);
  EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
}

TEST_P(NginxReceivers, AnUntrustedCertificateFailsWithoutARequest) {
  qv::tls::SetPolicy({"", false});
  const std::string bytes = RandomBytes(64 * 1024, 25);
  Serve(bytes);
  const auto local = WriteLocal("down.bin", "partial");
  Receive(local, bytes, 7);
  const auto result = WaitFor(135);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->code, 209);
  EXPECT_EQ(result->status, FT_STATUS_RECV_FAILED);
  EXPECT_EQ(ReadFile(local), "partial");
  EXPECT_EQ(std::string::npos, AccessLog().find("/serv/fs-down"));
}

INSTANTIATE_TEST_SUITE_P(Receivers, NginxReceivers, ::testing::Values(Kind::Curl, Kind::WinInet),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::Curl ? "Curl" : "WinInet";
                         });

}  // namespace
}  // namespace wirelane::test
