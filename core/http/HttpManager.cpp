#include "core/http/HttpManager.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/http/CurlAsync.h"
#include "core/http/EngineSettings.h"
#include "core/util/NetClock.h"
#include "core/util/TurnWait.h"
#include "core/util/NetLog.h"
#include "core/util/MaskedLog.h"
#include "metrix/metrix.h"
#include "win32/textconv.h"

namespace wirelane {

// Each secret's string value is hidden whole, escaped quotes and backslashes included; a
// value whose closing quote is missing (a cut text) is hidden to the text's end. Written out
// rather than as a regular expression, so that a log-in's logging needs no expression engine.
std::string MaskJsonSecrets(const char* text) {
  if (!text) return {};
  static constexpr std::string_view kKeys[] = {"password", "refreshToken", "accessToken", "clientSecret", "code"};
  const std::string_view all(text);
  auto skipSpace = [&](size_t at) {
    while (at < all.size() && std::isspace(static_cast<unsigned char>(all[at]))) ++at;
    return at;
  };
  // Where the secret's value begins when a key of one opens at the quote `at`; npos if none.
  auto valueAt = [&](size_t at) {
    for (const std::string_view key : kKeys) {
      size_t p = at + 1 + key.size();
      if (all.compare(at + 1, key.size(), key) != 0 || p >= all.size() || all[p] != '"') continue;
      p = skipSpace(p + 1);
      if (p >= all.size() || all[p] != ':') return std::string_view::npos;
      p = skipSpace(p + 1);
      return p < all.size() && all[p] == '"' ? p + 1 : std::string_view::npos;
    }
    return std::string_view::npos;
  };
  std::string out;
  out.reserve(all.size());
  size_t copied = 0;
  for (size_t at = all.find('"'); at != std::string_view::npos;) {
    const size_t value = valueAt(at);
    if (value == std::string_view::npos) {
      at = all.find('"', at + 1);
      continue;
    }
    size_t close = value;
    while (close < all.size() && all[close] != '"') close += all[close] == '\\' ? 2 : 1;
    out.append(all, copied, value - copied);
    if (close >= all.size()) return out + "***";
    out += "***\"";
    copied = close + 1;
    at = all.find('"', copied);
  }
  out.append(all, copied);
  return out;
}

namespace {

// The token and switch clients' own libcurl share: besides the name cache and the TLS
// sessions it keeps their connections, so that the next log-in's token request goes out on
// the connection the last one left open instead of a new TCP and TLS handshake. It lives
// as long as the process: an easy handle may still point at it while statics are destroyed.
class TokenConnections {
 public:
  static CURLSH* Get() {
    static auto* shared = new TokenConnections();
    return shared->share_;
  }

 private:
  TokenConnections() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static std::mutex& LockOf(void* self, curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return static_cast<TokenConnections*>(self)->locks_[index < kLocks ? index : 0];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { LockOf(self, data).lock(); }
  static void Unlock(CURL*, curl_lock_data data, void* self) { LockOf(self, data).unlock(); }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
};

// Easy handles that the clients' finished requests gave up, for the next requests to take:
// a fresh handle makes libcurl build a new multi handle for its transfer (a wake-up socket
// pair and its set-up) and tear it down after, at every log-in. As many are kept as ran at
// once, up to a few; like the share, they live as long as the process.
class KeptHandles {
 public:
  static CURL* Take() {
    KeptHandles& kept = Instance();
    std::lock_guard<std::mutex> lock(kept.lock_);
    if (kept.idle_.empty()) return nullptr;
    CURL* handle = kept.idle_.back();
    kept.idle_.pop_back();
    return handle;
  }
  static void Give(CURL* handle) {
    if (!handle) return;
    KeptHandles& kept = Instance();
    {
      std::lock_guard<std::mutex> lock(kept.lock_);
      if (kept.idle_.size() < kMostKept) {
        kept.idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  static KeptHandles& Instance() {
    static auto* kept = new KeptHandles();
    return *kept;
  }
  static constexpr size_t kMostKept = 4;
  std::mutex lock_;
  std::vector<CURL*> idle_;
};

// Gives the request's handle back to be kept once the request is over.
class HandleGivenBack {
 public:
  explicit HandleGivenBack(CCURLBase& request) : request_(request) { request_.AdoptHandle(KeptHandles::Take()); }
  ~HandleGivenBack() { KeptHandles::Give(request_.ReleaseHandle()); }
  HandleGivenBack(const HandleGivenBack&) = delete;
  HandleGivenBack& operator=(const HandleGivenBack&) = delete;

 private:
  CCURLBase& request_;
};

}  // namespace

void HttpTaskInfo::AddHeaderLine(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  headers[line.substr(0, colon)] = line.substr(colon + 1);
}

int32_t CRequestCURL::Post(const char* body) {
  CURL* curl = m_post->handle();
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    NWOS_ProxyInfo proxy = NWO_GetProxySettings();
    if (proxy.nProxyType >= 1 && proxy.nProxyType <= 3) {
      std::string host = qv::Utf16ToUtf8(qv::WideView(proxy.szHost[0] ? proxy.szHost : proxy.szAddress));
      curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.nPort));
      if (proxy.nProxyType == 3) curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
      if (proxy.szUser[0]) {
        std::string user = qv::Utf16ToUtf8(qv::WideView(proxy.szUser));
        std::string password = qv::Utf16ToUtf8(qv::WideView(proxy.szPassword));
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
      }
    }
  }
  if (!body) return m_result = -1;
  m_result = m_post->PostBufferEx(body, static_cast<int32_t>(std::strlen(body)), 30);
  m_totalTime = m_post->totalTime();
  return m_result;
}

int32_t CHttpManager::Release() {
  const int32_t left = refCount.fetch_sub(1) - 1;
  if (left != 0) return left;
  Abandon();
  // Joined before any part of the object goes: the thread calls the derived reports.
  if (m_worker.JoinForRelease()) delete this;
  return 0;
}

void CHttpManager::Abandon() {
  std::lock_guard<std::mutex> hold(m_postLock);
  m_abandoned = true;
  if (m_post) {
    m_post->stopping = true;
    m_post->abandon = true;
  }
}

bool CHttpManager::Start() {
  if (m_started) return false;
  if (m_tasks.empty()) {
    NET_LOG_AS("CHttpManager::Query", "unkown_error", "Failed to load task infos.");
    return false;
  }
  m_started = true;
  return true;
}

bool CHttpManager::QueryHere() {
  if (!Start()) return false;
  RequestProc();
  return true;
}

bool CHttpManager::Query() {
  if (!Start()) return false;
  if (!m_worker.Start("CHttpManager::Query", "qv-http-tasks", [this] { RequestProc(); }, [this] { delete this; })) {
    m_done = true;
    return false;
  }
  return true;
}

void CHttpManager::WaitDone() {
  NetWaitUntilDone([this] { return done(); }, m_worker.Thread());
}

int32_t CHttpManager::OnRequestSuccess(const HttpTaskInfo*, const char*) { return 0; }

int32_t CHttpManager::OnRequestFailed(const HttpTaskInfo*, const char*, int32_t) { return 0; }

void CHttpManager::RequestProc() {
  if (!m_succeeded) {
    for (const HttpTaskInfo& task : m_tasks) {
      {
        std::lock_guard<std::mutex> hold(m_postLock);
        if (m_abandoned) break;
      }
      m_succeeded = RequestUsingCURL(&task);
      if (m_succeeded) break;
    }
  }
  m_done = true;
  // The log-in thread waits for this end.
  NetNotifyWaits();
}

bool CHttpManager::RequestUsingCURL(const HttpTaskInfo* task) {
  if (!task) {
    OnRequestFailed(nullptr, nullptr, -2);
    return false;
  }
  char type[16];
  std::snprintf(type, sizeof(type), "%d", task->requestType);
  CCURLPost post;
  // Known to the last release while it runs, which may abandon it.
  struct Current {
    CHttpManager& manager;
    Current(CHttpManager& owner, CCURLPost& running) : manager(owner) {
      std::lock_guard<std::mutex> hold(manager.m_postLock);
      manager.m_post = &running;
      if (manager.m_abandoned) running.stopping = running.abandon = true;
    }
    ~Current() {
      std::lock_guard<std::mutex> hold(manager.m_postLock);
      manager.m_post = nullptr;
    }
  } current(*this, post);
  const HandleGivenBack kept(post);
  CRequestCURL request(&post);
  if (!post.Open(false, nullptr, nullptr)) {
    char time[32];
    std::snprintf(time, sizeof(time), "%f", post.totalTime());
    METRIXA_KeldaError(type, time, post.requestId().c_str(), "curl request open failed");
    OnRequestFailed(task, nullptr, -1);
    return false;
  }
  if (CURLSH* share = TokenConnections::Get()) curl_easy_setopt(post.handle(), CURLOPT_SHARE, share);
  post.SetURL(task->url.c_str(), kCurlUserAgent);
  for (const auto& [name, value] : task->headers) {
    // libcurl drops a header written "name:" with nothing after it; "name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ":" + value;
    post.AddHeader(line.c_str());
  }
  NET_LOG_AS("CHttpManager::RequestUsingCURL", "client_debug", "\n set URL: %s\n", task->url.c_str());
  m_requesting = true;
  NET_LOG_AS("CHttpManager::RequestUsingCURL", "client_debug", "\n set body: %s\n",
             MaskJsonSecrets(task->body.c_str()).c_str());
  int32_t code = request.Post(task->body.c_str());
  m_requesting = false;
  const char* reply = post.reply().data() ? post.reply().text() : "";
  if (code == 200) {
    NET_LOG_AS("CHttpManager::RequestUsingCURL", "client_debug", "\nrequest success: %s\n",
               MaskJsonSecrets(reply).c_str());
    OnRequestSuccess(task, reply);
  } else {
    char time[32];
    std::snprintf(time, sizeof(time), "%f", request.totalTime());
    METRIXA_KeldaError(type, time, post.requestId().c_str(), reply);
    NET_LOG_AS("CHttpManager::RequestUsingCURL", "client_debug", "\nrequest error: %s\n",
               MaskJsonSecrets(reply).c_str());
    OnRequestFailed(task, reply, code);
  }
  return true;
}

}  // namespace wirelane
