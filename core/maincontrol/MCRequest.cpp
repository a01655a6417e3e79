#include "core/maincontrol/MCRequest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "basewell/basewell.h"
#include "core/http/CurlAsync.h"
#include "core/http/EngineSettings.h"
#include "core/http/SideLibraries.h"
#include "core/http/WininetHTTPClient.h"
#include "core/kit/TextConvert.h"
#include "core/maincontrol/MainControlRequest.h"
#include "core/maincontrol/MainControlSign.h"
#include "core/util/NetLog.h"
#include "records/NWOS.h"
#include "urlatlas/urlatlas.h"
#include "win32/textconv.h"

namespace wirelane {

namespace {

constexpr const char* kTag = "[connect_main_control]";
// What one attempt may take, over either method.
constexpr long kTimeoutSeconds = 30;
// Sends with the configured proxy credentials before the attempt gives up on a proxy
// that keeps asking for authentication.
constexpr int kProxyRetries = 3;
// The first block of a WinInet answer's buffer; it doubles from there up to the cap.
constexpr size_t kFirstReplyBlock = 4096;

std::string Utf8(const WCHAR* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

// kTimeoutSeconds, unless [TEST] mc_timeout_seconds shortens it for tests.
long AttemptSeconds() { return NWO_TestBound(u"mc_timeout_seconds", kTimeoutSeconds); }

DWORD AttemptMs() { return static_cast<DWORD>(AttemptSeconds() * 1000); }

// The proxy part of the "Start location" line.
struct ProxyText {
  explicit ProxyText(const NWOS_ProxyInfo& proxy) : host(Utf8(proxy.szHost)), address(Utf8(proxy.szAddress)) {}
  std::string host;
  std::string address;
};

// The name, password and sign fields of an account, in the order they are sent.
std::vector<std::pair<std::string, std::string>> AccountFields(const NWOS_LoginAccount* account) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("name", url_encode_w(account->szAccount).c_str());
  if (account->szPassword[0]) {
    fields.emplace_back("password", url_encode_w(account->szPassword).c_str());
    fields.emplace_back("sign", mc_make_sign(account->szPassword, account->szAccount).c_str());
  }
  return fields;
}

}  // namespace

std::string MC_TargetAddress(const MCLocation& location, bool useIP, bool* usedIP) {
  *usedIP = false;
  std::string address = location.host.c_str();
  if (useIP && PALA_CheckIPAddr(address.c_str()) != 0) {
    WCHAR remembered[128] = {};
    ADDRA_GetIPByDomain(qv::Utf8ToUtf16(address).c_str(), remembered, 128);
    if (remembered[0]) {
      address = Utf8(remembered);
      *usedIP = true;
    }
  }
  return address;
}

// ---- libcurl ----

int32_t CMCRequestCURL::OpenRequest(const NWOS_LoginAccount* account, const MCLocation& location, bool useIP) {
  if (!account || !account->szAccount[0]) {
    NET_LOG_AS("CMCRequestCURL::OpenRequest", "client_debug", "the user is empty");
    return MC_FAILED;
  }
  for (const auto& [name, value] : AccountFields(account)) AddParm(name.c_str(), value.c_str());
  return RequestEntry(location, useIP);
}

void CMCRequestCURL::AddParm(const char* name, const char* value) {
  if (!name || !*name) {
    NET_LOG_AS("CMCRequestCURL::AddParm", "unkown_error", "%s key is empty", kTag);
    return;
  }
  if (!value || !*value) {
    NET_LOG_AS("CMCRequestCURL::AddParm", "unkown_error", "%s value is empty", kTag);
    return;
  }
  m_params.emplace_back(name, value);
}

int32_t CMCRequestCURL::RequestEntry(const MCLocation& location, bool useIP) {
  bool usedIP = false;
  const std::string address = MC_TargetAddress(location, useIP, &usedIP);
  const int32_t status = Request(address.c_str(), location.port, location.scheme, location.path.c_str());
  if (usedIP && m_status == MC_OK) ADDRA_SetUseIPConnect(1);
  return status;
}

int32_t CMCRequestCURL::Request(const char* address, uint16_t port, int32_t scheme, const char* path) {
  int32_t status = MC_NO_ANSWER;
  const NWOS_ProxyInfo proxy = NWO_GetProxySettings();
  const ProxyText proxyText(proxy);
  m_request->AddLoginLogA("Start location:%s:%d, proxy:%s(%s)", address, port, proxyText.host.c_str(),
                          proxyText.address.c_str());

  CCURLPost post;
  if (!post.Open(false, nullptr, nullptr)) return status;
  post.AddParam("action", "location");
  post.AddParam("client", "windows");
  post.AddParam("type", "user");
  for (const CURLParam& param : m_params) post.AddParam(param.name.c_str(), param.value.c_str());

  const int32_t protocol = (scheme == 0 || scheme == 2) ? 2 : scheme == 3 ? 3 : 1;
  post.SetAddress(address, port, protocol);
  CURL* curl = post.handle();
  const long seconds = AttemptSeconds();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);

  const std::string proxyAddress = Utf8(proxy.szAddress);
  const std::string proxyUser = Utf8(proxy.szUser);
  const std::string proxyPassword = Utf8(proxy.szPassword);
  if (proxy.nProxyType >= 1 && proxy.nProxyType <= 3) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyAddress.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.nPort));
    if (proxy.nProxyType == 3) curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
    if (!proxyUser.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword.c_str());
    }
  }

  m_request->AddLoginLogA("Location: send request");
  post.OpenPostRequest(path);
  int32_t result = CURLE_OK;
  {
    // libcurl bounds the transfer itself; the watch ends it early once the query is finished.
    NWO_CurlAbortOn(curl, &post.abandon);
    CMCAttemptWatch watch(*m_request, std::nullopt, [&post] { post.abandon = true; });
    result = post.PostRequest();
  }
  long responseCode = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
  m_urlText = string_concat(address, path, nullptr);

  switch (result) {
    case CURLE_OK:
      m_request->AddLoginLogA("Location: send request successfully");
      if (post.reply().length() > 0) {
        status = ParseResult(post.reply().text(), static_cast<int32_t>(post.reply().length()));
      } else {
        m_request->AddLoginLogA("Location: read data failed");
      }
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      NET_LOG_AS("CMCRequestCURL::Request", "client_debug", "curl connected failed: the host is error, result code: %ld", responseCode);
      m_request->AddLoginLogA("Location: curl connected failed, the host is error: %ld", responseCode);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      NET_LOG_AS("CMCRequestCURL::Request", "client_debug", "Main control: curl connected failed: operation timeout, error code: %ld", responseCode);
      m_request->AddLoginLogA("Location: curl connected failed, operation timeout: %ld", responseCode);
      break;
    default:
      NET_LOG_AS("CMCRequestCURL::Request", "client_debug", "Main control: curl http request failed: %ld", responseCode);
      m_request->AddLoginLogA("Location: curl http request failed: %ld", responseCode);
      status = MC_FAILED;
      break;
  }
  return status;
}

int32_t CMCRequestCURL::ParseResult(const char* data, int32_t length) {
  if (!data || length == 0) {
    NET_LOG_AS("CMCRequestCURL::ParseResult", "client_debug", "Recv response: %s          data: NULL", m_urlText.c_str());
    return MC_FAILED;
  }
  // The reply counts up to its first NUL byte.
  const std::string reply(data, strnlen(data, static_cast<size_t>(length)));
  const int32_t status = ParseReply(reply.c_str());
  NET_LOG_AS("CMCRequestCURL::ParseResult", "client_debug", "Recv response: %s,\n          data: %s", m_urlText.c_str(), reply.c_str());
  return status;
}

// ---- WinInet ----

CMCRequestWIN::CMCRequestWIN(CMainControlRequest* request)
    : m_client(std::make_unique<CWininetHTTPClient>()), m_request(request) {
  m_client->ClearArguments();
  m_client->AddArgument("action", "location");
  m_client->AddArgument("client", "windows");
  m_client->AddArgument("type", "user");
}

CMCRequestWIN::~CMCRequestWIN() = default;

int32_t CMCRequestWIN::OpenRequest(const NWOS_LoginAccount* account, const MCLocation& location, bool useIP) {
  m_postArgs.clear();
  if (!account || !account->szAccount[0]) {
    NET_LOG_AS("CMCRequestWIN::OpenRequest", "client_debug", "%s the user is empty", kTag);
    return MC_FAILED;
  }
  for (const auto& [name, value] : AccountFields(account)) {
    m_client->AddArgument(name.c_str(), value.c_str());
    // The log shows the name and the sign, never the password.
    if (name != "password") m_postArgs += name + ":" + value + ";";
  }
  return ControlDispose(location, useIP);
}

bool CMCRequestWIN::Connect(const char* host, uint16_t port, int32_t serviceType) {
  m_server = host;
  if (!m_client->Open(host, port, nullptr, nullptr, serviceType, kCurlUserAgent)) return false;
  HINTERNET connection = m_client->connectHandle();
  DWORD value = AttemptMs();
  InternetSetOptionA(connection, INTERNET_OPTION_CONNECT_TIMEOUT, &value, sizeof(value));
  DWORD retries = 1;
  InternetSetOptionA(connection, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof(retries));
  for (DWORD option : {INTERNET_OPTION_CONTROL_SEND_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                       INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT})
    InternetSetOptionA(connection, option, &value, sizeof(value));
  return true;
}

int32_t CMCRequestWIN::ControlDispose(const MCLocation& location, bool useIP) {
  bool usedIP = false;
  const std::string address = MC_TargetAddress(location, useIP, &usedIP);
  int32_t status = MC_FAILED;
  if (address.size() > kMaxAddress) {
    NET_LOG_AS("CMCRequestWIN::ControlDispose", "unkown_error", "%s the address is too long: %zu bytes", kTag, address.size());
    return status;
  }
  {
    // WinInet's time-outs count silence only, so that a server that trickles its answer
    // would hold the attempt for as long as it keeps sending: the attempt is bounded as a
    // whole, as libcurl's total bounds the other method. Closing the client's handles makes
    // the blocked call return, past the bound or once the query is finished.
    const DWORD bound = AttemptMs();
    CMCAttemptWatch deadline(*m_request, std::chrono::milliseconds(bound), [this] { m_client->CloseHandles(); });
    try {
      status = Exchange(location, address);
    } catch (const std::exception& e) {
      NET_LOG_AS("CMCRequestWIN::ControlDispose", "unkown_error", "%s request failed: %s", kTag, e.what());
      status = MC_FAILED;
    } catch (...) {
      status = MC_FAILED;
    }
    // What was read before the handles closed is not the whole answer.
    if (deadline.Expired()) {
      NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "%s no whole answer within %u ms", kTag,
                 static_cast<unsigned>(bound));
      status = MC_FAILED;
    }
  }
  m_client->CloseHandles();
  if (usedIP && m_status == MC_OK) ADDRA_SetUseIPConnect(1);
  return status;
}

int32_t CMCRequestWIN::Exchange(const MCLocation& location, const std::string& address) {
  const int32_t serviceType = location.scheme == 2 ? 1 : 2;
  const NWOS_ProxyInfo proxy = NWO_GetProxySettings();
  const ProxyText proxyText(proxy);
  m_request->AddLoginLogA("Start location:%s:%d, proxy:%s(%s)", location.host.c_str(), location.port,
                          proxyText.host.c_str(), proxyText.address.c_str());

  if (!Connect(address.c_str(), location.port, serviceType)) {
    m_request->AddLoginLogA("Location: connect failed: %s", location.host.c_str());
    NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "connect failed: %s, post args->%s", address.c_str(), m_postArgs.c_str());
    return MC_FAILED;
  }
  NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "connect: %s, post args: %s", address.c_str(), m_postArgs.c_str());

  switch (proxy.nProxyType) {
    case 0: break;
    case 1:
    case 2:
    case 3:
      m_client->SetProxy(proxy.szAddress, proxy.szUser, static_cast<uint16_t>(proxy.nPort), proxy.szPassword);
      break;
    case 4: NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "Unsupported for socket udp proxy type."); break;
    default: NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "Unknown proxy type : %d", proxy.nProxyType); break;
  }

  m_request->AddLoginLogA("Location: send request");
  int32_t code = 0;
  bool fromConfiguration = false;
  int32_t configuredSends = 0;
  while (m_client->Post(location.path.c_str())) {
    code = m_client->QueryStatusCode();
    if (code != 407) break;
    NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "the request needs a proxy: %s%s", address.c_str(), location.path.c_str());
    if (fromConfiguration && configuredSends++ >= kProxyRetries) break;
    const bool again = setProxyInfo(m_client.get(), fromConfiguration);
    fromConfiguration = true;
    if (!again) break;
    code = 0;
  }

  if (code != 200) {
    m_request->AddLoginLogA("Location: curl http request failed: %ld", static_cast<long>(code));
    NET_LOG_AS("CMCRequestWIN::ControlDispose", "client_debug", "request failed: %s, err code = %u", address.c_str(), static_cast<unsigned>(code));
    return MC_FAILED;
  }
  m_request->AddLoginLogA("Location: send request successfully");
  return ParseResult();
}

int32_t CMCRequestWIN::ParseResult() {
  // The buffer doubles from a power of two, so that its last step lands on the cap itself:
  // no more than half the cap is held beside it while it moves. A string's reserve may round
  // a request up to twice its old size, which at the last step took 64 MiB beside 32 MiB.
  static_assert((kMaxPostReply & (kMaxPostReply - 1)) == 0 && kMaxPostReply % kFirstReplyBlock == 0);
  std::vector<char> reply;
  char piece[1024];
  for (uint32_t read; (read = m_client->Read(piece)) > 0;) {
    // A location answer is a short JSON text: an endless one is a failed query. One byte of
    // the cap stays for the closing NUL.
    if (read >= kMaxPostReply - reply.size()) {
      NET_LOG_AS("CMCRequestWIN::ParseResult", "client_debug", "Recv response: %s, longer than %u bytes",
                 m_server.c_str(), kMaxPostReply - 1);
      return MC_FAILED;
    }
    if (reply.size() + read > reply.capacity()) reply.reserve(std::max(reply.capacity() * 2, kFirstReplyBlock));
    reply.insert(reply.end(), piece, piece + read);
  }
  // A connection cut before the answer's end leaves a part of it, which is no answer.
  if (m_client->ReadFailed()) {
    NET_LOG_AS("CMCRequestWIN::ParseResult", "client_debug", "Recv response: %s, the answer was cut after %zu bytes",
               m_server.c_str(), reply.size());
    return MC_FAILED;
  }
  if (reply.empty()) {
    NET_LOG_AS("CMCRequestWIN::ParseResult", "client_debug", "Recv response: %s,\n          data: strResponse NULL", m_server.c_str());
    return MC_FAILED;
  }
  // The answer counts up to its first NUL byte.
  reply.push_back('\0');
  const char* text = reply.data();
  const int32_t status = ParseReply(text);
  if (*text) {
    NET_LOG_AS("CMCRequestWIN::ParseResult", "client_debug", "Recv response: %s,\n          data: %s", m_server.c_str(), text);
  } else {
    NET_LOG_AS("CMCRequestWIN::ParseResult", "client_debug", "Recv response: %s,\n          data: response NULL", m_server.c_str());
  }
  return status;
}

bool setProxyInfo(CWininetHTTPClient* client, bool fromConfiguration) {
  if (!fromConfiguration) {
    const DWORD answer = InternetErrorDlg(nullptr, client->requestHandle(), ERROR_INTERNET_INCORRECT_PASSWORD,
                                          FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS,
                                          nullptr);
    if (answer == ERROR_INTERNET_FORCE_RETRY) return true;
    NET_LOG_AS("setProxyInfo", "client_debug", "retring for proxy");
    return false;
  }
  // Configuration 1004 of the Option library: 772 bytes, the proxy user name as wide text
  // at byte 260 and the password at byte 516, 128 characters each.
  WCHAR block[772 / sizeof(WCHAR)] = {};
  NWO_OptionGetConfig(1004, block);
  HINTERNET connection = client->connectHandle();
  for (auto [option, text] : {std::pair<DWORD, WCHAR*>{INTERNET_OPTION_PROXY_USERNAME, block + 260 / sizeof(WCHAR)},
                              std::pair<DWORD, WCHAR*>{INTERNET_OPTION_PROXY_PASSWORD, block + 516 / sizeof(WCHAR)}}) {
    text[127] = 0;
    DWORD none = 0;
    const size_t length = qv::WideView(text).size();
    if (length > 0) {
      InternetSetOptionExW(connection, option, text, static_cast<DWORD>(length), 0);
    } else {
      InternetSetOptionExW(connection, option, &none, sizeof(none), 0);
    }
  }
  return true;
}

}  // namespace wirelane
