/*
 * Answers the file protocol from a folder on disk, with scripted replies taking the place of real
 * ones where a test set them. The route handler passes each request to Serve, which checks the
 * service id and token and picks the action, and then writes the returned Answer itself. How far
 * an upload has come is the size of its file, so queries, resumed uploads and StoredSize agree on
 * it. mutex_ guards the scripted state and the completion marks, not the files.
 */
#include "testkit/FileServer.h"

#include <openssl/evp.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "testkit/TestCA.h"
#include "FileRange.h"

#include <json/value.h>
#include <json/writer.h>

namespace testkit {
namespace {

namespace fs = std::filesystem;

// Files are read and hashed in pieces of this size.
constexpr std::size_t kPieceSize = 256 * 1024;

// Only the transport settings go to the HTTP server; token, verifyHash and keepRequests are
// applied in this class.
HttpServerOptions ServerOptions(const FileServerOptions& fileOptions) {
  HttpServerOptions options;
  options.tls = fileOptions.tls;
  options.cert = fileOptions.cert;
  return options;
}

std::string Json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole reply on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

HttpResponse JsonReply(const Json::Value& value, int status = 200) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json;charset=UTF-8"}};
  response.body = Json(value);
  return response;
}

// A refusal travels with HTTP status 200; the client tells it from success by code 1 in the JSON.
HttpResponse ServerError(int errorCode) {
  Json::Value reply;
  reply["code"] = 1;
  reply["error_code"] = errorCode;
  return JsonReply(reply);
}

// A missing or unreadable file counts as 0 bytes, so an upload that has not begun reports offset
// 0.
std::uint64_t FileSize(const fs::path& file) {
  std::error_code failed;
  const auto size = fs::file_size(file, failed);
  return failed ? 0 : size;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The offset of a "RANGE:bytes=N-" header (any spelling of the name), 0 without one.
std::uint64_t RangeStart(const HttpRequest& request) {
  const std::string range = request.Header("RANGE");
  const auto equals = range.find('=');
  if (equals == std::string::npos) return 0;
  // Parsing stops at the dash: "bytes=400-" gives 400. A value without digits gives 0, the start
  // of the file.
  return std::strtoull(range.c_str() + equals + 1, nullptr, 10);
}

namespace {

std::string HexText(const unsigned char* digest, unsigned int length) {
  std::string text;
  // Two digits and the terminator; %02x keeps a leading zero, so an MD5 always comes to 32
  // characters.
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace

std::string FileServer::Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return HexText(digest, length);
}

std::string FileServer::Md5OfFile(const fs::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::ifstream in(file, std::ios::binary);
  std::string piece(kPieceSize, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read is usually short and ends the loop, so gcount tells how much of the piece is
    // new: a 300 KiB file is hashed as 256 KiB and then 44 KiB. Hashing piece.size() would add
    // stale bytes.
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return HexText(digest, length);
}

FileServerOptions CertifiedFor(std::vector<std::string> dnsNames, std::vector<std::string> addresses) {
  CertRequest request;
  request.dnsNames = std::move(dnsNames);
  request.ipAddresses = std::move(addresses);
  FileServerOptions options;
  options.cert = TestCA::Shared().Issue(request);
  return options;
}

// http_ is built from options_, not from the parameter, which has been moved from by then; this
// relies on options_ being declared before http_.
FileServer::FileServer(fs::path folder, FileServerOptions options)
    : folder_(std::move(folder)), options_(std::move(options)), http_(ServerOptions(options_)) {
  fs::create_directories(folder_);
  // Each answer is written here, so that a download can be cut in the middle of its body.
  http_.RouteConnection("*", "/serv/*", [this](Connection& connection, const HttpRequest& request) {
    std::optional<std::size_t> cut;
    Answer answer = Serve(request, &cut);
    // Done per request, once Serve has finished with it, so the log does not pile up upload
    // bodies.
    if (!options_.keepRequests) http_.ClearRequests();
    const HttpResponse& response = answer.response;
    const std::uint64_t length = answer.file ? answer.fileLength : response.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    // The head declares the full length even when the body is cut: with 1000 bytes and a cut at
    // 300, the client is promised 1000 and gets 300. A cut at or beyond the length changes
    // nothing.
    const std::uint64_t sent = cut && *cut < length ? *cut : length;
    if (!answer.file) {
      connection.Write(head + response.body.substr(0, sent));
    } else {
      // The file goes out as it is read, never whole in memory.
      connection.Write(head);
      std::ifstream in(*answer.file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(answer.fileFrom));
      std::string piece(kPieceSize, '\0');
      for (std::uint64_t at = 0; at < sent && in;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), sent - at));
        in.read(piece.data(), want);
        const auto got = static_cast<std::size_t>(in.gcount());
        // Stops when the file yields no more bytes or the client has gone away.
        if (got == 0 || !connection.Write(std::string_view(piece.data(), got))) break;
        at += got;
      }
    }
    if (sent < length) {
      // A cut download ends in a reset instead of an orderly close, so the client sees a broken
      // connection.
      connection.Reset();
      return;
    }
    connection.Close();
  });
}

FileServer::~FileServer() = default;

std::string FileServer::Host() const { return "127.0.0.1:" + std::to_string(http_.Port()); }

std::optional<fs::path> FileServer::PathOf(const std::string& serviceId) const {
  // A service id names one file in the folder: nothing that climbs out of it or into a
  // folder below it.
  if (serviceId.empty() || serviceId == "." || serviceId == ".." ||
      serviceId.find_first_of("/\\") != std::string::npos || serviceId.find('\0') != std::string::npos)
    return std::nullopt;
  return folder_ / serviceId;
}

void FileServer::PutFile(const std::string& serviceId, const std::string& bytes) {
  // The service id must be one PathOf accepts. An existing file is replaced, and its completion
  // mark is left as it was.
  std::ofstream(*PathOf(serviceId), std::ios::binary | std::ios::trunc) << bytes;
}

void FileServer::PutSparseFile(const std::string& serviceId, std::uint64_t size, const std::string& tail) {
  const fs::path file = *PathOf(serviceId);
  { std::ofstream create(file, std::ios::binary | std::ios::trunc); }
  // The file is first created empty because resize_file needs an existing one. It is then grown to
  // just short of the tail, and appending fills the rest: size 5000 with a 10-byte tail resizes to
  // 4990 and writes 10. The size must be at least the tail's length.
  fs::resize_file(file, size - tail.size());
  std::ofstream(file, std::ios::binary | std::ios::app) << tail;
}

std::optional<std::string> FileServer::Stored(const std::string& serviceId) const {
  const auto file = PathOf(serviceId);
  if (!file || !fs::exists(*file)) return std::nullopt;
  return ReadAll(*file);
}

std::uint64_t FileServer::StoredSize(const std::string& serviceId) const {
  const auto file = PathOf(serviceId);
  return file ? FileSize(*file) : 0;
}

// A partial upload is simply a shorter file: the next query reports its size as the offset, and
// Upload accepts only a range starting there.
void FileServer::SetPartialUpload(const std::string& serviceId, const std::string& bytes) { PutFile(serviceId, bytes); }

// Only a finished Upload sets the mark, so a file placed with PutFile does not count as complete,
// whatever its size.
bool FileServer::IsComplete(const std::string& serviceId) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = complete_.find(serviceId);
  return found != complete_.end() && found->second;
}

void FileServer::ScriptUploadReply(int status, const std::string& json, int count) {
  std::lock_guard<std::mutex> hold(mutex_);
  // One queue entry per reply; Upload takes them from the front, so several scripts run in the
  // order they were added.
  for (int i = 0; i < count; ++i) uploadReplies_.emplace_back(status, json);
}

void FileServer::ScriptQueryReply(const std::string& json) {
  std::lock_guard<std::mutex> hold(mutex_);
  queryReply_ = json;
}

// Unlike the other scripts this one is not used up: it stays for later downloads until replaced.
// Where it returns nullopt the real file is served, and an empty function turns it off.
void FileServer::ScriptDownload(std::function<std::optional<HttpResponse>(const HttpRequest&)> answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  downloadAnswer_ = std::move(answer);
}

void FileServer::CutNextDownloadAfter(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  cutAfter_ = bytes;
}

std::vector<HttpRequest> FileServer::Requests(const std::string& action) const {
  std::vector<HttpRequest> out;
  for (const HttpRequest& request : http_.Requests())
    if (request.Query("action") == action) out.push_back(request);
  return out;
}

// The checks run in a fixed order: a bad service id gives 404, then a wrong token 401, then an
// unknown action 400. Only Download fills in cut, so other actions are sent whole.
FileServer::Answer FileServer::Serve(const HttpRequest& request, std::optional<std::size_t>* cut) {
  // The route matches only paths under "/serv/", so the prefix is there to strip.
  const std::string serviceId = request.path.substr(std::string("/serv/").size());
  const auto file = PathOf(serviceId);
  Answer answer;
  if (!file) {
    answer.response.status = 404;
    return answer;
  }
  if (request.Query("token") != options_.token) {
    answer.response.status = 401;
    return answer;
  }
  const std::string action = request.Query("action");
  if (action == "download") return Download(request, *file, cut);
  if (action == "querytask") {
    answer.response = Query(request, serviceId);
  } else if (action == "upload") {
    answer.response = Upload(request, serviceId);
  } else if (action == "md5") {
    answer.response = Md5Reply(*file);
  } else {
    answer.response.status = 400;
  }
  return answer;
}

FileServer::Answer FileServer::Download(const HttpRequest& request, const fs::path& file,
                                        std::optional<std::size_t>* cut) {
  std::function<std::optional<HttpResponse>(const HttpRequest&)> scripted;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The function is copied under the lock but called after its release, so it may call methods
    // of this server that take mutex_. The cut is taken and cleared in the same step, so exactly
    // one download gets it, even one answered by a script or refused.
    scripted = downloadAnswer_;
    *cut = cutAfter_;
    cutAfter_.reset();
  }
  Answer answer;
  if (scripted) {
    if (auto reply = scripted(request)) {
      answer.response = *reply;
      return answer;
    }
  }
  if (!fs::exists(file)) {
    answer.response = ServerError(1010);
    return answer;
  }
  const std::uint64_t from = RangeStart(request);
  const std::uint64_t size = FileSize(file);
  answer.response.headers = {{"Content-Type", "application/octet-stream"}};
  answer.file = file;
  answer.fileFrom = from;
  // The length runs from the offset to the end: offset 400 of 1000 bytes leaves 600. An offset at
  // or past the end gives an empty body, and the test keeps the unsigned subtraction from
  // wrapping.
  answer.fileLength = from < size ? size - from : 0;
  return answer;
}

HttpResponse FileServer::Md5Reply(const fs::path& file) {
  if (!fs::exists(file)) return ServerError(1010);
  Json::Value reply;
  reply["code"] = 0;
  reply["md5"] = Md5OfFile(file);
  return JsonReply(reply);
}

HttpResponse FileServer::Query(const HttpRequest& request, const std::string& serviceId) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (queryReply_) {
      // JsonReply supplies the headers; the body is then replaced by the scripted text as it
      // stands, which need not be valid JSON.
      HttpResponse scripted = JsonReply(Json::Value());
      scripted.body = *queryReply_;
      queryReply_.reset();
      return scripted;
    }
  }
  const std::uint64_t size = std::strtoull(request.Query("size").c_str(), nullptr, 10);
  const std::uint64_t held = StoredSize(serviceId);
  Json::Value reply;
  reply["code"] = 0;
  reply["fisd"] = serviceId;
  // Holding 4096 of 10000 bytes answers incomplete with offset 4096, where the client goes on. A
  // size of 0, which is also what text without digits parses to, is never complete here.
  if (held >= size && size > 0) {
    reply["result"] = "complete";
  } else {
    reply["result"] = "incomplete";
    reply["offset"] = static_cast<Json::UInt64>(held);
  }
  return JsonReply(reply);
}

HttpResponse FileServer::Upload(const HttpRequest& request, const std::string& serviceId) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!uploadReplies_.empty()) {
      // A scripted reply is given before the request is looked at, so nothing is stored and the
      // offset stays where it was.
      auto [status, json] = uploadReplies_.front();
      uploadReplies_.erase(uploadReplies_.begin());
      HttpResponse scripted = JsonReply(Json::Value(), status);
      scripted.body = json;
      return scripted;
    }
  }
  // Content-Range: "<start>-<end>/<size>".
  const std::string range = request.Header("Content-Range");
  std::uint64_t start = 0, end = 0, size = 0;
  // All three numbers must be present, otherwise the range is refused.
  if (std::sscanf(range.c_str(), "%llu-%llu/%llu", reinterpret_cast<unsigned long long*>(&start),
                  reinterpret_cast<unsigned long long*>(&end), reinterpret_cast<unsigned long long*>(&size)) != 3)
    return ServerError(100);
  // The multipart body: "----<boundary>\r\n" head lines, an empty line, the bytes, and
  // "\r\n----<boundary>--\r\n".
  const std::string type = request.Header("Content-Type");
  const auto marker = type.find("boundary=--");
  if (marker == std::string::npos) return ServerError(100);
  // The two dashes belong to the client's boundary, and multipart puts two more before each
  // delimiter: "boundary=--abc" gives "abc" here and an opening line of "----abc". All text after
  // the marker is taken, so the boundary must be the last parameter.
  const std::string boundary = type.substr(marker + std::string("boundary=--").size());
  const std::string opening = "----" + boundary + "\r\n";
  const std::string closing = "\r\n----" + boundary + "--\r\n";
  const std::string& body = request.body;
  const auto headEnd = body.find("\r\n\r\n");
  // The closing line is compared at the very end of the body and the head ends at the first empty
  // line, so file bytes that contain either sequence do no harm.
  if (body.compare(0, opening.size(), opening) != 0 || headEnd == std::string::npos || body.size() < closing.size() ||
      body.compare(body.size() - closing.size(), closing.size(), closing) != 0)
    return ServerError(100);
  // Skips the head with its four line-end bytes and leaves out the closing line: in a 200-byte
  // body with headEnd 80 and a 20-byte closing, the file bytes are the 96 from 84 on.
  const std::string_view bytes = std::string_view(body).substr(headEnd + 4, body.size() - closing.size() - headEnd - 4);
  const fs::path file = *PathOf(serviceId);
  const std::uint64_t held = fs::exists(file) ? FileSize(file) : 0;
  // A range must continue what the server holds.
  if (start != held) {
    // Nothing is written for a range that starts elsewhere; the reply names the held size so that
    // the client can resume from it.
    Json::Value reply;
    reply["code"] = 0;
    reply["result"] = "incomplete";
    reply["offset"] = static_cast<Json::UInt64>(held);
    return JsonReply(reply);
  }
  { std::ofstream(file, std::ios::binary | std::ios::app) << bytes; }
  // The append stream is already closed here, so its bytes are flushed before Md5OfFile reads the
  // file.
  const std::uint64_t now = held + bytes.size();
  Json::Value reply;
  reply["code"] = 0;
  reply["fisd"] = serviceId;
  if (now >= size) {
    // The hash can be checked only once the file is whole. The comparison is exact, so the query
    // must carry lower-case hex.
    if (options_.verifyHash && Md5OfFile(file) != request.Query("hash")) {
      // With the file gone the held size is 0 again, so the client has to start over instead of
      // resuming onto bad bytes.
      fs::remove(file);
      return ServerError(1010);
    }
    // Locked only now, so that hashing a large file does not hold up the other users of mutex_.
    std::lock_guard<std::mutex> hold(mutex_);
    complete_[serviceId] = true;
    reply["result"] = "complete";
  } else {
    reply["result"] = "incomplete";
    reply["offset"] = static_cast<Json::UInt64>(now);
  }
  return JsonReply(reply);
}

}  // namespace testkit
