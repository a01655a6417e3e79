/*
 * Sets up, runs and retries HTTP exchanges on one libcurl easy handle. Open gives the handle its
 * options, the address and header setters change the URL, the host and a connect route, and a
 * request method then runs the transfer while static callbacks pass its bytes back to the object.
 * PostBufferEx drives the transfer through a multi handle, so that another thread can cut it
 * short, and may repeat a failed POST once the connection is routed to a plain address. A
 * process-wide list of connections with an unanswered POST joins the transfer to the callback that
 * closes its socket, which outlives the object.
 */
#include "core/http/CurlRequest.h"

#include <strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <cstring>
#include <string>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/http/NameLookup.h"
#include "core/util/NetLog.h"
#include "core/util/MaskedLog.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"
#include "wininet/tlspolicy.h"

namespace wirelane {
namespace {

// The connections whose POST has begun and has no answer yet, each named by its two ends:
// what a socket's close can tell of itself.
class UnansweredConnections {
 public:
  void Add(const std::string& ends) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ends.insert(ends);
  }
  void Remove(const std::string& ends) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Erases one entry through its iterator; erasing by key would drop every equal mark, those of
    // other transfers too.
    if (auto found = m_ends.find(ends); found != m_ends.end()) m_ends.erase(found);
  }
  bool Contains(const std::string& ends) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ends.count(ends) != 0;
  }

 private:
  std::mutex m_lock;
  // Counts duplicates: a pair of ends marked twice stays listed until both marks are removed.
  std::multiset<std::string> m_ends;
};

UnansweredConnections& Unanswered() {
  // Left to the process: a connection may close as the process ends.
  static auto* list = new UnansweredConnections;
  return *list;
}

// The text is a key: curl_prereq builds it from libcurl's values and CloseConnectionSocket from
// the socket's own, and the two must match character for character. Null addresses become empty
// text.
std::string ConnectionEnds(const char* localIp, long localPort, const char* peerIp, long peerPort) {
  return std::string(localIp ? localIp : "") + " " + std::to_string(localPort) + " " + (peerIp ? peerIp : "") + " " +
         std::to_string(peerPort);
}

// An address's text and port, as libcurl gives them.
bool AddressText(const sockaddr_storage& address, std::string* text, long* port) {
  // Sized for the longest IPv6 text, so it holds an IPv4 one as well.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer)) return false;
    *port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer)) return false;
    *port = ntohs(in6.sin6_port);
  } else {
    // Another address family has no key, and its socket is then closed the ordinary way.
    return false;
  }
  *text = buffer;
  return true;
}

// Every connection of a POST closes here. One whose POST had no answer yet (cut by a stop,
// stalled, failed) is reset, not left to the kernel: a FIN would follow the body's bytes still
// queued, and the server could take a message that is put back, sent again or reported.
int CloseConnectionSocket(void*, curl_socket_t socket) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  std::string localIp;
  std::string peerIp;
  long localPort = 0;
  long peerPort = 0;
  // The chain stops at the first failure. A socket that never connected has no peer, so
  // getpeername fails and the close below is a plain one.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
      AddressText(local, &localIp, &localPort) && AddressText(peer, &peerIp, &peerPort) &&
      Unanswered().Contains(ConnectionEnds(localIp.c_str(), localPort, peerIp.c_str(), peerPort))) {
    // Lingering switched on with a time of zero makes close() drop the unsent bytes and send a
    // reset instead of a FIN.
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // libcurl leaves the closing to this callback, so the descriptor must be closed on every path.
  return close(socket);
}

// [TEST] post_send_buffer_bytes: the send buffer of a POST's socket, so that a test whose
// server stops reading finds the whole body taken by the kernel, unsent.
int SetPostSocketOptions(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // With 0, the default, the kernel's own buffer size stays.
  if (const int bytes = NWO_ReadTestInt(u"TEST", u"post_send_buffer_bytes", 0); bytes > 0)
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

}  // namespace

const char* const kCurlUserAgent = "Mozilla/4.0 (compatible; )";

int32_t NWO_TransferStallSeconds() { return NWO_TestBound(u"stall_seconds", kStalledTransferSeconds); }

long NWO_FileConnectSeconds() { return NWO_TestBound(u"file_connect_seconds", kFileConnectSeconds); }

// Sets both halves of libcurl's speed check, which ends a transfer with CURLE_OPERATION_TIMEDOUT.
// With 30, fewer than one byte a second over 30 seconds ends it; 0 or less sets both to 0, which
// turns the check off.
void NWO_CurlStallLimit(CURL* handle, int32_t seconds) {
  if (!handle) return;
  // Fewer than one byte a second over the time counts as stopped.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, seconds > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(seconds, 0)));
}

namespace {

const char* Text(const CKTStringA& s) { return s.c_str(); }

}  // namespace

CURLParam::CURLParam(const char* name, const char* value) : name(name), value(value) {
  // The members are reached through this->, as the bare names are the constructor's parameters.
  // With an empty name or value `joined` is left as it was made, and PostRequest takes its form
  // text from `joined` alone.
  if (!this->name.isEmpty() && !this->value.isEmpty()) joined = string_concat(name, "=", value, nullptr);
}

namespace {

// A URL that carries an address (HTTP DNS) and names its host only in a "Host:" header
// would have TLS check the certificate against the address and fail. The URL takes the
// host name instead, and the connection goes to the address, as with SwitchToAddress:
// the Host header, the TLS server name and the certificate check are those of the host.
void RouteToHostOfHeader(const char* line, CKTStringA& url, CKTStringA& host, CKTStringA& ip, curl_slist*& route,
                         CURL* curl, int32_t portSet) {
  // Runs only for a Host header, in any letter case, and only once a URL is set.
  if (strncasecmp(line, "Host:", 5) != 0 || url.isEmpty()) return;
  std::string name = line + 5;
  // When nothing but blanks follows the colon, the search gives npos and the erase empties the
  // name, which ends the work below.
  name.erase(0, name.find_first_not_of(" \t"));
  // Cuts off a port or path: "files.example:8080" leaves "files.example".
  name = name.substr(0, name.find_first_of(" \t:/"));
  CURLUrlParts parts;
  if (name.empty() || !CCURLBase::URLParse(url.c_str(), &parts) || parts.host.isEmpty()) return;
  const std::string address = parts.host.c_str();
  // Goes on only when the URL's host is an address by the same result (0) that SwitchToAddress
  // asks for before it uses a text as one.
  if (PALA_CheckIPAddr(address.c_str()) != 0 || PALA_CheckIPAddr(name.c_str()) != 2) return;
  std::string named = url.c_str();
  const size_t scheme = named.find("://");
  // The search starts behind the scheme, and only the first match is replaced, so the same address
  // later in the path or query stays as it is.
  const size_t at = named.find(address, scheme == std::string::npos ? 0 : scheme + 3);
  if (at == std::string::npos) return;
  named.replace(at, address.size(), name);
  // A port given through SetAddress also overrides the URL's on the handle, so the route must name
  // that one to match the connection.
  const int32_t port = portSet > 0 ? portSet : parts.port;
  // libcurl's CONNECT_TO form is host:port:connect-host:connect-port. A route whose first two
  // parts differ from the request's host and port is ignored.
  const std::string entry = name + ":" + std::to_string(port) + ":" + address + ":" + std::to_string(port);
  // libcurl does not copy the list: it belongs to the object and must live as long as the handle
  // may use it. The handle is given the new list below before it next runs.
  if (route) curl_slist_free_all(route);
  route = curl_slist_append(nullptr, entry.c_str());
  url.assign(named.c_str());
  // The stored host follows the URL, so later look-ups and log lines see the name and not the
  // address.
  host.assign(name.c_str());
  // A retry by address connects to the same one, with no look-up of the name.
  if (ip.isEmpty()) ip.assign(address.c_str());
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, route);
}

}  // namespace

CCURLBase::CCURLBase() = default;

// The handle goes first because it still points to the lists, and its cleanup may write debug text
// to the log, which is therefore closed last.
CCURLBase::~CCURLBase() {
  if (m_curl) curl_easy_cleanup(m_curl);
  if (m_headers) curl_slist_free_all(m_headers);
  if (m_resolve) curl_slist_free_all(m_resolve);
  if (m_debugLog) fclose(m_debugLog);
}

// Takes the callback and context on each call but sets the options only while m_opened is false,
// so a second Open keeps the handle's URL and headers. A request class relies on this to change
// the callback without losing its setup.
bool CCURLBase::Open(bool withRead, CURLCompletionCallback callback, void* context) {
  m_callback = callback;
  m_context = context;
  if (m_opened) return true;
  // An adopted handle loses its former owner's options here, while its live connections and name
  // cache survive the reset.
  if (m_curl)
    curl_easy_reset(m_curl);
  else
    m_curl = curl_easy_init();
  if (!m_curl) {
    NET_LOG_AS("CCURLBase::Open", "unkown_error", "curl open failed");
    return false;
  }
  curl_easy_setopt(m_curl, CURLOPT_USERAGENT, kCurlUserAgent);
  // The static callbacks get the object back through this pointer, so the object must stay where
  // it is while the handle can run.
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CCURLBase::curl_recv_data);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
  // Only a body pulled through on_send_data needs the read callback; a body given as POSTFIELDS is
  // taken from memory.
  if (withRead) {
    curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CCURLBase::curl_send_data);
    curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
  }
  curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
  curl_easy_setopt(m_curl, CURLOPT_VERBOSE, m_debugLog ? 1L : 0L);
  curl_easy_setopt(m_curl, CURLOPT_HEADER, 0L);
  // A redirect is followed within the same transfer, so curl_prereq can run more than once for one
  // request.
  curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
  // Peers are verified unless the process's TLS policy lets this request skip it.
  qv::tls::ApplyToCurl(m_curl, true, true);
  curl_easy_setopt(m_curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(m_curl, CURLOPT_TCP_KEEPIDLE, 120L);
  curl_easy_setopt(m_curl, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 2000L);
  // The whole request keeps its 2000 s, but one whose bytes stopped moving ends long before.
  NWO_CurlStallLimit(m_curl, NWO_TransferStallSeconds());
  // Keeps libcurl from using signals for its timeouts, which would not be safe with transfers on
  // several threads.
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  // IPv4 only, in line with the IPv4 look-up that the retry by address uses.
  curl_easy_setopt(m_curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  PALA_curl_set_sharedhandle(m_curl);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &CCURLBase::curl_debug_data);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
  m_opened = true;
  return true;
}

// Takes ownership of the handle and frees the one held before, so `kept` must not be that same
// handle. Clearing m_opened makes the next Open reset it and point its callbacks at this object.
// Null changes nothing.
void CCURLBase::AdoptHandle(CURL* kept) {
  if (!kept) return;
  if (m_curl) curl_easy_cleanup(m_curl);
  m_curl = kept;
  m_opened = false;
}

// Ownership passes to the caller. The handle's options still point at this object and its header
// list, so it has to go through the next owner's Open before it runs again.
CURL* CCURLBase::ReleaseHandle() {
  CURL* handle = m_curl;
  m_curl = nullptr;
  m_opened = false;
  return handle;
}

void CCURLBase::SetAddress(const char* address, int32_t port, int32_t protocol) {
  // Without a handle this only logs: the URL and host are still stored below, and just the
  // handle's options are left out.
  if (!m_curl) NET_LOG_AS("CCURLBase::SetAddress", "unkown_error", "%s", "");
  const char* scheme = nullptr;
  switch (protocol) {
    case 1: scheme = "https://"; break;
    case 2: scheme = "http://"; break;
    case 3: scheme = "ftp://"; break;
    default:
      NET_LOG_AS("CCURLBase::SetAddress", "unkown_error", "Unsupport network protocol type");
      m_url = CKTStringA();
      return;
  }
  m_url = string_concat(scheme, address ? address : "", nullptr);
  parseHost();
  if (!m_curl) return;
  curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
  // A port of 0 or less leaves the earlier one in force. A stored port takes precedence over the
  // URL's in the routes and is the one reported to the completion callback.
  if (port > 0) {
    m_port = port;
    curl_easy_setopt(m_curl, CURLOPT_PORT, static_cast<long>(port));
  }
  curl_easy_setopt(m_curl, CURLOPT_USERAGENT, kCurlUserAgent);
}

// Leaves a port set by SetAddress in force, and a null userAgent keeps the handle's current one.
// libcurl copies both strings.
void CCURLBase::SetURL(const char* url, const char* userAgent) {
  m_url.assign(url);
  parseHost();
  if (m_curl) {
    curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
    if (userAgent) curl_easy_setopt(m_curl, CURLOPT_USERAGENT, userAgent);
  }
  if (m_debugLog) {
    fputs("Start with url:  ", m_debugLog);
    fputs(m_url.c_str(), m_debugLog);
    fputs("\r\n\r\n", m_debugLog);
  }
}

// Needs an open handle, since nothing is stored for later. A password without a user is ignored.
void CCURLBase::SetProxy(const char* host, int32_t port, const char* user, const char* password) {
  if (!host || !m_curl) return;
  curl_easy_setopt(m_curl, CURLOPT_PROXY, host);
  curl_easy_setopt(m_curl, CURLOPT_PROXYPORT, static_cast<long>(port));
  if (user) {
    curl_easy_setopt(m_curl, CURLOPT_PROXYUSERNAME, user);
    if (password) curl_easy_setopt(m_curl, CURLOPT_PROXYPASSWORD, password);
  }
}

// The URL must be set before a Host header is added: the routing below rewrites the stored URL and
// does nothing while it is empty.
void CCURLBase::AddHeader(const char* line) {
  if (!line) return;
  RouteToHostOfHeader(line, m_url, m_host, m_ip, m_resolve, m_curl, m_port);
  // The append copies the line, so the caller's text may go. The first append creates the list,
  // which is why it is handed to the handle again afterwards.
  m_headers = curl_slist_append(m_headers, line);
  if (m_curl) curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
}

int32_t CCURLBase::OpenPostRequest(const char* uri) {
  if (!m_curl) {
    NET_LOG_AS("CCURLBase::OpenPostRequest", "unkown_error", "uri is null");
    return 0;
  }
  if (uri && *uri) {
    // The longer URL goes to the handle alone. m_url stays the base, so a second call replaces the
    // earlier uri instead of adding to it. libcurl copies the text, so `full` may end here.
    CKTStringA full = string_concat(m_url.c_str(), uri, nullptr);
    curl_easy_setopt(m_curl, CURLOPT_URL, full.c_str());
  } else {
    curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str());
  }
  curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
  return 0;
}

void CCURLBase::AddParam(const char* name, const char* value) { m_params.emplace_back(name, value); }

// Takes ownership of the log: the earlier one is closed unless it is the same, and the destructor
// closes the last. Null closes it and turns the verbose output off.
void CCURLBase::SetDebugLog(FILE* log) {
  if (m_debugLog && m_debugLog != log) fclose(m_debugLog);
  m_debugLog = log;
  if (m_curl) curl_easy_setopt(m_curl, CURLOPT_VERBOSE, m_debugLog ? 1L : 0L);
}

void CCURLBase::parseHost() {
  m_host = CKTStringA();
  if (m_url.isEmpty()) {
    NET_LOG_AS("CCURLBase::parseHost", "unkown_error", "URL is null");
    return;
  }
  std::string url = m_url.c_str();
  size_t prefix = url.find("://");
  if (prefix == std::string::npos) {
    NET_LOG_AS("CCURLBase::parseHost", "unkown_error", "Not found http prefix for %s", url.c_str());
    return;
  }
  std::string rest = url.substr(prefix + 3);
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    // With a path present the port is cut too: "files.example:8443/a" becomes "files.example:8443"
    // and then "files.example". When there is no colon, find gives npos and the text stays whole.
    rest = rest.substr(0, slash);
    rest = rest.substr(0, rest.find(':'));
  }
  m_host.assign(rest.c_str());
}

// Splits a URL without checking its parts; false comes only for a null or empty URL or null parts.
// Missing pieces get defaults, so "files.example:8080/x" gives protocol http, port 8080 and path
// "/x".
bool CCURLBase::URLParse(const char* url, CURLUrlParts* parts) {
  if (!url || !*url || !parts) return false;
  *parts = CURLUrlParts();
  std::string text = url;
  size_t pos = 0;
  size_t colon = text.find(':');
  // The slash after the colon tells a scheme from a port: in "files.example:8080" a digit follows,
  // so the text counts as having no protocol.
  if (colon != std::string::npos && colon + 1 < text.size() && text[colon + 1] == '/') {
    parts->protocol.assign(text.substr(0, colon).c_str());
    pos = colon + 3;
  } else {
    NET_LOG_AS("CCURLBase::URLParse", "client_debug", "url[%s] has no protocol, which will be set to http", url);
    parts->protocol.assign("http");
  }
  // A text that ends early, such as "http:/", puts pos at 7 with a size of 6; substr would throw
  // from there.
  if (pos > text.size()) pos = text.size();
  size_t at = text.find('@', pos);
  if (at != std::string::npos) {
    size_t credentialColon = text.find(':', pos);
    if (credentialColon != std::string::npos && credentialColon < at) {
      parts->user.assign(text.substr(pos, credentialColon - pos).c_str());
      parts->password.assign(text.substr(credentialColon + 1, at - credentialColon - 1).c_str());
      pos = at + 1;
    }
  }
  size_t slash = text.find('/', pos);
  std::string hostPort = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  size_t portColon = hostPort.find(':');
  if (portColon != std::string::npos) {
    parts->host.assign(hostPort.substr(0, portColon).c_str());
    parts->port = std::atoi(hostPort.c_str() + portColon + 1);
  } else {
    parts->host.assign(hostPort.c_str());
    std::string protocol = parts->protocol.c_str();
    parts->port = protocol == "https" ? 443 : protocol == "ftp" ? 21 : 80;
  }
  // The path keeps its slash and whatever query follows it.
  parts->path.assign(slash == std::string::npos ? "/" : text.substr(slash).c_str());
  return true;
}

// Keeps the first address known, so that a later retry connects to one that has already answered
// and needs no look-up.
void CCURLBase::RememberPrimaryIp() {
  if (!m_ip.isEmpty() || !m_curl) return;
  char* primary = nullptr;
  if (curl_easy_getinfo(m_curl, CURLINFO_PRIMARY_IP, &primary) == CURLE_OK && primary) m_ip.assign(primary);
}

void CCURLBase::CallCompletion(int32_t result, const char* fallbackHost) {
  if (!m_callback) return;
  CURLUrlParts parts;
  URLParse(m_url.c_str(), &parts);
  // The fallback is used only when the URL names no host. The pointer refers into `parts`, which
  // lives until the callback returns.
  const char* host = parts.host.isEmpty() && fallbackHost ? fallbackHost : parts.host.c_str();
  m_callback(m_url.c_str(), host, m_port, result, 0, m_context);
}

// Routes the handle's connections to the host's address and returns 0, or -1 when that was done
// before or no address is found. The address comes from the first source that has one: m_ip, the
// host itself when it is an address, ADDRA_GetIPByDomain, then NWO_LookUpIPv4, which is given
// `abandoned`. The caller repeats the request itself.
int32_t CCURLBase::SwitchToAddress(bool* switched, const char* function, const char* category,
                                   const std::function<bool()>& abandoned) {
  if (*switched) {
    NET_LOG_AS(function, category, "Already switched to ip");
    return -1;
  }
  if (m_ip.isEmpty()) {
    std::string found;
    if (PALA_CheckIPAddr(m_host.c_str()) != 0) {
      std::u16string wideHost = qv::Utf8ToUtf16(m_host.c_str());
      if (!wideHost.empty()) {
        WCHAR address[128] = {};
        ADDRA_GetIPByDomain(wideHost.c_str(), address, 128);
        found = qv::Utf16ToUtf8(qv::WideView(address));
      }
    } else {
      found = m_host.c_str();
    }
    // Within the look-up's bound: the retry follows every failed request, and a name server
    // that does not answer must not hold it longer than the request did.
    if (found.empty()) found = NWO_LookUpIPv4(m_host.c_str(), abandoned);
    // Whatever the source gave must itself check as an address before it is stored, since m_ip is
    // used without a look-up from then on.
    if (found.empty() || PALA_CheckIPAddr(found.c_str()) != 0) {
      NET_LOG_AS(function, "unkown_error", "Get host ip failed for %s", m_host.c_str());
      return -1;
    }
    m_ip.assign(found.c_str());
  }
  std::string url = m_url.c_str();
  size_t prefix = url.find("://");
  if (prefix == std::string::npos) {
    NET_LOG_AS(function, "unkown_error", "Not found http prefix for %s", url.c_str());
    return -1;
  }
  // The connection goes to the address while the URL keeps the host name, so that the
  // Host header, the TLS server name and the certificate check stay those of the host.
  CURLUrlParts parts;
  URLParse(url.c_str(), &parts);
  int32_t port = m_port > 0 ? m_port : parts.port;
  std::string route = std::string(parts.host.c_str()) + ":" + std::to_string(port) + ":" + m_ip.c_str() + ":" +
                      std::to_string(port);
  // The handle keeps a pointer to the old list until it is given the new one below, so this must
  // not run during a transfer.
  if (m_resolve) curl_slist_free_all(m_resolve);
  m_resolve = curl_slist_append(nullptr, route.c_str());
  if (m_curl) curl_easy_setopt(m_curl, CURLOPT_CONNECT_TO, m_resolve);
  *switched = true;
  // Starts one character into the host: for an https URL the separator is at 5, the host at 8 and
  // the search at 9. The text built from it is for the log only.
  size_t pathStart = url.find('/', prefix + 4);
  std::string shown = url.substr(0, prefix + 3) + m_ip.c_str() + (pathStart == std::string::npos ? "" : url.substr(pathStart));
  NET_LOG_AS(function, "client_debug", "switched to ip:%s", shown.c_str());
  return 0;
}

size_t CCURLBase::curl_recv_data(char* data, size_t size, size_t count, void* self) {
  auto* base = static_cast<CCURLBase*>(self);
  // libcurl compares the returned count with the one it offered, and a smaller one ends the
  // transfer with a write error.
  return static_cast<size_t>(base->on_recv_data(reinterpret_cast<const uint8_t*>(data), static_cast<int32_t>(size * count)));
}

size_t CCURLBase::curl_send_data(char* buffer, size_t size, size_t count, void* self) {
  auto* base = static_cast<CCURLBase*>(self);
  return static_cast<size_t>(base->on_send_data(reinterpret_cast<uint8_t*>(buffer), static_cast<int32_t>(size * count)));
}

int CCURLBase::curl_debug_data(CURL*, curl_infotype type, char* data, size_t size, void* self) {
  auto* base = static_cast<CCURLBase*>(self);
  // Only libcurl's own remarks are written, not headers or bodies. The data has no terminating
  // zero, so its size decides the length.
  if (type == CURLINFO_TEXT && base->m_debugLog) fwrite(data, 1, size, base->m_debugLog);
  return 0;
}

int32_t CCURLPost::on_recv_data(const uint8_t* data, int32_t count) {
  // Checked before the append and summed in 64 bits, so the sum cannot wrap and the reply never
  // grows past the limit. Returning 0 for a non-empty block is what ends the transfer.
  if (count > 0 && static_cast<uint64_t>(m_reply.length()) + static_cast<uint64_t>(count) > kMaxPostReply) {
    NET_LOG_AS("CCURLPost::on_recv_data", "unkown_error", "reply longer than %u bytes, transfer ended %s",
               kMaxPostReply, Text(m_url));
    return 0;
  }
  if (count > 0 && !m_reply.appendBuffer(data, static_cast<uint32_t>(count))) return 0;
  return count;
}

// Returning 0 tells libcurl that the body is complete. With 100 bytes to send and a buffer of 64,
// the calls give 64, 36 and 0.
int32_t CCURLPost::on_send_data(uint8_t* buffer, int32_t count) {
  if (!m_uploadSource || m_uploadPos >= m_uploadSize || count <= 0) return 0;
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), m_uploadSize - m_uploadPos);
  std::memcpy(buffer, m_uploadSource + m_uploadPos, n);
  m_uploadPos += n;
  return static_cast<int32_t>(n);
}

void CCURLPost::SetStallLimit(int32_t seconds) {
  // Stored as 0 or more, since a negative value makes PostBufferEx take the default; 0 thus means
  // no stall limit.
  m_stallSeconds = std::max(seconds, 0);
  NWO_CurlStallLimit(m_curl, m_stallSeconds);
}

// Runs on the transfer's thread; a non-zero return aborts with CURLE_ABORTED_BY_CALLBACK. Stops
// are checked before the stall rule, so they work with a stall limit of 0 too. The rule keeps two
// clocks: m_movedAt for complete silence and the window for a trickle.
int CCURLPost::curl_progress(void* self, curl_off_t, curl_off_t received, curl_off_t toSend, curl_off_t sent) {
  auto* post = static_cast<CCURLPost*>(self);
  if (post->m_abortOn && post->m_abortOn->load()) {
    // The owner stopped: no retry by address either.
    post->stopping = true;
    return 1;
  }
  if (post->abandon) return 1;
  if (post->m_stallSeconds <= 0) return 0;
  // libcurl calls this about once a second while nothing moves.
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = received + sent;
  // Stays set for the rest of the transfer; Perform reads it to decide whether a cut waits for the
  // answer.
  if (toSend > 0 && sent >= toSend) post->m_bodySent = true;
  // True from the body's last byte until the first byte received. A request without a body never
  // gets into this phase.
  const bool awaitingAnswer = toSend > 0 && sent >= toSend && received == 0;
  if (moved != post->m_moved || awaitingAnswer != post->m_awaitingAnswer) {
    post->m_moved = moved;
    post->m_movedAt = now;
  }
  // A change of phase starts a new window, so bytes sent earlier do not count toward the new
  // limit.
  if (awaitingAnswer != post->m_awaitingAnswer) {
    post->m_awaitingAnswer = awaitingAnswer;
    post->m_windowBytes = moved;
    post->m_windowAt = now;
  }
  // With a limit of 30 seconds and m_answerStalls of 4, a server that holds the whole body has 120
  // seconds to begin its answer.
  const int32_t seconds = post->m_stallSeconds * (awaitingAnswer ? post->m_answerStalls : 1);
  const auto limit = std::chrono::seconds(seconds);
  // Stopped: no byte for the whole time, or fewer than one a second over it (a trickle).
  bool stalled = now - post->m_movedAt >= limit;
  if (!stalled && now - post->m_windowAt >= limit) {
    // Over a 30-second window 12 bytes count as stalled, while 40 do not and a new window starts.
    stalled = moved - post->m_windowBytes < seconds;
    post->m_windowBytes = moved;
    post->m_windowAt = now;
  }
  if (!stalled) return 0;
  // Tells this abort apart from a stop, as both reach PostBufferEx with the same libcurl code.
  post->m_stalled = true;
  return 1;
}

// libcurl passes one complete header line a call, without a terminating zero, and needs the full
// size returned or it ends the transfer.
size_t CCURLPost::curl_recv_header(char* data, size_t size, size_t count, void* self) {
  auto* post = static_cast<CCURLPost*>(self);
  size_t n = size * count;
  std::string line(data, n);
  size_t colon = line.find(':');
  if (colon != std::string::npos && line.compare(0, colon, "X-Request-Id") == 0 && colon == 12)
    post->m_requestId.assign(line.substr(colon + 1).c_str());
  // An interim answer (100 Continue) says nothing of the body.
  const size_t space = line.find(' ');
  // In "HTTP/1.1 200 OK" the blank is at 8 and the digit after it is 2, so the connection loses
  // its mark; a status that begins with 1 leaves the mark in place.
  if (line.compare(0, 5, "HTTP/") == 0 && space != std::string::npos && space + 1 < n && line[space + 1] != '1')
    post->Answered();
  return n;
}

// Called once a connection is ready and before the request goes out on it. The earlier mark is
// removed first, because a redirect may bring the same transfer to another connection, and the
// object can remember only one.
int CCURLPost::curl_prereq(void* self, char* peerIp, char* localIp, int peerPort, int localPort) {
  auto* post = static_cast<CCURLPost*>(self);
  post->Answered();
  post->m_unansweredEnds = ConnectionEnds(localIp, localPort, peerIp, peerPort);
  Unanswered().Add(post->m_unansweredEnds);
  return CURL_PREREQFUNC_OK;
}

// May be called repeatedly: an empty m_unansweredEnds means that this object has no mark in the
// list.
void CCURLPost::Answered() {
  if (m_unansweredEnds.empty()) return;
  Unanswered().Remove(m_unansweredEnds);
  m_unansweredEnds.clear();
}

// Returns -1 without a body or handle, the libcurl code when the transfer fails (7 for a
// connection that could not be made) and otherwise the HTTP status, 404 included. libcurl does not
// copy the body, so it must stay valid until the return, through a retry as well.
int32_t CCURLPost::PostBufferEx(const char* body, int32_t length, int32_t timeout) {
  if (!body) {
    NET_LOG_AS("CCURLPost::PostBufferEx", "unkown_error", "request is null %s", Text(m_url));
    return -1;
  }
  if (!m_curl) {
    NET_LOG_AS("CCURLPost::PostBufferEx", "unkown_error", "curl is not inited %s %s", Text(m_url), body);
    return -1;
  }
  m_reply.clear();
  m_totalTime = 0;
  m_requestId = CKTStringA();
  // A length of 0 or less posts no body: a body set by an earlier call may be gone.
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length > 0 ? length : 0));
  // With -1 the handle keeps the time limit it has; 0 means no limit to libcurl.
  if (timeout != -1) curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CCURLPost::curl_recv_header);
  curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CCURLPost::curl_progress);
  curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
  // Without this libcurl never calls the progress callback, and neither stops nor stalls would be
  // noticed there.
  curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
  // The stall rule moves from libcurl's speed check into the progress callback, which can
  // give a server that took the whole body a longer wait for its answer.
  if (m_stallSeconds < 0) m_stallSeconds = NWO_TransferStallSeconds();
  NWO_CurlStallLimit(m_curl, 0);
  // The counters start afresh for each attempt, so a retry does not inherit the silence of the one
  // before.
  m_moved = m_windowBytes = 0;
  m_movedAt = m_windowAt = std::chrono::steady_clock::now();
  m_awaitingAnswer = false;
  m_stalled = false;
  CURLcode result = Perform();
  // Gives the limit back to libcurl for requests that do not restart the callback's counters.
  NWO_CurlStallLimit(m_curl, m_stallSeconds);
  // A stall fails as libcurl's own speed check would.
  if (m_stalled && result == CURLE_ABORTED_BY_CALLBACK) result = CURLE_OPERATION_TIMEDOUT;
  // Reports each attempt: a request that is retried by address calls the callback for the failure
  // and again for the retry.
  CallCompletion(result, nullptr);
  curl_easy_getinfo(m_curl, CURLINFO_TOTAL_TIME, &m_totalTime);
  if (result != CURLE_OK) {
    // These failures come before a byte of the request has left, so repeating it cannot deliver
    // the message twice. With m_retryOnlyUnsent set, no other failure is retried.
    const bool unsent =
        result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_CONNECT;
    if (!stopping && (unsent || !m_retryOnlyUnsent)) {
      if (SwitchToIP() == 0) {
        NET_LOG_AS("CCURLPost::PostBufferEx", "unkown_error", "CURL switch to ip modle: %s %s", Text(m_host),
                   Text(m_ip));
        // The recursion ends because SwitchToIP refuses once m_switched is set.
        return PostBufferEx(body, length, timeout);
      }
      NET_LOG_AS("CCURLPost::PostBufferEx", "unkown_error", "curl SwitchToIP failed : [%d] %s %s",
                 static_cast<int>(result), Text(m_url), body);
    } else if (stopping) {
      NET_LOG_AS("CCURLPost::PostBufferEx", "client_debug", "curl is stopping");
    }
    return result;
  }
  if (length > 0) NET_LOG_AS("CCURLPost::PostBufferEx", "client_debug", "Send request: %s,\n         used: curl", Text(m_url));
  RememberPrimaryIp();
  long status = 0;
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int32_t>(status);
}

CCURLPost::~CCURLPost() {
  // Runs before the base destructor frees the easy handle, which Perform has already taken out of
  // the multi handle.
  if (m_multi) curl_multi_cleanup(m_multi);
}

// For another thread than the transfer's. The lock makes the cut either reach the running transfer
// or, through m_cutting, be found by the next Perform when it starts. The wake-up ends the poll at
// once, where it could otherwise last a second.
void CCURLPost::CutTransfer() {
  std::lock_guard<std::mutex> lock(m_cutLock);
  m_cutting = true;
  if (!m_inTransfer) return;
  m_cut = true;
  curl_multi_wakeup(m_multi);
}

void CCURLPost::Abandon() {
  // Set before the wake-up, so that the loop in Perform sees it and leaves without the grace time.
  abandon = true;
  CutTransfer();
}

// Does what curl_easy_perform does, but in a loop that CutTransfer can wake. A cut gives the
// transfer a grace time, longer if its body is already out; an abandon gives none. The result is
// libcurl's own, or CURLE_ABORTED_BY_CALLBACK when the time runs out.
CURLcode CCURLPost::Perform() {
  {
    std::lock_guard<std::mutex> lock(m_cutLock);
    if (!m_multi) m_multi = curl_multi_init();
    // Without a multi handle the transfer still runs, but m_inTransfer stays false and it can be
    // stopped only through the progress callback.
    if (!m_multi) return curl_easy_perform(m_curl);
    // Both are set under the lock that CutTransfer takes, so a cut falls either before this point,
    // and is read on the next line, or after it, and sets m_cut itself.
    m_inTransfer = true;
    m_cut = abandon.load() || m_cutting;
  }
  // The connection's close asks the list of unanswered ones, not this object: a shared
  // cache may keep the connection past it.
  curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseConnectionSocket);
  curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, &CCURLPost::curl_prereq);
  curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, &SetPostSocketOptions);
  using Clock = std::chrono::steady_clock;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
    result = CURLE_FAILED_INIT;
  } else {
    int running = 1;
    std::optional<Clock::time_point> graceEnd;
    Clock::time_point cutAt;
    bool answerAwaited = false;
    m_bodySent = false;
    while (running > 0) {
      // The longest sleep; socket activity or a wake-up ends it sooner, and each turn gives the
      // progress callback a chance to run.
      int pollMs = 1000;
      if (m_cut) {
        // The grace time starts when the loop first sees the cut and is not extended by later
        // cuts.
        if (!graceEnd) {
          cutAt = Clock::now();
          graceEnd = cutAt + kCutGrace;
        }
        // A body that went out whole may have been read whole: its answer is waited for,
        // so that a message the server took is not reported. One cut short can no longer
        // arrive (its connection is reset).
        if (m_bodySent && !answerAwaited && !abandon) {
          answerAwaited = true;
          const auto wait = std::chrono::milliseconds(
              NWO_TestBound(u"cut_answer_wait_ms", static_cast<int32_t>(kSentBodyAnswerWait.count())));
          // Counted from the cut, not from the moment the body was out, and never shorter than the
          // grace. With a grace of 500 ms and a wait of 3000, a body that is out 400 ms after the
          // cut has until 3000 ms after it.
          graceEnd = std::max(*graceEnd, cutAt + wait);
          NET_LOG_AS("CCURLPost::Perform", "client_debug",
                     "a cut POST's body went out whole: its answer is waited for %lld ms",
                     static_cast<long long>(wait.count()));
        }
        if (abandon || Clock::now() >= *graceEnd) {
          result = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning with 0.
        pollMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - Clock::now()).count());
      }
      if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // The end may have passed since the check above, which makes pollMs zero or negative;
      // libcurl rejects a negative time.
      if (running > 0 && curl_multi_poll(m_multi, nullptr, 0, std::max(pollMs, 1), nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    // A loop left by break has set its result already. The message is read before the handle is
    // removed, as the removal invalidates it.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_curl) result = message->data.result;
    }
    // An aborted transfer's connection closes here, reset unless its answer came.
    curl_multi_remove_handle(m_multi, m_curl);
  }
  // Must follow the removal above: the close callback resets the socket only while its mark is
  // still listed.
  Answered();
  // The other transfers of this handle (curl_easy_perform's) keep no such mark.
  curl_easy_setopt(m_curl, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(m_curl, CURLOPT_PREREQDATA, nullptr);
  std::lock_guard<std::mutex> lock(m_cutLock);
  // Once this is cleared under the lock, CutTransfer no longer wakes the multi handle.
  m_inTransfer = false;
  // Only a cut that really ended the transfer counts as a stop. When the answer came within the
  // grace time the result stands and `stopping` is left alone.
  if (m_cut.exchange(false) && result == CURLE_ABORTED_BY_CALLBACK) stopping = true;
  return result;
}

// Posts the collected parameters and returns the libcurl code, so 0 means a completed exchange
// whatever its HTTP status, unlike PostBufferEx. It blocks in curl_easy_perform, which CutTransfer
// cannot wake.
int32_t CCURLPost::PostRequest() {
  if (!m_curl) {
    NET_LOG_AS("CCURLPost::PostRequest", "unkown_error", "curl is not inited %s", Text(m_url));
    return 93;
  }
  m_reply.clear();
  m_uploadSource = nullptr;
  m_uploadSize = m_uploadPos = 0;
  // The body is measured as built, so its size always matches the text handed to libcurl.
  std::string form;
  for (const CURLParam& param : m_params) {
    if (!form.empty()) form += '&';
    // Pieces are joined as they stand, so values must arrive already encoded for a form: "a=1" and
    // "b=2" give "a=1&b=2".
    form += param.joined.c_str();
  }
  // Kept in a member because libcurl reads POSTFIELDS from the caller's memory during the
  // transfer.
  m_formBody.assign(form.c_str());
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_formBody.c_str());
  curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_formBody.length()));
  CURLcode result = curl_easy_perform(m_curl);
  if (result != CURLE_OK) {
    NET_LOG_AS("CCURLPost::PostRequest", "unkown_error", "Send request failed: %s, err code: %d", Text(m_url),
               static_cast<int>(result));
    return result;
  }
  if (!m_formBody.isEmpty()) {
    // The form may hold a password, so only the masked copy goes to the log.
    CKTStringA masked = mask_password(m_formBody.c_str());
    NET_LOG_AS("CCURLPost::PostRequest", "client_debug", "Send request: %s,\n         data: %s,\n         used: curl",
               Text(m_url), masked.c_str());
  }
  RememberPrimaryIp();
  return result;
}

int32_t CCURLPost::GetRequest() {
  if (!m_curl) {
    NET_LOG_AS("CCURLPost::GetRequest", "unkown_error", "curl is not inited %s", Text(m_url));
    return 93;
  }
  m_reply.clear();
  m_uploadSource = nullptr;
  m_uploadSize = m_uploadPos = 0;
  // Undoes the POST that Open set. A later PostRequest posts again, because setting POSTFIELDS
  // selects POST by itself.
  curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
  CURLcode result = curl_easy_perform(m_curl);
  if (result != CURLE_OK) {
    NET_LOG_AS("CCURLPost::GetRequest", "unkown_error", "Send request failed: %s, err code: %d", Text(m_url),
               static_cast<int>(result));
    return result;
  }
  RememberPrimaryIp();
  return result;
}

int32_t CCURLPost::SwitchToIP() {
  // A stop during the look-up does not wait for the name server.
  return SwitchToAddress(&m_switched, "CCURLPost::SwitchToIP", "client_debug",
                         [this] { return stopping.load() || abandon.load(); });
}

// Hides the password's value up to the next '&': "name=a&password=b&x=1" becomes
// "name=a&password=***&x=1". Null or empty text gives an empty string.
CKTStringA mask_password(const char* text) {
  if (!text || !*text) return CKTStringA("");
  // The whole value is hidden, whatever characters it holds.
  static const MaskRule* password = new MaskRule("(password=)[^&]*", "$1***", {"password="});
  return CKTStringA(password->Apply(text).c_str());
}

}  // namespace wirelane
