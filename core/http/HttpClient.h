// The synchronous WinInet client: one internet, connection and request handle at a time,
// GET, POST and multipart POST, header lines, a retry after a certificate error, status
// and body reading, and a small last-error record that callers read after a failure.
// Its sending steps fail by throwing CHttpClientException with the failure text; Open,
// OpenRequest and Response catch their own failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "wininet/wininet.h"

namespace wirelane {

class CHttpClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpClientLastError {
  int32_t code;          // a system error code, or -1 when the handle was not open
  const char* detail;    // static text or null
  const char* function;  // the failing call
};

// A new GUID as "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string CreateGUIDString();

enum HttpMethod : int32_t { HTTP_METHOD_GET = 0, HTTP_METHOD_POST = 1, HTTP_METHOD_POST_MULTIPART = 2 };

class CHttpClient {
 public:
  explicit CHttpClient(bool withBoundary = false);
  CHttpClient(const CHttpClient&) = delete;
  CHttpClient& operator=(const CHttpClient&) = delete;
  virtual ~CHttpClient();

  // serviceType: 0 FTP, 1 HTTP, 2 HTTPS; a port of 0 takes the type's default.
  virtual bool Open(const char* server, uint16_t port, bool useProxy, const char* proxy, const char* user,
                    const char* password, int32_t serviceType, const char* agent);
  virtual bool RequestPostEx(const uint8_t* body, uint32_t length);
  virtual bool RequestPost(const uint8_t* body, int32_t length);
  virtual bool RequestGet();
  virtual bool OpenRequestPost2(const char* path, const char* referrer);
  virtual bool OpenRequestPost(const char* path, const char* referrer);
  virtual bool OpenRequestGet(const char* path, const char* referrer);

  // The scheme (4 HTTPS), host, path with its query, and port of a URL, whatever its length.
  static bool SplitUrl(const std::string& url, int32_t* scheme, std::string* host, std::string* path,
                       uint16_t* port);
  // The address the server-address library remembers for a host name; empty for none.
  static std::string KnownAddress(const std::string& host);
  // Connects through the Option library's proxy settings when it has any. With an address,
  // the connection goes there instead of to what the name resolves to, while the requests
  // and the certificate check keep the name.
  static bool ConnectWithProxy(const char* server, CHttpClient* client, uint16_t port, bool secure,
                               const char* address = nullptr);
  // Applies the process-wide proxy settings to the connection; 0 or -1.
  int32_t SetProxy();
  bool OpenRequest(const char* path, int32_t method);
  int32_t AddRequestHeaders(const char* lines);
  int32_t SendRequestEx(uint64_t length);
  void Write(const uint8_t* data, uint32_t length);
  void EndRequest();
  int32_t QueryResult();
  int64_t QueryContentLength();
  // Reads at most count bytes into buffer (which holds count + 1) and ends them with a NUL.
  uint32_t Response(char* buffer, uint32_t count);
  void CloseHandles();

  HINTERNET internetHandle() const { return m_hInternet.load(); }
  HINTERNET connectHandle() const { return m_hConnect.load(); }
  HINTERNET requestHandle() const { return m_hRequest.load(); }
  const char* server() const { return m_server; }
  const char* path() const { return m_path; }
  uint16_t port() const { return static_cast<uint16_t>(m_port); }
  int32_t serviceType() const { return m_serviceType; }
  int32_t method() const { return m_method; }
  const char* boundary() const { return m_boundary; }
  bool hasBoundary() const { return m_hasBoundary; }
  const HttpClientLastError& lastError() const { return *m_lastError; }

 private:
  void SetLastError(int32_t code, const char* function, const char* detail = nullptr);
  void OpenHttpRequest(const char* verb, const char* path, const char* referrer, DWORD flags,
                       const char* caller);
  void CloseRequest();

  // Another thread may close the handles while a call is under way (a transport's stop);
  // the call then fails at once.
  std::atomic<HINTERNET> m_hInternet{nullptr};
  std::atomic<HINTERNET> m_hConnect{nullptr};
  std::atomic<HINTERNET> m_hRequest{nullptr};
  char m_server[512] = {};
  char m_path[1024] = {};
  char m_user[128] = {};
  char m_password[128] = {};
  char m_boundary[128] = {};
  bool m_hasBoundary = false;
  int32_t m_port = 80;
  int32_t m_serviceType = 0;
  int32_t m_method = 0;
  HttpClientLastError* m_lastError = nullptr;
};

// The system codes after which a send is tried once more with certificate checks relaxed.
bool IsCertificateError(DWORD error);
// The security flags a relaxed retry adds.
constexpr DWORD kRelaxedSecurityFlags = 0x13380;

// Sends through `send` (a call answering a BOOL), once more with relaxed certificate checks
// after a certificate error; 0 or the system error of the last try. Whether the relaxed
// checks take effect is the process's TLS policy.
template <class Send>
DWORD SendWithCertificateRetry(HINTERNET request, Send send) {
  bool retried = false;
  for (;;) {
    if (send()) return ERROR_SUCCESS;
    DWORD error = GetLastError();
    if (retried || !IsCertificateError(error)) return error;
    retried = true;
    DWORD flags = 0;
    DWORD size = sizeof(flags);
    InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &size);
    flags |= kRelaxedSecurityFlags;
    InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }
}

}  // namespace wirelane
