// The WinInet transports and the small WinInet client they share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FileTransmit.h"
#include "wininet/wininet.h"

namespace filecourier {

// A failed step raises its text; the transport turns it into a code.
class CHttpClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One connection to one server and one request on it at a time. While it is connected, a
// watch thread asks the transport's cancel callback every 100 ms and, once it answers true,
// closes the handles, so that a call blocked on a silent server returns at once. It closes
// them as well once a request has run for RequestSeconds as a whole: WinInet's time-outs
// count only silence, which a server that trickles its bytes never lets pass.
class CHttpClient {
 public:
  static constexpr const char* kBoundary = "MULTI-PARTS-FORM-DATA-BOUNDARY";
  explicit CHttpClient(CFileTransmit* transport) : m_transport(transport) {}
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;
  ~CHttpClient() { Close(); }

  // serviceType 2 is HTTPS, 1 HTTP. The proxy is "host:port".
  bool Connect(const char* host, uint16_t port, bool useProxy, const std::string& proxy, int serviceType);
  // The options of a transfer connection, and the proxy's credentials when given.
  void ApplyOptions(const std::string& proxyUser, const std::string& proxyPassword);
  // 0 GET, 1 POST (text/xml), 2 multipart POST.
  bool OpenRequest(const char* path, int method);
  bool AddRequestHeaders(const std::string& line);
  void RequestGet();
  void RequestPost(const std::string& body);
  void SendRequestEx(uint64_t length);
  void Write(const char* data, size_t length);
  void EndRequest();
  long QueryResult();
  int64_t ContentLength();
  // Up to `count` bytes; 0 at the end.
  DWORD Response(char* buffer, DWORD count);
  // The whole answer (read in steps that grow by 1 MiB); one longer than kMaxReplyBytes
  // throws.
  std::string ReadAll();
  void Close();

 private:
  void StartWatch();
  void StopWatch();
  // The watch's end of a cancelled transfer: closes every handle and refuses new ones.
  void Abort();
  // Throws once the handles were closed by the watch: a stale handle is never used.
  void CheckOpen() const;

  CFileTransmit* const m_transport;
  // Guards the handles against the watch; the owner's own thread reads them without it.
  std::mutex m_handleLock;
  std::atomic<bool> m_aborted{false};
  HINTERNET m_internet = nullptr;
  HINTERNET m_connect = nullptr;
  HINTERNET m_request = nullptr;
  bool m_secure = false;
  std::mutex m_watchLock;
  std::condition_variable m_watchWake;
  bool m_watchEnd = false;
  std::chrono::steady_clock::time_point m_requestSince;  // under m_watchLock
  bool m_requestOpen = false;                              // likewise
  std::atomic<bool> m_requestTooLong{false};
  std::thread m_watch;
};

// "HTTP CODE: <status>; " and the system's text for it, when it has one.
std::string FormatHttpError(long status);

class CFileHttpSend : public CFileSend {
 public:
  ~CFileHttpSend() override;
  int QueryFile(const char* queryUrl) override;
  int SendFile(const char* uploadUrl) override;
  const char* GetBoundary() const override { return CHttpClient::kBoundary; }
  int64_t ChunkSize() const { return m_chunkSize; }
  // The chunk size after a chunk of `length` bytes that took `elapsedMs`.
  static int64_t AdaptChunkSize(int64_t chunkSize, int64_t length, int64_t elapsedMs);

 private:
  bool HttpSendFile(int64_t position, int64_t* sent);
  CHttpClient m_client{this};
  std::string m_uploadPath;
};

class CFileHttpRecv : public CFileRecvBase {
 public:
  ~CFileHttpRecv() override;
  int Download(const char* path, int64_t size, int64_t offset, const char* url) override;

 private:
  bool SendRequest();
  bool RecvResponse();
  CHttpClient m_client{this};
};

// Splits a URL; false (and the code set) when it cannot be read.
bool SplitUrl(const char* url, int* serviceType, std::string* host, std::string* path, uint16_t* port);

}  // namespace filecourier
