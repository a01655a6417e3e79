// libcurl as the test kit's HTTP client: verification on, the test CA as trust anchor.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace curlclient {

struct Result {
  // A failed transfer is reported here and not thrown; status stays 0 when no HTTP answer arrived,
  // so check code before relying on the other fields.
  CURLcode code = CURLE_OK;
  long status = 0;
  long connectStatus = 0;  // the proxy's answer to CONNECT
  std::string body;
  std::string headers;  // the raw header block(s) of the answer
};

struct Request {
  std::string url;
  std::string method;  // GET, or POST when a body is given
  std::string body;
  // Kept apart from body so that an empty body can still be sent as a POST.
  bool hasBody = false;
  std::vector<std::string> headers;
  std::filesystem::path caFile;
  std::string proxy;
  std::string proxyUser;
  std::string proxyPassword;
  bool tunnel = false;
  std::function<void(CURL*)> tweak;
};

class Easy {
 public:
  Easy() : curl_(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(curl_); }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  Result Perform(const Request& request) {
    Result result;
    // Clears the options of the previous request but keeps the handle's open connections, so
    // successive calls on one Easy can reuse a connection.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &result.headers);
    if (!request.caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, request.caFile.c_str());
    if (!request.method.empty()) curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.hasBody) {
      // libcurl keeps this pointer without copying, so request.body must stay unchanged until the
      // transfer ends. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    if (!request.proxy.empty()) {
      curl_easy_setopt(curl_, CURLOPT_PROXY, request.proxy.c_str());
      curl_easy_setopt(curl_, CURLOPT_HTTPPROXYTUNNEL, request.tunnel ? 1L : 0L);
      if (!request.proxyUser.empty()) {
        curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
        curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
      }
    }
    // Runs after the options above, so a test can override any of them.
    if (request.tweak) request.tweak(curl_);
    result.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &result.connectStatus);
    // The handle outlives this call, so it must let go of the list before the list is freed.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return result;
  }

 private:
  // Serves both the body and the headers, which can arrive in several calls, hence the append.
  // libcurl takes any return value other than the number of bytes offered as a write error and
  // aborts the transfer.
  static size_t Append(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  CURL* curl_;
};

// Uses a new handle per call, so no connection is carried over; tests about connection reuse need
// one Easy for several requests.
inline Result Fetch(const Request& request) {
  Easy easy;
  return easy.Perform(request);
}

}  // namespace curlclient
