/*
 * Uploads and downloads files over HTTP and HTTPS through WinInet. A transfer splits its URL,
 * connects the client, applies options, opens a request, sends it, then reads the status before
 * the body; the order matters because each step works on a handle made by an earlier one. An
 * upload opens a new request for each chunk on one connection, while a download asks for all that
 * remains in one request. A watch thread runs beside the transfer and may close the handles under
 * it, with m_aborted telling both sides. Failed sends, writes and reads are thrown, and the
 * transports turn them into error codes.
 */
#include "FileHttpTransports.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "basewell/basewell.h"
#include "journo/journo.h"
#include "win32/windows.h"

namespace filecourier {
namespace {

constexpr int kSchemeHttps = 4;
// The most ReadAll asks for in one read, and the size of its buffer.
constexpr DWORD kReplyStep = 1024 * 1024;

void SetOption(HINTERNET handle, DWORD option, DWORD value) {
  InternetSetOptionA(handle, option, &value, sizeof value);
}

// Only these errors earn a second send with relaxed checks; a time-out or a refused connection
// does not.
bool IsCertificateError(DWORD error) {
  switch (error) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
      return true;
    default:
      return false;
  }
}

// Sends once more asking to ignore certificate errors after the first send failed on one; the
// process's TLS policy grants that only where it allows insecure peers.
template <class Send>
bool SendWithCertificateRetry(HINTERNET request, Send send) {
  if (send()) return true;
  // The error is read straight after the failed send, since a later call could overwrite it.
  if (!IsCertificateError(GetLastError())) return false;
  SetOption(request, INTERNET_OPTION_SECURITY_FLAGS,
            SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_REVOCATION);
  // This result is final, so a request is sent at most twice. The callable must therefore be
  // repeatable: it may only refer to data that still exists for the second call.
  return send();
}

}  // namespace

std::string FormatHttpError(long status) {
  // The stand-in has no message table for HTTP statuses: the number alone.
  return "HTTP CODE: " + std::to_string(status) + "; ";
}

// Writes the outputs only on success and records no error itself; each caller does that. A scheme
// other than HTTPS gives service type 1.
bool SplitUrl(const char* url, int* serviceType, std::string* host, std::string* path, uint16_t* port) {
  INT scheme = 0;
  if (!url) return false;
  // Host and path are parts of the URL: buffers of its length hold them whole.
  const size_t length = std::strlen(url);
  std::string hostBuffer(length + 1, '\0'), pathBuffer(length + 2, '\0');
  WORD portNumber = 0;
  if (PALA_ParseURLA(url, &scheme, hostBuffer.data(), static_cast<INT>(hostBuffer.size()), pathBuffer.data(),
                     static_cast<INT>(pathBuffer.size()), &portNumber) != 0)
    return false;
  *serviceType = scheme == kSchemeHttps ? 2 : 1;
  *host = hostBuffer.c_str();
  *path = pathBuffer.c_str();
  *port = portNumber;
  return true;
}

// ---- the client ----

bool CHttpClient::Connect(const char* host, uint16_t port, bool useProxy, const std::string& proxy, int serviceType) {
  // Stops the earlier watch and drops its handles first, so a client can be connected again
  // without leaking them.
  Close();
  {
    std::lock_guard<std::mutex> lock(m_handleLock);
    // Nothing here clears m_aborted, so once the watch has fired this client opens no more
    // handles. The test shares its lock with Abort, which keeps a session from being opened just
    // after the abort.
    if (m_aborted) return false;
    m_secure = serviceType == 2;
    m_internet = InternetOpenA(kUserAgent, useProxy ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT,
                               useProxy ? proxy.c_str() : nullptr, nullptr, 0);
    if (!m_internet) return false;
    m_connect = InternetConnectA(m_internet, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!m_connect) return false;
  }
  StartWatch();
  return true;
}

// Must run after Connect and before OpenRequest, because requests inherit these settings from the
// connection handle. The times are in milliseconds: 1 s to connect with one try, and 300000, or 5
// minutes, of silence while receiving.
void CHttpClient::ApplyOptions(const std::string& proxyUser, const std::string& proxyPassword) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  if (m_aborted) return;
  SetOption(m_connect, INTERNET_OPTION_CONNECT_TIMEOUT, 1000);
  SetOption(m_connect, INTERNET_OPTION_CONNECT_BACKOFF, 1000);
  SetOption(m_connect, INTERNET_OPTION_CONNECT_RETRIES, 1);
  SetOption(m_connect, INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, 300000);
  SetOption(m_connect, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, 300000);
  if (!proxyUser.empty())
    InternetSetOptionA(m_connect, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>(proxyUser.c_str()),
                       static_cast<DWORD>(proxyUser.size()));
  if (!proxyPassword.empty())
    InternetSetOptionA(m_connect, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>(proxyPassword.c_str()),
                       static_cast<DWORD>(proxyPassword.size()));
}

bool CHttpClient::OpenRequest(const char* path, int method) {
  {
    std::lock_guard<std::mutex> lock(m_handleLock);
    if (m_aborted) return false;
    // One request at a time: the previous one, such as the last chunk's, is closed before its
    // handle is overwritten.
    if (m_request) InternetCloseHandle(m_request);
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
    if (m_secure) flags |= INTERNET_FLAG_SECURE;
    m_request =
        HttpOpenRequestA(m_connect, method == 0 ? "GET" : "POST", path, "HTTP/1.1", nullptr, nullptr, flags, 0);
    if (!m_request) return false;
  }
  {
    // Restarts the time limit, which thus applies to each request and not to the connection. The
    // clock runs until the next OpenRequest or Close, so reading the answer counts as well.
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_requestSince = std::chrono::steady_clock::now();
    m_requestOpen = true;
  }
  if (method == 1) return AddRequestHeaders("Content-Type: text/xml; charset=utf-8");
  // The two dashes belong to the boundary value itself, so the form's delimiters have to be built
  // from that longer value.
  if (method == 2)
    return AddRequestHeaders(std::string("Content-Type: multipart/form-data; charset=utf-8; boundary=--") + kBoundary);
  return true;
}

// Adds the header or replaces one of the same name, so a later Content-Type wins over the one
// OpenRequest set. The length of -1 makes WinInet measure the zero-terminated line.
bool CHttpClient::AddRequestHeaders(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return !m_aborted && HttpAddRequestHeadersA(m_request, line.c_str(), static_cast<DWORD>(-1),
                                              HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE) != FALSE;
}

// Called before each blocking step. The time limit is tested first because the watch sets
// m_aborted in that case too, and the message would otherwise say "cancelled".
void CHttpClient::CheckOpen() const {
  if (m_requestTooLong) throw CHttpClientError("request took longer than " + std::to_string(RequestSeconds()) + " s");
  if (m_aborted) throw CHttpClientError("cancelled");
}

// Blocking calls like this one run without m_handleLock. Abort needs that lock to close the
// session, so holding it here would keep a stuck call from being woken.
void CHttpClient::RequestGet() {
  CheckOpen();
  if (!SendWithCertificateRetry(m_request, [this] { return HttpSendRequestA(m_request, nullptr, 0, nullptr, 0); }))
    throw CHttpClientError("send request failed");
}

void CHttpClient::RequestPost(const std::string& body) {
  CheckOpen();
  if (!SendWithCertificateRetry(m_request, [&] {
        return HttpSendRequestA(m_request, nullptr, 0, const_cast<char*>(body.data()),
                                static_cast<DWORD>(body.size()));
      }))
    throw CHttpClientError("send request failed");
}

// Sends the headers only and announces `length` body bytes, which Write must then deliver before
// EndRequest. A certificate retry loses nothing, as no body byte has gone out yet.
void CHttpClient::SendRequestEx(uint64_t length) {
  CheckOpen();
  INTERNET_BUFFERSA buffers{};
  buffers.dwStructSize = sizeof buffers;
  buffers.dwBufferTotal = static_cast<DWORD>(length);
  if (!SendWithCertificateRetry(m_request,
                                [&] { return HttpSendRequestExA(m_request, &buffers, nullptr, 0, 0); }))
    throw CHttpClientError("send request failed");
}

void CHttpClient::Write(const char* data, size_t length) {
  while (length > 0) {
    CheckOpen();
    DWORD written = 0;
    // WinInet may take fewer bytes than offered, so the loop goes on from what was written. Zero
    // bytes counts as a failure, since the loop would otherwise never end.
    if (!InternetWriteFile(m_request, data, static_cast<DWORD>(length), &written) || written == 0)
      throw CHttpClientError("internet write file failed");
    data += written;
    length -= written;
  }
}

// Completes a request begun with SendRequestEx; the status can be asked for only after it.
void CHttpClient::EndRequest() {
  CheckOpen();
  if (!HttpEndRequestA(m_request, nullptr, 0, 0)) throw CHttpClientError("end request failed");
}

// Returns 0 when there is no status to read or the handles were closed. Callers compare with 200,
// so 0 takes their error path.
long CHttpClient::QueryResult() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  DWORD status = 0;
  DWORD size = sizeof status;
  if (m_aborted ||
      !HttpQueryInfoA(m_request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
    return 0;
  return static_cast<long>(status);
}

// Read as text because the numeric form of the query is a 32-bit DWORD: 5368709120 (5 GiB) would
// not fit. A missing or unreadable header gives 0, which the caller takes as unknown.
int64_t CHttpClient::ContentLength() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  char text[64] = {};
  DWORD size = sizeof text - 1;
  if (m_aborted || !HttpQueryInfoA(m_request, HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) return 0;
  return std::strtoll(text, nullptr, 10);
}

// A read may return fewer bytes than asked for before the end; only 0 marks the end, and a failure
// throws.
DWORD CHttpClient::Response(char* buffer, DWORD count) {
  CheckOpen();
  DWORD read = 0;
  if (!InternetReadFile(m_request, buffer, count, &read)) throw CHttpClientError("read response failed");
  return read;
}

std::string CHttpClient::ReadAll() {
  std::string reply;
  std::vector<char> buffer(kReplyStep);
  for (;;) {
    const DWORD read = Response(buffer.data(), kReplyStep);
    if (read == 0) break;
    // Checked before appending, so the reply never grows past the limit and the subtraction cannot
    // wrap. With 10 bytes of room left, a read of 10 is kept and one of 11 throws.
    if (read > kMaxReplyBytes - reply.size()) {
      FC_LOG("%s", ReplyTooLong().c_str());
      throw CHttpClientError(ReplyTooLong());
    }
    reply.append(buffer.data(), read);
  }
  return reply;
}

void CHttpClient::Close() {
  // Joined before m_handleLock is taken: the watch may be waiting for that lock in Abort, and
  // joining while holding it would deadlock.
  StopWatch();
  {
    // Without this, the next connection's watch would measure from the old request's start.
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_requestOpen = false;
  }
  std::lock_guard<std::mutex> lock(m_handleLock);
  // Children are closed before their parents: request, connection, session.
  for (HINTERNET* handle : {&m_request, &m_connect, &m_internet}) {
    // After the watch closed them, the values may already name other handles.
    if (*handle && !m_aborted) InternetCloseHandle(*handle);
    *handle = nullptr;
  }
}

// Runs on the watch thread. The handle values are left in place for Close to clear; until then
// m_aborted keeps the owner's thread off them.
void CHttpClient::Abort() {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_aborted = true;
  // Closing the session closes the connection and the request under it, and wakes the call.
  if (m_internet) InternetCloseHandle(m_internet);
}

// Does nothing without a transport to ask or when a watch is already running. The time limit is
// read once, here, and holds for the whole connection.
void CHttpClient::StartWatch() {
  if (!m_transport || m_watch.joinable()) return;
  m_watchEnd = false;
  m_watch = std::thread([this, bound = std::chrono::seconds(RequestSeconds())] {
    std::unique_lock<std::mutex> lock(m_watchLock);
    // The wait ends at once when m_watchEnd is set; otherwise it times out every 100 ms and the
    // body runs. A limit is thus noticed up to about 100 ms late.
    while (!m_watchWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_watchEnd; })) {
      const bool tooLong = m_requestOpen && std::chrono::steady_clock::now() - m_requestSince >= bound;
      // Released before logging, Abort and the cancel callback, so that a slow callback cannot
      // hold up OpenRequest or StopWatch, which need this lock.
      lock.unlock();
      if (tooLong) {
        FC_LOG("request took longer than %lld s, its handles are closed", static_cast<long long>(bound.count()));
        // Set before Abort, so that the woken thread finds the reason for the closed handles.
        m_requestTooLong = true;
        Abort();
        return;
      }
      const bool cancelled = m_transport->Cancelled();
      if (cancelled) {
        Abort();
        return;
      }
      lock.lock();
    }
  });
}

// The flag is set under the lock so the watch cannot miss it between testing and sleeping. After
// the join no other thread touches the handles. Harmless when no watch was started.
void CHttpClient::StopWatch() {
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_watchEnd = true;
  }
  m_watchWake.notify_all();
  if (m_watch.joinable()) m_watch.join();
}

// ---- upload ----

CFileHttpSend::~CFileHttpSend() { WaitIdle(); }

// Aims at chunks that take 2 to 3 s. A 1000000-byte chunk sent in 500 ms gives a speed of 2000000
// bytes/s, and the next chunk is 3000000. If 4000000 bytes take 4000 ms, the speed is 1000000 and
// the next chunk is three seconds' worth, 3000000, but never below kFirstChunkSize. From 2000 to
// 3000 ms the size stays.
int64_t CFileHttpSend::AdaptChunkSize(int64_t chunkSize, int64_t length, int64_t elapsedMs) {
  // Keeps a chunk timed at 0 ms from dividing by zero.
  if (elapsedMs < 1) elapsedMs = 1;
  const int64_t speed = length * 1000 / elapsedMs;
  if (elapsedMs < 2000) return chunkSize + speed;
  if (elapsedMs > 3000) return std::max<int64_t>(speed * 3, kFirstChunkSize);
  return chunkSize;
}

int CFileHttpSend::QueryFile(const char* queryUrl) {
  FC_LOG("Query file transSize from %s", queryUrl ? queryUrl : "");
  int serviceType = 1;
  std::string host, path;
  uint16_t port = 0;
  if (!SplitUrl(queryUrl, &serviceType, &host, &path, &port)) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "url parse error");
    return -1;
  }
  // A client of its own, closed on every return, leaves the upload's connection alone.
  CHttpClient client(this);
  try {
    if (!client.Connect(host.c_str(), port, HasProxy(), m_proxyHost + ":" + std::to_string(m_proxyPort),
                        serviceType)) {
      SetError(FILECOURIER_ERROR_CONNECT, "net connet error");
      return -1;
    }
    client.ApplyOptions(m_proxyUser, m_proxyPassword);
    if (!client.OpenRequest(path.c_str(), 1)) {
      SetError(FILECOURIER_ERROR_REQUEST, "OpenRequest error");
      return -1;
    }
    client.AddRequestHeaders("Accept: */*");
    client.RequestPost("");
    const long status = client.QueryResult();
    if (status != 200) {
      SetError(FILECOURIER_ERROR_REQUEST, FormatHttpError(status));
      return -1;
    }
    const std::string reply = client.ReadAll();
    // An empty reply counts as success here; HttpSendFile passes even an empty one to ParseReply.
    if (!reply.empty() && !ParseReply(reply.data(), reply.size())) return -1;
    return 0;
  } catch (const CHttpClientError&) {
    SetError(FILECOURIER_ERROR_REQUEST, "net error");
    return -1;
  }
}

// Sends one chunk as one multipart request. *sent and m_chunkSize change only after the reply was
// accepted, so a failed chunk alters neither.
bool CFileHttpSend::HttpSendFile(int64_t position, int64_t* sent) {
  if (!m_busy || !m_file) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "HttpSendFile\xb2\xce\xca\xfd\xb4\xed\xce\xf3");
    return false;
  }
  try {
    // The last chunk is cut to what is left: with a size of 10, position 8 and chunk size 5, it is
    // 2 bytes.
    const int64_t length = std::min<int64_t>(m_size - position, m_chunkSize);
    std::string bytes;
    const int64_t read = ReadChunk(length, &bytes);
    if (read <= 0) {
      SetError(FILECOURIER_ERROR_LOCAL_FILE, "open file error");
      return false;
    }
    if (!m_client.OpenRequest(m_uploadPath.c_str(), 2)) {
      SetError(FILECOURIER_ERROR_REQUEST, "OpenRequest error");
      return false;
    }
    m_client.AddRequestHeaders(ContentRangeLine(position, read));
    // The announced total must equal the three writes below: form head, file bytes, form tail. It
    // uses the count actually read, as does the range header.
    m_client.SendRequestEx(m_formHead.size() + m_formTail.size() + static_cast<uint64_t>(read));
    // The clock starts once the headers are out and stops after the reply is parsed, so the
    // server's own handling time also shrinks the next chunk.
    const auto started = std::chrono::steady_clock::now();
    m_client.Write(m_formHead.data(), m_formHead.size());
    // Going piece by piece lets a cleared m_busy end the loop between writes.
    for (size_t done = 0; done < bytes.size() && m_busy; done += kPieceSize)
      m_client.Write(bytes.data() + done, std::min<size_t>(kPieceSize, bytes.size() - done));
    m_client.Write(m_formTail.data(), m_formTail.size());
    m_client.EndRequest();
    const long status = m_client.QueryResult();
    if (status != 200) {
      SetError(FILECOURIER_ERROR_REQUEST, FormatHttpError(status));
      return false;
    }
    const std::string reply = m_client.ReadAll();
    FC_LOG("%s", reply.c_str());
    if (!ParseReply(reply.data(), reply.size())) return false;
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
    m_chunkSize = AdaptChunkSize(m_chunkSize, read, elapsed);
    *sent = read;
    return true;
  } catch (const CHttpClientError&) {
    // A cancel, the time limit and a network failure all end here with the same code; the
    // exception's text is dropped.
    SetError(FILECOURIER_ERROR_REQUEST, "failed to send file");
    return false;
  }
}

int CFileHttpSend::SendFile(const char* uploadUrl) {
  FC_LOG("Upload file to %s", uploadUrl ? uploadUrl : "");
  int serviceType = 1;
  std::string host, path;
  uint16_t port = 0;
  if (!SplitUrl(uploadUrl, &serviceType, &host, &path, &port)) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "url parse error");
    return -1;
  }
  // Kept for HttpSendFile, which opens a new request on this path for each chunk.
  m_uploadPath = path;
  if (!m_client.Connect(host.c_str(), port, HasProxy(), m_proxyHost + ":" + std::to_string(m_proxyPort),
                        serviceType)) {
    SetError(FILECOURIER_ERROR_CONNECT, "net connet error");
    return -1;
  }
  m_client.ApplyOptions(m_proxyUser, m_proxyPassword);
  // The error_code form of exists does not throw; a path that cannot be examined counts as
  // missing.
  std::error_code error;
  if (!std::filesystem::exists(m_path, error)) {
    SetError(FILECOURIER_ERROR_LOCAL_FILE, "file not exist");
    return -1;
  }
  if (!OpenAtServerOffset(FILECOURIER_ERROR_FILE_POSITION, "set file pos error")) return -1;
  return ChunkLoop([this](int64_t position, int64_t* sent) { return HttpSendFile(position, sent); });
}

// ---- download ----

CFileHttpRecv::~CFileHttpRecv() { WaitIdle(); }

int CFileHttpRecv::Download(const char* path, int64_t size, int64_t offset, const char* url) {
  m_busy = true;
  // Stands until a step records its own error; RecvResponse sets none when the body ends short of
  // m_size.
  SetError(FILECOURIER_ERROR_UNSPECIFIED, "init default error");
  int result = -1;
  // Only method 2 asks for a range; the others get the whole file, so they start over.
  const bool ranged = m_requestMethod == 2;
  int serviceType = 1;
  std::string host, urlPath;
  uint16_t port = 0;
  if (!SplitUrl(url, &serviceType, &host, &urlPath, &port)) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "url parse error");
  } else {
    FC_LOG("Connect to %s", url);
    if (!m_client.Connect(host.c_str(), port, HasProxy(), m_proxyHost + ":" + std::to_string(m_proxyPort),
                          serviceType)) {
      SetError(FILECOURIER_ERROR_CONNECT, "net connect failed");
      Notify(FILECOURIER_EVENT_FAILED);
    } else {
      m_client.ApplyOptions(m_proxyUser, m_proxyPassword);
      // Values other than 0 and 1 open as the multipart POST, matching the last branch in
      // SendRequest.
      if (!m_client.OpenRequest(urlPath.c_str(), m_requestMethod == 0 || m_requestMethod == 1 ? m_requestMethod : 2)) {
        SetError(FILECOURIER_ERROR_REQUEST, "failed to open request");
        Notify(FILECOURIER_EVENT_FAILED);
      } else if (OpenLocalFile(path, size, offset, ranged)) {
        // The local file already holds everything, say 500 of 500 bytes, so no request is sent. A
        // position of 0 does not count as complete.
        if (m_position > 0 && m_position == m_size) {
          Notify(FILECOURIER_EVENT_COMPLETE);
          result = 0;
        } else if (SendRequest() && RecvResponse()) {
          result = 0;
        }
      }
    }
  }
  // Closed before m_busy falls, so whoever sees the transfer idle finds the file released.
  CloseFile();
  m_busy = false;
  return result;
}

bool CFileHttpRecv::SendRequest() {
  try {
    m_client.AddRequestHeaders("Accept: */*");
    if (m_requestMethod == 0) {
      m_client.RequestGet();
    } else if (m_requestMethod == 1) {
      // Replaces the text/xml type that OpenRequest set for method 1.
      if (m_postFlag == 1) m_client.AddRequestHeaders("Content-Type: application/json; charset=utf-8");
      m_client.RequestPost(m_postText);
    } else {
      // An open-ended range: position 1000 gives "bytes=1000-", everything from that byte on.
      m_client.AddRequestHeaders("RANGE:bytes=" + std::to_string(m_position) + "-");
      m_client.RequestPost("");
    }
    return true;
  } catch (const CHttpClientError&) {
    SetError(FILECOURIER_ERROR_REQUEST, "failed to send request");
    Notify(FILECOURIER_EVENT_FAILED);
    return false;
  }
}

bool CFileHttpRecv::RecvResponse() {
  try {
    const long status = m_client.QueryResult();
    // Only 200 passes, whatever the request method; 401 and 404 get the refused code and other
    // statuses, 0 included, the request code.
    if (status != 200) {
      if (status == 401)
        SetError(FILECOURIER_ERROR_REFUSED, "Server return error: 401->1000");
      else if (status == 404)
        SetError(FILECOURIER_ERROR_REFUSED, "Server return error: 404->1010");
      else
        SetError(FILECOURIER_ERROR_REQUEST, FormatHttpError(status));
      Notify(FILECOURIER_EVENT_FAILED);
      return false;
    }
    FC_LOG("Downloading...");
    // Without a size of the caller's, the answer's length is what remains from the resume
    // position; a caller's size is never changed by what a server declares.
    if (m_size <= 0) {
      // With 300 bytes on disk and a declared length of 700, m_size becomes 1000.
      const int64_t length = m_client.ContentLength();
      if (length > 0) m_size = m_position + length;
    }
    ResetSpeed();
    char piece[kPieceSize];
    // With a known size the loop stops there without waiting for the server to end its answer;
    // with none it reads until the end.
    while (m_busy && (m_size <= 0 || m_position < m_size)) {
      if (Cancelled()) break;
      const DWORD read = m_client.Response(piece, kPieceSize);
      if (read == 0) break;
      // Bytes beyond the file's size are not the file's.
      const size_t share = FileShare(read);
      if (!WriteLocal(piece, share)) {
        CloseLocalFile();
        Notify(FILECOURIER_EVENT_FAILED);
        return false;
      }
      AddSpeedSample(static_cast<int64_t>(share));
      Progress(m_position);
    }
    // Closed before success is announced, because a failing close turns the download into a
    // failure.
    if (!CloseLocalFile()) {
      Notify(FILECOURIER_EVENT_FAILED);
      return false;
    }
    // Neither the caller nor the answer gave a size; this returns success but raises the empty
    // event, not the complete one.
    if (m_size <= 0) {
      FinishSpeed();
      Notify(FILECOURIER_EVENT_EMPTY);
      return true;
    }
    if (m_position >= m_size) {
      FinishSpeed();
      Notify(FILECOURIER_EVENT_COMPLETE);
      return true;
    }
    // Cancelled, stopped or cut short before m_size: no event is raised at this point.
    return false;
  } catch (const CHttpClientError&) {
    SetError(FILECOURIER_ERROR_REQUEST, "failed to recv response");
    Notify(FILECOURIER_EVENT_FAILED);
    return false;
  }
}

}  // namespace filecourier
