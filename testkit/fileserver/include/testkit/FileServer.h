// A file server on loopback speaking the "/serv/<service id>" protocol: downloads from an
// offset ("RANGE:bytes=N-"), the task query, the MD5 query ("action=md5": {"code":0,"md5":..})
// and ranged multipart uploads with JSON replies. Files live in a folder of the server's own;
// a service id that would name anything outside it is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testkit/HttpServer.h"

namespace testkit {

struct FileServerOptions {
  bool tls = true;
  std::string token = "tok-1";
  // Uploads are checked against the hash of the query when they complete.
  bool verifyHash = true;
  // Every request stays in the log (Requests); a benchmark that moves large files turns
  // it off so that upload bodies are not kept.
  bool keepRequests = true;
  // The server's certificate; the shared test CA's localhost certificate when empty.
  std::optional<ServerCert> cert{};
};

// Options whose certificate, issued by the shared test CA, names exactly these hosts and
// addresses (a server reached under a name it alone carries).
FileServerOptions CertifiedFor(std::vector<std::string> dnsNames, std::vector<std::string> addresses);

class FileServer {
 public:
  explicit FileServer(std::filesystem::path folder, FileServerOptions options = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // "127.0.0.1:<port>", the host text a start answer gives.
  std::string Host() const;
  std::string BaseUrl() const { return http_.BaseUrl(); }
  HttpServer& http() { return http_; }

  // The bytes a download of the service id returns (written to the server's folder).
  void PutFile(const std::string& serviceId, const std::string& bytes);
  // A file of `size` bytes of which only the last `tail` are written (the rest is a hole),
  // for offsets beyond 4 GiB without the bytes.
  void PutSparseFile(const std::string& serviceId, std::uint64_t size, const std::string& tail);
  // What the server holds of an upload (complete or not); nullopt when it holds nothing.
  std::optional<std::string> Stored(const std::string& serviceId) const;
  std::uint64_t StoredSize(const std::string& serviceId) const;
  // The server already holds the first bytes of an upload.
  void SetPartialUpload(const std::string& serviceId, const std::string& bytes);
  bool IsComplete(const std::string& serviceId) const;

  // Scripting: the next `count` upload ranges answer this reply (status and JSON body).
  void ScriptUploadReply(int status, const std::string& json, int count = 1);
  // The next task query answers this JSON.
  void ScriptQueryReply(const std::string& json);
  // Downloads answer this instead of the file.
  void ScriptDownload(std::function<std::optional<HttpResponse>(const HttpRequest&)> answer);
  // The next download sends this many bytes of the body and then drops the connection.
  void CutNextDownloadAfter(std::size_t bytes);

  // Requests per action, in arrival order.
  std::vector<HttpRequest> Requests(const std::string& action) const;
  std::vector<std::string> Errors() const { return http_.Errors(); }

  // The lower-case MD5 text of bytes, or of a file read in pieces.
  static std::string Md5(const std::string& bytes);
  static std::string Md5OfFile(const std::filesystem::path& file);

 private:
  // An answer; a download's body is the file from an offset, streamed from disk.
  struct Answer {
    HttpResponse response;
    std::optional<std::filesystem::path> file;
    std::uint64_t fileFrom = 0;
    std::uint64_t fileLength = 0;
  };
  Answer Serve(const HttpRequest& request, std::optional<std::size_t>* cut);
  Answer Download(const HttpRequest& request, const std::filesystem::path& file, std::optional<std::size_t>* cut);
  HttpResponse Query(const HttpRequest& request, const std::string& serviceId);
  HttpResponse Md5Reply(const std::filesystem::path& file);
  HttpResponse Upload(const HttpRequest& request, const std::string& serviceId);
  std::optional<std::filesystem::path> PathOf(const std::string& serviceId) const;

  std::filesystem::path folder_;
  FileServerOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, bool> complete_;
  std::vector<std::pair<int, std::string>> uploadReplies_;
  std::optional<std::string> queryReply_;
  std::function<std::optional<HttpResponse>(const HttpRequest&)> downloadAnswer_;
  std::optional<std::size_t> cutAfter_;
  HttpServer http_;
};

// An answer of the HTTP DNS service: {"retCode":0,"data":{host:{"ips":[...],"ttl":n}}}.
std::string HttpDnsAnswer(const std::string& host, const std::vector<std::string>& ips, int ttl);

// The host name of the HTTP DNS service that its certificate carries (besides localhost).
inline constexpr const char* kHttpDnsServiceHost = "dns.example";

// The HTTP DNS service: "/v2/httpdns?domain=<host>&ret_type=json" over HTTPS, answering
// the addresses it was given per host (retCode 1 for an unknown host).
class HttpDnsService {
 public:
  HttpDnsService();
  void SetAnswer(const std::string& host, const std::vector<std::string>& ips, int ttl);
  // Answers this text for every query instead.
  void SetRawAnswer(const std::string& text);
  std::string Address() const;  // "127.0.0.1:<port>"
  std::size_t QueryCount() const;
  HttpServer& http() { return http_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::vector<std::string>, int>> answers_;
  std::optional<std::string> raw_;
  HttpServer http_;
};

}  // namespace testkit
