// The second WinInet client, for requests that carry named arguments: a form POST, a
// multipart POST and a GET, through the system's proxy configuration, with a status
// callback that records the time of the last network activity. Its sending slots throw
// CHttpClientException; Open, Post and Read catch their own failures. The owner closes
// the handles (request, connection, internet handle).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/http/HttpClient.h"
#include "wininet/wininet.h"

namespace wirelane {

namespace KTHTTP {

class CHTTPArgument {
 public:
  CHTTPArgument(const char* name, const char* value);
  // A file part: value names the file to the server, path is where its bytes are read.
  CHTTPArgument(const char* name, const char* value, const char16_t* path);

  // Appends this argument's part to body and returns the bytes appended.
  size_t Dump2(std::string* body) const;

  const std::string& name() const { return m_name; }
  const std::string& value() const { return m_value; }
  bool isFile() const { return m_isFile; }
  const std::u16string& filePath() const { return m_filePath; }

 private:
  std::string m_name;
  std::string m_value;
  std::u16string m_filePath;
  bool m_isFile = false;
};

}  // namespace KTHTTP

extern const char* const kMultipartBoundary;  // "--MULTI-PARTS-FORM-DATA-BOUNDARY"

class CWininetHTTPClient {
 public:
  CWininetHTTPClient() = default;
  CWininetHTTPClient(const CWininetHTTPClient&) = delete;
  CWininetHTTPClient& operator=(const CWininetHTTPClient&) = delete;
  virtual ~CWininetHTTPClient();

  virtual bool Open(const char* server, uint16_t port, const char* user, const char* password, int32_t serviceType,
                    const char* agent);
  virtual bool RequestPost2(const char* path, const char* referrer, const char* header);
  virtual bool RequestPost(const char* path, const char* referrer, const char* header);
  virtual bool RequestGet(const char* path, const char* referrer, const char* header);

  int32_t SetProxy(const char16_t* address, const char16_t* user, uint16_t port, const char16_t* password);
  void AddArgument(const char* name, const char* value);
  void AddArgument(const KTHTTP::CHTTPArgument& argument);
  void ClearArguments();
  bool Post(const char* path);
  int32_t QueryStatusCode();
  // Reads at most 1023 bytes into a buffer of 1024 and ends them with a NUL; 0 at the end,
  // and 0 when the read failed (ReadFailed() then tells the two apart).
  uint32_t Read(char* buffer);
  // Whether the last Read ended in a failure (a connection cut before the answer's end).
  bool ReadFailed() const { return m_readFailed; }

  uint32_t FormLength() const;
  // Writes name=value pairs joined by '&' and a NUL into buffer (never past size); the length.
  uint32_t BuildForm(char* buffer, uint32_t size) const;
  std::string BuildMultipart() const;

  HINTERNET internetHandle() const { return m_hInternet.load(); }
  HINTERNET connectHandle() const { return m_hConnect.load(); }
  HINTERNET requestHandle() const { return m_hRequest.load(); }
  // Closes the request, connection and internet handles in that order.
  void CloseHandles();
  uint32_t lastActivity() const { return m_lastActivity.load(); }
  const std::string& server() const { return m_server; }
  const std::string& path() const { return m_path; }
  uint16_t port() const { return static_cast<uint16_t>(m_port); }
  int32_t serviceType() const { return m_serviceType; }

 private:
  static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);
  void OpenFormRequest(const char* verb, const char* path, const char* referrer, const char* header, DWORD flags,
                       DWORD_PTR context, bool withCallback);
  void CloseRequest();

  std::atomic<uint32_t> m_lastActivity{0};
  std::atomic<HINTERNET> m_hInternet{nullptr};
  std::atomic<HINTERNET> m_hConnect{nullptr};
  std::atomic<HINTERNET> m_hRequest{nullptr};
  bool m_readFailed = false;
  std::string m_server;
  std::string m_path;
  std::string m_user;
  std::string m_password;
  int32_t m_port = 80;
  int32_t m_serviceType = 0;
  std::vector<KTHTTP::CHTTPArgument> m_arguments;
};

}  // namespace wirelane
