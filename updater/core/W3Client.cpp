/*
 * Sends HTTP requests through WinINet and reads the answers block by block. ConnectUrl splits the
 * address and opens the session and connection; body, fields and cookies are then set, Request
 * sends them, and Read is called until it returns 0. Internal steps report trouble by throwing
 * W3Failure, which Connect and Request turn into a plain failure result after closing handles. The
 * handles sit in atomic slots filled through Publish, so that Abort can close them from another
 * thread while a call is under way.
 */
#include "updater/core/W3Client.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "win32/clock.h"
#include "win32/module.h"

namespace rnv {
namespace {

constexpr char kBoundary[] = "--MULTI-PARTS-FORM-DATA-BOUNDARY";
constexpr char kAgent[] = "Mozilla/4.0 (compatible; )";

bool IsCertificateQuestion(DWORD error) {
  return error == 12037 || error == 12038 || error == 12043 || error == 12044 || error == 12045;
}

}  // namespace

UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  size_t position = 0;
  const size_t colon = url.find(':');
  // A colon counts as the end of a scheme only when a slash follows. In "host:8080/x" it belongs
  // to the port, and the scheme falls back to http.
  if (colon != std::string::npos && colon + 1 < url.size() && url[colon + 1] == '/') {
    parts.scheme = url.substr(0, colon);
    // Skips at most two slashes, so a third one already starts the path.
    position = colon + 1;
    while (position < url.size() && url[position] == '/' && position < colon + 3) ++position;
  } else {
    parts.scheme = "http";
  }
  const size_t slash = url.find('/', position);
  const size_t at = url.find('@', position);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    const std::string credentials = url.substr(position, at - position);
    const size_t separator = credentials.find(':');
    parts.user = credentials.substr(0, separator);
    if (separator != std::string::npos) parts.password = credentials.substr(separator + 1);
    position = at + 1;
  }
  const size_t hostEnd = url.find('/', position);
  std::string host = url.substr(position, hostEnd == std::string::npos ? std::string::npos : hostEnd - position);
  const size_t portColon = host.find(':');
  if (portColon != std::string::npos) {
    // A written port wins over the scheme's default. "host:" with no digits gives 0, which Connect
    // later replaces by the default of the service.
    parts.port = static_cast<uint16_t>(std::strtoul(host.c_str() + portColon + 1, nullptr, 10));
    host.resize(portColon);
  } else if (parts.scheme == "https") {
    parts.port = 443;
  } else if (parts.scheme == "ftp") {
    parts.port = 21;
  } else {
    parts.port = 80;
  }
  parts.host = host;
  parts.objectPath = hostEnd == std::string::npos || hostEnd + 1 >= url.size() ? "/" : url.substr(hostEnd);
  return parts;
}

CW3Client::~CW3Client() {
  CloseAll();
  ClearBody();
  ClearCookies();
}

int CW3Client::ConnectUrl(const std::string& url) {
  const UrlParts parts = SplitUrl(url);
  // Whatever is neither https nor http, compared case-sensitively, is connected as FTP.
  int service = kFtp;
  if (parts.scheme == "https")
    service = kHttps;
  else if (parts.scheme == "http")
    service = kHttp;
  objectPath_ = parts.objectPath;
  return Connect(parts.host, parts.port, parts.user, parts.password, service, kAgent) ? 1 : 0;
}

bool CW3Client::Connect(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password, int service, const std::string& agent) {
  try {
    // Publish throws when the handle is null or the client was aborted, so each step below can
    // rely on the one before it.
    Publish(internet_, InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0),
            "open internet failed...");
    const char* userText = user.empty() ? nullptr : user.c_str();
    const char* passwordText = password.empty() ? nullptr : password.c_str();
    uint16_t effective = port;
    HINTERNET connection = nullptr;
    if (service == kFtp) {
      if (!effective) effective = INTERNET_DEFAULT_FTP_PORT;
      connection = InternetConnectA(internet_, host.c_str(), effective, userText, passwordText, INTERNET_SERVICE_FTP,
                                    INTERNET_FLAG_PASSIVE, 0);
    } else {
      if (!effective) effective = service == kHttps ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
      connection = InternetConnectA(internet_, host.c_str(), effective, userText, passwordText,
                                    INTERNET_SERVICE_HTTP, 0, reinterpret_cast<DWORD_PTR>(this));
    }
    Publish(connection_, connection, "connect failed...");
    if (InternetAttemptConnect(0) != ERROR_SUCCESS) throw W3Failure("connect failed...");
    // Stored only after every step succeeded. OpenRequest takes the secure flag from service_, and
    // SetCookies rebuilds the address from host, port and service.
    host_ = host;
    port_ = effective;
    service_ = service;
    user_ = user;
    password_ = password;
    return true;
  } catch (const W3Failure&) {
    CloseAll();
    return false;
  }
}

// Returns 1 once the request has been sent, whatever HTTP status came back; StatusCode tells that.
// An unknown kind sends nothing and ends as a failure.
int CW3Client::Request(const std::string& extraHeaders, const std::string& objectPath, int kind) {
  bool sent = false;
  try {
    if (kind == kGet)
      sent = RequestGet(objectPath, "", extraHeaders);
    else if (kind == kPost)
      sent = RequestPost(objectPath, "", extraHeaders);
    else if (kind == kPostMultipart)
      sent = RequestPost2(objectPath, "", extraHeaders);
  } catch (const W3Failure&) {
    sent = false;
  }
  if (!sent) {
    // A request that failed halfway may have left its handle open; closing it makes StatusCode and
    // Read return 0 instead of using it.
    CloseRequest();
    return 0;
  }
  objectPath_ = objectPath;
  return 1;
}

HINTERNET CW3Client::OpenRequest(const char* verb, const std::string& objectPath, bool post) {
  if (!connection_) throw W3Failure("handle not opened...");
  // There is one request slot, so the previous request is closed before a new one is published.
  // Any unread rest of its answer is lost.
  CloseRequest();
  readFailed_ = false;
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE;
  if (service_ == kHttps) flags |= INTERNET_FLAG_SECURE;
  if (post) flags |= INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT;
  const char* accept[] = {"*/*", nullptr};
  Publish(request_,
          HttpOpenRequestA(connection_, verb, objectPath.c_str(), "HTTP/1.0", nullptr, accept, flags,
                           reinterpret_cast<DWORD_PTR>(this)),
          "request failed...");
  return request_;
}

void CW3Client::AddCommonHeaders(const std::string& extraHeaders) {
  // A length of -1 tells WinINet to measure the zero-terminated text itself.
  if (!HttpAddRequestHeadersA(request_, "Accept: */*\r\n", static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
    throw W3Failure("additional header failed...");
  // With the add-if-new flag, a header that the request already has makes the call fail, and with
  // it the whole request.
  if (!extraHeaders.empty() &&
      !HttpAddRequestHeadersA(request_, extraHeaders.c_str(), static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    throw W3Failure("additional header failed...");
}

// Hands the cookies to WinINet's own store under the request's address, from which they are added
// on sending. This must therefore happen before the send.
void CW3Client::SetCookies(const std::string& objectPath) {
  if (cookies_.empty()) return;
  std::string url = service_ == kHttps ? "https://" : "http://";
  url += host_;
  const bool defaultPort = (service_ == kHttp && port_ == 80) || (service_ == kHttps && port_ == 443);
  if (!defaultPort) url += ":" + std::to_string(port_);
  url += objectPath;
  for (const auto& [name, value] : cookies_) {
    if (!InternetSetCookieA(url.c_str(), name.c_str(), value.c_str())) throw W3Failure("add cookie failed...");
  }
}

bool CW3Client::RequestGet(const std::string& objectPath, const std::string&, const std::string& extraHeaders) {
  OpenRequest("GET", objectPath, false);
  AddCommonHeaders(extraHeaders);
  SetCookies(objectPath);
  if (!HttpSendRequestA(request_, nullptr, 0, nullptr, 0)) throw W3Failure("request failed...");
  return true;
}

// Sends headers and body in one call and loops only while the error dialog returns 0 for one of
// the listed errors. Each turn sends the whole body again on the same request handle; other errors
// are thrown.
bool CW3Client::SendWithCertificateRetry(const std::string& headers, const std::string& body) {
  for (;;) {
    if (HttpSendRequestA(request_, headers.c_str(), static_cast<DWORD>(headers.size()),
                         const_cast<char*>(body.data()), static_cast<DWORD>(body.size())))
      return true;
    const DWORD error = GetLastError();
    // WinINet reports a redirect that wants confirmation as an error, but here it counts as sent.
    if (error == ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION) return true;
    if (IsCertificateQuestion(error) &&
        InternetErrorDlg(nullptr, request_, error,
                         FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS, nullptr) == 0)
      continue;
    throw W3Failure("request failed...");
  }
}

bool CW3Client::RequestPost(const std::string& objectPath, const std::string&, const std::string& extraHeaders) {
  OpenRequest("POST", objectPath, true);
  AddCommonHeaders(extraHeaders);
  SetCookies(objectPath);
  const std::string contentType = jsonBody_ ? "Content-Type: application/json; charset=utf-8\r\n"
                                            : "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n";
  // A body given through SetBody takes precedence; only without one are the form fields joined, as
  // in "a=1&b=2". File fields contribute an empty value here, since their content is read only by
  // RequestPost2.
  std::string body = body_;
  if (body.empty()) {
    for (const auto& field : fields_) {
      if (!body.empty()) body += "&";
      body += field.name + "=" + field.value;
    }
  }
  return SendWithCertificateRetry(contentType, body);
}

void CALLBACK CW3Client::StatusCallback(HINTERNET, DWORD_PTR context, DWORD, LPVOID, DWORD) {
  // The context is the client pointer that OpenRequest passed along. Only RequestPost2 installs
  // this callback, so other requests don't refresh lastActivity_.
  if (context) reinterpret_cast<CW3Client*>(context)->lastActivity_ = qv::NowMs();
}

// Builds the complete multipart body in memory, announces its size, then streams it in pieces. The
// memory needed thus grows with the files being sent.
bool CW3Client::RequestPost2(const std::string& objectPath, const std::string&, const std::string& extraHeaders) {
  OpenRequest("POST", objectPath, true);
  if (InternetSetStatusCallback(request_, &CW3Client::StatusCallback) == INTERNET_INVALID_STATUS_CALLBACK)
    throw W3Failure("Set Status Callback failed...");
  AddCommonHeaders(extraHeaders);
  SetCookies(objectPath);
  const std::string contentType =
      std::string("Content-Type: multipart/form-data; charset=utf-8; boundary=") + kBoundary + "\r\n";
  if (!HttpAddRequestHeadersA(request_, contentType.c_str(), static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD))
    throw W3Failure("additional header failed...");
  // The body grows with what is read, so a file that changed size since it was listed
  // never overruns a buffer sized beforehand.
  std::string body;
  for (const auto& field : fields_) {
    // Each part starts with two dashes and the boundary; the closing line after the loop has two
    // more dashes at its end, which tells the server that no part follows.
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + field.name + "\"";
    if (field.isFile) body += "; filename=\"" + field.filePath + "\"";
    body += "\r\n\r\n";
    if (field.isFile) {
      std::ifstream in(field.filePath, std::ios::binary);
      char block[1024];
      while (in) {
        in.read(block, sizeof block);
        // The last read usually comes up short and ends the loop, yet gcount still holds its
        // bytes. A 2500-byte file is appended as 1024, 1024 and 452.
        body.append(block, static_cast<size_t>(in.gcount()));
      }
    } else {
      body += field.value;
    }
    body += "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!HttpAddRequestHeadersA(request_, length.c_str(), static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD))
    throw W3Failure("additional header failed...");
  for (;;) {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    // Only the total is announced here; the body itself follows through InternetWriteFile. A retry
    // after the dialog thus repeats no data.
    buffers.dwBufferTotal = static_cast<DWORD>(body.size());
    if (!HttpSendRequestExA(request_, &buffers, nullptr, 0, 0)) {
      const DWORD error = GetLastError();
      if (IsCertificateQuestion(error) &&
          InternetErrorDlg(nullptr, request_, error,
                           FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS, nullptr) == 0)
        continue;
      throw W3Failure("request failed...");
    }
    break;
  }
  for (size_t offset = 0; offset < body.size();) {
    // 25000 bytes are offered as 10240, 10240 and 4520 when each write is taken whole. The offset
    // moves by what was really written, and a write of 0 bytes is an error because the loop would
    // otherwise never end.
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(10240, body.size() - offset));
    DWORD written = 0;
    if (!InternetWriteFile(request_, body.data() + offset, piece, &written) || written == 0)
      throw W3Failure("request failed");
    offset += written;
  }
  // Completes the exchange begun by HttpSendRequestExA; the answer can be queried and read only
  // after this.
  if (!HttpEndRequestA(request_, nullptr, 0, 0)) throw W3Failure("request failed");
  return true;
}

// Also switches RequestPost to the JSON content type, which stays in force until ClearBody.
void CW3Client::SetBody(const std::string& text) {
  body_.clear();
  jsonBody_ = true;
  body_ = text;
}

void CW3Client::AddFormField(const std::string& name, const std::string& value) {
  fields_.push_back({name, value, {}, false});
}

void CW3Client::AddFormFile(const std::string& name, const std::string& path) {
  fields_.push_back({name, {}, path, true});
}

void CW3Client::AddCookie(const std::string& name, const std::string& value) { cookies_.emplace_back(name, value); }

void CW3Client::ClearBody() {
  body_.clear();
  fields_.clear();
  jsonBody_ = false;
}

void CW3Client::ClearCookies() { cookies_.clear(); }

// Returns 0 when there is no request or the query fails. Read closes the request at the end of the
// data, so ask for status and length before reading to the end.
int CW3Client::StatusCode() {
  if (!request_) return 0;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) return 0;
  return static_cast<int>(status);
}

int64_t CW3Client::ContentLength() {
  if (!request_) return 0;
  // Queried as text and parsed to 64 bits, so lengths beyond 32 bits survive. An answer without
  // the header gives 0, the same as an empty one.
  char text[64] = {};
  DWORD size = sizeof text;
  if (!HttpQueryInfoA(request_, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return 0;
  return std::strtoll(text, nullptr, 10);
}

// The buffer must hold kReadBlock + 1 bytes, because a terminator is put after a full block. The
// data may contain zero bytes itself, so go by the returned count.
int CW3Client::Read(char* buffer) {
  buffer[0] = 0;
  if (!request_) return 0;  // "connection failed..."
  DWORD read = 0;
  if (!InternetReadFile(request_, buffer, kReadBlock, &read)) {
    // Both an error and the end of the data return 0; this flag tells them apart until OpenRequest
    // clears it.
    readFailed_ = true;
    CloseRequest();  // "response failed..."
    return 0;
  }
  buffer[read] = 0;
  if (read == 0) CloseRequest();
  return static_cast<int>(read);
}

bool CW3Client::SetConnectionOption(DWORD option, const void* value, DWORD length) {
  if (!connection_) return false;
  return InternetSetOptionA(connection_, option, const_cast<void*>(value), length) != FALSE;
}

void CW3Client::Close(std::atomic<HINTERNET>& slot) {
  // The exchange lets only one of several closing threads get the handle, so it is never closed
  // twice.
  if (HINTERNET handle = slot.exchange(nullptr)) InternetCloseHandle(handle);
}

void CW3Client::CloseRequest() { Close(request_); }

// Goes from child to parent: request, connection, session.
void CW3Client::CloseAll() {
  Close(request_);
  Close(connection_);
  Close(internet_);
}

// Takes ownership of a new handle. Either it is stored for the Close functions to find, or it is
// closed here and the calling step fails.
void CW3Client::Publish(std::atomic<HINTERNET>& slot, HINTERNET handle, const char* failure) {
  if (!handle) throw W3Failure(failure);
  {
    // Test and store share one lock with Abort. If the store comes first, Abort's CloseAll finds
    // the handle; if the flag comes first, the handle is closed below. Without the lock, a handle
    // could slip in after CloseAll and stay open.
    std::lock_guard<std::mutex> lock(handleLock_);
    if (!aborted_) {
      slot = handle;
      return;
    }
  }
  InternetCloseHandle(handle);
  throw W3Failure(failure);
}

// The flag is set before closing, so a thread in the middle of Connect or Request can't publish a
// new handle afterwards. The lock is released before the handles are closed.
void CW3Client::Abort() {
  {
    std::lock_guard<std::mutex> lock(handleLock_);
    aborted_ = true;
  }
  CloseAll();
}

// Needed after an Abort before the client can be used again, since Publish refuses every handle
// while the flag is set. The handles stay closed, so a new Connect must follow.
void CW3Client::Rearm() {
  std::lock_guard<std::mutex> lock(handleLock_);
  aborted_ = false;
}

}  // namespace rnv
