// One request's sends, carried out by libcurl on the calling thread.
#include <algorithm>
#include <cstring>
#include <thread>

#include "handles.h"
#include "wininet/tlspolicy.h"

namespace wininet_impl {

namespace {

// The answer body is buffered up to this size; beyond it the transfer pauses until the
// caller reads.
constexpr size_t kBodyWindow = 256 * 1024;

// Applies when Effective yields no value for the option. Times in this file are in milliseconds.
constexpr DWORD kDefaultConnectTimeout = 60000;
constexpr DWORD kDefaultSendTimeout = 30000;
constexpr DWORD kDefaultReceiveTimeout = 30000;
// Besides zero, this value switches a time limit off; Unlimited treats the two alike.
constexpr DWORD kNoLimit = 0xFFFFFFFFu;

// Line breaks are stripped from the end only, blanks and tabs from both ends. Text made only of
// blanks comes out empty, which is how AddHeaderLine detects a header without a name.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n'))
    --end;
  return text.substr(begin, end - begin);
}

// WinInet proxy texts may name the scheme ("http=host:port https=host:port") and hold
// several entries; libcurl takes one proxy.
std::string ProxyForCurl(const std::string& proxies, bool secure) {
  // An entry naming the wanted scheme wins wherever it stands, while the first entry without '='
  // is kept as a fallback. "http=a:80 b:81" gives "a:80" for a plain request and "b:81" for a
  // secure one. "http=a:80" alone gives an empty text for a secure request, which Configure
  // handles like the direct access type.
  std::string chosen;
  size_t pos = 0;
  while (pos < proxies.size()) {
    size_t end = proxies.find_first_of(" ;", pos);
    if (end == std::string::npos) end = proxies.size();
    std::string entry = proxies.substr(pos, end - pos);
    // For the last entry this steps past the end of the text, which ends the loop. Separators in a
    // row give empty entries, skipped below.
    pos = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (chosen.empty()) chosen = entry;
      continue;
    }
    std::string scheme = entry.substr(0, eq);
    if (SameName(scheme, secure ? "https" : "http")) return entry.substr(eq + 1);
  }
  return chosen;
}

std::string BypassForCurl(const std::string& bypass) {
  std::string out;
  size_t pos = 0;
  while (pos < bypass.size()) {
    size_t end = bypass.find_first_of(" ;,", pos);
    if (end == std::string::npos) end = bypass.size();
    std::string entry = bypass.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "<local>") entry = "localhost,127.0.0.1";
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

// For these values Configure leaves the connect time-out option unset and Drive skips its idle
// check.
bool Unlimited(DWORD ms) { return ms == 0 || ms == kNoLimit; }

}  // namespace

// EnsureCurlInit has to come before the first libcurl handle is made. The multi handle lives as
// long as the request, while each attempt gets its own easy handle in Configure.
Request::Request(std::shared_ptr<Handle> connection, DWORD_PTR context)
    : Handle(Kind::Request, std::move(connection), context) {
  EnsureCurlInit();
  multi_ = curl_multi_init();
}

// Reset detaches and frees the easy handle first; libcurl wants a multi handle to be cleaned up
// after its easy handles are gone.
Request::~Request() {
  Reset();
  if (multi_) curl_multi_cleanup(multi_);
}

// May be called while another thread waits in Drive. The flag is set before the wakeup, so that
// Drive, leaving curl_multi_poll early, finds it set at the top of its loop. Reset does not clear
// the flag, so a cancelled request refuses later sends.
void Request::Cancel() {
  cancelled_ = true;
  if (multi_) curl_multi_wakeup(multi_);
}

// Applies one "Name: value" line to headers. The modifiers are tested in the order replace, add if
// new, coalesce, plain append, and just the first header of that name is looked at. The split is
// at the first colon, so "Host: a:81" keeps "a:81" as its value. A nonzero return leaves the
// headers unchanged.
DWORD Request::AddHeaderLine(const std::string& line, DWORD modifiers) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return ERROR_HTTP_INVALID_HEADER;
  std::string name = Trim(line.substr(0, colon));
  std::string value = Trim(line.substr(colon + 1));
  if (name.empty()) return ERROR_HTTP_INVALID_HEADER;
  auto found = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return SameName(h.name, name); });
  bool exists = found != headers.end();

  if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
    // An empty value deletes the header: "Accept:" with the replace flag removes a stored Accept.
    if (exists) {
      if (value.empty())
        headers.erase(found);
      else
        found->value = value;
      return ERROR_SUCCESS;
    }
    // Replacing a header that does not exist needs the add flag as well. An empty value then has
    // nothing to remove and still counts as success.
    if (!(modifiers & HTTP_ADDREQ_FLAG_ADD)) return ERROR_HTTP_HEADER_NOT_FOUND;
    if (!value.empty()) headers.push_back({name, value});
    return ERROR_SUCCESS;
  }
  if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
    if (exists) return ERROR_HTTP_HEADER_ALREADY_EXISTS;
    // An empty value is stored here, unlike in the replace branch; Configure sends it as a header
    // without a value.
    headers.push_back({name, value});
    return ERROR_SUCCESS;
  }
  // With "Accept: a" stored, coalescing "Accept: b" with the comma flag leaves "a, b"; the comma
  // wins if both flags are set. When the name is not there yet, the line is appended below.
  if (exists && (modifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON))) {
    found->value += (modifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) ? ", " : "; ";
    found->value += value;
    return ERROR_SUCCESS;
  }
  // Also reached when the name exists and no flag asked for merging, so one name can stand in the
  // list twice and is then sent as two lines.
  headers.push_back({name, value});
  return ERROR_SUCCESS;
}

// Clears all that belongs to one attempt, including the published answer. The request's headers,
// cancelled_ and state_ stay, so StartTransfer can call this before each attempt and send the same
// request again.
void Request::Reset() {
  if (easy_) {
    // An easy handle must leave the multi handle before its cleanup. Drive may already have
    // removed it after an idle time-out; libcurl accepts the second removal.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  // libcurl uses these lists in place instead of copying them, so they are freed after the easy
  // handle that refers to them.
  if (headerList_) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  if (connectTo_) {
    curl_slist_free_all(connectTo_);
    connectTo_ = nullptr;
  }
  finished_ = false;
  result_ = CURLE_OK;
  connected_ = false;
  lastProgress_ = 0;
  upload_.clear();
  uploadPos_ = 0;
  uploadEnded_ = false;
  readPaused_ = false;
  bodyWanted_ = false;
  blockStatus_ = 0;
  blockStatusLine_.clear();
  blockLines_.clear();
  headComplete_ = false;
  body_.clear();
  bodyPos_ = 0;
  writePaused_ = false;
  status = 0;
  statusLine.clear();
  answerLines.clear();
}

// Builds the easy handle and adds it to the multi handle; the transfer itself starts in Drive.
// Reset must come first, since easy_ is overwritten and the lists are appended to. On failure,
// whatever was built stays in the members for the next Reset to free. For a streamed body, only
// streamedTotal matters here: the bytes come later through Write and OnRead.
DWORD Request::Configure(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal) {
  easy_ = curl_easy_init();
  if (!easy_) return ERROR_NOT_ENOUGH_MEMORY;
  Connection& conn = connection();
  bool secure = (flags & INTERNET_FLAG_SECURE) != 0;

  std::string url;
  // A path that is an absolute URL is used whole, so the connection's server and port and the
  // connectAddress option play no part in it.
  if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
    url = EscapeUrlText(path, 0);
  } else {
    std::string host = conn.server;
    // A bare IPv6 address needs brackets, or its colons would run into the port separator: "::1"
    // with port 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    INTERNET_PORT port = conn.port ? conn.port : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    url = std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port);
    // Emptiness is tested first because front() must not be called on an empty string.
    std::string object = path.empty() || path.front() != '/' ? "/" + path : path;
    // With flags of 0 a '%' is left alone, so escapes already present are not escaped twice: "/a
    // b%20c" becomes "/a%20b%20c".
    url += EscapeUrlText(object, 0);
    // The connection goes to the given address; the name stays the request's, so the
    // certificate is checked against it.
    const std::string address = Effective(&Options::connectAddress).value_or("");
    if (!address.empty()) {
      const std::string target = address.find(':') != std::string::npos && address.front() != '[' ? "[" + address + "]"
                                                                                               : address;
      // The entry has the form host:port:target:port. Server "a.test", port 443 and address
      // "b.test" give "a.test:443:b.test:443". libcurl applies it to URLs of that host and port,
      // so a redirect to another host is not rerouted.
      const std::string route = conn.server + ":" + std::to_string(port) + ":" + target + ":" + std::to_string(port);
      connectTo_ = curl_slist_append(connectTo_, route.c_str());
      curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectTo_);
    }
  }
  // libcurl copies string options like this one, so local texts may go out of scope. The error
  // buffer is different: errorText_ is written in place and has to outlive the easy handle.
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  errorText_[0] = 0;
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
  // Sends run on the caller's thread, and libcurl must not use signals for its time-outs in a
  // process with several threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // InternetSetCookieA stores its cookies through the same share handle, which is how they reach
  // this transfer.
  curl_easy_setopt(easy_, CURLOPT_SHARE, Share());
  if (!(flags & INTERNET_FLAG_NO_COOKIES)) curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                   version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  // OnHeader tests the same flag to tell a redirect that libcurl follows from a final answer, so
  // both places must change together.
  if (!(flags & INTERNET_FLAG_NO_AUTO_REDIRECT)) {
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 20L);
  }

  // Method and body.
  if (streamed) {
    // CURLOPT_UPLOAD already makes the verb PUT. Other verbs are sent as a POST whose verb text is
    // replaced where needed, for example by "PATCH". In both forms libcurl fetches the body
    // through OnRead.
    if (verb == "PUT") {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(streamedTotal));
    } else {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streamedTotal));
      if (verb != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Request::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  } else if (verb == "HEAD") {
    // A custom verb of HEAD would leave libcurl waiting for a body that such an answer does not
    // carry.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && bodyLength == 0) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    // The size has to be set before the copy: libcurl then copies exactly that many bytes, where
    // it would otherwise stop at the first zero byte. Because of the copy, the caller's buffer
    // need not outlive this call. A GET with a body also takes this branch.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, bodyLength ? static_cast<const char*>(body) : "");
    if (verb != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // Header lines: the request's own, and removal of what libcurl would add on its own
  // but WinInet does not send.
  auto has = [&](const char* name) {
    return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return SameName(h.name, name); });
  };
  for (const Header& h : headers) {
    // A trailing semicolon is libcurl's notation for a header with no value: "X-Flag;" goes out as
    // "X-Flag:". Written with a bare colon, it would mean removal instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  if (!has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  if (!has("Expect")) headerList_ = curl_slist_append(headerList_, "Expect:");
  if (!has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
  if ((flags & (INTERNET_FLAG_RELOAD | INTERNET_FLAG_PRAGMA_NOCACHE)) && !has("Pragma"))
    headerList_ = curl_slist_append(headerList_, "Pragma: no-cache");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  if (!referrer.empty()) curl_easy_setopt(easy_, CURLOPT_REFERER, referrer.c_str());
  if (auto agent = Effective(&Options::agent))
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent->c_str());

  // Server credentials.
  if (!(flags & INTERNET_FLAG_NO_AUTH)) {
    auto user = Effective(&Options::user);
    if (user && !user->empty()) {
      curl_easy_setopt(easy_, CURLOPT_USERNAME, user->c_str());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, Effective(&Options::password).value_or("").c_str());
      // With Basic as the one scheme allowed, libcurl sends the credentials at once instead of
      // waiting for a 401.
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    }
  }

  // Proxy: direct, named, or the system's (the environment's) settings.
  DWORD access = Effective(&Options::accessType).value_or(INTERNET_OPEN_TYPE_PRECONFIG);
  std::string proxy = ProxyForCurl(Effective(&Options::proxy).value_or(""), secure);
  // A proxy list with no entry fitting this scheme counts as direct. Access types other than
  // direct and proxy set no proxy option here, which leaves libcurl to its environment variables.
  if (access == INTERNET_OPEN_TYPE_DIRECT || (access == INTERNET_OPEN_TYPE_PROXY && proxy.empty())) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  } else if (access == INTERNET_OPEN_TYPE_PROXY) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    std::string bypass = BypassForCurl(Effective(&Options::proxyBypass).value_or(""));
    if (!bypass.empty()) curl_easy_setopt(easy_, CURLOPT_NOPROXY, bypass.c_str());
  }
  auto proxyUser = Effective(&Options::proxyUser);
  if (proxyUser && !proxyUser->empty()) {
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxyUser->c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, Effective(&Options::proxyPassword).value_or("").c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
  // A 407 of a tunnelling proxy is reported as the request's answer, as WinInet does.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  DWORD connectTimeout = Effective(&Options::connectTimeout).value_or(kDefaultConnectTimeout);
  if (!Unlimited(connectTimeout)) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout));

  // TLS: the caller's wish to skip checks counts only where the process policy allows it.
  DWORD security = Effective(&Options::securityFlags).value_or(0) | flags;
  // libcurl cannot ignore a date or usage error alone: only ignoring the authority skips
  // the chain check.
  bool skipPeer = (security & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
  // The chain check and the host name check are relaxed independently of each other.
  bool skipHost = (security & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0;
  qv::tls::ApplyToCurl(easy_, skipPeer, skipHost);

  // libcurl calls these functions from within its own calls, on the thread that drives the
  // transfer, with this object as the self argument.
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Request::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Request::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Request::OnPrereq);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Request::OnProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only with NOPROGRESS off; without it Cancel could not stop
  // a transfer from inside curl_multi_perform.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
  return ERROR_SUCCESS;
}

// Called once per header line. A head is gathered in the block members and published to status,
// statusLine and answerLines at the blank line that ends it, unless another head will follow. A
// followed 302 and then a 200 thus show the caller just the 200. Setting headComplete_ is what
// ends the waits in StartTransfer and End.
size_t Request::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  size_t n = size * count;
  r->Touch();
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head begins: an interim answer or a followed redirect came before it.
    r->blockStatusLine_ = line;
    r->blockLines_.clear();
    r->headComplete_ = false;
    size_t space = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404. A line without a space gives 0, which the test below
    // counts as interim.
    r->blockStatus_ = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
  } else if (line.empty()) {
    bool interim = r->blockStatus_ < 200;
    bool redirect = false;
    // A 3xx answer without a Location value gives libcurl nothing to follow, so it is published as
    // final; a 304 is the usual case.
    if (!(r->flags & INTERNET_FLAG_NO_AUTO_REDIRECT) && r->blockStatus_ >= 300 && r->blockStatus_ < 400) {
      redirect = std::any_of(r->blockLines_.begin(), r->blockLines_.end(),
                             [](const std::string& l) { return l.size() > 9 && SameName(l.substr(0, 9), "Location:"); });
    }
    if (!interim && !redirect) {
      r->headComplete_ = true;
      r->status = r->blockStatus_;
      r->statusLine = r->blockStatusLine_;
      r->answerLines = r->blockLines_;
    }
  } else if ((line[0] == ' ' || line[0] == '\t') && !r->blockLines_.empty()) {
    // A line that begins with a blank or tab continues the header before it and is joined to that
    // one with a single space.
    r->blockLines_.back() += " " + Trim(line);
  } else {
    r->blockLines_.push_back(line);
  }
  return n;
}

size_t Request::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  size_t n = size * count;
  r->Touch();
  if (!r->headComplete_) {
    // Body bytes only follow the final head.
    r->headComplete_ = true;
    r->status = r->blockStatus_;
    r->statusLine = r->blockStatusLine_;
    r->answerLines = r->blockLines_;
  }
  // The test comes before the append, so one chunk may overshoot the window: with 262143 unread
  // bytes a chunk of 16384 is still taken, making 278527. A paused chunk is not consumed; libcurl
  // delivers it again after Read lifts the pause.
  if (r->body_.size() - r->bodyPos_ >= kBodyWindow) {
    r->writePaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The buffer is emptied once all of it has been read, so the read position can restart at zero.
  if (r->bodyPos_ > 0 && r->bodyPos_ == r->body_.size()) {
    r->body_.clear();
    r->bodyPos_ = 0;
  }
  r->body_.append(data, n);
  return n;
}

// Feeds a streamed body from upload_, which Write fills. With nothing left it pauses until more
// arrives, because returning 0 tells libcurl the body is complete; that is allowed only after End
// has set uploadEnded_.
size_t Request::OnRead(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<Request*>(self);
  size_t room = size * count;
  // Ends the first wait of a streamed send: libcurl asks for body bytes, so the caller may start
  // writing.
  r->bodyWanted_ = true;
  size_t left = r->upload_.size() - r->uploadPos_;
  if (left > 0) {
    size_t n = std::min(room, left);
    std::memcpy(data, r->upload_.data() + r->uploadPos_, n);
    r->uploadPos_ += n;
    r->Touch();
    return n;
  }
  if (r->uploadEnded_) return 0;
  r->readPaused_ = true;
  return CURL_READFUNC_PAUSE;
}

// libcurl calls this when the connection is ready and the request is about to go out. From here on
// Drive applies its idle limit and StartTransfer no longer retries.
int Request::OnPrereq(void* self, char*, char*, int, int) {
  auto* r = static_cast<Request*>(self);
  r->connected_ = true;
  r->Touch();
  return CURL_PREREQFUNC_OK;
}

int Request::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* r = static_cast<Request*>(self);
  // libcurl also calls this while nothing moves, so only a changed byte total counts as activity.
  // Counting each call would keep the idle limit from ever running out.
  if (dlnow + ulnow != r->lastProgress_) {
    r->lastProgress_ = dlnow + ulnow;
    r->Touch();
  }
  // A nonzero return makes libcurl abort the transfer.
  return r->cancelled_ ? 1 : 0;
}

// Runs the transfer on the calling thread until ready() holds or the transfer has ended.
// ERROR_SUCCESS also covers a transfer that failed or timed out, so callers must look at finished_
// and result_ afterwards. Errors are returned just for cancellation and a failing multi handle.
template <class Ready>
DWORD Request::Drive(Ready ready, bool sending) {
  Touch();
  DWORD limit = sending ? Effective(&Options::sendTimeout).value_or(kDefaultSendTimeout)
                        : Effective(&Options::receiveTimeout).value_or(kDefaultReceiveTimeout);
  if (!sending) {
    // The data option can lengthen the limit but not shorten it: with a receive time-out of 30000,
    // a value of 60000 gives 60000, and 10000 leaves 30000.
    if (auto data = Effective(&Options::dataReceiveTimeout); data && *data > limit) limit = *data;
  } else if (auto data = Effective(&Options::dataSendTimeout); data && *data > limit) {
    limit = *data;
  }
  for (;;) {
    if (cancelled_) return ERROR_INTERNET_OPERATION_CANCELLED;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // Asked again because Cancel may have come during the perform call. Without this, the abort by
    // OnProgress would pass for an ordinary end of the transfer.
    if (cancelled_) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (ready() || finished_) return ERROR_SUCCESS;

    int waitMs = 1000;
    // Before the connection stands, libcurl's connect time-out governs.
    if (connected_ && !Unlimited(limit)) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                         lastActivity_).count();
      if (idle >= static_cast<long long>(limit)) {
        // The idle time-out is recorded as a finished transfer with a libcurl result, so it takes
        // the same path as other transfer failures. easy_ itself stays valid for Outcome until
        // Reset frees it.
        curl_multi_remove_handle(multi_, easy_);
        finished_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        return ERROR_SUCCESS;
      }
      // Keeps the wait from running past the limit: 29600 ms idle of 30000 leaves a wait of 400
      // ms.
      waitMs = static_cast<int>(std::min<long long>(waitMs, limit - idle));
    }
    // Returns early on socket activity or on the wakeup sent by Cancel.
    curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
  }
}

DWORD Request::Outcome() {
  if (result_ == CURLE_OK) return ERROR_SUCCESS;
  long connectCode = 0;
  if (easy_) curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // The code stays 0 if no proxy answered a CONNECT and is in the 200s for an accepted tunnel, so
  // ordinary failures go on to MapCurlError.
  if (connectCode >= 300) {
    // The proxy refused the tunnel: its answer stands as the request's answer.
    status = static_cast<int>(connectCode);
    statusLine = "HTTP/1.1 " + std::to_string(connectCode);
    answerLines.clear();
    headComplete_ = true;
    body_.clear();
    bodyPos_ = 0;
    // With the result cleared, a later Read finds an empty body and reports its end instead of the
    // failed transfer.
    result_ = CURLE_OK;
    return ERROR_SUCCESS;
  }
  return MapCurlError(result_, easy_, errorText_);
}

// Tries again only while no connection was made; after that the server may have acted on the
// request, and a repeat could run it twice. connectRetries of 2 allows three attempts in all. When
// the last one fails this still returns success, leaving finished_ and result_ for Send to judge.
DWORD Request::StartTransfer(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal) {
  DWORD retries = Effective(&Options::connectRetries).value_or(0);
  DWORD backoff = Effective(&Options::connectBackoff).value_or(0);
  for (DWORD attempt = 0;; ++attempt) {
    Reset();
    DWORD error = Configure(body, bodyLength, streamed, streamedTotal);
    if (error) return error;
    if (streamed) {
      // A streamed body is not there yet, so the wait ends when libcurl asks for it, or earlier if
      // the server answers first. Other sends wait for the whole final head.
      error = Drive([this] { return bodyWanted_ || headComplete_; }, true);
    } else {
      error = Drive([this] { return headComplete_; }, false);
    }
    if (error) return error;
    bool connectFailed = finished_ && !connected_ &&
                         (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_OPERATION_TIMEDOUT);
    if (!connectFailed || attempt >= retries) return ERROR_SUCCESS;
    // Wait the back-off before the next try, unless the handle is closed meanwhile.
    for (DWORD waited = 0; waited < backoff && !cancelled_; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cancelled_) return ERROR_INTERNET_OPERATION_CANCELLED;
  }
}

// The outcome decides which calls may follow: Streaming admits Write and End, Answered admits
// Read, and Failed makes Read return an error.
DWORD Request::Send(const void* body, size_t bodyLength, bool streamed, int64_t streamedTotal) {
  if (cancelled_) return ERROR_INTERNET_OPERATION_CANCELLED;
  Notify(INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
  DWORD error = StartTransfer(body, bodyLength, streamed, streamedTotal);
  if (!error && finished_) error = Outcome();
  if (error) {
    state_ = State::Failed;
    return error;
  }
  // A streamed transfer that has already ended takes no more body, so it goes straight to Answered
  // and Write will refuse it.
  state_ = (streamed && !finished_) ? State::Streaming : State::Answered;
  if (bodyLength > 0) {
    DWORD sent = static_cast<DWORD>(bodyLength);
    Notify(INTERNET_STATUS_REQUEST_SENT, &sent, sizeof(sent));
  }
  return ERROR_SUCCESS;
}

// Sends one piece of a streamed body and returns once OnRead has handed all of it to libcurl. That
// is why the next call may simply overwrite upload_.
DWORD Request::Write(const void* data, size_t length) {
  if (state_ != State::Streaming) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  upload_.assign(static_cast<const char*>(data), length);
  uploadPos_ = 0;
  // An empty piece does not end the body; End does that.
  if (length == 0) return ERROR_SUCCESS;
  if (readPaused_) {
    // The flag is cleared first because curl_easy_pause may call OnRead before it returns, and
    // OnRead may set it again.
    readPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  DWORD error = Drive([this] { return uploadPos_ >= upload_.size(); }, true);
  if (!error && finished_ && result_ != CURLE_OK) error = Outcome();
  // The peer ended the exchange before taking these bytes.
  if (!error && finished_ && uploadPos_ < upload_.size()) error = ERROR_INTERNET_CONNECTION_RESET;
  if (error) {
    state_ = State::Failed;
    return error;
  }
  DWORD sent = static_cast<DWORD>(length);
  Notify(INTERNET_STATUS_REQUEST_SENT, &sent, sizeof(sent));
  return ERROR_SUCCESS;
}

DWORD Request::End() {
  if (state_ != State::Streaming) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  // Must be set before the pause is lifted: OnRead then returns 0 and closes the body, where it
  // would otherwise pause again.
  uploadEnded_ = true;
  if (readPaused_) {
    readPaused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  Notify(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
  // The body is complete, so the receive time-outs apply from here instead of the send ones.
  DWORD error = Drive([this] { return headComplete_; }, false);
  if (!error && finished_) error = Outcome();
  if (error) {
    state_ = State::Failed;
    return error;
  }
  state_ = State::Answered;
  return ERROR_SUCCESS;
}

DWORD Request::Read(void* buffer, size_t capacity, size_t* read) {
  *read = 0;
  if (state_ == State::Fresh || state_ == State::Streaming) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  if (state_ == State::Failed) return ERROR_INTERNET_CONNECTION_ABORTED;
  if (capacity == 0) return ERROR_SUCCESS;
  // The transfer is driven only when no unread byte is left; buffered data is handed out without
  // touching the network.
  if (body_.size() == bodyPos_ && !finished_) {
    if (writePaused_) {
      // The buffer is empty at this point, so OnWrite has room for the chunk libcurl held back and
      // may receive it during the unpause call itself.
      writePaused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    Notify(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    DWORD error = Drive([this] { return body_.size() > bodyPos_; }, false);
    if (error) {
      state_ = State::Failed;
      return error;
    }
  }
  size_t available = body_.size() - bodyPos_;
  // Bytes that arrived before a failure are handed out first; the error follows once the buffer is
  // drained.
  if (available == 0 && finished_ && result_ != CURLE_OK) {
    state_ = State::Failed;
    return MapCurlError(result_, easy_, errorText_);
  }
  // A read may return less than asked: with 10 bytes unread and a capacity of 4, three calls give
  // 4, 4 and 2. Zero bytes with success and a nonzero capacity mean the end of the body.
  size_t n = std::min(capacity, available);
  std::memcpy(buffer, body_.data() + bodyPos_, n);
  bodyPos_ += n;
  *read = n;
  DWORD got = static_cast<DWORD>(n);
  Notify(INTERNET_STATUS_RESPONSE_RECEIVED, &got, sizeof(got));
  return ERROR_SUCCESS;
}

}  // namespace wininet_impl
