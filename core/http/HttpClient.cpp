/*
 * Sends HTTP requests through WinINet and reads their answers, using three nested handles: the
 * internet session, the connection and the request. Open or ConnectWithProxy makes the first two,
 * and OpenRequest then makes a request on them, replacing an earlier one. The body goes out in one
 * call (RequestPost), in pieces (RequestPostEx), or under the caller's control with SendRequestEx,
 * Write and EndRequest in that order; the status and the reply are read afterwards. Open and
 * OpenRequest turn their failures into false, the sending steps throw CHttpClientException, and
 * the reading steps answer 404 or 0.
 */
#include "core/http/HttpClient.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

#include "basewell/basewell.h"
#include "core/http/EngineSettings.h"
#include "core/http/SideLibraries.h"
#include "core/kit/KitMemory.h"
#include "core/util/NetLog.h"
#include "urlatlas/urlatlas.h"
#include "win32/error.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

const char* const kAgent = "Mozilla/4.0 (compatible; )";
const char* const kDefaultBoundary = "MULTI-PARTS-FORM-DATA-BOUNDARY";
// WinINet reads this list up to the null pointer, so the null must stay last.
const char* kAcceptTypes[] = {"*/*", nullptr};

// "request failed" and "error code: %ld" joined by a full-width comma in the GBK code page.
std::string SendFailureText(DWORD code) {
  char text[96];
  // The literal is split after \xAC because a hex escape takes in every hex digit that follows,
  // and the "e" of "error" is one.
  std::snprintf(text, sizeof(text), "request failed\xA3\xAC" "error code: %ld", static_cast<long>(code));
  return text;
}

// Cuts text that is too long at capacity - 1 characters and always terminates it; a null text
// becomes an empty one.
void CopyBounded(char* target, size_t capacity, const char* text) {
  std::snprintf(target, capacity, "%s", text ? text : "");
}

}  // namespace

// Draws 16 random bytes, one per call of the device, and overwrites the bits that mark the version
// and the variant. The text has 36 characters, without braces.
std::string CreateGUIDString() {
  std::random_device device;
  uint8_t bytes[16];
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
  uint32_t data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  uint16_t data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  // A version-4 GUID.
  uint16_t data3 = static_cast<uint16_t>(((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000;
  // Keeps the low six bits and sets the top two to binary 10, the variant of standard GUIDs: 0xFF
  // becomes 0xBF and 0x00 becomes 0x80.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[64];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3,
                bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Groups WinINet's codes for a certificate with a wrong date, name or authority or a failed
// revocation check. Any other code, 0 included, gives false.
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

// Without a boundary of its own the client's multipart requests use kDefaultBoundary, so whoever
// builds the body must use the same choice.
CHttpClient::CHttpClient(bool withBoundary) {
  m_lastError = static_cast<HttpClientLastError*>(KitAllocZero(sizeof(HttpClientLastError)));
  if (withBoundary) {
    CopyBounded(m_boundary, sizeof(m_boundary), CreateGUIDString().c_str());
    m_hasBoundary = true;
  }
}

CHttpClient::~CHttpClient() {
  CloseHandles();
  KitFree(m_lastError);
}

// The function names and details passed in this code are string literals, so they stay valid
// however long the record is read. Not every throwing step fills the record; Write, EndRequest and
// RequestPostEx report by their exception text alone.
void CHttpClient::SetLastError(int32_t code, const char* function, const char* detail) {
  if (!m_lastError) return;
  m_lastError->code = code;
  m_lastError->function = function;
  m_lastError->detail = detail;
}

// serviceType is 0 for FTP, 1 for HTTP and 2 for HTTPS. Port 0 picks the service's default, so
// type 2 with port 0 connects to 443. On failure both handles are closed again and the reason is
// left in the last-error record.
bool CHttpClient::Open(const char* server, uint16_t port, bool useProxy, const char* proxy, const char* user,
                       const char* password, int32_t serviceType, const char* agent) {
  // Handles of an earlier connection would otherwise be lost.
  CloseHandles();
  // The exceptions thrown inside never leave the method: they only lead every failure to the one
  // clean-up below.
  try {
    m_hInternet = InternetOpenA(agent, useProxy ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_DIRECT,
                                useProxy ? proxy : nullptr, nullptr, 0);
    if (!m_hInternet) {
      SetLastError(static_cast<int32_t>(GetLastError()), "InternetOpenA");
      throw CHttpClientException("open internet failed...");
    }
    DWORD service = INTERNET_SERVICE_HTTP;
    DWORD flags = 0;
    uint16_t usedPort = port;
    if (serviceType == 0) {
      service = INTERNET_SERVICE_FTP;
      flags = INTERNET_FLAG_PASSIVE;
      if (!usedPort) usedPort = INTERNET_DEFAULT_FTP_PORT;
    } else if (serviceType == 1) {
      if (!usedPort) usedPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (!usedPort) {
      // HTTPS still uses the HTTP service here, as WinINet has no separate one; OpenHttpRequest
      // switches TLS on for each request.
      usedPort = INTERNET_DEFAULT_HTTPS_PORT;
    }
    m_hConnect = InternetConnectA(m_hInternet, server, usedPort, user, password, service, flags,
                                  reinterpret_cast<DWORD_PTR>(this));
    if (!m_hConnect) {
      SetLastError(static_cast<int32_t>(GetLastError()), "InternetConnectA");
      throw CHttpClientException("connect failed...");
    }
    // This call returns its error code directly, with 0 for success, so GetLastError is not asked.
    DWORD attempt = InternetAttemptConnect(0);
    if (attempt != 0) {
      SetLastError(static_cast<int32_t>(attempt), "InternetAttemptConnect");
      throw CHttpClientException("connect failed...");
    }
    CopyBounded(m_server, sizeof(m_server), server);
    m_port = usedPort;
    m_serviceType = serviceType;
    if (user) CopyBounded(m_user, sizeof(m_user), user);
    if (password) CopyBounded(m_password, sizeof(m_password), password);
    return true;
  } catch (...) {
    // The connection is closed before the session it was made from. exchange empties the member
    // while handing the handle over, so a later CloseHandles does not close it a second time.
    if (HINTERNET connect = m_hConnect.exchange(nullptr)) InternetCloseHandle(connect);
    if (HINTERNET internet = m_hInternet.exchange(nullptr)) InternetCloseHandle(internet);
    return false;
  }
}

bool CHttpClient::SplitUrl(const std::string& url, int32_t* scheme, std::string* host, std::string* path,
                           uint16_t* port) {
  // The parser writes to locals, so a URL it rejects leaves all of the caller's outputs as they
  // were.
  INT parsedScheme = 0;
  WORD parsedPort = 0;
  // Host and path are parts of the URL: buffers of its length hold them whole.
  std::string hostBuffer(url.size() + 1, '\0'), pathBuffer(url.size() + 2, '\0');
  if (PALA_ParseURLA(url.c_str(), &parsedScheme, hostBuffer.data(), static_cast<INT>(hostBuffer.size()),
                     pathBuffer.data(), static_cast<INT>(pathBuffer.size()), &parsedPort) != 0)
    return false;
  *scheme = parsedScheme;
  *host = hostBuffer.c_str();
  *path = pathBuffer.c_str();
  *port = parsedPort;
  return true;
}

// The look-up's own result is not examined: the buffer starts zeroed, so when nothing is written
// to it the answer is an empty text, which ConnectWithProxy takes as no address given.
std::string CHttpClient::KnownAddress(const std::string& host) {
  WCHAR known[128] = {};
  if (host.empty()) return {};
  ADDRA_GetIPByDomain(qv::Utf8ToUtf16(host).c_str(), known, 128);
  return qv::Utf16ToUtf8(qv::WideView(known));
}

// Opens the client for HTTP or, when secure, HTTPS, through the application's proxy if one is set.
// A given address is set as the connection's target while Open still gets the server's name. If
// setting it fails the result is false, but the opened handles stay with the client until its next
// Open or CloseHandles.
bool CHttpClient::ConnectWithProxy(const char* server, CHttpClient* client, uint16_t port, bool secure,
                                   const char* address) {
  if (!client || !server || !*server) return false;
  NWOS_ProxyInfo proxy = {};
  NWOS_AuthInfo auth = {};
  NWO_OptionGetProxyInfo(&proxy, &auth);
  bool useProxy = proxy.nProxyType != 0;
  std::string proxyText;
  // The proxy is written as host:port, with szAddress preferred over szHost: an empty szAddress,
  // the host "proxy" and port 8080 give "proxy:8080".
  if (useProxy) {
    const WCHAR* host = proxy.szAddress[0] ? proxy.szAddress : proxy.szHost;
    proxyText = qv::Utf16ToUtf8(qv::WideView(host)) + ":" + std::to_string(proxy.nPort);
  }
  bool opened = client->Open(server, port, useProxy, proxyText.c_str(), nullptr, nullptr, secure ? 2 : 1, kAgent);
  if (opened && address && *address)
    opened = InternetSetOptionA(client->m_hConnect, QV_INTERNET_OPTION_CONNECT_ADDRESS, const_cast<char*>(address),
                                static_cast<DWORD>(std::strlen(address))) != FALSE;
  // The proxy's user and password are options of the connection handle, so they can only be set
  // once Open has made it.
  if (opened && useProxy) {
    if (proxy.szUser[0])
      InternetSetOptionW(client->m_hConnect, INTERNET_OPTION_PROXY_USERNAME, proxy.szUser,
                         static_cast<DWORD>(qv::WideLength(proxy.szUser)));
    if (proxy.szPassword[0])
      InternetSetOptionW(client->m_hConnect, INTERNET_OPTION_PROXY_PASSWORD, proxy.szPassword,
                         static_cast<DWORD>(qv::WideLength(proxy.szPassword)));
  }
  return opened;
}

// Puts the proxy stored by NWO_SetProxySettings on a connection that is already open. Returns 0
// once the options were passed on, and -1 when there is no proxy, no szAddress or a type not
// handled here. Unlike ConnectWithProxy it does not fall back to szHost.
int32_t CHttpClient::SetProxy() {
  NWOS_ProxyInfo proxy = NWO_GetProxySettings();
  switch (proxy.nProxyType) {
    case 0:
      return -1;
    case 1:
    case 2:
    case 3: {
      if (!proxy.szAddress[0]) return -1;
      std::u16string text = std::u16string(qv::WideView(proxy.szAddress)) + u":" +
                            qv::Utf8ToUtf16(std::to_string(proxy.nPort));
      // info only points at the characters of text, so text must live until the option has been
      // set.
      INTERNET_PROXY_INFOW info = {INTERNET_OPEN_TYPE_PROXY, text.c_str(), nullptr};
      InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY, &info, sizeof(info));
      if (proxy.szUser[0])
        InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY_USERNAME, proxy.szUser,
                           static_cast<DWORD>(qv::WideLength(proxy.szUser)));
      if (proxy.szPassword[0])
        InternetSetOptionW(m_hConnect, INTERNET_OPTION_PROXY_PASSWORD, proxy.szPassword,
                           static_cast<DWORD>(qv::WideLength(proxy.szPassword)));
      return 0;
    }
    case 4:
      NET_LOG_AS("CHttpClient::SetProxy", "client_debug", "Unsupport for socket udp proxy type.");
      return -1;
    default:
      NET_LOG_AS("CHttpClient::SetProxy", "client_debug", "Unkown proxy type : %d", proxy.nProxyType);
      return -1;
  }
}

// The part shared by the three kinds of request: opens the request handle and sets its Accept
// header, throwing on failure. caller is the name recorded when there is no connection. The handle
// member is simply overwritten, so an earlier request must be closed first, as OpenRequest does.
void CHttpClient::OpenHttpRequest(const char* verb, const char* path, const char* referrer, DWORD flags,
                                  const char* caller) {
  if (!m_hConnect) {
    SetLastError(-1, caller, "Init false");
    throw CHttpClientException("handle not opened...");
  }
  if (m_serviceType == 2)
    flags |= INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID;
  m_hRequest = HttpOpenRequestA(m_hConnect, verb, path, "HTTP/1.0", referrer, kAcceptTypes, flags,
                                reinterpret_cast<DWORD_PTR>(this));
  if (!m_hRequest) {
    SetLastError(static_cast<int32_t>(GetLastError()), "HttpOpenRequestA");
    throw CHttpClientException("request failed...");
  }
  // The length -1 lets WinINet measure the text itself. REPLACE without ADD counts on a header
  // that is already there, which kAcceptTypes supplied when the request was opened.
  if (!HttpAddRequestHeadersA(m_hRequest, "Accept: */*\r\n", static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_REPLACE)) {
    SetLastError(static_cast<int32_t>(GetLastError()), "HttpAddRequestHeadersA");
    throw CHttpClientException("additional header failed...");
  }
}

bool CHttpClient::OpenRequestPost2(const char* path, const char* referrer) {
  OpenHttpRequest("POST", path, referrer,
                  INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_FORMS_SUBMIT,
                  "OpenRequestPost2");
  char header[256];
  // The two hyphens are part of the boundary's value. Multipart bodies put two more before each
  // delimiter, so the parts must be separated by four hyphens and the boundary text.
  std::snprintf(header, sizeof(header), "Content-Type: multipart/form-data; charset=utf-8; boundary=--%s\r\n",
                m_hasBoundary ? m_boundary : kDefaultBoundary);
  if (!HttpAddRequestHeadersA(m_hRequest, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
    SetLastError(static_cast<int32_t>(GetLastError()), "HttpAddRequestHeadersA");
    throw CHttpClientException("additional header failed...");
  }
  return true;
}

bool CHttpClient::OpenRequestPost(const char* path, const char* referrer) {
  OpenHttpRequest("POST", path, referrer,
                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION,
                  "OpenRequestPost");
  if (!HttpAddRequestHeadersA(m_hRequest, "Content-Type: text/xml; charset=utf-8\r\n", static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
    SetLastError(static_cast<int32_t>(GetLastError()), "HttpAddRequestHeadersA");
    throw CHttpClientException("additional header failed...");
  }
  return true;
}

bool CHttpClient::OpenRequestGet(const char* path, const char* referrer) {
  OpenHttpRequest("GET", path, referrer,
                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION,
                  "OpenRequestGet");
  return true;
}

// Closes the previous request and opens a new one on the same connection. An unknown method or an
// exception from the opening steps gives false, and m_path changes only on success.
bool CHttpClient::OpenRequest(const char* path, int32_t method) {
  m_method = method;
  CloseRequest();
  try {
    bool opened = false;
    switch (method) {
      case HTTP_METHOD_GET: opened = OpenRequestGet(path, nullptr); break;
      case HTTP_METHOD_POST: opened = OpenRequestPost(path, nullptr); break;
      case HTTP_METHOD_POST_MULTIPART: opened = OpenRequestPost2(path, nullptr); break;
      default: break;
    }
    if (opened) {
      CopyBounded(m_path, sizeof(m_path), path);
      return true;
    }
  } catch (...) {
  }
  // A header step can fail after the handle was made, so the half-prepared request is closed here.
  CloseRequest();
  return false;
}

// Tries three ways in turn: add the header if it is new, replace the one present, and finally add
// it beside the others. Null or empty lines count as success. The request must be open, and the
// method throws when all three ways fail.
int32_t CHttpClient::AddRequestHeaders(const char* lines) {
  if (!lines || !*lines) return 1;
  if (HttpAddRequestHeadersA(m_hRequest, lines, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW)) return 1;
  // Reached when the header is already there: for "Accept: text/xml" the first try fails, because
  // OpenHttpRequest has set Accept, and this one replaces that value.
  if (HttpAddRequestHeadersA(m_hRequest, lines, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD))
    return 1;
  if (HttpAddRequestHeadersA(m_hRequest, lines, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD)) return 1;
  NET_LOG_AS("CHttpClient::AddRequestHeaders", "client_debug", "Add request header faield for : %s", lines);
  SetLastError(static_cast<int32_t>(GetLastError()), "HttpAddRequestHeadersA");
  throw CHttpClientException("additional header failed...");
}

// Starts a request whose body the caller supplies: length is announced first, then Write must
// deliver that many bytes and EndRequest finish. The 64-bit length allows bodies over 4 GB.
int32_t CHttpClient::SendRequestEx(uint64_t length) {
  if (!m_hRequest) {
    SetLastError(-1, "SendRequestEx", "Init false");
    throw CHttpClientException("request failed...");
  }
  char header[64];
  std::snprintf(header, sizeof(header), "Content-Length: %" PRIu64 "\r\n", length);
  // A Content-Length that was added earlier stays in force: this call then fails, and its result
  // is deliberately not treated as an error.
  HttpAddRequestHeadersA(m_hRequest, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW);
  // The send is handed over as a function so that it can be run again on the same handle. No byte
  // of the body has been written yet, so a repeat has nothing to resend.
  DWORD error = SendWithCertificateRetry(m_hRequest, [this] { return HttpSendRequestExA(m_hRequest, nullptr, nullptr, HSR_INITIATE, 0); });
  if (error) {
    SetLastError(static_cast<int32_t>(error), "HttpSendRequestExA");
    throw CHttpClientException(SendFailureText(error));
  }
  return 1;
}

void CHttpClient::Write(const uint8_t* data, uint32_t length) {
  if (!m_hRequest) throw CHttpClientException("request failed...");
  DWORD written = 0;
  if (!InternetWriteFile(m_hRequest, data, length, &written)) throw CHttpClientException("internet write file failed");
}

// Completes the request begun by SendRequestEx. It belongs after the last Write and before the
// status or the reply is read.
void CHttpClient::EndRequest() {
  if (!m_hRequest) throw CHttpClientException("request failed...");
  if (!HttpEndRequestA(m_hRequest, nullptr, HSR_INITIATE, 0)) throw CHttpClientException("end request failed");
}

bool CHttpClient::RequestPostEx(const uint8_t* body, uint32_t length) {
  if (!m_hRequest) throw CHttpClientException("request failed...");
  char header[64];
  std::snprintf(header, sizeof(header), "Content-Length: %d\r\n", static_cast<int>(length));
  if (!HttpAddRequestHeadersA(m_hRequest, header, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW))
    throw CHttpClientException("additional header failed...");
  DWORD error = SendWithCertificateRetry(m_hRequest, [this] { return HttpSendRequestExA(m_hRequest, nullptr, nullptr, HSR_INITIATE, 0); });
  if (error) throw CHttpClientException(SendFailureText(error));
  uint32_t sent = 0;
  // Sends at most 10240 bytes at a time: a body of 25000 goes out as 10240, 10240 and 4520. With
  // length 0 the loop is skipped and the request is just ended.
  while (sent < length) {
    uint32_t piece = std::min<uint32_t>(length - sent, 10240);
    DWORD written = 0;
    if (!InternetWriteFile(m_hRequest, body + sent, piece, &written)) throw CHttpClientException("internet write file failed");
    sent += piece;
  }
  if (!HttpEndRequestA(m_hRequest, nullptr, HSR_INITIATE, 0)) throw CHttpClientException("request failed");
  return true;
}

// Hands headers and body to WinINet in a single call, so no EndRequest follows.
bool CHttpClient::RequestPost(const uint8_t* body, int32_t length) {
  if (!m_hRequest) throw CHttpClientException("request failed...");
  char header[64];
  std::snprintf(header, sizeof(header), "Content-Length: %ld\r\n", static_cast<long>(length));
  DWORD error = SendWithCertificateRetry(m_hRequest, [&] {
    return HttpSendRequestA(m_hRequest, header, static_cast<DWORD>(std::strlen(header)), const_cast<uint8_t*>(body),
                            static_cast<DWORD>(length > 0 ? length : 0));
  });
  // A redirect that WinINet wants confirmed counts as sent, with no exception; the caller goes on
  // to look at the status.
  if (error == ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION) return true;
  if (error) {
    SetLastError(static_cast<int32_t>(error), "HttpSendRequestA");
    throw CHttpClientException(SendFailureText(error));
  }
  return true;
}

bool CHttpClient::RequestGet() {
  if (!m_hRequest) {
    SetLastError(-1, "RequestGet", "Init false");
    throw CHttpClientException("request failed...");
  }
  DWORD error = SendWithCertificateRetry(m_hRequest, [this] { return HttpSendRequestA(m_hRequest, nullptr, 0, nullptr, 0); });
  if (error) {
    SetLastError(static_cast<int32_t>(error), "HttpSendRequestA");
    char text[64];
    std::snprintf(text, sizeof(text), "request failed, error code: %ld", static_cast<long>(error));
    throw CHttpClientException(text);
  }
  return true;
}

// Returns 404 also when there is no request or the status cannot be read. The last-error record is
// written in those cases, but not for a 404 that came from the server.
int32_t CHttpClient::QueryResult() {
  if (!m_hRequest) {
    SetLastError(-1, "QueryResult", "m_hRequest is null");
    return 404;
  }
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
    SetLastError(static_cast<int32_t>(GetLastError()), "HttpQueryInfoA");
    return 404;
  }
  return static_cast<int32_t>(status);
}

// 0 stands for a missing request, an unreadable or absent header and a length that really is zero,
// so it does not prove that the reply is empty.
int64_t CHttpClient::QueryContentLength() {
  if (!m_hRequest) return 0;
  uint64_t length = 0;
  DWORD size = sizeof(length);
  if (!HttpQueryInfoA(m_hRequest, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64, &length, &size, nullptr))
    return 0;
  return static_cast<int64_t>(length);
}

// Reads the next piece of the reply and terminates it, so the buffer needs room for count + 1
// bytes: 1025 for a count of 1024. Both the end of the reply and a failure return 0. A failure
// also closes the request, after which QueryResult answers 404, and leaves the buffer without the
// terminator.
uint32_t CHttpClient::Response(char* buffer, uint32_t count) {
  if (!m_hRequest) {
    SetLastError(-1, "Response", "m_hRequest is null");
    return 0;
  }
  DWORD read = 0;
  if (!InternetReadFile(m_hRequest, buffer, count, &read)) {
    SetLastError(static_cast<int32_t>(GetLastError()), "InternetReadFile");
    CloseRequest();
    return 0;
  }
  buffer[read] = 0;
  return read;
}

void CHttpClient::CloseRequest() {
  if (HINTERNET request = m_hRequest.exchange(nullptr)) InternetCloseHandle(request);
}

// Closes from the innermost handle outwards. Members that are already empty are skipped, so it may
// be called repeatedly, as Open and the destructor do.
void CHttpClient::CloseHandles() {
  CloseRequest();
  if (HINTERNET connect = m_hConnect.exchange(nullptr)) InternetCloseHandle(connect);
  if (HINTERNET internet = m_hInternet.exchange(nullptr)) InternetCloseHandle(internet);
}

}  // namespace wirelane
