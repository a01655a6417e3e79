// The updater's small synchronous HTTP client over WinInet: one GET, form or JSON POST, or
// multipart POST at a time, its answer read in blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "wininet/wininet.h"

namespace rnv {

// The pieces of a URL as the client splits them.
struct UrlParts {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  uint16_t port = 0;
  std::string objectPath;
};
UrlParts SplitUrl(const std::string& url);

// A failure inside a request; caught by the request-by-kind call.
struct W3Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CW3Client {
 public:
  enum Service { kFtp = 0, kHttp = 1, kHttps = 2 };
  enum RequestKind { kGet = 0, kPost = 1, kPostMultipart = 2 };
  static constexpr int kReadBlock = 20479;

  CW3Client() = default;
  virtual ~CW3Client();
  CW3Client(const CW3Client&) = delete;
  CW3Client& operator=(const CW3Client&) = delete;

  // Splits the URL and connects; 1 or 0.
  int ConnectUrl(const std::string& url);
  virtual bool Connect(const std::string& host, uint16_t port, const std::string& user,
                       const std::string& password, int service, const std::string& agent);
  // One request of the kind; 1 or 0 (the request handle closed on failure).
  int Request(const std::string& extraHeaders, const std::string& objectPath, int kind);
  virtual bool RequestPost2(const std::string& objectPath, const std::string& referrer,
                            const std::string& extraHeaders);
  virtual bool RequestPost(const std::string& objectPath, const std::string& referrer,
                           const std::string& extraHeaders);
  virtual bool RequestGet(const std::string& objectPath, const std::string& referrer,
                          const std::string& extraHeaders);

  void SetBody(const std::string& text);
  void AddFormField(const std::string& name, const std::string& value);
  void AddFormFile(const std::string& name, const std::string& path);
  void AddCookie(const std::string& name, const std::string& value);
  void ClearBody();
  void ClearCookies();

  // The answer's status code, 0 when it cannot be read.
  int StatusCode();
  int64_t ContentLength();
  // At most kReadBlock bytes, NUL-terminated; 0 at the end or after a failure (the request
  // handle is then closed).
  int Read(char* buffer);
  // Whether the last 0 from Read came from a failed read (a connection reset in the middle
  // of the answer, say) rather than from its end; a new request clears it.
  bool ReadFailed() const { return readFailed_; }
  void CloseRequest();
  void CloseAll();
  // From any thread: closes the open handles, so that a call blocked on them returns at once,
  // and refuses every handle opened after it (the call that opens it fails) until Rearm.
  void Abort();
  void Rearm();
  // Sets a WinInet option on the connection handle.
  bool SetConnectionOption(DWORD option, const void* value, DWORD length);

  const std::string& ObjectPath() const { return objectPath_; }
  HINTERNET RequestHandle() const { return request_; }
  uint64_t LastActivity() const { return lastActivity_; }

 private:
  struct FormField {
    std::string name;
    std::string value;
    std::string filePath;
    bool isFile = false;
  };
  HINTERNET OpenRequest(const char* verb, const std::string& objectPath, bool post);
  void AddCommonHeaders(const std::string& extraHeaders);
  void SetCookies(const std::string& objectPath);
  bool SendWithCertificateRetry(const std::string& headers, const std::string& body);
  static void CALLBACK StatusCallback(HINTERNET, DWORD_PTR context, DWORD, LPVOID, DWORD);
  // Keeps a newly opened handle in `slot`, unless an abort came first: then the handle is
  // closed and the call fails. Under the same lock as Abort, so no handle slips past it.
  void Publish(std::atomic<HINTERNET>& slot, HINTERNET handle, const char* failure);
  static void Close(std::atomic<HINTERNET>& slot);

  uint64_t lastActivity_ = 0;
  std::mutex handleLock_;
  bool aborted_ = false;  // under handleLock_
  std::atomic<HINTERNET> internet_{nullptr};
  std::atomic<HINTERNET> connection_{nullptr};
  std::atomic<HINTERNET> request_{nullptr};
  bool readFailed_ = false;
  std::string host_;
  std::string objectPath_;
  std::string user_;
  std::string password_;
  uint16_t port_ = 80;
  int service_ = kHttp;
  bool jsonBody_ = false;
  std::vector<FormField> fields_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

}  // namespace rnv
