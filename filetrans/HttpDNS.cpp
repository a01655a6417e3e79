/*
 * Turns a host name into an address by asking HTTP DNS services over HTTPS, and remembers the
 * answer for one host at a time. GetIpByHost reduces its text to a bare host, tries the cache,
 * respects the pause after unanswered queries, then asks the configured servers in order until one
 * gives an address. QueryHttpDNS makes one such request, reads the JSON reply and fills the cache.
 * An empty result means that no address was obtained. m_lock guards the cached host, address,
 * lifetime and answer time and the pause, and it is not held while a query is on its way.
 */
#include "filetrans/HttpDNS.h"

#include <cjson/cJSON.h>

#include <ctime>
#include <thread>

#include "core/http/CurlAsync.h"
#include "core/http/EngineSettings.h"
#include "core/http/HttpClient.h"
#include "core/util/WirelaneLog.h"
#include "filetrans/SimpleJSON.h"
#include "urlatlas/urlatlas.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

// The deployment's HTTP DNS service, used where eimtest.ini names none.
const CHttpDNS::Server kDefaultServers[] = {{"httpdns1.quorvel-dns.example", "203.0.113.10"},
                                            {"httpdns2.quorvel-dns.example", "203.0.113.11"},
                                            {"httpdns3.quorvel-dns.example", "203.0.113.12"}};
constexpr char kDefaultServiceHost[] = "httpdns.quorvel-dns.example";
// A lookup stands before every transfer start that uses it: it gives up soon, and the
// transfer then connects by the name.
constexpr int32_t kDefaultConnectTimeoutMs = 2000;
constexpr int32_t kDefaultTimeoutSeconds = 5;

std::string ReadFtText(const char16_t* key) {
  // The zeroed buffer makes a key that yields nothing read as empty text, which ReadSettings then
  // replaces by a default.
  WCHAR text[1024] = {};
  NWO_ReadTestString(u"FT", key, text, 1024);
  return qv::Utf16ToUtf8(qv::WideView(text));
}

// Text of blanks alone gives an empty string; after that test the last search must find something.
// For "  a b " the bounds are 2 and 4, so 3 characters remain: "a b".
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

CHttpDNS::Settings CHttpDNS::ReadSettings() {
  Settings settings;
  const std::string servers = ReadFtText(u"httpdns_servers");
  // Splits "name=fallback" entries at commas: "a=x, b" gives server a with fallback x and server b
  // without one. The <= allows a last pass over an empty entry, as after a trailing comma, and the
  // name test below drops it.
  for (size_t start = 0; start <= servers.size();) {
    size_t end = servers.find(',', start);
    if (end == std::string::npos) end = servers.size();
    const std::string entry = servers.substr(start, end - start);
    const size_t equals = entry.find('=');
    Server server{Trimmed(entry.substr(0, equals)),
                  equals == std::string::npos ? std::string() : Trimmed(entry.substr(equals + 1))};
    if (!server.name.empty()) settings.servers.push_back(std::move(server));
    start = end + 1;
  }
  // The defaults step in only when no entry had a name; they are not mixed with configured
  // servers.
  if (settings.servers.empty()) settings.servers.assign(std::begin(kDefaultServers), std::end(kDefaultServers));
  settings.serviceHost = Trimmed(ReadFtText(u"httpdns_host"));
  if (settings.serviceHost.empty()) settings.serviceHost = kDefaultServiceHost;
  settings.connectTimeoutMs = NWO_ReadTestInt(u"FT", u"httpdns_connect_timeout", kDefaultConnectTimeoutMs);
  // Zero and negative values count as unset, here and for the whole-request timeout below.
  if (settings.connectTimeoutMs <= 0) settings.connectTimeoutMs = kDefaultConnectTimeoutMs;
  settings.timeoutSeconds = NWO_ReadTestInt(u"FT", u"httpdns_timeout", kDefaultTimeoutSeconds);
  if (settings.timeoutSeconds <= 0) settings.timeoutSeconds = kDefaultTimeoutSeconds;
  return settings;
}

CHttpDNS& CHttpDNS::GetInstance() {
  // A local static is built once on the first call, even if several threads arrive together.
  static CHttpDNS instance;
  return instance;
}

std::string CHttpDNS::CachedHost() {
  // The return value is copied while the lock is held, so the caller's string is independent of
  // later cache changes.
  std::lock_guard<std::mutex> hold(m_lock);
  return m_host;
}

std::string CHttpDNS::CachedAddress() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_address;
}

std::string CHttpDNS::GetHostFromUrl(const char* text) {
  if (!text) return {};
  std::string host(text);
  // The scheme must go first, because its own colon and slashes would be found by the later cuts.
  // What remains, such as "h:8080/a", shrinks to "h:8080" and then to "h".
  const size_t scheme = host.find("://");
  if (scheme != std::string::npos) host.erase(0, scheme + 3);
  const size_t slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

void CHttpDNS::ClearHost(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> hold(m_lock);
  // Either the host or its address matches, so a caller can pass whichever it connected by, but as
  // bare text and not as a URL. Both are cleared together so that neither stays without the other.
  if (m_host == text || m_address == text) {
    m_host.clear();
    m_address.clear();
  }
}

void CHttpDNS::ForgetUnanswered() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Zero means no pause, so the next lookup may ask the services at once; the cached address is
  // not touched.
  m_askAgainAt = 0;
}

std::string CHttpDNS::GetIpByHost(const char* text, const std::atomic<bool>* stop) {
  if (!ADDRA_IsUseHttpDNS()) {
    WL_LOG("client_debug", "GetIpByHost: not enable httpdns!");
    return {};
  }
  if (!text || !*text) {
    WL_LOG("ft_error", "GetIpByHost error:host is null!");
    return {};
  }
  const std::string host = GetHostFromUrl(text);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // An answer is reused while its age is below its lifetime: with a ttl of 60 and an answer time
    // of 1000 it serves until 1059, and at 1060 the services are asked again.
    if (host == m_host && now - m_answerTime < static_cast<int64_t>(m_ttl)) {
      WL_LOG("client_debug", "get ip[%s] by host[%s] cache ttl[%d].", m_address.c_str(), host.c_str(), m_ttl);
      return m_address;
    }
    // Services that answered nothing a moment ago would make every start wait for them again.
    if (m_askAgainAt != 0 && qv::NowMs() < m_askAgainAt) {
      WL_LOG("client_debug", "GetIpByHost: the services did not answer lately, host[%s] goes by name.", host.c_str());
      return {};
    }
  }
  // The lock is released by now, so two threads may query at the same time; the later answer then
  // stays in the cache.
  const Settings settings = ReadSettings();
  std::string address;
  bool anyAnswered = false;
  bool asked = false;
  for (const Server& server : settings.servers) {
    if (stop && *stop) return {};
    // An address already known for the server's name goes before the configured fallback. A server
    // with neither is skipped and does not count as asked.
    const std::string known = CHttpClient::KnownAddress(server.name);
    const std::string via = known.empty() ? server.fallback : known;
    if (via.empty()) continue;
    bool answered = false;
    asked = true;
    address = QueryHttpDNS("https://" + via + "/v2/httpdns?domain=" + host + "&ret_type=json", host, settings, stop,
                           &answered);
    // A server that replied without an address still counts as answered. The loop goes on to the
    // next server, but no pause follows.
    anyAnswered |= answered;
    if (!address.empty()) break;
  }
  // A stopped lookup leaves before the pause is set, since an abandoned query says nothing about
  // whether the services are reachable.
  if (stop && *stop) return {};
  // When no server could be asked, the pause keeps its former value.
  if (asked) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_askAgainAt = anyAnswered ? 0 : qv::NowMs() + kUnansweredPauseMs;
  }
  WL_LOG("client_debug", "GetIpByHost: used [%d] ses.", static_cast<int>(std::time(nullptr) - now));
  return address;
}

std::string CHttpDNS::QueryHttpDNS(const std::string& url, const std::string& host, const Settings& settings,
                                   const std::atomic<bool>* stop, bool* answered) {
  // Cleared first, so that each early return, a stop included, reports the server as not having
  // answered.
  if (answered) *answered = false;
  if (url.empty()) {
    WL_LOG("ft_error", "QueryDNS error: url is empty!");
    return {};
  }
  if (host.empty()) {
    WL_LOG("ft_error", "GetIpByHost error:originalHost is null!");
    return {};
  }
  const int64_t start = static_cast<int64_t>(std::time(nullptr));
  CRefPtr<CCURLGetAsync> request = CRefPtr<CCURLGetAsync>::Adopt(new CCURLGetAsync());
  // The URL reaches the server by address, so the service's name has to be given in the Host
  // header.
  request->extraHeader.assign(("Host:" + settings.serviceHost).c_str());
  request->connectTimeoutMs = settings.connectTimeoutMs;
  request->timeout = settings.timeoutSeconds;
  request->Get(url.c_str());
  // A stop abandons the query (the last release ends its transfer).
  static const std::atomic<bool> kNeverStopped{false};
  // WaitDone takes a flag by reference, so a null stop is replaced by one that stays false.
  if (!request->WaitDone(stop ? *stop : kNeverStopped)) return {};
  std::string found;
  if (answered) *answered = request->result() == 0;
  if (request->result() != 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_address.clear();
    WL_LOG("client_debug", "post[%s] result code is %d", url.c_str(), request->result());
  } else if (request->reply().isEmpty()) {
    WL_LOG("client_debug", "post result null");
  } else {
    const char* reply = request->reply().c_str();
    WL_LOG("client_debug", "post[%s] result %s", url.c_str(), reply);
    CSimpleJSON json(reply);
    cJSON* data = nullptr;
    cJSON* entry = nullptr;
    cJSON* ips = nullptr;
    cJSON* ttl = nullptr;
    // The reply must hold retCode 0 and data, in it an object named after the host, and in that an
    // ips array. A mismatch gives an empty result, though the server still counts as having
    // answered.
    if (json.GetInt("retCode") != 0) {
      WL_LOG("client_debug", "post result code not 0");
    } else if (!(data = json.GetItem("data"))) {
      WL_LOG("client_debug", "post result Json parsing error.");
    } else if (!(entry = cJSON_GetObjectItem(data, host.c_str()))) {
      WL_LOG("client_debug", "post result Json parsing [%s] error.", host.c_str());
    } else if (!(ips = cJSON_GetObjectItem(entry, "ips")) || !cJSON_IsArray(ips)) {
      WL_LOG("client_debug", "post result Json parsing ips error.");
    } else {
      // Held to the end of this branch, so that other threads see the new address, host, lifetime
      // and answer time together.
      std::lock_guard<std::mutex> hold(m_lock);
      cJSON* ip = nullptr;
      cJSON_ArrayForEach(ip, ips) {
        // The first string entry wins and the rest are ignored: from [5, "a", "b"] the address is
        // "a".
        if (cJSON_IsString(ip) && ip->valuestring) {
          m_address = ip->valuestring;
          m_host = host;
          found = m_address;
          WL_LOG("client_debug", "get first ip[%s] by host[%s] success.", m_address.c_str(), host.c_str());
          break;
        }
      }
      ttl = cJSON_GetObjectItem(entry, "ttl");
      if (found.empty()) {
        // The service knows no address for the host now: an older one is not kept for it.
        WL_LOG("client_debug", "post result Json parsing ips error.");
        if (m_host == host) {
          m_host.clear();
          m_address.clear();
        }
      } else if (!ttl || !cJSON_IsNumber(ttl)) {
        WL_LOG("client_debug", "post result Json parsing ttl error.");
      } else {
        // The fraction is cut off, so 59.9 becomes 59 seconds.
        m_ttl = static_cast<int32_t>(ttl->valuedouble);
        // The time is that of the query's start, so the seconds spent waiting already count
        // against the lifetime.
        m_answerTime = start;
      }
    }
  }
  WL_LOG("client_debug", "get ip[%s] by host[%s] used [%d] ses.", found.c_str(), host.c_str(),
         static_cast<int>(std::time(nullptr) - start));
  return found;
}

}  // namespace wirelane
