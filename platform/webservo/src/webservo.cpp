/*
 * Carries out HTTP requests for a caller through libcurl. The setters only store settings in the
 * object; Execute turns them into a fresh curl handle, blocks until the transfer ends, and leaves
 * answer, status, error text and level behind for the read methods. Two callbacks work during the
 * transfer: one gathers the answer up to a size limit, the other ends the exchange on a cancel or
 * a stall. Settings stay in place between runs, while results are reset at the start of each
 * Execute.
 */
#include <algorithm>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "webservo/webservo.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace webservo {
namespace {

// call_once lets several objects run Execute on different threads without racing on libcurl's
// global set-up.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Copies the terminating zero as well, and zero bytes inside the text survive because the size is
// used. The block comes from malloc, so it must go back through FreeAnswer or FreeErrorText, which
// call free. Null when memory runs out.
char* NewText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// No answer of the services comes near this; a peer that keeps sending is cut off here
// instead of filling memory until the time-out.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Any result other than the byte count makes libcurl stop with CURLE_WRITE_ERROR, which Execute
// reports as an answer that is too large.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Compares with the room left, so no sum can overflow, and min keeps the unsigned subtraction
  // from wrapping. With 60 MiB held, a chunk of exactly 4 MiB still fits and one byte more is
  // refused.
  if (bytes > kMaxAnswerBytes - std::min(answer->size(), kMaxAnswerBytes)) return 0;  // ends the transfer
  answer->append(data, bytes);
  return bytes;
}

// What the progress callback watches during one exchange: the object's cut and the bytes that
// moved either way, against the stall limit.
struct Watch {
  const std::atomic<bool>* cancelled;
  std::chrono::milliseconds stallLimit;  // 0: none
  // No real byte total is -1, so the first callback counts as a move and starts the stall clock
  // there.
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  // Tells a stall from a cancel, since libcurl reports both as CURLE_ABORTED_BY_CALLBACK.
  bool stalled = false;
};

// libcurl calls it about once a second even while nothing moves; a nonzero result ends the
// transfer.
int WatchProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* watch = static_cast<Watch*>(user);
  if (watch->cancelled->load()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Any change of the total restarts the clock. Waiting to connect or for a slow first byte leaves
  // the total at 0, so that time counts towards the stall limit too.
  if (downloaded + uploaded != watch->moved) {
    watch->moved = downloaded + uploaded;
    watch->lastMove = now;
    return 0;
  }
  if (watch->stallLimit.count() > 0 && now - watch->lastMove >= watch->stallLimit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

class Service : public CKTWebservo {
 public:
  explicit Service(REQUEST_TYPE type) : m_type(type) {}

  int GetRequestMethod() override { return m_type == REQUEST_GET ? 0 : 1; }
  int GetKind() override { return m_type; }

  void AddTextValue(const char* name, const char* value) override {
    if (name && *name) m_values.push_back({name, value ? value : "", {}, false});
  }
  void AddIntValue(const char* name, long long value) override {
    if (name && *name) m_values.push_back({name, std::to_string(value), {}, false});
  }
  void AddFileValue(const char* name, const char* fileName, const WCHAR* path) override {
    if (name && *name && path) m_values.push_back({name, fileName ? fileName : "", qv::Utf16ToUtf8(path), true});
  }

  void SetServer(const char* host, int port, const char* path) override {
    m_host = host ? host : "";
    m_port = port;
    m_path = path ? path : "";
  }

  void SetURL(const char* url) override { m_url = url ? url : ""; }

  void SetProxy(const char* host, int port, const char* user, const char* password) override {
    m_proxyHost = host ? host : "";
    m_proxyPort = port;
    m_proxyUser = user ? user : "";
    m_proxyPassword = password ? password : "";
  }

  void SetTimeout(int milliseconds) override { m_timeoutMs = milliseconds; }
  void SetConnectTimeout(int milliseconds) override { m_connectTimeoutMs = milliseconds; }
  void SetStallTimeout(int milliseconds) override { m_stallTimeoutMs = milliseconds; }
  // The flag is atomic so that another thread can set it while Execute blocks. Nothing here clears
  // it again: once cancelled, the object refuses later requests as well.
  void Cancel() override { m_cancelled = true; }

  void AddHeader(const char* line) override {
    if (line && *line) m_headers.emplace_back(line);
  }

  void ClearHeaders() override { m_headers.clear(); }

  // A negative length means the data ends at its first zero byte. Null or empty data leaves no
  // body, and a POST then sends the form text instead.
  void SetBody(const char* data, int length, int) override {
    if (!data) {
      m_body.clear();
      return;
    }
    m_body.assign(data, length < 0 ? std::strlen(data) : static_cast<size_t>(length));
  }

  // Returns 0 for a 2xx status, a CURLcode if the transfer failed, or else the HTTP status. The
  // level tells the failures apart: 3 means no complete answer, 2 an HTTP status outside 2xx.
  int Execute(int, int scheme, int) override {
    m_answer.clear();
    m_error.clear();
    m_status = 0;
    // Set to the worst level first, so every early return below reports a failure without setting
    // it again.
    m_level = 3;
    InitCurlOnce();
    std::string url = TargetUrl(scheme);
    const std::string form = FormText();
    if (m_type == REQUEST_GET && !form.empty()) url += (url.find('?') == std::string::npos ? "?" : "&") + form;
    if (url.empty()) {
      m_error = "no address to send to";
      return CURLE_URL_MALFORMAT;
    }
    if (m_cancelled) {
      m_error = "request to " + url + " failed: cancelled";
      return CURLE_ABORTED_BY_CALLBACK;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      m_error = "cannot make a transfer";
      return CURLE_FAILED_INIT;
    }
    char curlError[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const std::string& line : m_headers) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &m_answer);
    if (m_timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeoutMs));
    if (m_connectTimeoutMs > 0)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_connectTimeoutMs));
    Watch watch{&m_cancelled, std::chrono::milliseconds(std::max(m_stallTimeoutMs, 0))};
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    // Progress reports are off by default; without this line WatchProgress would never run, and
    // neither cancel nor stall limit would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_mime* mime = nullptr;
    const std::string& body = m_body.empty() ? form : m_body;
    if (m_type == REQUEST_UPLOAD) {
      mime = curl_mime_init(curl);
      for (const Value& value : m_values) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, value.name.c_str());
        if (value.isFile) {
          curl_mime_filedata(part, value.path.c_str());
          // Must follow curl_mime_filedata, which sets the sent name to the last part of the path;
          // this call replaces it.
          curl_mime_filename(part, value.text.c_str());
        } else {
          curl_mime_data(part, value.text.data(), value.text.size());
        }
      }
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (m_type == REQUEST_POST) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl keeps only the pointer, so the body must stay unchanged until the transfer ends.
      // The explicit size lets it contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (!m_proxyHost.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXY, m_proxyHost.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(m_proxyPort));
      if (!m_proxyUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, m_proxyUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, m_proxyPassword.c_str());
      }
    } else {
      curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment either
    }
    qv::tls::ApplyToCurl(curl, false, false);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Headers and parts are read during the transfer, so they can be freed only after it. Both
    // free functions accept null.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_mime_free(mime);
    if (rc == CURLE_WRITE_ERROR) {
      m_answer.clear();
      m_error = "request to " + url + " failed: the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) +
                " MiB";
      return rc;
    }
    // A stall is returned as a time-out, so callers need not tell it from libcurl's own.
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
      m_error = "request to " + url + " failed: no bytes moved for " + std::to_string(m_stallTimeoutMs) + " ms";
      return CURLE_OPERATION_TIMEDOUT;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      m_error = "request to " + url + " failed: cancelled";
      return rc;
    }
    if (rc != CURLE_OK) {
      m_error = "request to " + url + " failed: " + (curlError[0] ? curlError : curl_easy_strerror(rc));
      return rc;
    }
    m_status = static_cast<int>(status);
    if (m_status >= 200 && m_status < 300) {
      m_level = 0;
      return 0;
    }
    m_level = 2;
    m_error = "request to " + url + " answered with HTTP status " + std::to_string(m_status);
    return m_status;
  }

  // An empty answer gives length 0 but still a block to free; 0 with a null pointer means memory
  // ran out.
  int ReadAnswer(char** body) override {
    if (!body) return 0;
    *body = NewText(m_answer);
    return *body ? static_cast<int>(m_answer.size()) : 0;
  }

  void FreeAnswer(char* body) override { std::free(body); }
  int GetErrorLevel() override { return m_level; }
  char* GetErrorText() override { return NewText(m_error); }
  void FreeErrorText(char* text) override { std::free(text); }
  int GetStatusCode() override { return m_status; }
  // Hands out the stored list itself, so the caller's changes go into the next Execute.
  std::vector<std::string>& HeaderList() override { return m_headers; }

 private:
  std::string TargetUrl(int scheme) const {
    if (!m_url.empty()) return m_url;
    if (m_host.empty()) return {};
    std::string url = scheme == WEBSERVO_SCHEME_HTTPS ? "https://" : "http://";
    url += m_host;
    if (m_port > 0) url += ":" + std::to_string(m_port);
    if (m_path.empty() || m_path[0] != '/') url += "/";
    return url + m_path;
  }

  // The text values as "name=value" joined with "&" (file values have no place in a form).
  std::string FormText() const {
    // Names are never empty, so the text is non-empty after the first value and the "&" test
    // holds: a=1, a file and an empty b give "a=1&b=".
    std::string form;
    for (const Value& value : m_values) {
      if (value.isFile) continue;
      if (!form.empty()) form += '&';
      form += value.name + "=" + value.text;
    }
    return form;
  }

  // The Add methods fill this by position, so the order of the fields matters.
  struct Value {
    std::string name;
    std::string text;  // the value, or a file value's file name
    std::string path;  // a file value's path
    bool isFile;
  };

  REQUEST_TYPE m_type;
  // Never emptied here, so a second Execute sends the same values again along with newer ones.
  std::vector<Value> m_values;
  std::string m_host;
  int m_port = 0;
  std::string m_path;
  std::string m_url;
  std::string m_proxyHost;
  int m_proxyPort = 0;
  std::string m_proxyUser;
  std::string m_proxyPassword;
  int m_timeoutMs = 0;
  int m_connectTimeoutMs = 0;
  int m_stallTimeoutMs = 0;
  std::atomic<bool> m_cancelled{false};
  std::vector<std::string> m_headers;
  std::string m_body;
  std::string m_answer;
  std::string m_error;
  int m_status = 0;
  int m_level = 0;
};

}  // namespace

}  // namespace webservo

// Gives null when there is no memory for the object; the type stays fixed for its lifetime.
CKTWebservo* CKTWebservo::NewInstance(REQUEST_TYPE type) { return new (std::nothrow) webservo::Service(type); }

void CKTWebservo::FreeInstance(CKTWebservo* instance) { delete instance; }
