// Downloads against nginx over TLS with the test CA's certificate: the libcurl download
// object and the WinInet stand-in fetch a file of some MiB byte-exact; the stand-in resumes
// with a range request guarded by the file's validator, and learns from a changed validator
// that the file must be fetched whole again; an untrusted certificate fails both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/http/CurlAsync.h"
#include "core/util/RefenceWrap.h"
#include "testkit/RealServer.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"
#include "wininet/wininet.h"

namespace wirelane {
namespace {

// A temporary folder is served by nginx, and its file is fetched in two ways: the libcurl download
// pushes bytes into a Sink while the test waits, and the WinInet helpers pull them through request
// handles that the fixture collects. SetUp trusts the test CA and writes the file before nginx
// starts. The tests for a refused certificate replace that policy before they first connect.
constexpr size_t kSize = 3 * 1024 * 1024 + 211;
// The resumed part is 3145939 - 1048576 = 2097363 bytes long.
constexpr size_t kHead = 1024 * 1024;

std::string Payload(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The term i / 977 moves the pattern on by one every 977 bytes, as i * 131 alone would repeat
  // every 256. With seed 1, byte 0 is 1, byte 1 is 132 and byte 977 is 245, where it would be 244
  // without the term. Another seed changes every byte here.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xFF);
  return bytes;
}

class NginxDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESTKIT_NEED_SERVER(NginxSetup());
    qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), false});
    bytes = Payload(kSize, 1);
    files.Write("file.bin", bytes);
    nginx = std::make_unique<testkit::RealServer>(NginxSetup());
    ASSERT_TRUE(nginx->Started()) << nginx->Error() << "\n" << nginx->Log();
  }
  void TearDown() override {
    // Keep stores parents before children, so walking backwards closes each request before its
    // connection and session. The handles go before nginx stops.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) InternetCloseHandle(*it);
    nginx.reset();
    qv::tls::ReloadPolicy();
  }
  testkit::ServerSetup NginxSetup() {
    const auto& cert = testkit::TestCA::Shared().LocalhostCert();
    // nginx serves the folder itself, so a file rewritten during a test is what the next request
    // gets.
    return testkit::NginxTlsSetup(files.path(), cert.certPath, cert.keyPath);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(nginx->Port()) + "/file.bin"; }

  HINTERNET Keep(HINTERNET h) {
    // Null handles are passed through but not stored, so TearDown closes only handles that were
    // opened.
    if (h) handles.push_back(h);
    return h;
  }
  // A GET of the file with these extra header lines, sent; null when the send failed.
  HINTERNET Get(const std::string& headers) {
    HINTERNET internet = Keep(InternetOpenA("peers", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    HINTERNET connect =
        Keep(InternetConnectA(internet, "127.0.0.1", nginx->Port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    const char* accept[] = {"*/*", nullptr};
    // The reload flag asks for the file from the server rather than from a cache, so each status
    // and body comes from nginx.
    HINTERNET request = Keep(HttpOpenRequestA(connect, "GET", "/file.bin", "HTTP/1.1", nullptr, accept,
                                              INTERNET_FLAG_SECURE | INTERNET_FLAG_RELOAD, 0));
    if (!request) return nullptr;
    // Success means only that an answer came, whatever its status, so callers check the status
    // themselves.
    if (!HttpSendRequestA(request, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                          nullptr, 0)) {
      return nullptr;
    }
    return request;
  }
  static DWORD Status(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr);
    return status;
  }
  static std::string Header(HINTERNET request, const char* name) {
    char value[256];
    // The custom query uses one buffer both ways: the header's name goes in and its value comes
    // out over it. The size goes in as the capacity and comes back as the value's length. A header
    // that is absent or too long for the buffer gives an empty string.
    std::strncpy(value, name, sizeof value - 1);
    value[sizeof value - 1] = 0;
    DWORD size = sizeof value;
    if (!HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, value, &size, nullptr)) return {};
    return std::string(value, size);
  }
  static std::string ReadAll(HINTERNET request) {
    std::string body;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      DWORD read = 0;
      if (!InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
        ADD_FAILURE() << "read failed with " << GetLastError();
        return body;
      }
      if (read == 0) return body;
      body.append(buffer.data(), read);
    }
  }

  testkit::TempFolder files{"qv-served"};
  std::string bytes;
  std::unique_ptr<testkit::RealServer> nginx;
  std::vector<HINTERNET> handles;
};

class Sink : public CRefenceWrap<ICURLDownloadStream> {
 public:
  int32_t OnRecvData(const uint8_t* data, int32_t count) override {
    // Data arrives while the download runs on its own thread, so the lock guards the buffer
    // against a reader on the test's thread.
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    // Returning the full count reports that every byte was taken.
    return count;
  }
  bool IsStopped() override { return false; }
  std::string Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::string data_;
};

// The download's result once its thread ended.
int32_t CurlDownload(const std::string& url, Sink* sink) {
  auto* download = new CCURLDownload();
  if (!download->Open(false, nullptr, nullptr)) return -1;
  download->SetURL(url.c_str(), nullptr);
  download->Start(sink);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (download->running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both -1 (not opened) and -2 (still running after 120 seconds) lie outside libcurl's result
  // codes, which are not negative, so neither can pass for a transfer result.
  const int32_t result = download->running() ? -2 : download->result();
  download->Release();
  return result;
}

TEST_F(NginxDownloadTest, LibcurlFetchesTheFileByteExact) {
  auto* sink = new Sink();
  EXPECT_EQ(CURLE_OK, CurlDownload(Url(), sink));
  // Compared as a bool so that a mismatch prints the received size and not megabytes of binary
  // data.
  EXPECT_TRUE(sink->Data() == bytes) << sink->Data().size();
  sink->Release();
}

TEST_F(NginxDownloadTest, LibcurlRefusesAnUntrustedCertificate) {
  // Replaces the policy from SetUp before the download connects; TearDown reloads it.
  qv::tls::SetPolicy({"", false});
  auto* sink = new Sink();
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, CurlDownload(Url(), sink));
  EXPECT_TRUE(sink->Data().empty());
  sink->Release();
}

TEST_F(NginxDownloadTest, WinInetFetchesAndResumesWithARange) {
  HINTERNET whole = Get("");
  ASSERT_NE(nullptr, whole) << GetLastError();
  EXPECT_EQ(200u, Status(whole));
  const std::string etag = Header(whole, "ETag");
  // The validator goes back unchanged in If-Range below, so an empty one would make the resume
  // meaningless.
  ASSERT_FALSE(etag.empty());
  const std::string got = ReadAll(whole);
  ASSERT_EQ(kSize, got.size());
  EXPECT_TRUE(got == bytes);

  // A partial file of kHead bytes continues from there.
  HINTERNET rest = Get("Range: bytes=" + std::to_string(kHead) + "-\r\nIf-Range: " + etag + "\r\n");
  ASSERT_NE(nullptr, rest) << GetLastError();
  EXPECT_EQ(206u, Status(rest));
  // The last position is inclusive, hence the minus one: bytes 1048576-3145938/3145939.
  EXPECT_EQ("bytes " + std::to_string(kHead) + "-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize),
            Header(rest, "Content-Range"));
  EXPECT_TRUE(bytes.substr(0, kHead) + ReadAll(rest) == bytes);
}

TEST_F(NginxDownloadTest, WinInetLearnsThatTheFileChangedBetweenTheParts) {
  // Range ends are inclusive too: 0-1048575 is exactly kHead bytes.
  HINTERNET first = Get("Range: bytes=0-" + std::to_string(kHead - 1) + "\r\n");
  ASSERT_NE(nullptr, first) << GetLastError();
  EXPECT_EQ(206u, Status(first));
  const std::string etag = Header(first, "ETag");
  const std::string head = ReadAll(first);
  ASSERT_EQ(kHead, head.size());

  // The file is replaced (another size, so its validator differs whatever the clock says).
  const std::string changed = Payload(kSize + 1, 2);
  files.Write("file.bin", changed);
  HINTERNET rest = Get("Range: bytes=" + std::to_string(kHead) + "-\r\nIf-Range: " + etag + "\r\n");
  ASSERT_NE(nullptr, rest) << GetLastError();
  // The validator no longer matches: the whole new file comes, not a tail to append.
  EXPECT_EQ(200u, Status(rest));
  EXPECT_NE(etag, Header(rest, "ETag"));
  // Appending this body to the head already held would give a broken file, so a client must look
  // at the status before it appends.
  EXPECT_TRUE(ReadAll(rest) == changed);
}

TEST_F(NginxDownloadTest, WinInetRefusesAnUntrustedCertificate) {
  qv::tls::SetPolicy({"", false});
  // The send itself fails at the certificate, so there is no request handle and no status to read.
  EXPECT_EQ(nullptr, Get(""));
  // The log confirms it from the server's side: no request line for the file arrived.
  EXPECT_EQ(std::string::npos, testkit::RealServer::ReadText(nginx->Folder() / "access.log").find("GET /file.bin"));
}

}  // namespace
}  // namespace wirelane
