/*
 * Sends requests with named arguments over WinInet and reads the answer in small pieces. Open
 * makes the internet and connection handles, AddArgument collects the fields, and one of the
 * Request methods opens a request through OpenFormRequest and sends it with its body, if it has
 * one; QueryStatusCode and Read then work on the request handle left open. The Request methods
 * throw on failure, while Post wraps RequestPost and turns that into false. The three handles are
 * atomics emptied by exchange, so that two threads closing at once do not close the same handle
 * twice.
 */
#include "core/http/WininetHTTPClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/util/NetLog.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace wirelane {

// The leading dashes belong to the boundary itself; a part line in the body puts two more before
// it, which makes four, and the closing line also ends with two.
const char* const kMultipartBoundary = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

namespace {

const char* kAcceptAnyType[] = {"*/*", nullptr};

}  // namespace

namespace KTHTTP {

CHTTPArgument::CHTTPArgument(const char* name, const char* value) : m_name(name ? name : ""), m_value(value ? value : "") {}

CHTTPArgument::CHTTPArgument(const char* name, const char* value, const char16_t* path)
    : m_name(name ? name : ""), m_value(value ? value : ""), m_filePath(path ? path : u""), m_isFile(true) {}

// A plain field is complete in one go; a file part gets its header first and then the bytes read
// from m_filePath.
size_t CHTTPArgument::Dump2(std::string* body) const {
  size_t start = body->size();
  if (!m_isFile) {
    *body += "--";
    *body += kMultipartBoundary;
    *body += "\r\nContent-Disposition: form-data; name=\"" + m_name + "\"\r\n\r\n" + m_value + "\r\n";
    return body->size() - start;
  }
  *body += "--";
  *body += kMultipartBoundary;
  *body += "\r\nContent-Disposition: form-data; name=\"" + m_name + "\"; filename=\"" + m_value + "\"\r\n\r\n";
  std::string path = qv::Utf16ToUtf8(m_filePath);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    NET_LOG_AS("KTHTTP::CHTTPArgument::Dump2", "client_debug", "Failed to open file : %s", path.c_str());
    return body->size() - start;
  }
  // The last read of a file comes back short and fails the stream, so gcount decides whether it
  // still carried bytes: 2500 bytes arrive as 1024, 1024 and 452.
  char block[1024];
  while (file.read(block, sizeof(block)) || file.gcount() > 0) body->append(block, static_cast<size_t>(file.gcount()));
  *body += "\r\n";
  return body->size() - start;
}

}  // namespace KTHTTP

// Closes no handle, so the owner has to call CloseHandles first; a request opened by RequestPost2
// carries this object's address for StatusCallback.
CWininetHTTPClient::~CWininetHTTPClient() = default;

// Whatever the status is, only the time is kept, as a GetTickCount reading that wraps after about
// 49.7 days, so an age has to be taken by unsigned subtraction. With context 0 nothing is
// recorded.
void CALLBACK CWininetHTTPClient::StatusCallback(HINTERNET, DWORD_PTR context, DWORD, LPVOID, DWORD) {
  if (context) reinterpret_cast<CWininetHTTPClient*>(context)->m_lastActivity = GetTickCount();
}

// A serviceType of 0 means FTP, 1 HTTP and 2 HTTPS. The members that describe the connection are
// set only after the last check, and a failure in any step closes the handles made so far and
// gives false instead of an exception.
bool CWininetHTTPClient::Open(const char* server, uint16_t port, const char* user, const char* password,
                              int32_t serviceType, const char* agent) {
  try {
    m_hInternet = InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!m_hInternet) throw CHttpClientException("open internet failed...");
    DWORD service = serviceType == 0 ? INTERNET_SERVICE_FTP : INTERNET_SERVICE_HTTP;
    DWORD flags = serviceType == 0 ? INTERNET_FLAG_PASSIVE : 0;
    uint16_t usedPort = port;
    // Port 0 asks for the service's usual one: 21 for FTP, 80 for HTTP, 443 otherwise.
    if (!usedPort)
      usedPort = serviceType == 0 ? INTERNET_DEFAULT_FTP_PORT
                                  : serviceType == 1 ? INTERNET_DEFAULT_HTTP_PORT : INTERNET_DEFAULT_HTTPS_PORT;
    DWORD_PTR context = serviceType == 1 ? reinterpret_cast<DWORD_PTR>(this) : 0;
    m_hConnect = InternetConnectA(m_hInternet, server, usedPort, user, password, service, flags, context);
    if (!m_hConnect) throw CHttpClientException("connect failed...");
    if (InternetAttemptConnect(0) != 0) throw CHttpClientException("connect failed...");
    m_server = server ? server : "";
    m_port = usedPort;
    m_serviceType = serviceType;
    m_user = user ? user : "";
    m_password = password ? password : "";
    return true;
  } catch (...) {
    if (HINTERNET connect = m_hConnect.exchange(nullptr)) InternetCloseHandle(connect);
    if (HINTERNET internet = m_hInternet.exchange(nullptr)) InternetCloseHandle(internet);
    return false;
  }
}

// Needs the connection handle of a successful Open, as the options are set on it. An address
// "proxy" with port 8080 becomes "proxy:8080"; the answer is -1 only for a missing address.
int32_t CWininetHTTPClient::SetProxy(const char16_t* address, const char16_t* user, uint16_t port,
                                     const char16_t* password) {
  if (!address || !*address) return -1;
  std::u16string text = std::u16string(address) + u":" + qv::Utf8ToUtf16(std::to_string(port));
  INTERNET_PROXY_INFOW info = {INTERNET_OPEN_TYPE_PROXY, text.c_str(), nullptr};
  InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY, &info, sizeof(info));
  if (user && *user)
    InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY_USERNAME, const_cast<char16_t*>(user),
                       static_cast<DWORD>(qv::WideLength(user)));
  if (password && *password)
    InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char16_t*>(password),
                       static_cast<DWORD>(qv::WideLength(password)));
  return 0;
}

void CWininetHTTPClient::AddArgument(const char* name, const char* value) { m_arguments.emplace_back(name, value); }

void CWininetHTTPClient::AddArgument(const KTHTTP::CHTTPArgument& argument) { m_arguments.push_back(argument); }

void CWininetHTTPClient::ClearArguments() { m_arguments.clear(); }

uint32_t CWininetHTTPClient::FormLength() const {
  if (m_arguments.empty()) return 0;
  size_t length = 0;
  // The 2 counts '=' and '&'; the last pair has no '&', hence the 1 taken off below. For a=1 and
  // b=2 that is 4 + 4 - 1 = 7, the length of "a=1&b=2".
  for (const auto& argument : m_arguments) length += argument.name().size() + argument.value().size() + 2;
  return static_cast<uint32_t>(length - 1);
}

uint32_t CWininetHTTPClient::BuildForm(char* buffer, uint32_t size) const {
  if (!buffer || size == 0) return 0;
  std::string form;
  for (const auto& argument : m_arguments) {
    if (!form.empty()) form += '&';
    form += argument.name() + "=" + argument.value();
  }
  // One byte is kept for the NUL, so a form too long for buffer is cut to size - 1 bytes.
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(form.size(), size - 1));
  std::memcpy(buffer, form.data(), length);
  buffer[length] = 0;
  return length;
}

std::string CWininetHTTPClient::BuildMultipart() const {
  std::string body;
  for (const auto& argument : m_arguments) argument.Dump2(&body);
  body += "--";
  body += kMultipartBoundary;
  body += "--\r\n";
  return body;
}

void CWininetHTTPClient::CloseRequest() {
  if (HINTERNET request = m_hRequest.exchange(nullptr)) InternetCloseHandle(request);
}

void CWininetHTTPClient::CloseHandles() {
  CloseRequest();
  if (HINTERNET connect = m_hConnect.exchange(nullptr)) InternetCloseHandle(connect);
  if (HINTERNET internet = m_hInternet.exchange(nullptr)) InternetCloseHandle(internet);
}

// Leaves m_hRequest ready to be sent and throws at the first step that fails. A request already
// made then stays in m_hRequest until CloseRequest, CloseHandles or the next call here.
void CWininetHTTPClient::OpenFormRequest(const char* verb, const char* path, const char* referrer, const char* header,
                                         DWORD flags, DWORD_PTR context, bool withCallback) {
  if (!m_hConnect) throw CHttpClientException("handle not opened...");
  CloseRequest();
  m_hRequest = HttpOpenRequestA(m_hConnect, verb, path, "HTTP/1.0", referrer, kAcceptAnyType, flags, context);
  if (!m_hRequest) throw CHttpClientException("request failed...");
  if (withCallback && InternetSetStatusCallback(m_hRequest, &CWininetHTTPClient::StatusCallback) ==
                          INTERNET_INVALID_STATUS_CALLBACK)
    throw CHttpClientException("Set Status Callback failed...");
  if (!HttpAddRequestHeadersA(m_hRequest, "Accept: */*\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_REPLACE))
    throw CHttpClientException("additional header failed...");
  if (withCallback &&
      !HttpAddRequestHeadersA(m_hRequest,
                              "Content-Type: multipart/form-data; charset=utf-8; "
                              "boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY\r\n",
                              static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    throw CHttpClientException("additional header failed...");
  // The length -1 lets WinInet measure the text up to its NUL. ADD_IF_NEW treats a header that is
  // already there as an error, so the caller's text must not repeat one set above.
  if (header && *header &&
      !HttpAddRequestHeadersA(m_hRequest, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    throw CHttpClientException("additional header failed...");
}

bool CWininetHTTPClient::RequestPost(const char* path, const char* referrer, const char* header) {
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  if (m_serviceType == 2) flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
  OpenFormRequest("POST", path, referrer, header, flags, 0, false);
  // One byte more than the form, for BuildForm's NUL; length leaves it out, so it is not sent.
  std::vector<char> form(FormLength() + 1, 0);
  uint32_t length = BuildForm(form.data(), static_cast<uint32_t>(form.size()));
  static const char kFormType[] = "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n";
  HINTERNET request = m_hRequest;
  DWORD error = SendWithCertificateRetry(request, [&] {
    return HttpSendRequestA(request, kFormType, static_cast<DWORD>(sizeof(kFormType) - 1), form.data(), length);
  });
  // A redirect that wants confirmation counts as sent here.
  if (error && error != ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION) throw CHttpClientException("request failed...");
  return true;
}

bool CWininetHTTPClient::RequestGet(const char* path, const char* referrer, const char* header) {
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE;
  if (m_serviceType == 2) flags |= INTERNET_FLAG_SECURE;
  OpenFormRequest("GET", path, referrer, header, flags, 0, false);
  HINTERNET request = m_hRequest;
  DWORD error = SendWithCertificateRetry(request, [&] { return HttpSendRequestA(request, nullptr, 0, nullptr, 0); });
  if (error) throw CHttpClientException("request failed...");
  return true;
}

bool CWininetHTTPClient::RequestPost2(const char* path, const char* referrer, const char* header) {
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  if (m_serviceType == 2) flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_CERT_CN_INVALID;
  OpenFormRequest("POST", path, referrer, header, flags, reinterpret_cast<DWORD_PTR>(this), true);
  std::string body = BuildMultipart();
  HINTERNET request = m_hRequest;
  char length[48];
  // HttpSendRequestExA gets no buffer description that would tell the total, so the length is
  // announced by hand, and the body has to be complete before sending starts.
  std::snprintf(length, sizeof(length), "Content-Length: %d\r\n", static_cast<int>(body.size()));
  HttpAddRequestHeadersA(request, length, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW);
  DWORD error = SendWithCertificateRetry(request, [&] { return HttpSendRequestExA(request, nullptr, nullptr, HSR_INITIATE, 0); });
  if (error) throw CHttpClientException("request failed");
  for (size_t sent = 0; sent < body.size();) {
    // A body of 25000 bytes goes out as 10240, 10240 and 4520.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(body.size() - sent, 10240));
    DWORD written = 0;
    if (!InternetWriteFile(request, body.data() + sent, piece, &written)) throw CHttpClientException("request failed");
    sent += piece;
  }
  // Ends the body; the answer can be read only after this.
  if (!HttpEndRequestA(request, nullptr, HSR_INITIATE, 0)) throw CHttpClientException("request failed");
  return true;
}

// After a failure the request is closed, so QueryStatusCode gives 404, and m_path keeps the path
// of the last post that worked.
bool CWininetHTTPClient::Post(const char* path) {
  try {
    if (RequestPost(path, nullptr, nullptr)) {
      m_path = path ? path : "";
      return true;
    }
  } catch (...) {
  }
  CloseRequest();
  return false;
}

int32_t CWininetHTTPClient::QueryStatusCode() {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!m_hRequest ||
      !HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
    return 404;
  return static_cast<int32_t>(status);
}

uint32_t CWininetHTTPClient::Read(char* buffer) {
  m_readFailed = false;
  try {
    if (!m_hRequest) throw CHttpClientException("connection failed...");
    DWORD read = 0;
    if (!InternetReadFile(m_hRequest, buffer, 1023, &read)) throw CHttpClientException("response failed...");
    buffer[read] = 0;
    return read;
  } catch (...) {
    m_readFailed = true;
    // Closing here makes further calls to Read fail as well until a new request is opened.
    CloseRequest();
    return 0;
  }
}

}  // namespace wirelane
