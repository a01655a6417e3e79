#include "FileCurlTransports.h"

#include "journo/journo.h"
#include "wininet/tlspolicy.h"

namespace filecourier {
namespace {

struct Reply {
  std::string text;
  bool tooLong = false;
};

size_t CollectReply(char* data, size_t size, size_t count, void* self) {
  auto* reply = static_cast<Reply*>(self);
  const size_t length = size * count;
  if (length > kMaxReplyBytes - reply->text.size()) {
    reply->tooLong = true;
    return 0;  // less than was given: the transfer ends as failed
  }
  reply->text.append(data, length);
  return length;
}

// libcurl calls this about once a second even while no byte moves, so a cancel ends a
// stalled transfer within that second.
int OnCurlProgress(void* watch, curl_off_t, curl_off_t received, curl_off_t toSend, curl_off_t sent) {
  return static_cast<CCurlWatch*>(watch)->Check(received, toSend, sent);
}

struct HeaderList {
  explicit HeaderList(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  }
  ~HeaderList() { curl_slist_free_all(list); }
  curl_slist* list = nullptr;
};

}  // namespace

CCurlWatch::CCurlWatch(CFileTransmit& transport, bool range)
    : m_transport(transport), m_seconds(StalledSeconds()), m_answerSeconds(range ? m_seconds * kAnswerWaitStalls : m_seconds) {}

int CCurlWatch::Check(curl_off_t received, curl_off_t toSend, curl_off_t sent) {
  if (m_transport.Cancelled()) return 1;
  const Clock::time_point now = Clock::now();
  const curl_off_t moved = received + sent;
  const bool awaitingAnswer = toSend > 0 && sent >= toSend && received == 0;
  if (awaitingAnswer != m_awaitingAnswer) {
    // The body's end starts the wait for the answer afresh.
    m_awaitingAnswer = awaitingAnswer;
    m_windowBytes = moved;
    m_windowAt = m_movedAt = now;
  }
  if (moved != m_moved) {
    m_moved = moved;
    m_movedAt = now;
  }
  const long seconds = awaitingAnswer ? m_answerSeconds : m_seconds;
  const auto limit = std::chrono::seconds(seconds);
  bool stalled = now - m_movedAt >= limit;
  if (!stalled && now - m_windowAt >= limit) {
    stalled = moved - m_windowBytes < seconds;
    m_windowBytes = moved;
    m_windowAt = now;
  }
  return stalled ? 1 : 0;
}

void ApplyCommonOptions(CURL* curl, const char* url, CCurlWatch& watch, const std::string& proxyHost,
                        uint16_t proxyPort, const std::string& proxyUser, const std::string& proxyPassword) {
  curl_easy_setopt(curl, CURLOPT_URL, url ? url : "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // The transfer asks not to check the file server's certificate; the process's TLS policy
  // grants that only where it allows insecure peers (test servers), and checks otherwise.
  qv::tls::ApplyToCurl(curl, true, true);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnCurlProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (proxyHost.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxyHost.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxyPort));
  if (!proxyUser.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
  if (!proxyPassword.empty()) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
}

// ---- upload ----

CFileCurlSend::~CFileCurlSend() {
  WaitIdle();
  if (m_curl) curl_easy_cleanup(m_curl);
}

bool CFileCurlSend::CanStart() {
  if (IsCurlEnabled()) return true;
  SetError(FILECOURIER_ERROR_UNSPECIFIED, "curl is disabled");
  return false;
}

bool CFileCurlSend::Post(const char* url, const std::string& body, const std::vector<std::string>& headers,
                         bool range) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  Reply reply;
  HeaderList lines(headers);
  CCurlWatch watch(*this, range);
  ApplyCommonOptions(curl, url, watch, m_proxyHost, m_proxyPort, m_proxyUser, m_proxyPassword);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (reply.tooLong) {
    SetError(FILECOURIER_ERROR_REQUEST, ReplyTooLong());
    return false;
  }
  if (code != CURLE_OK) return false;
  if (status != 200) {
    SetError(FILECOURIER_ERROR_REQUEST, ServerError(status));
    return false;
  }
  // The whole reply is read before it is parsed, however it was split on the way.
  return ParseReply(reply.text.data(), reply.text.size());
}

int CFileCurlSend::QueryFile(const char* queryUrl) {
  if (!CanStart()) return -1;
  FC_LOG("Query file transSize from %s", queryUrl ? queryUrl : "");
  return Post(queryUrl, "", {"Accept: */*", "Content-Type: text/xml; charset=utf-8"}, false) ? 0 : -1;
}

bool CFileCurlSend::SendRange(int64_t position, int64_t* sent) {
  if (!m_busy || !m_file) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "HttpSendFile\xb2\xce\xca\xfd\xb4\xed\xce\xf3");
    return false;
  }
  const int64_t length = std::min<int64_t>(m_size - position, m_chunkSize);
  std::string bytes;
  const int64_t read = ReadChunk(length, &bytes);
  if (read <= 0) {
    SetError(FILECOURIER_ERROR_LOCAL_FILE, "open file error");
    return false;
  }
  // The range names the bytes that really go out.
  const std::string body = m_formHead + bytes + m_formTail;
  if (!Post(m_uploadUrl.c_str(), body, {"Accept: */*", ContentTypeLine(), ContentRangeLine(position, read)}, true))
    return false;
  *sent = read;
  return true;
}

int CFileCurlSend::SendFile(const char* uploadUrl) {
  if (!CanStart()) return -1;
  m_uploadUrl = uploadUrl ? uploadUrl : "";
  FC_LOG("Upload file to %s", m_uploadUrl.c_str());
  if (!OpenAtServerOffset(FILECOURIER_ERROR_LOCAL_FILE, "file set pos error")) return -1;
  return ChunkLoop([this](int64_t position, int64_t* sent) { return SendRange(position, sent); });
}

// ---- download ----

CFileCurlRecv::~CFileCurlRecv() {
  WaitIdle();
  if (m_curl) curl_easy_cleanup(m_curl);
}

size_t CFileCurlRecv::OnData(char* data, size_t size, size_t count, void* self) {
  auto* receiver = static_cast<CFileCurlRecv*>(self);
  const size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(receiver->m_curl, CURLINFO_RESPONSE_CODE, &status);
  // The body of a refusal is not file data; it is read and dropped, up to the reply cap.
  if (status != 200) {
    receiver->m_refusalBytes += length;
    return receiver->m_refusalBytes > kMaxReplyBytes ? 0 : length;
  }
  if (!receiver->m_busy || receiver->Cancelled()) return 0;
  // Bytes beyond the file's size are not the file's: they end the download.
  const size_t share = receiver->FileShare(length);
  if (!receiver->WriteLocal(data, share)) return 0;
  receiver->AddSpeedSample(static_cast<int64_t>(share));
  receiver->Progress(receiver->m_position);
  return share;
}

int CFileCurlRecv::Download(const char* path, int64_t size, int64_t offset, const char* url) {
  if (!IsCurlEnabled()) {
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "curl is disabled");
    return -1;
  }
  m_busy = true;
  const int result = Transfer(path, size, offset, url);
  CloseFile();
  m_busy = false;
  return result;
}

int CFileCurlRecv::Transfer(const char* path, int64_t size, int64_t offset, const char* url) {
  // Only method 2 asks for a range; the others get the whole file, so they start over.
  const bool ranged = m_requestMethod == 2;
  FC_LOG("Connect to %s", url ? url : "");
  if (!m_curl) m_curl = curl_easy_init();
  if (!m_curl) return -1;
  if (!OpenLocalFile(path, size, offset, ranged)) return -1;
  if (m_position > 0 && m_position == m_size) {
    Notify(FILECOURIER_EVENT_COMPLETE);
    return 0;
  }
  std::vector<std::string> lines = {"Accept: */*"};
  CCurlWatch watch(*this, false);
  ApplyCommonOptions(m_curl, url, watch, m_proxyHost, m_proxyPort, m_proxyUser, m_proxyPassword);
  if (m_requestMethod == 0) {
    curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
  } else if (m_requestMethod == 1) {
    if (m_postFlag == 1) lines.push_back("Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_postText.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postText.size()));
  } else {
    lines.push_back("Content-Type: multipart/form-data; charset=utf-8; boundary=--F89CD24A-CC9D-4977-BEAD-E2F39FC0726E");
    lines.push_back("RANGE:bytes=" + std::to_string(m_position) + "-");
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  HeaderList headers(lines);
  curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
  FC_LOG("Downloading...");
  ResetSpeed();
  m_refusalBytes = 0;
  const CURLcode code = curl_easy_perform(m_curl);
  curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, nullptr);
  if (!CloseLocalFile() || m_errorCode == FILECOURIER_ERROR_LOCAL_FILE) {
    Notify(FILECOURIER_EVENT_FAILED);
    return -1;
  }
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that failed after the file's bytes had all come (more sent than the file, or
  // more declared than sent) is judged by those bytes.
  // A refusal whose body ran past the reply cap is still judged by its status.
  const bool refusalCut = status != 200 && m_refusalBytes > kMaxReplyBytes;
  if (code != CURLE_OK && !refusalCut && !(status == 200 && m_size > 0 && m_position == m_size)) {
    SetError(FILECOURIER_ERROR_REQUEST, "refer to error code");
    Notify(FILECOURIER_EVENT_FAILED);
    return -1;
  }
  if (status == 200) {
    if (m_size <= 0 || m_position == m_size) {
      FinishSpeed();
      Notify(m_size <= 0 ? FILECOURIER_EVENT_EMPTY : FILECOURIER_EVENT_COMPLETE);
      return 0;
    }
    // Fewer (or more) bytes than expected: a failed try, which the next try resumes.
    SetError(FILECOURIER_ERROR_UNSPECIFIED, "init default error");
    Notify(FILECOURIER_EVENT_FAILED);
    return -1;
  }
  if (status == 401)
    SetError(FILECOURIER_ERROR_REFUSED, "Server return error: 401->1000");
  else if (status == 404)
    SetError(FILECOURIER_ERROR_REFUSED, "Server return error: 404->1010");
  else
    SetError(FILECOURIER_ERROR_REQUEST, ServerError(status));
  return -1;
}

}  // namespace filecourier
