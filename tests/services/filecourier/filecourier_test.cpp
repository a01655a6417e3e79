// Filecourier against a scripted file server on loopback: uploads and downloads byte-exact over
// both transports, resume, retries, refusals, and the outcome it reports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "../support/TestFolder.h"
#include "FileHttpTransports.h"
#include "filecourier/filecourier.h"
#include "testkit/Bytes.h"
#include "testkit/FileSizeLimit.h"
#include "testkit/HttpServer.h"
#include "testkit/LyingFileServer.h"
#include "testkit/Proxies.h"
#include "testkit/TestCA.h"
#include "wininet/tlspolicy.h"

namespace {

using testkit::RandomBytes;
using testkit::ReadFile;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller starts a transfer on it. An existing file is emptied first.
// Folders are not made here: tests that write below a new folder call create_directories before.
void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file server: the offset query, the ranged multipart upload and the ranged download.
class FileServer {
 public:
  // What one upload request carried, split so that the tests can compare the multipart frame apart
  // from the payload. When the frame can't be found, head and tail stay empty and bytes stays 0;
  // only the two header fields are filled.
  struct Chunk {
    std::string contentRange;
    std::string contentType;
    std::string head;
    std::string tail;
    size_t bytes = 0;
  };

  // The handlers capture this, so the server object has to stay where it was built; the mutex
  // member already rules out copying and moving it.
  explicit FileServer(testkit::HttpServerOptions options = {}) : server(options) {
    // Answers from the live state unless a test has set queryReply. The lock is taken here because
    // OffsetReply reads received and size without taking it.
    server.Route("POST", "/query", [this](const testkit::HttpRequest&) {
      std::lock_guard<std::mutex> lock(mutex);
      return Json(queryReply.empty() ? OffsetReply() : queryReply);
    });
    // No lock in this handler: OnChunk takes the mutex itself, and a std::mutex can't be locked
    // twice by the same thread.
    server.Route("POST", "/upload", [this](const testkit::HttpRequest& request) { return OnChunk(request); });
    // Serves download from the requested offset to its end, or whole when the request has no RANGE
    // header. It runs without the mutex.
    server.Route("*", "/file", [this](const testkit::HttpRequest& request) {
      testkit::HttpResponse response;
      const std::string range = request.Header("RANGE");
      size_t from = 0;
      // The number starts after the six characters of "bytes=" and stoull stops at the dash, so
      // "bytes=300-" gives 300.
      if (range.rfind("bytes=", 0) == 0) from = std::stoull(range.substr(6));
      // The min keeps substr from throwing on an offset past the end; such a request gets an empty
      // body.
      response.body = download.substr(std::min(from, download.size()));
      return response;
    });
  }

  // Callers hold the mutex. With size 200000 and 65536 bytes received it gives
  // {"code":0,"result":"incomplete","offset":65536}. The result is "complete" only when the two
  // counts are equal, which is also so when both are 0, so an upload test has to set size first.
  std::string OffsetReply() const {
    return R"({"code":0,"result":")" + std::string(received.size() == size ? "complete" : "incomplete") +
           R"(","offset":)" + std::to_string(received.size()) + "}";
  }

  static testkit::HttpResponse Json(const std::string& body) {
    testkit::HttpResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
  }

  // Takes one multipart range apart, records it and appends its payload to received. Ranges that
  // are refused are recorded in chunks too. The answer is built after the append, so it carries
  // the new offset, and "complete" after the last range.
  testkit::HttpResponse OnChunk(const testkit::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    Chunk chunk;
    chunk.contentRange = request.Header("Content-Range");
    chunk.contentType = request.Header("Content-Type");
    const size_t headEnd = request.body.find("\r\n\r\n");
    // The search runs from the end because the payload is binary and may itself hold this
    // sequence; the last one found belongs to the closing boundary line.
    const size_t tailStart = request.body.rfind("\r\n----");
    // The last condition catches a closing line that overlaps the blank line. In "\r\n\r\n----"
    // the tail is found at headEnd + 2, and the payload length computed below would wrap around,
    // being unsigned. An empty payload still passes, with tailStart equal to headEnd + 4.
    if (headEnd == std::string::npos || tailStart == std::string::npos || tailStart < headEnd + 4) {
      chunks.push_back(chunk);
      return Json(R"({"code":1,"error_code":5})");
    }
    chunk.head = request.body.substr(0, headEnd + 4);
    chunk.tail = request.body.substr(tailStart);
    const std::string bytes = request.body.substr(headEnd + 4, tailStart - headEnd - 4);
    chunk.bytes = bytes.size();
    chunks.push_back(chunk);
    // Reads only the start of the range: "131072-196608/1000000" gives 131072, as stoull stops at
    // the dash.
    const size_t start = std::stoull(chunk.contentRange);
    // A range is taken only if it starts exactly where received ends. A gap or a repeated range is
    // refused and leaves received as it was, so what the uploads deliver can't be reordered or
    // doubled unnoticed.
    if (start != received.size()) return Json(R"({"code":1,"error_code":1010})");
    received += bytes;
    return Json(OffsetReply());
  }

  // Held by the query and chunk handlers while they use the upload's fields. The /file handler
  // doesn't take it, so download has to be set before a request for it can run.
  std::mutex mutex;
  size_t size = 0;            // the size of the file being uploaded
  std::string received;       // what the uploads delivered
  std::string queryReply;     // replaces the query's answer when set
  // In order of arrival, refused and unreadable ranges included.
  std::vector<Chunk> chunks;
  std::string download;       // the file that /file serves
  // Declared last, so it is destroyed first, while the fields its handlers use still exist.
  testkit::HttpServer server;
};

// What one courier's callbacks reported, in the order they came, and the cancel flag it polls. Its
// address is the user pointer of the three callbacks below.
struct Observed {
  std::vector<int> events;
  std::vector<int64_t> positions;
  // Also read by the WinInet transport's watch thread.
  std::atomic<bool> cancel{false};
};

bool OnCancel(void* user) { return static_cast<Observed*>(user)->cancel; }
void OnNotify(int event, void* user) { static_cast<Observed*>(user)->events.push_back(event); }
// Joins the two halves of a 64-bit position: high 1 and low 5 give 4294967301. The high half is
// widened before the shift, since shifting a 32-bit value by 32 is undefined.
int OnProgress(uint32_t low, uint32_t high, void* context) {
  static_cast<Observed*>(context)->positions.push_back(static_cast<int64_t>((uint64_t{high} << 32) | low));
  return 0;
}

// One CFilecourier with its callbacks attached. The instance keeps the address of observed, so a
// Courier is not moved once built. An instance has a limited number of tries, so tests use a new
// Courier for each independent transfer.
struct Courier {
  explicit Courier(HTTP_TRANS_METHOD method) : instance(CFilecourier::NewInstance(method)) {
    instance->SetCancelCallback(OnCancel, &observed);
    instance->SetNotifyCallback(OnNotify, &observed);
    instance->AddProgressCallback(OnProgress, &observed);
  }
  // The instance is freed in the destructor's body, before the members are destroyed, so observed
  // outlives it.
  ~Courier() { CFilecourier::FreeInstance(instance); }
  // The text belongs to the instance: it is copied into raw first and only then handed back
  // through FreeString. raw stays available for checks on the text itself that the parsed value
  // can't show.
  Json::Value Status(bool withErrors) {
    char* text = instance->GetStatusInfoAsJson(withErrors);
    raw = text;
    instance->FreeString(text);
    Json::Value value;
    Json::Reader().parse(raw, value);
    return value;
  }
  CFilecourier* instance;
  Observed observed;
  std::string raw;
};

// What differs between the transports on the wire and in the status. The boundary is stored
// without dashes: the Content-Type header puts two before it, and the lines in the body put four,
// the usual two of a delimiter plus the two that belong to the value.
struct TransportCase {
  const char* name;
  HTTP_TRANS_METHOD method;
  const char* boundary;
  const char* methodName;
};

const TransportCase kTransports[] = {
    {"libcurl", HTTP_TRANS_CURL, "F89CD24A-CC9D-4977-BEAD-E2F39FC0726E", "CURL"},
    {"WinInet", HTTP_TRANS_WININET, "MULTI-PARTS-FORM-DATA-BOUNDARY", "winInet"},
};

// GoogleTest builds a new fixture for each test, so folder and server start empty. Loops inside
// one test share both, and have to clear or rename what an earlier pass left.
class FilecourierTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_.File(name); }
  qvtest::TestFolder folder_;
  FileServer files_;
};

TEST_F(FilecourierTest, UploadsArriveByteExactInRangedMultipartChunks) {
  for (const TransportCase& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    const std::string content = RandomBytes(200000, 7);
    // The space and the ampersand are there to show how the name is written into the part's
    // header.
    const std::string path = Path("up load&.bin");
    WriteFile(path, content);
    {
      // The second transport uses the same server. Without this reset received would still hold
      // 200000 bytes, the query would answer "complete", and no range would be sent.
      std::lock_guard<std::mutex> lock(files_.mutex);
      files_.size = content.size();
      files_.received.clear();
      files_.chunks.clear();
    }
    Courier courier(transport.method);
    ASSERT_EQ(0, courier.instance->Upload(path.c_str(), content.size(), files_.server.Url("/upload").c_str(),
                                          files_.server.Url("/query").c_str()));
    EXPECT_EQ(content, files_.received);
    ASSERT_FALSE(files_.chunks.empty());
    const FileServer::Chunk& first = files_.chunks[0];
    // The end of the range is exclusive: 0-65536 is the first 65536 bytes, followed by the size of
    // the file.
    EXPECT_EQ("0-65536/200000", first.contentRange);
    EXPECT_EQ(std::string("multipart/form-data; charset=utf-8; boundary=--") + transport.boundary, first.contentType);
    // The filename is the full local path, with "&" written as "&amp;" and the space left as it
    // is.
    EXPECT_EQ(std::string("----") + transport.boundary +
                  "\r\nContent-Disposition: form-data; name=\"httpfile\"; filename=\"" +
                  Path("up load&amp;.bin") + "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
              first.head);
    EXPECT_EQ(std::string("\r\n----") + transport.boundary + "--\r\n", first.tail);
    // One event for the upload as a whole, although it took several ranges.
    EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
    ASSERT_FALSE(courier.observed.positions.empty());
    EXPECT_EQ(200000, courier.observed.positions.back());
    const Json::Value status = courier.Status(false);
    EXPECT_TRUE(status["http_file_succeed"].asBool());
    EXPECT_EQ(transport.methodName, status["http_file_method"].asString());
    // This member counts tries, the first one included, so a transfer that succeeds at once shows
    // 1.
    EXPECT_EQ(1, status["http_file_retries"].asInt());
    EXPECT_EQ(200000, status["http_file_size"].asInt());
    EXPECT_EQ(path, status["http_file_path"].asString());
    EXPECT_TRUE(status.isMember("http_file_speed"));
    EXPECT_FALSE(status.isMember("http_file_err_code"));
  }
}

TEST_F(FilecourierTest, AnUploadStartsAtTheOffsetTheServerHolds) {
  const std::string content = RandomBytes(1000000, 3);
  const std::string path = Path("big.bin");
  WriteFile(path, content);
  files_.size = content.size();
  // Two ranges of 65536 bytes are already held, so the query answers offset 131072. An upload that
  // started at 0 anyway would be refused by OnChunk, and its first recorded range would show it.
  files_.received = content.substr(0, 131072);
  Courier courier(HTTP_TRANS_CURL);
  ASSERT_EQ(0, courier.instance->Upload(path.c_str(), content.size(), files_.server.Url("/upload").c_str(),
                                        files_.server.Url("/query").c_str()));
  EXPECT_EQ(content, files_.received);
  ASSERT_FALSE(files_.chunks.empty());
  // The first range starts at the held offset and ends at 131072 + 65536 = 196608.
  EXPECT_EQ("131072-196608/1000000", files_.chunks[0].contentRange);
}

TEST_F(FilecourierTest, AFileTheServerAlreadyHoldsCompletesWithoutAChunk) {
  const std::string content = RandomBytes(1000, 4);
  const std::string path = Path("done.bin");
  WriteFile(path, content);
  files_.size = content.size();
  // With received as long as size, the query answers "complete".
  files_.received = content;
  Courier courier(HTTP_TRANS_CURL);
  ASSERT_EQ(0, courier.instance->Upload(path.c_str(), content.size(), files_.server.Url("/upload").c_str(),
                                        files_.server.Url("/query").c_str()));
  EXPECT_TRUE(files_.chunks.empty());
  EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
  // The caller still gets one progress report, at the full size, though nothing was sent.
  EXPECT_EQ((std::vector<int64_t>{1000}), courier.observed.positions);
}

// A query answer and how the upload has to end on it. code is what GetLastErrorCode returns; text
// is a piece looked for within the reported message.
struct QueryFailure {
  const char* reply;
  int tries;  // with method -1: only codes 1 and 2 are tried again
  int code;
  const char* text;
};

// The server's own numbers are mapped: 1000, 1011 and 1012 become 7, 8 and 9, and end the upload
// after one try. An answer without "code" fails even though its result says "complete", and is the
// one case here that gets a second try.
TEST_F(FilecourierTest, QueryRepliesThatRefuseEndTheUploadWithTheirCodes) {
  const QueryFailure failures[] = {
      {R"({"code":1,"error_code":1000})", 1, 7, "Server return error: 1000"},
      {R"({"code":1,"error_code":1011})", 1, 8, "Server return error: 1011"},
      {R"({"code":1,"error_code":1012})", 1, 9, "Server return error: 1012"},
      {R"({"result":"complete"})", 2, 2, "Server return error: 0"},
      {"not json", 1, 0x7fffffff, "parse json data error"},
  };
  const std::string path = Path("f.bin");
  WriteFile(path, RandomBytes(500, 1));
  files_.size = 500;
  for (const QueryFailure& failure : failures) {
    SCOPED_TRACE(failure.reply);
    files_.queryReply = failure.reply;
    // A new instance for each answer, so that the try count starts at 0. The alternating method
    // allows a second try over the other transport, which is what makes a count of 1 mean
    // something.
    Courier courier(HTTP_TRANS_ALTERNATE);
    EXPECT_EQ(-1, courier.instance->Upload(path.c_str(), 500, files_.server.Url("/upload").c_str(),
                                           files_.server.Url("/query").c_str()));
    EXPECT_EQ(failure.tries, courier.instance->GetTryCount());
    EXPECT_EQ(failure.code, courier.instance->GetLastErrorCode());
    const Json::Value status = courier.Status(true);
    EXPECT_FALSE(status["http_file_succeed"].asBool());
    EXPECT_FALSE(status.isMember("http_file_speed"));
    // Methods and codes are listed per try, joined by semicolons: two tries with code 2 give
    // "CURL;winInet" and "2;2".
    EXPECT_EQ(failure.tries == 2 ? "CURL;winInet" : "CURL", status["http_file_method"].asString());
    const std::string codes = std::to_string(failure.code);
    EXPECT_EQ(failure.tries == 2 ? codes + ";" + codes : codes, status["http_file_err_code"].asString());
    EXPECT_NE(std::string::npos, status["http_file_err_msg"].asString().find(failure.text));
  }
  // Checked once after the loop: none of the refusals let a range through.
  EXPECT_TRUE(files_.chunks.empty());
}

TEST_F(FilecourierTest, AServerThatHoldsNothingUsableRestartsTheUploadAtZero) {
  const std::string content = RandomBytes(3000, 5);
  const std::string path = Path("r.bin");
  WriteFile(path, content);
  files_.size = content.size();
  // Unlike the refusals above, this answer doesn't end the upload, which goes on from offset 0. It
  // replaces only the query's answer; ranges are still answered from the live state.
  files_.queryReply = R"({"code":1,"error_code":1010})";
  Courier courier(HTTP_TRANS_WININET);
  ASSERT_EQ(0, courier.instance->Upload(path.c_str(), content.size(), files_.server.Url("/upload").c_str(),
                                        files_.server.Url("/query").c_str()));
  EXPECT_EQ(content, files_.received);
  // The file is smaller than one range of 65536 bytes, so the range ends at the file's size.
  EXPECT_EQ("0-3000/3000", files_.chunks.at(0).contentRange);
}

TEST_F(FilecourierTest, AMissingLocalFileIsNotTriedAgain) {
  Courier courier(HTTP_TRANS_ALTERNATE);
  // Keeps the query's answer at "incomplete": with size left at 0 and nothing received, the server
  // would call the upload complete.
  files_.size = 10;
  const std::string path = Path("missing.bin");
  EXPECT_EQ(-1, courier.instance->Upload(path.c_str(), 10, files_.server.Url("/upload").c_str(),
                                         files_.server.Url("/query").c_str()));
  // The alternating method had a second try left; a local file that can't be opened ends the
  // upload without using it.
  EXPECT_EQ(1, courier.instance->GetTryCount());
  EXPECT_EQ(FILECOURIER_ERROR_LOCAL_FILE, courier.instance->GetLastErrorCode());
  EXPECT_EQ("open file error", courier.Status(true)["http_file_err_msg"].asString());
}

TEST_F(FilecourierTest, DownloadsArriveByteExactWithTheirRangeLine) {
  for (const TransportCase& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    files_.download = RandomBytes(70000, 9);
    // The server is shared by both passes, and the request count below is meant for one transport.
    files_.server.ClearRequests();
    // A download from offset 0 replaces whatever the local file held.
    const std::string path = Path("sub/dir/down.bin");
    std::filesystem::create_directories(Path("sub/dir"));
    // The old file is longer than the download, 90000 bytes against 70000, so a file that was
    // overwritten but not cut would keep 20000 stale bytes.
    WriteFile(path, RandomBytes(90000, 1));
    Courier courier(transport.method);
    ASSERT_EQ(0, courier.instance->Download(path.c_str(), files_.download.size(), 0,
                                            files_.server.Url("/file").c_str(), "unused"));
    EXPECT_EQ(files_.download, ReadFile(path));
    const auto requests = files_.server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    // The range line is sent even when the download starts at 0.
    EXPECT_EQ("bytes=0-", requests[0].Header("RANGE"));
    EXPECT_EQ("Mozilla/4.0 (compatible; )", requests[0].Header("User-Agent"));
    EXPECT_EQ(std::string("multipart/form-data; charset=utf-8; boundary=--") + transport.boundary,
              requests[0].Header("Content-Type"));
    EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
    EXPECT_EQ(70000, courier.observed.positions.back());
    std::filesystem::remove(path);
  }
}

// Downloads that start together into a folder none of them found: whichever makes the folder,
// every one of them writes its file.
TEST_F(FilecourierTest, DownloadsStartingTogetherIntoANewFolderAllArrive) {
  // Each round uses a new folder name, because the downloads can only compete to make a folder
  // that doesn't exist yet; 20 rounds of 8 give that many chances for the overlap.
  files_.download = RandomBytes(2000, 12);
  constexpr int kAtOnce = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Holds the threads until all eight have built their courier, so that the downloads start
    // close together. It is declared before runs: the futures are destroyed first, and a future
    // from std::async waits for its thread, so none can outlive the latch.
    std::latch go(kAtOnce);
    std::vector<std::future<int>> runs;
    for (int i = 0; i < kAtOnce; ++i) {
      const std::string path = Path("new" + std::to_string(round) + "/f" + std::to_string(i) + ".bin");
      // path is copied because the loop variable is gone before the thread uses it; the rest is
      // captured by reference and outlives the runs.
      runs.push_back(std::async(std::launch::async, [&, path] {
        Courier courier(HTTP_TRANS_CURL);
        go.arrive_and_wait();
        return courier.instance->Download(path.c_str(), files_.download.size(), 0, files_.server.Url("/file").c_str(),
                                          "unused");
      }));
    }
    for (auto& run : runs) EXPECT_EQ(0, run.get());
  }
}

// A download is complete only when the file's bytes, and no others, are on disk: a server's
// declared length never shortens the file, what it sends beyond the file is not written, and
// a file that takes no more bytes fails the download as a local file error.
TEST_F(FilecourierTest, ADownloadIsCompleteOnlyWithTheFilesBytesOnDisk) {
  const std::string bytes = RandomBytes(60000, 12);
  struct Case {
    const char* name;
    testkit::SizeLie lie;
    uint64_t extra;
    bool limited;  // the process's file size limit stops the file at 10000 bytes
    int result;
    int code;  // GetLastErrorCode after a failure
  } cases[] = {
      {"declares less than it sends", testkit::SizeLie::DeclaresLess, 20000, false, -1, 0},
      {"sends more than the file", testkit::SizeLie::SendsBeyond, 1 << 20, false, 0, 0},
      {"sends without end", testkit::SizeLie::Endless, 64ull << 20, false, 0, 0},
      {"a file that takes no more", testkit::SizeLie::SendsBeyond, 0, true, -1, FILECOURIER_ERROR_LOCAL_FILE},
  };
  // Gives each combination its own file name, so none starts with bytes left by the one before.
  int round = 0;
  for (const TransportCase& transport : kTransports) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(transport.name) + ": " + c.name);
      testkit::LyingFileServer server(bytes, c.lie, c.extra, false);
      const std::string path = Path("lied/" + std::to_string(round++) + ".bin");
      Courier courier(transport.method);
      int result = 0;
      {
        // The limit counts for the whole process, so it lives only in this block and is lifted
        // before the checks below run.
        std::optional<testkit::FileSizeLimit> limit;
        if (c.limited) limit.emplace(10000);
        result = courier.instance->Download(path.c_str(), bytes.size(), 0,
                                            (server.BaseUrl() + "/serv/f?action=download").c_str(), nullptr);
      }
      EXPECT_EQ(c.result, result);
      const std::string held = ReadFile(path);
      if (c.result == 0) {
        // Compared as a bool so that a mismatch prints the length and not 60000 binary bytes.
        EXPECT_TRUE(held == bytes) << held.size();
      } else {
        // A failed download may leave a file, but it has to be a shorter, correct beginning of the
        // real one.
        EXPECT_LT(held.size(), bytes.size());
        EXPECT_TRUE(held == bytes.substr(0, held.size()));
      }
      // A code of 0 in the table means that the code is not checked, not that 0 is expected.
      if (c.code != 0) {
        EXPECT_EQ(c.code, courier.instance->GetLastErrorCode());
        // rfind with position 0 tests only the start of the text, as what follows the prefix is
        // left open.
        EXPECT_EQ(0u, courier.Status(true)["http_file_err_msg"].asString().rfind("write file error: ", 0));
      }
    }
  }
}

TEST_F(FilecourierTest, ASecondTryResumesWhereTheFirstOneStopped) {
  files_.download = RandomBytes(5000, 11);
  int served = 0;
  // The first answer breaks off after 300 bytes; later ones serve the range asked for.
  files_.server.RouteConnection("POST", "/file", [&](testkit::Connection& connection, const testkit::HttpRequest& r) {
    std::string range = r.Header("RANGE");
    const size_t from = std::stoull(range.substr(6));
    const std::string body = files_.download.substr(from);
    // The length names the whole remaining body even for the first answer, which promises 5000
    // bytes and closes after 300. That makes it a broken transfer and not a short file.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (served++ == 0) {
      connection.Write(head + body.substr(0, 300));
      connection.Close();
      return;
    }
    connection.Write(head + body);
    connection.Close();
  });
  const std::string path = Path("resume/file.bin");
  Courier courier(HTTP_TRANS_ALTERNATE);
  // The caller passes offset 0 once; the second try works out its own start from what the first
  // one wrote.
  ASSERT_EQ(0, courier.instance->Download(path.c_str(), files_.download.size(), 0,
                                          files_.server.Url("/file").c_str(), nullptr));
  EXPECT_EQ(files_.download, ReadFile(path));
  const auto requests = files_.server.Requests();
  ASSERT_EQ(2u, requests.size());
  // The second request starts after the 300 bytes already held, so only 4700 are sent again.
  EXPECT_EQ("bytes=300-", requests[1].Header("RANGE"));
  EXPECT_EQ(2, courier.instance->GetTryCount());
  const Json::Value status = courier.Status(true);
  EXPECT_EQ("CURL;winInet", status["http_file_method"].asString());
  // Only the try that failed adds a code, so there is one entry here although two methods are
  // listed.
  EXPECT_EQ("2", status["http_file_err_code"].asString());
  EXPECT_EQ("refer to error code", status["http_file_err_msg"].asString());
  EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_FAILED, FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
}

TEST_F(FilecourierTest, ACompleteLocalFileEndsTheDownloadWithoutARequest) {
  files_.download = RandomBytes(400, 2);
  const std::string path = Path("have/it.bin");
  std::filesystem::create_directories(Path("have"));
  WriteFile(path, files_.download);
  Courier courier(HTTP_TRANS_CURL);
  // The offset equals the size, so nothing is left to fetch; the caller still gets success and the
  // completion event.
  ASSERT_EQ(0, courier.instance->Download(path.c_str(), 400, 400, files_.server.Url("/file").c_str(), nullptr));
  EXPECT_TRUE(files_.server.Requests().empty());
  EXPECT_EQ(files_.download, ReadFile(path));
  EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
}

TEST_F(FilecourierTest, AnOffsetBeyondTheSizeStartsOverWithoutKeepingOldBytes) {
  files_.download = RandomBytes(1000, 6);
  const std::string path = Path("over/it.bin");
  std::filesystem::create_directories(Path("over"));
  // Bytes that were kept would show as extra length: the download appended to this text would be
  // longer than 1000 bytes. The second transport starts with the file the first one wrote, where
  // appending would give 2000.
  WriteFile(path, "old content that must not stay");
  for (const TransportCase& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    Courier courier(transport.method);
    ASSERT_EQ(0, courier.instance->Download(path.c_str(), 1000, 5000, files_.server.Url("/file").c_str(), nullptr));
    EXPECT_EQ(files_.download, ReadFile(path));
  }
}

TEST_F(FilecourierTest, RefusedDownloadsFailWithCodeSeven) {
  struct Refusal {
    int status;
    const char* text;
  };
  for (const Refusal refusal : {Refusal{401, "Server return error: 401->1000"},
                                Refusal{404, "Server return error: 404->1010"}}) {
    // Registered again for each status. The handler refers to the loop's variable, so it may only
    // be called within the same pass, as it is here.
    files_.server.Route("*", "/refuse", [&](const testkit::HttpRequest&) {
      testkit::HttpResponse response;
      response.status = refusal.status;
      response.body = "{\"error\":1}";
      return response;
    });
    for (const TransportCase& transport : kTransports) {
      SCOPED_TRACE(std::string(transport.name) + " " + std::to_string(refusal.status));
      Courier courier(transport.method);
      EXPECT_EQ(-1, courier.instance->Download(Path("no/file.bin").c_str(), 10, 0,
                                               files_.server.Url("/refuse").c_str(), nullptr));
      EXPECT_EQ(FILECOURIER_ERROR_REFUSED, courier.instance->GetLastErrorCode());
      // The message names the HTTP status and the server error it is treated as: 401 becomes 1000
      // and 404 becomes 1010.
      EXPECT_EQ(refusal.text, courier.Status(true)["http_file_err_msg"].asString());
      // libcurl's refusals send no event; WinInet's send the failure.
      EXPECT_EQ(transport.method == HTTP_TRANS_CURL ? std::vector<int>{} : std::vector<int>{FILECOURIER_EVENT_FAILED},
                courier.observed.events);
    }
  }
}

TEST_F(FilecourierTest, ACancelBeforeTheFirstTryMakesNoRequest) {
  Courier courier(HTTP_TRANS_ALTERNATE);
  // Set before either call. The local file doesn't exist, yet the code below is not the local file
  // error: the cancel is seen before the file is looked at.
  courier.observed.cancel = true;
  EXPECT_EQ(-1, courier.instance->Upload(Path("x").c_str(), 1, files_.server.Url("/upload").c_str(),
                                         files_.server.Url("/query").c_str()));
  EXPECT_EQ(-1, courier.instance->Download(Path("x").c_str(), 1, 0, files_.server.Url("/file").c_str(), nullptr));
  // A cancelled call uses up no try, even after both calls on the same instance.
  EXPECT_EQ(0, courier.instance->GetTryCount());
  EXPECT_EQ(FILECOURIER_ERROR_UNSPECIFIED, courier.instance->GetLastErrorCode());
  EXPECT_TRUE(files_.server.Requests().empty());
  const Json::Value status = courier.Status(false);
  EXPECT_EQ(0, status["http_file_retries"].asInt());
  EXPECT_EQ("", status["http_file_method"].asString());
  // Read from the raw text, as parsing drops the newline that ends it.
  EXPECT_EQ('\n', courier.raw.back());
}

TEST_F(FilecourierTest, AnInstanceWhoseTriesAreUsedMakesNoFurtherRequest) {
  files_.download = RandomBytes(100, 8);
  // A single transport gives the instance one try, and a successful transfer spends it. The second
  // call then fails without reaching the server.
  Courier courier(HTTP_TRANS_WININET);
  ASSERT_EQ(0, courier.instance->Download(Path("a/b.bin").c_str(), 100, 0, files_.server.Url("/file").c_str(), ""));
  EXPECT_EQ(-1, courier.instance->Download(Path("a/c.bin").c_str(), 100, 0, files_.server.Url("/file").c_str(), ""));
  EXPECT_EQ(1u, files_.server.Requests().size());
}

TEST_F(FilecourierTest, WithLibcurlSwitchedOffItsTransportsFailAtOnce) {
  folder_.WriteIni("[TEST]\nfile_curl_enable=0\n");
  Courier courier(HTTP_TRANS_CURL);
  // The file exists, so the failure can't come from a missing local file.
  WriteFile(Path("f.bin"), "abc");
  EXPECT_EQ(-1, courier.instance->Upload(Path("f.bin").c_str(), 3, files_.server.Url("/upload").c_str(),
                                         files_.server.Url("/query").c_str()));
  // A second instance, so that the download's failure can't come from a try the upload used.
  Courier receiver(HTTP_TRANS_CURL);
  EXPECT_EQ(-1, receiver.instance->Download(Path("d/f.bin").c_str(), 3, 0, files_.server.Url("/file").c_str(), ""));
  for (Courier* used : {&courier, &receiver}) {
    EXPECT_EQ(FILECOURIER_ERROR_UNSPECIFIED, used->instance->GetLastErrorCode());
    EXPECT_EQ("curl is disabled", used->Status(true)["http_file_err_msg"].asString());
    // A switched-off transport sends no failure event; the caller learns of it from the result and
    // the status.
    EXPECT_TRUE(used->observed.events.empty());
  }
  EXPECT_TRUE(files_.server.Requests().empty());
}

TEST_F(FilecourierTest, HttpsFileServersMustPresentATrustedCertificate) {
  testkit::HttpServerOptions options;
  options.tls = true;
  FileServer secure(options);
  secure.download = RandomBytes(2000, 12);
  for (const TransportCase& transport : kTransports) for (bool trusted : {false, true}) {
    SCOPED_TRACE(std::string(transport.name) + (trusted ? " trusted" : " untrusted"));
    // Set before the courier is built. The two passes differ only in whether the policy names the
    // shared test CA; the insecure flag stays false in both.
    qv::tls::SetPolicy({trusted ? testkit::TestCA::Shared().CaPemPath().string() : std::string(), false});
    Courier courier(transport.method);
    const std::string path = Path(std::string("t/") + transport.name + (trusted ? "yes.bin" : "no.bin"));
    EXPECT_EQ(trusted ? 0 : -1,
              courier.instance->Download(path.c_str(), 2000, 0, secure.server.Url("/file").c_str(), nullptr));
    if (trusted) {
      EXPECT_EQ(secure.download, ReadFile(path));
    }
  }
  // Ends the policy set in the loop, so that it doesn't carry over to later tests. The loop uses
  // EXPECT because a failed ASSERT would return from the test and skip this line.
  qv::tls::ReloadPolicy();
}

TEST_F(FilecourierTest, OnlyAnInsecurePolicyLetsAnUntrustedFileServerThrough) {
  testkit::HttpServerOptions options;
  options.tls = true;
  // A CA of its own, apart from the shared one that the policy names, so the server's certificate
  // doesn't lead to a CA the client accepts.
  testkit::TestCA untrusted;
  options.cert = untrusted.LocalhostCert();
  FileServer secure(options);
  secure.download = RandomBytes(2500, 17);
  for (const TransportCase& transport : kTransports) {
    for (bool insecure : {false, true}) {
      SCOPED_TRACE(std::string(transport.name) + (insecure ? " insecure" : " strict"));
      // The CA is the same in both passes and only the flag changes, so the flag alone accounts
      // for the different results.
      qv::tls::SetPolicy({testkit::TestCA::Shared().CaPemPath().string(), insecure});
      Courier courier(transport.method);
      const std::string path = Path(std::string("i/") + transport.name + (insecure ? "1" : "0"));
      EXPECT_EQ(insecure ? 0 : -1,
                courier.instance->Download(path.c_str(), 2500, 0, secure.server.Url("/file").c_str(), nullptr));
    }
  }
  qv::tls::ReloadPolicy();
}

// The step is the speed in bytes per second. 65536 bytes in 1500 ms are 43690 a second, added to
// the chunk. 1000000 bytes in 4000 ms are 250000 a second, taken off, which leaves 750000. 65536
// bytes in 4000 ms would drop to 49152, but the size doesn't go below 65536. An elapsed time of 0
// counts as 1 ms, which avoids a division by zero and gives 65536000 a second.
TEST(FilecourierChunks, TheWinInetChunkSizeFollowsTheMeasuredSpeed) {
  struct Case {
    int64_t chunk, length, elapsed, expected;
  };
  for (const Case& c : {Case{65536, 65536, 1500, 65536 + 43690}, Case{65536, 65536, 4000, 65536},
                        Case{1000000, 1000000, 4000, 750000}, Case{65536, 65536, 2500, 65536},
                        Case{65536, 65536, 0, 65536 + 65536000}})
    EXPECT_EQ(c.expected, filecourier::CFileHttpSend::AdaptChunkSize(c.chunk, c.length, c.elapsed)) << c.elapsed;
}

TEST(FilecourierLibrary, TheClassSurfaceIsExported) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the test looks
  // at the one this program runs with and never loads another.
  void* library = dlopen("libFilecourier.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, library);
  // These are mangled names, which spell out the parameter types: renaming the enum or changing a
  // signature changes the symbol and fails here. The vtable is checked as well, because code that
  // uses the class may need it.
  EXPECT_NE(nullptr, dlsym(library, "_ZN12CFilecourier11NewInstanceE17HTTP_TRANS_METHOD"));
  EXPECT_NE(nullptr, dlsym(library, "_ZN12CFilecourier12FreeInstanceEPS_"));
  EXPECT_NE(nullptr, dlsym(library, "_ZTV12CFilecourier"));
  // An internal class's method has to stay out of the exported symbols.
  EXPECT_EQ(nullptr, dlsym(library, "_ZN11filecourier12CFileCurlRecv8DownloadEPKclllS2_"));
  // Gives back the reference that dlopen took; the library stays loaded, as it was before.
  dlclose(library);
  // Passing null has to be accepted and do nothing that stops the test.
  CFilecourier::FreeInstance(nullptr);
}

}  // namespace

namespace {

TEST_F(FilecourierTest, TheCallersProxyCarriesBothTransports) {
  testkit::HttpProxyOptions proxyOptions;
  proxyOptions.credentials = testkit::ProxyCredentials{"fu", "fp"};
  testkit::HttpConnectProxy proxy(proxyOptions);
  files_.download = RandomBytes(3000, 13);
  for (const TransportCase& transport : kTransports) {
    SCOPED_TRACE(transport.name);
    // The proxy serves both passes, so new requests are counted from here.
    const size_t before = proxy.Requests().size();
    Courier courier(transport.method);
    courier.instance->SetProxy("127.0.0.1", proxy.Port(), "fu", "fp");
    const std::string path = Path(std::string("p/") + transport.name + ".bin");
    ASSERT_EQ(0, courier.instance->Download(path.c_str(), 3000, 0, files_.server.Url("/file").c_str(), nullptr));
    EXPECT_EQ(files_.download, ReadFile(path));
    const auto requests = proxy.Requests();
    // The file server is on loopback and could be reached directly, so a correct file alone proves
    // nothing about the proxy; its own record has to grow.
    ASSERT_GT(requests.size(), before);
    // For plain HTTP a proxy is given the full URL as the request's target, not just the path.
    EXPECT_EQ(files_.server.Url("/file"), requests.back().target);
    EXPECT_TRUE(requests.back().authorized);
  }
}

TEST_F(FilecourierTest, AChunkThatFailsIsTriedAgainOverTheOtherTransport) {
  const std::string content = RandomBytes(100000, 14);
  const std::string path = Path("again.bin");
  WriteFile(path, content);
  files_.size = content.size();
  int failures = 1;
  // Takes the place of the fixture's /upload answer. The first range gets a 503 and never reaches
  // OnChunk, so received stays empty and the second try is told to start at 0; later ranges are
  // handled as usual.
  files_.server.Route("POST", "/upload", [&](const testkit::HttpRequest& request) {
    if (failures > 0) {
      --failures;
      testkit::HttpResponse response;
      response.status = 503;
      return response;
    }
    return files_.OnChunk(request);
  });
  Courier courier(HTTP_TRANS_ALTERNATE);
  ASSERT_EQ(0, courier.instance->Upload(path.c_str(), content.size(), files_.server.Url("/upload").c_str(),
                                        files_.server.Url("/query").c_str()));
  EXPECT_EQ(content, files_.received);
  EXPECT_EQ(2, courier.instance->GetTryCount());
  const Json::Value status = courier.Status(true);
  EXPECT_EQ("CURL;winInet", status["http_file_method"].asString());
  // Only the failed try leaves a message, so the success that followed adds nothing to it.
  EXPECT_EQ("Server return error: 503", status["http_file_err_msg"].asString());
  EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_FAILED, FILECOURIER_EVENT_COMPLETE}), courier.observed.events);
}

TEST_F(FilecourierTest, ACancelDuringADownloadStopsIt) {
  // Large enough to need more than one block: the cancel is set at the first progress report, and
  // the file must still be short by then.
  files_.download = RandomBytes(200000, 15);
  Courier courier(HTTP_TRANS_CURL);
  courier.instance->AddProgressCallback(
      [](uint32_t, uint32_t, void* context) {
        // The callback only sets the flag and returns 0; the stop comes from OnCancel, which the
        // transfer asks afterwards.
        static_cast<Observed*>(context)->cancel = true;
        return 0;
      },
      &courier.observed);
  // The caller's callback replaced the first one: it asks to stop at the first block.
  EXPECT_EQ(-1, courier.instance->Download(Path("c/x.bin").c_str(), 200000, 0, files_.server.Url("/file").c_str(),
                                           nullptr));
  // A cancel during a try is reported as a failure, unlike one before the first try, which reaches
  // no server and counts no try.
  EXPECT_EQ((std::vector<int>{FILECOURIER_EVENT_FAILED}), courier.observed.events);
  EXPECT_LT(std::filesystem::file_size(Path("c/x.bin")), 200000u);
}

}  // namespace

namespace {

// The request expected for one value of SetRequestMethod. An empty range means that the request
// must carry no range value.
struct MethodCase {
  int requestMethod;
  const char* verb;
  const char* body;
  const char* contentType;  // "" when none is expected
  const char* range;
};

TEST_F(FilecourierTest, TheRequestMethodShapesTheDownloadRequest) {
  // Method 2 is the form that downloads take when SetRequestMethod isn't called. The other two
  // send no range line.
  const MethodCase methods[] = {
      {0, "GET", "", "", ""},
      {1, "POST", "{\"id\":7}", "application/json; charset=utf-8", ""},
      {2, "POST", "", "multipart/form-data; charset=utf-8; boundary=--", "bytes=0-"},
  };
  files_.download = RandomBytes(6000, 16);
  for (const TransportCase& transport : kTransports) {
    for (const MethodCase& method : methods) {
      SCOPED_TRACE(std::string(transport.name) + " " + method.verb + std::to_string(method.requestMethod));
      files_.server.ClearRequests();
      Courier courier(transport.method);
      courier.instance->SetRequestMethod(method.requestMethod);
      // Set for all three methods, though only method 1 may send it: the empty bodies expected of
      // the others show that they leave it out.
      courier.instance->SetPostString("{\"id\":7}", 1);
      const std::string path = Path("m/" + std::to_string(method.requestMethod) + transport.name);
      ASSERT_EQ(0, courier.instance->Download(path.c_str(), 6000, 0, files_.server.Url("/file").c_str(), nullptr));
      EXPECT_EQ(files_.download, ReadFile(path));
      const auto requests = files_.server.Requests();
      ASSERT_EQ(1u, requests.size());
      EXPECT_EQ(method.verb, requests[0].method);
      EXPECT_EQ(method.body, requests[0].body);
      EXPECT_EQ("*/*", requests[0].Header("Accept"));
      std::string contentType = method.contentType;
      // The table holds the part both transports share; the boundary is added here because each
      // has its own.
      if (method.requestMethod == 2) contentType += transport.boundary;
      // With no expected type the header is not checked at all, so a GET that carried one would
      // still pass.
      if (!contentType.empty()) {
        EXPECT_EQ(contentType, requests[0].Header("Content-Type"));
      }
      EXPECT_EQ(method.range, requests[0].Header("RANGE"));
    }
  }
}

}  // namespace
