/*
 * Implements the WinInet C calls over shared handle objects: a session is created under the
 * process defaults, a connection under a session, a request under a connection. A call typically
 * runs inside Guard, resolves its HINTERNET with Lookup or RequestOf, and reports failure through
 * Fail and the thread's last error. Calls that work on a request take its callLock first. A body
 * goes out whole through HttpSendRequestA, or in pieces through HttpSendRequestExA,
 * InternetWriteFile and HttpEndRequestA, in that order. HttpQueryInfoA and InternetReadFile then
 * fetch the answer.
 */
#include "wininet/wininet.h"

#include <cstring>
#include <new>

#include "handles.h"
#include "win32/module.h"
#include "win32/textconv.h"

using namespace wininet_impl;

namespace {

// Options set on no handle are the process's defaults, the root of every session.
std::shared_ptr<Handle> ProcessDefaults() {
  // The shared_ptr itself is allocated and never deleted, so the defaults outlive static
  // destruction and late users at process exit still find them. The null parent ends the chain of
  // handles here.
  static auto* defaults = new std::shared_ptr<Handle>(std::make_shared<Session>(nullptr, 0));
  return *defaults;
}

// Lets a caller record the last error and return its failure value in one statement. The value's
// type varies, such as BOOL, HINTERNET or a callback pointer, hence the template.
template <class T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

// No exception leaves a WinInet call; an allocation failure is reported as such.
template <class T, class Body>
T Guard(T failed, Body body) {
  // The body must run inside this try, because callers are C code that cannot handle a C++
  // exception. The failure value comes from the caller, since null, FALSE and the invalid callback
  // each mean failure to different functions.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY, failed);
  } catch (...) {
    return Fail(ERROR_INTERNET_INTERNAL_ERROR, failed);
  }
}

// Writes the error only on failure, so callers start it at ERROR_SUCCESS and read it when the
// result is null. The returned shared_ptr keeps the request alive for the whole call, even if
// another thread closes the handle meanwhile.
std::shared_ptr<Request> RequestOf(HINTERNET handle, DWORD* error) {
  auto h = Lookup(handle);
  if (!h) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (h->kind() != Kind::Request) {
    *error = ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
    return nullptr;
  }
  // The kind test above is what makes this unchecked cast valid.
  return std::static_pointer_cast<Request>(h);
}

// Copies a caller's text under the WinInet length rule: -1 means NUL-terminated, any other length
// is an upper bound that an earlier NUL cuts short. "abcdef" with length 3 gives "abc", and "ab"
// with length 5 gives "ab".
std::string Text(LPCSTR text, DWORD length) {
  if (!text) return {};
  if (length == static_cast<DWORD>(-1)) return text;
  return std::string(text, strnlen(text, length));
}

// Applies every line of a header text; all lines are tried, the first failure counts.
DWORD AddHeaderText(Request& request, const std::string& text, DWORD modifiers) {
  DWORD firstError = ERROR_SUCCESS;
  size_t pos = 0;
  // For "A: 1\r\nB: 2" the first pass ends at 5, strips the CR and moves pos to 6; the second
  // finds no newline, takes "B: 2" and sets pos to 11, past the size of 10, which ends the loop. A
  // text ending in a newline costs one extra pass with an empty line.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Blank lines, such as the one that closes a header block, are not passed on and so cannot
    // cause an error.
    if (line.empty()) continue;
    DWORD error = request.AddHeaderLine(line, modifiers);
    // Nothing is rolled back: lines the request accepted before or after the failing one stay
    // applied although the call reports an error.
    if (error && !firstError) firstError = error;
  }
  return firstError;
}

// The value of a DWORD option, or the error of a wrong buffer.
bool ReadDword(LPVOID buffer, DWORD length, DWORD* value) {
  // A buffer longer than four bytes is accepted, and just its first four are read.
  if (!buffer || length < sizeof(DWORD)) return false;
  // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
  std::memcpy(value, buffer, sizeof(DWORD));
  return true;
}

// Turns an option's text into UTF-8 or plain bytes for storage. For wide text the length counts
// WCHARs, not bytes, and a NUL ends the text early. A null buffer yields an empty text rather than
// an error.
std::string NarrowOption(LPVOID buffer, DWORD length, bool wide) {
  if (!buffer) return {};
  if (wide) {
    const WCHAR* text = static_cast<const WCHAR*>(buffer);
    size_t n = 0;
    while (n < length && text[n]) ++n;
    return qv::Utf16ToUtf8(std::u16string_view(text, n));
  }
  const char* text = static_cast<const char*>(buffer);
  // A zero length means the caller gave none, so the terminator is searched for within the first
  // 65535 bytes.
  return std::string(text, strnlen(text, length ? length : 0xFFFF));
}

// For NUL-terminated text without a length. The void pointer lets one helper serve both proxy
// structures; the flag must match the real character type, since nothing here can check it.
std::string NarrowText(const void* text, bool wide) {
  if (!text) return {};
  if (wide) return qv::Utf16ToUtf8(qv::WideView(static_cast<const WCHAR*>(text)));
  return static_cast<const char*>(text);
}

// Sets one option on a handle, or on the process defaults when the handle is null. The switch only
// picks the field, as a member pointer, and the shared code at the end converts and stores the
// value. Options that fit neither a DWORD nor a text are handled and returned from inside their
// case.
BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length, bool wide) {
  std::shared_ptr<Handle> h = handle ? Lookup(handle) : ProcessDefaults();
  // A non-null handle that is not found is an error; it does not fall back to the process
  // defaults.
  if (!h) return Fail(ERROR_INVALID_HANDLE, FALSE);
  std::optional<DWORD> Options::*dwordField = nullptr;
  std::optional<std::string> Options::*textField = nullptr;
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: dwordField = &Options::connectTimeout; break;
    case INTERNET_OPTION_CONNECT_RETRIES: dwordField = &Options::connectRetries; break;
    case INTERNET_OPTION_CONNECT_BACKOFF: dwordField = &Options::connectBackoff; break;
    case INTERNET_OPTION_SEND_TIMEOUT: dwordField = &Options::sendTimeout; break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT: dwordField = &Options::receiveTimeout; break;
    case INTERNET_OPTION_DATA_SEND_TIMEOUT: dwordField = &Options::dataSendTimeout; break;
    case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT: dwordField = &Options::dataReceiveTimeout; break;
    case INTERNET_OPTION_SECURITY_FLAGS: dwordField = &Options::securityFlags; break;
    case INTERNET_OPTION_USERNAME: textField = &Options::user; break;
    case INTERNET_OPTION_PASSWORD: textField = &Options::password; break;
    case INTERNET_OPTION_PROXY_USERNAME: textField = &Options::proxyUser; break;
    case INTERNET_OPTION_PROXY_PASSWORD: textField = &Options::proxyPassword; break;
    case INTERNET_OPTION_USER_AGENT: textField = &Options::agent; break;
    case QV_INTERNET_OPTION_CONNECT_ADDRESS: textField = &Options::connectAddress; break;
    // The context is a plain member of the handle, not part of Options, so it bypasses Set. It is
    // pointer-sized, which on a 64-bit build means 8 bytes, hence its own length check.
    case INTERNET_OPTION_CONTEXT_VALUE: {
      if (!buffer || length < sizeof(DWORD_PTR)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
      std::memcpy(&h->context, buffer, sizeof(DWORD_PTR));
      return TRUE;
    }
    case INTERNET_OPTION_PROXY: {
      if (!buffer) return Fail(ERROR_INVALID_PARAMETER, FALSE);
      DWORD access;
      std::string proxy, bypass;
      // The two structures have the same layout apart from the string type, so the flag must
      // select the cast before either string is touched.
      if (wide) {
        auto* info = static_cast<INTERNET_PROXY_INFOW*>(buffer);
        access = info->dwAccessType;
        proxy = NarrowText(info->lpszProxy, true);
        bypass = NarrowText(info->lpszProxyBypass, true);
      } else {
        auto* info = static_cast<INTERNET_PROXY_INFOA*>(buffer);
        access = info->dwAccessType;
        proxy = NarrowText(info->lpszProxy, false);
        bypass = NarrowText(info->lpszProxyBypass, false);
      }
      // A null proxy or bypass string has become empty text by now, so all three settings are
      // given a value together and none is left over from an earlier call.
      h->Set(&Options::accessType, access);
      h->Set(&Options::proxy, proxy);
      h->Set(&Options::proxyBypass, bypass);
      return TRUE;
    }
    default:
      return Fail(ERROR_INTERNET_INVALID_OPTION, FALSE);
  }
  // Exactly one of the two member pointers is set here, because each case that breaks sets one and
  // the others return. The else branch relies on that, so a new case must keep to it.
  if (dwordField) {
    DWORD value;
    if (!ReadDword(buffer, length, &value)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH, FALSE);
    h->Set(dwordField, value);
  } else {
    h->Set(textField, NarrowOption(buffer, length, wide));
  }
  return TRUE;
}

}  // namespace

namespace {

// Maps a query level, already stripped of its modifier bits, to a header name. Null means no
// header stands behind the level, as with the status code or raw headers; HttpQueryInfoA then
// leaves its name empty and decides from that.
const char* HeaderNameOf(DWORD level) {
  switch (level) {
    case HTTP_QUERY_MIME_VERSION: return "MIME-Version";
    case HTTP_QUERY_CONTENT_TYPE: return "Content-Type";
    case HTTP_QUERY_CONTENT_TRANSFER_ENCODING: return "Content-Transfer-Encoding";
    case HTTP_QUERY_CONTENT_LENGTH: return "Content-Length";
    case HTTP_QUERY_CONTENT_LANGUAGE: return "Content-Language";
    case HTTP_QUERY_DATE: return "Date";
    case HTTP_QUERY_EXPIRES: return "Expires";
    case HTTP_QUERY_LAST_MODIFIED: return "Last-Modified";
    case HTTP_QUERY_CONNECTION: return "Connection";
    case HTTP_QUERY_ACCEPT: return "Accept";
    case HTTP_QUERY_LOCATION: return "Location";
    case HTTP_QUERY_SERVER: return "Server";
    case HTTP_QUERY_WWW_AUTHENTICATE: return "WWW-Authenticate";
    case HTTP_QUERY_PROXY_AUTHENTICATE: return "Proxy-Authenticate";
    case HTTP_QUERY_ACCEPT_RANGES: return "Accept-Ranges";
    case HTTP_QUERY_SET_COOKIE: return "Set-Cookie";
    case HTTP_QUERY_COOKIE: return "Cookie";
    case HTTP_QUERY_CONTENT_DISPOSITION: return "Content-Disposition";
    case HTTP_QUERY_CACHE_CONTROL: return "Cache-Control";
    case HTTP_QUERY_CONTENT_RANGE: return "Content-Range";
    case HTTP_QUERY_ETAG: return "ETag";
    case HTTP_QUERY_HOST: return "Host";
    case HTTP_QUERY_TRANSFER_ENCODING: return "Transfer-Encoding";
    default: return nullptr;
  }
}

// Hands a text or a number back the way HttpQueryInfo does.
BOOL Answer(const std::string& value, DWORD modifiers, LPVOID buffer, LPDWORD bufferLength) {
  if (modifiers & (HTTP_QUERY_FLAG_NUMBER | HTTP_QUERY_FLAG_NUMBER64)) {
    bool wide64 = (modifiers & HTTP_QUERY_FLAG_NUMBER64) != 0;
    DWORD need = wide64 ? sizeof(uint64_t) : sizeof(DWORD);
    // The needed size is written back on failure, so a caller can probe with a null buffer,
    // allocate and ask again.
    if (!buffer || *bufferLength < need) {
      *bufferLength = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
    if (wide64) {
      std::memcpy(buffer, &number, sizeof(number));
    } else {
      // Keeps the low 32 bits: 5000000000 would come back as 705032704, so larger values need the
      // 64-bit flag.
      DWORD narrow = static_cast<DWORD>(number);
      std::memcpy(buffer, &narrow, sizeof(narrow));
    }
    *bufferLength = need;
    return TRUE;
  }
  // Refused up front, otherwise text would be written into a buffer the caller reads as a
  // SYSTEMTIME.
  if (modifiers & HTTP_QUERY_FLAG_SYSTEMTIME) return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST, FALSE);
  // The size asked for includes the terminator, the size reported on success does not: "OK" needs
  // 3 and, once copied, reports 2.
  DWORD need = static_cast<DWORD>(value.size() + 1);
  if (!buffer || *bufferLength < need) {
    *bufferLength = need;
    return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, value.c_str(), need);
  *bufferLength = need - 1;
  return TRUE;
}

// Takes what follows the second space. In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so
// the result starts at 13: "Not Found". A line without a reason phrase gives an empty text.
std::string StatusText(const std::string& statusLine) {
  size_t first = statusLine.find(' ');
  if (first == std::string::npos) return {};
  size_t second = statusLine.find(' ', first + 1);
  return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

}  // namespace

extern "C" {

HINTERNET WINAPI InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD) {
  return Guard<HINTERNET>(nullptr, [&]() -> HINTERNET {
    // Runs before any handle exists, so everything created below a session can count on curl being
    // initialised.
    EnsureCurlInit();
    auto session = std::make_shared<Session>(ProcessDefaults(), 0);
    // A null agent leaves the option unset on this session instead of storing an empty one, so the
    // process defaults can still supply it.
    if (agent) session->Set(&Options::agent, std::string(agent));
    session->Set(&Options::accessType, accessType);
    // Proxy strings count only for this access type; with any other they are ignored, even if
    // given.
    if (accessType == INTERNET_OPEN_TYPE_PROXY) {
      session->Set(&Options::proxy, std::string(proxy ? proxy : ""));
      session->Set(&Options::proxyBypass, std::string(proxyBypass ? proxyBypass : ""));
    }
    return Register(session);
  });
}

HINTERNET WINAPI InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT serverPort, LPCSTR userName,
                                  LPCSTR password, DWORD service, DWORD flags, DWORD_PTR context) {
  return Guard<HINTERNET>(nullptr, [&]() -> HINTERNET {
    auto session = Lookup(internet);
    if (!session) return Fail<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
    // A connection may only hang under a session, so passing another connection or a request is a
    // type error, distinct from an unknown handle.
    if (session->kind() != Kind::Session) return Fail<HINTERNET>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, nullptr);
    if (!serverName || !*serverName) return Fail<HINTERNET>(ERROR_INTERNET_INVALID_URL, nullptr);
    if (service != INTERNET_SERVICE_HTTP && service != INTERNET_SERVICE_FTP)
      return Fail<HINTERNET>(ERROR_INTERNET_PROTOCOL_NOT_FOUND, nullptr);
    auto connection = std::make_shared<Connection>(session, context);
    connection->server = serverName;
    connection->port = serverPort;
    connection->service = service;
    connection->flags = flags;
    // Credentials become options of the connection, and only when given. A null leaves them unset
    // here, while an empty string is stored as a value.
    if (userName) connection->Set(&Options::user, std::string(userName));
    if (password) connection->Set(&Options::password, std::string(password));
    // Registration has to come first, since the notification below hands the new handle value to
    // the callback.
    HINTERNET handle = Register(connection);
    connection->Notify(INTERNET_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
    return handle;
  });
}

DWORD WINAPI InternetAttemptConnect(DWORD) { return ERROR_SUCCESS; }

BOOL WINAPI InternetCloseHandle(HINTERNET handle) {
  // Calls already running hold their own shared_ptr to the object, so closing the handle does not
  // pull it from under them.
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    if (!Close(handle)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
  });
}

HINTERNET WINAPI HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                                  LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context) {
  return Guard<HINTERNET>(nullptr, [&]() -> HINTERNET {
    auto h = Lookup(connect);
    if (!h) return Fail<HINTERNET>(ERROR_INVALID_HANDLE, nullptr);
    // The kind is tested first because the cast to Connection is valid only after it. An FTP
    // connection is a real connection but cannot carry HTTP requests, so it gets the same error.
    if (h->kind() != Kind::Connection || static_cast<Connection&>(*h).service != INTERNET_SERVICE_HTTP)
      return Fail<HINTERNET>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE, nullptr);
    auto request = std::make_shared<Request>(h, context);
    // Null and empty arguments are treated alike here and in the next two lines, each falling back
    // to its default.
    request->verb = verb && *verb ? verb : "GET";
    request->path = objectName && *objectName ? objectName : "/";
    request->version = version && *version ? version : "HTTP/1.1";
    request->referrer = referrer ? referrer : "";
    // The accepted types become the request's Accept header, which callers may then replace.
    std::string accept;
    for (LPCSTR* type = acceptTypes; type && *type; ++type) accept += (accept.empty() ? "" : ", ") + std::string(*type);
    if (!accept.empty()) request->headers.push_back({"Accept", accept});
    request->flags = flags;
    HINTERNET handle = Register(request);
    request->Notify(INTERNET_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
    return handle;
  });
}

BOOL WINAPI HttpAddRequestHeadersA(HINTERNET handle, LPCSTR headers, DWORD headersLength, DWORD modifiers) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(handle, &error);
    if (!request) return Fail(error, FALSE);
    if (!headers) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    // Serialises calls on one request. It is recursive, so a callback that calls back in on the
    // same thread does not deadlock. It is declared after the shared_ptr and therefore released
    // before the request can be destroyed.
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    // The mask drops bits that are not add-request flags before they reach the request.
    error = AddHeaderText(*request, Text(headers, headersLength), modifiers & HTTP_ADDREQ_FLAGS_MASK);
    if (error) return Fail(error, FALSE);
    return TRUE;
  });
}

BOOL WINAPI HttpSendRequestA(HINTERNET handle, LPCSTR headers, DWORD headersLength, LPVOID optional,
                             DWORD optionalLength) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(handle, &error);
    if (!request) return Fail(error, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    if (headers && headersLength) {
      // The two flags together replace a header that exists and add one that does not, so headers
      // given at send time win over earlier ones.
      error = AddHeaderText(*request, Text(headers, headersLength), HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD);
      if (error) return Fail(error, FALSE);
    }
    // A null body forces the length to 0, whatever the caller passed. The false says the body is
    // complete, in contrast to HttpSendRequestExA, which passes true and supplies it through
    // Write.
    error = request->Send(optional, optional ? optionalLength : 0, false, 0);
    if (error) return Fail(error, FALSE);
    return TRUE;
  });
}

BOOL WINAPI HttpSendRequestExA(HINTERNET handle, LPINTERNET_BUFFERSA buffersIn, LPINTERNET_BUFFERSA, DWORD,
                               DWORD_PTR) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(handle, &error);
    if (!request) return Fail(error, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    // -1 stands for a length not yet known. The buffer total is tried first, then a Content-Length
    // header; if neither gives one, Send receives the -1.
    int64_t total = -1;
    if (buffersIn) {
      if (buffersIn->lpcszHeader) {
        // In this structure a zero length means a NUL-terminated header text, which Text expects
        // to see as -1.
        DWORD length = buffersIn->dwHeadersLength ? buffersIn->dwHeadersLength : static_cast<DWORD>(-1);
        error = AddHeaderText(*request, Text(buffersIn->lpcszHeader, length),
                              HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD);
        if (error) return Fail(error, FALSE);
      }
      if (buffersIn->dwBufferTotal) total = buffersIn->dwBufferTotal;
    }
    if (total < 0) {
      // Has to follow the adding of headers above, so that a Content-Length passed in this very
      // call is seen. If several are present, the last one counts.
      for (const Header& h : request->headers)
        if (SameName(h.name, "Content-Length")) total = std::strtoll(h.value.c_str(), nullptr, 10);
    }
    error = request->Send(nullptr, 0, true, total);
    if (error) return Fail(error, FALSE);
    // The structure may carry the first piece of the body. It can be written only after Send has
    // started the request, and it precedes whatever InternetWriteFile adds later.
    if (buffersIn && buffersIn->lpvBuffer && buffersIn->dwBufferLength) {
      error = request->Write(buffersIn->lpvBuffer, buffersIn->dwBufferLength);
      if (error) return Fail(error, FALSE);
    }
    return TRUE;
  });
}

BOOL WINAPI HttpEndRequestA(HINTERNET handle, LPINTERNET_BUFFERSA, DWORD, DWORD_PTR) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(handle, &error);
    if (!request) return Fail(error, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    // Finishes a request begun by HttpSendRequestExA, so it belongs after the last piece of the
    // body has been written.
    error = request->End();
    if (error) return Fail(error, FALSE);
    return TRUE;
  });
}

BOOL WINAPI InternetWriteFile(HINTERNET file, LPCVOID buffer, DWORD numberOfBytesToWrite,
                              LPDWORD numberOfBytesWritten) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // Cleared before any check, so a caller that ignores the result still sees 0 after a failure.
    if (numberOfBytesWritten) *numberOfBytesWritten = 0;
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(file, &error);
    if (!request) return Fail(error, FALSE);
    if (!buffer && numberOfBytesToWrite) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    error = request->Write(buffer, numberOfBytesToWrite);
    if (error) return Fail(error, FALSE);
    // The count is all or nothing: Write reports just an error code, so a partly sent piece shows
    // as failure with a count of 0.
    if (numberOfBytesWritten) *numberOfBytesWritten = numberOfBytesToWrite;
    return TRUE;
  });
}

BOOL WINAPI InternetReadFile(HINTERNET file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    // The count is mandatory because a successful read may return fewer bytes than asked for, and
    // nothing else tells the caller so.
    if (!numberOfBytesRead) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    *numberOfBytesRead = 0;
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(file, &error);
    if (!request) return Fail(error, FALSE);
    if (!buffer && numberOfBytesToRead) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    size_t read = 0;
    error = request->Read(buffer, numberOfBytesToRead, &read);
    if (error) return Fail(error, FALSE);
    *numberOfBytesRead = static_cast<DWORD>(read);
    return TRUE;
  });
}

BOOL WINAPI HttpQueryInfoA(HINTERNET handle, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = ERROR_SUCCESS;
    auto request = RequestOf(handle, &error);
    if (!request) return Fail(error, FALSE);
    if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::recursive_mutex> lock(request->callLock);
    // One argument carries two things: the masked bits say what is asked for, the rest say how to
    // answer and from which side's headers.
    DWORD level = infoLevel & HTTP_QUERY_HEADER_MASK;
    DWORD modifiers = infoLevel & ~HTTP_QUERY_HEADER_MASK;
    bool ofRequest = (modifiers & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;

    std::string name;
    if (level == HTTP_QUERY_CUSTOM) {
      if (!buffer) return Fail(ERROR_INVALID_PARAMETER, FALSE);
      // For a custom query the buffer is input and output at once, so the name is copied out
      // before an answer overwrites it. When the buffer proves too small it is left untouched, and
      // the same call can be repeated if the name is carried over.
      name = static_cast<const char*>(buffer);
      while (!name.empty() && name.back() == ':') name.pop_back();
    } else if (const char* known = HeaderNameOf(level)) {
      name = known;
    }

    // This branch comes before the state check below, so the request's own headers can be read
    // even before it is sent.
    if (ofRequest) {
      if (name.empty()) return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST, FALSE);
      DWORD wanted = index ? *index : 0, seen = 0;
      for (const Header& h : request->headers) {
        if (!SameName(h.name, name)) continue;
        if (seen++ < wanted) continue;
        if (!Answer(h.value, modifiers, buffer, bufferLength)) return FALSE;
        // Advanced only after a successful answer; a retry with a larger buffer therefore gets the
        // same header, not the next.
        if (index) ++*index;
        return TRUE;
      }
      return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
    }

    // The answer's fields may be read only in these two states; earlier there is no answer to
    // report.
    if (request->state() != Request::State::Answered && request->state() != Request::State::Streaming)
      return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE, FALSE);
    if (request->statusLine.empty()) return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
    switch (level) {
      case HTTP_QUERY_STATUS_CODE:
        return Answer(std::to_string(request->status), modifiers, buffer, bufferLength);
      case HTTP_QUERY_STATUS_TEXT:
        return Answer(StatusText(request->statusLine), modifiers, buffer, bufferLength);
      case HTTP_QUERY_VERSION:
        // Without a space find returns npos, and substr then yields the whole line.
        return Answer(request->statusLine.substr(0, request->statusLine.find(' ')), modifiers, buffer, bufferLength);
      case HTTP_QUERY_RAW_HEADERS_CRLF:
      case HTTP_QUERY_RAW_HEADERS: {
        // The NUL separator is built by count because a "\0" literal would convert to an empty
        // string.
        std::string sep = level == HTTP_QUERY_RAW_HEADERS_CRLF ? "\r\n" : std::string(1, '\0');
        std::string all = request->statusLine + sep;
        for (const std::string& line : request->answerLines) all += line + sep;
        // The extra separator closes the list: a blank line in the CRLF form, a second NUL in the
        // other.
        all += sep;
        if (level == HTTP_QUERY_RAW_HEADERS) {
          // The text itself holds NULs: hand it back whole.
          DWORD need = static_cast<DWORD>(all.size());
          if (!buffer || *bufferLength < need) {
            *bufferLength = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
          }
          std::memcpy(buffer, all.data(), need);
          *bufferLength = need;
          return TRUE;
        }
        return Answer(all, modifiers, buffer, bufferLength);
      }
      default:
        break;
    }
    // Status and raw levels have returned by now, so an empty name means a level without a header
    // or a custom name that was empty.
    if (name.empty()) return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST, FALSE);
    // The index counts matches from 0. With two Set-Cookie lines and an index of 1, the first is
    // skipped, the second answered and the index becomes 2; the next call finds nothing and
    // reports the header as not found.
    DWORD wanted = index ? *index : 0, seen = 0;
    for (const std::string& line : request->answerLines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos || !SameName(line.substr(0, colon), name)) continue;
      if (seen++ < wanted) continue;
      // In "Server: x" the colon is at 6 and the value begins at 8. A header with nothing but
      // blanks after the colon has an empty value, which still counts as found.
      size_t begin = line.find_first_not_of(" \t", colon + 1);
      std::string value = begin == std::string::npos ? std::string() : line.substr(begin);
      if (!Answer(value, modifiers, buffer, bufferLength)) return FALSE;
      if (index) ++*index;
      return TRUE;
    }
    return Fail(ERROR_HTTP_HEADER_NOT_FOUND, FALSE);
  });
}

BOOL WINAPI InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  return Guard<BOOL>(FALSE, [&] { return SetOption(handle, option, buffer, bufferLength, false); });
}

BOOL WINAPI InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  // The wide flag changes how text and proxy options are read; DWORD and context options come out
  // the same in both variants.
  return Guard<BOOL>(FALSE, [&] { return SetOption(handle, option, buffer, bufferLength, true); });
}

BOOL WINAPI InternetSetOptionExA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength, DWORD) {
  return Guard<BOOL>(FALSE, [&] { return SetOption(handle, option, buffer, bufferLength, false); });
}

BOOL WINAPI InternetSetOptionExW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength, DWORD) {
  return Guard<BOOL>(FALSE, [&] { return SetOption(handle, option, buffer, bufferLength, true); });
}

BOOL WINAPI InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
  return Guard<BOOL>(FALSE, [&]() -> BOOL {
    if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<Handle> h = handle ? Lookup(handle) : ProcessDefaults();
    if (!h) return Fail(ERROR_INVALID_HANDLE, FALSE);
    // Both helpers write the size back on success and on failure, so the caller can size its
    // buffer from a first call.
    auto answerDword = [&](DWORD value) -> BOOL {
      if (!buffer || *bufferLength < sizeof(DWORD)) {
        *bufferLength = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      }
      std::memcpy(buffer, &value, sizeof(value));
      *bufferLength = sizeof(DWORD);
      return TRUE;
    };
    auto answerText = [&](const std::string& value) -> BOOL {
      DWORD need = static_cast<DWORD>(value.size() + 1);
      if (!buffer || *bufferLength < need) {
        *bufferLength = need;
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
      }
      std::memcpy(buffer, value.c_str(), need);
      *bufferLength = need - 1;
      return TRUE;
    };
    switch (option) {
      // Effective returns nothing when the option has no value to give; the number in value_or is
      // then what the caller is told. The timeouts and retries below follow the same pattern.
      case INTERNET_OPTION_CONNECT_TIMEOUT: return answerDword(h->Effective(&Options::connectTimeout).value_or(60000));
      case INTERNET_OPTION_CONNECT_RETRIES: return answerDword(h->Effective(&Options::connectRetries).value_or(0));
      case INTERNET_OPTION_CONNECT_BACKOFF: return answerDword(h->Effective(&Options::connectBackoff).value_or(0));
      case INTERNET_OPTION_SEND_TIMEOUT: return answerDword(h->Effective(&Options::sendTimeout).value_or(30000));
      case INTERNET_OPTION_RECEIVE_TIMEOUT: return answerDword(h->Effective(&Options::receiveTimeout).value_or(30000));
      case INTERNET_OPTION_DATA_SEND_TIMEOUT:
        return answerDword(h->Effective(&Options::dataSendTimeout).value_or(30000));
      case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
        return answerDword(h->Effective(&Options::dataReceiveTimeout).value_or(30000));
      case INTERNET_OPTION_SECURITY_FLAGS: {
        // The secure bit is not stored with the option but derived from the flags the request was
        // opened with, so it shows up even if no security flags were ever set.
        DWORD flags = h->Effective(&Options::securityFlags).value_or(0);
        if (h->kind() == Kind::Request && (static_cast<Request&>(*h).flags & INTERNET_FLAG_SECURE))
          flags |= SECURITY_FLAG_SECURE;
        return answerDword(flags);
      }
      case INTERNET_OPTION_HANDLE_TYPE:
        switch (h->kind()) {
          case Kind::Session: return answerDword(INTERNET_HANDLE_TYPE_INTERNET);
          case Kind::Connection:
            return answerDword(static_cast<Connection&>(*h).service == INTERNET_SERVICE_FTP
                                   ? INTERNET_HANDLE_TYPE_CONNECT_FTP
                                   : INTERNET_HANDLE_TYPE_CONNECT_HTTP);
          case Kind::Request: return answerDword(INTERNET_HANDLE_TYPE_HTTP_REQUEST);
        }
        // Reached only for a kind not listed above, which then ends as an invalid option.
        break;
      case INTERNET_OPTION_CONTEXT_VALUE: {
        if (!buffer || *bufferLength < sizeof(DWORD_PTR)) {
          *bufferLength = sizeof(DWORD_PTR);
          return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
        }
        // Read straight from this handle, without Effective, so no parent's context is
        // substituted.
        std::memcpy(buffer, &h->context, sizeof(DWORD_PTR));
        *bufferLength = sizeof(DWORD_PTR);
        return TRUE;
      }
      // An unset text is answered as an empty one with success, so callers cannot tell it from a
      // text set to empty.
      case INTERNET_OPTION_USER_AGENT: return answerText(h->Effective(&Options::agent).value_or(""));
      case QV_INTERNET_OPTION_CONNECT_ADDRESS: return answerText(h->Effective(&Options::connectAddress).value_or(""));
      case INTERNET_OPTION_USERNAME: return answerText(h->Effective(&Options::user).value_or(""));
      case INTERNET_OPTION_PASSWORD: return answerText(h->Effective(&Options::password).value_or(""));
      case INTERNET_OPTION_PROXY_USERNAME: return answerText(h->Effective(&Options::proxyUser).value_or(""));
      case INTERNET_OPTION_PROXY_PASSWORD: return answerText(h->Effective(&Options::proxyPassword).value_or(""));
      default:
        break;
    }
    return Fail(ERROR_INTERNET_INVALID_OPTION, FALSE);
  });
}

INTERNET_STATUS_CALLBACK WINAPI InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  return Guard<INTERNET_STATUS_CALLBACK>(INTERNET_INVALID_STATUS_CALLBACK, [&] {
    auto h = Lookup(handle);
    if (!h) return Fail(ERROR_INVALID_HANDLE, INTERNET_INVALID_STATUS_CALLBACK);
    // The exchange installs the new callback and returns the old one in a single atomic step. A
    // null result means there was none before, which is why failure needs the separate invalid
    // value.
    return h->callback.exchange(callback);
  });
}

DWORD WINAPI InternetErrorDlg(HWND, HINTERNET, DWORD, DWORD, LPVOID*) { return ERROR_CANCELLED; }

}  // extern "C"
