/*
 * Carries a management-site request from queueing to report. QueueWebRequest installs the parser
 * and error callback and hands the request to the shared queue, which later enters Run; Run calls
 * StartRequest, which settles the address, makes the exchange and gives the body to the parser, or
 * a built error record to the error callback. The address is either looked up from the service id
 * at send time or was set beforehand as a host and path. The manager, guarded by one mutex, holds
 * just the id of the merged poll under way, so its helpers have no effect before WEBPA_Init or
 * after WEBPA_Release.
 */
#include "mgmt/MgtRequest.h"

#include <cstdio>
#include <mutex>

#include "common/RequestQueue.h"
#include "metrix/metrix.h"
#include "mgmt/MgtDelivery.h"
#include "mgmt/MgtParse.h"
#include "recordhub/recordhub.h"
#include "urlatlas/urlatlas.h"
#include "win32/module.h"

namespace webhall {
namespace {

constexpr int kPathChars = 2085;
// Whatever the total allows (an hour for an upload), a site that does not take the connection
// or stops taking or sending bytes frees the pool's thread within these.
constexpr std::chrono::milliseconds kMgtConnectTimeout{20000};
constexpr std::chrono::milliseconds kMgtStallTimeout{30000};

bool IsSeparator(char16_t c) { return c == u'/' || c == u'?'; }

// Panecraft's language suffix, empty when the library or export is missing.
std::u16string MgtUrlLang() {
  WCHAR lang[256] = {};
  if (HMODULE panecraft = LoadLibraryW(u"Panecraft.dll")) {
    using GetLang = INT (*)(WCHAR*, INT);
    if (auto get = reinterpret_cast<GetLang>(GetProcAddress(panecraft, "UIUTILA_GetMgtUrlLang"))) get(lang, 256);
    FreeLibrary(panecraft);
  }
  // Forces a terminator, so an export that fills all 256 characters cannot make the conversion to
  // a string read past the array.
  lang[255] = 0;
  return lang;
}

// Guards the pointer and the manager behind it: the poll helpers keep it locked while they use the
// id, so WEBPA_Release cannot delete the manager under them.
std::mutex g_managerMutex;
CEMWebRequestMgr* g_manager = nullptr;

}  // namespace

EDMC_CContact* CurrentUserContact() {
  // The static is set once, by the first caller, and a null result is kept too: a failed load is
  // not tried again.
  static EDMC_CContact* user = [] () -> EDMC_CContact* {
    HMODULE hub = LoadLibraryW(u"Recordhub.dll");  // kept loaded: its objects live in it
    if (!hub) return nullptr;
    using GetUser = EDMC_CContact* (*)();
    auto get = reinterpret_cast<GetUser>(GetProcAddress(hub, "EDMA_GetCurrentUser"));
    return get ? get() : nullptr;
  }();
  return user;
}

bool CurrentUserOnline() {
  EDMC_CContact* user = CurrentUserContact();
  return !user || user->IsOnline() != 0;
}

// User, organisation and id may each be null; the chain ends in empty text, because building a
// string from a null pointer is undefined.
std::u16string CurrentUserId() {
  EDMC_CContact* user = CurrentUserContact();
  EDMC_COrg* org = user ? user->GetOrg() : nullptr;
  const WCHAR* id = org ? org->GetID() : nullptr;
  return id ? id : u"";
}

// "/a/" with "/b" and "/a" with "b" both give "/a/b", and "/a/" with "?x" gives "/a?x". An empty
// sub-path returns the base untouched, trailing separator included.
std::u16string JoinMgtPath(const std::u16string& base, const std::u16string& sub) {
  std::u16string path = base;
  if (sub.empty()) return path;
  if (IsSeparator(sub[0])) {
    if (!path.empty() && IsSeparator(path.back())) path.pop_back();
    return path + sub;
  }
  if (!path.empty() && IsSeparator(path.back())) return path + sub;
  return path + u"/" + sub;
}

std::u16string UrlEncodeObject(const std::u16string& path) {
  const size_t mark = path.find(u'?');
  if (mark == std::u16string::npos) return path;
  WCHAR* encoded = nullptr;
  PALA_EncodeUrlHeader3(path.c_str() + mark + 1, u"\"<>%\\^[]`+$,@:;/!# ", &encoded);
  std::u16string result = path;
  // When the encoder yields nothing, the path stays as given. Its buffer is freed with
  // PALA_FreeMemory after the text has been copied into the result.
  if (encoded && *encoded) result = path.substr(0, mark + 1) + encoded;
  if (encoded) PALA_FreeMemory(encoded);
  return result;
}

CEMWebRequest::CEMWebRequest(const char* typeName, int type, CKTWebservo* service)
    : CEMHttpRequest(type, typeName, service) {
  m_useWebToken = false;
}

CEMWebRequest::~CEMWebRequest() {
  m_cancelled = true;
  TrackedFree(m_extraInfo);
}

// A request that needs a token is not runnable until m_token has text; a disabled one is not
// runnable at all.
bool CEMWebRequest::CanRun() { return m_enabled != 0 && (!m_needToken || TextLengthW(m_token) > 0); }

// Takes ownership: `info` must be a tracked-heap text other than the one already held, since the
// old one is freed first. The destructor frees the last one.
void CEMWebRequest::SetExtraInfo(void* info) {
  TrackedFree(m_extraInfo);
  m_extraInfo = static_cast<WCHAR*>(info);
}

void CEMWebRequest::SetServiceInfo(int scheme, int port, const char* host, const char* path) {
  m_scheme = scheme;
  m_port = port;
  m_host = host ? host : "";
  m_path = path ? path : "";
}

// Nothing is changed on failure, as the fields are set after both checks. Success fills m_host,
// which makes StartRequest skip the service lookup.
bool CEMWebRequest::SetFullUrl(const WCHAR* url) {
  INT scheme = 0;
  WCHAR host[kPathChars] = {};
  WCHAR path[kPathChars] = {};
  WORD port = 0;
  if (!url || PALA_ParseURLW(url, &scheme, host, kPathChars, path, kPathChars, &port) != 0) return false;
  if (scheme != kSchemeHttp && scheme != kSchemeHttps) return false;
  // A port written in the address is kept; without one the scheme's default applies.
  SetServiceInfo(scheme, port ? port : (scheme == kSchemeHttps ? 443 : 80), Narrow(host).c_str(),
                 Narrow(UrlEncodeObject(path).c_str()).c_str());
  return true;
}

// `path` only decides the opening character. For "/x" with ids 7 and 3 and extra query "a=1" the
// result begins "?a=1&uid=7&cid=3"; for "/x?t=1" it begins with "&". Without a user both names
// stay, with empty values.
std::u16string CEMWebRequest::CommonQuery(const std::u16string& path) const {
  std::u16string uid, cid;
  if (EDMC_CContact* user = CurrentUserContact()) {
    if (EDMC_COrg* org = user->GetOrg()) {
      if (org->GetID()) uid = org->GetID();
      if (org->GetCID()) cid = org->GetCID();
    }
  }
  std::u16string query = path.find(u'?') == std::u16string::npos ? u"?" : u"&";
  if (!m_extraQuery.empty()) query += m_extraQuery + u"&";
  // The language suffix is joined without a separator, so the library has to supply its own
  // leading "&".
  query += u"uid=" + uid + u"&cid=" + cid + MgtUrlLang() + u"&client=win&puse=win";
  return query;
}

// Each early return leaves m_host empty, and StartRequest then makes no exchange and reports the
// failure.
void CEMWebRequest::FillServiceInfo() {
  WCHAR base[1024] = {};
  ADDRA_GetWebservoUrl(m_serviceIdText.c_str(), base, 1024);
  if (!base[0]) return;
  INT scheme = 0;
  WCHAR host[kPathChars] = {};
  WCHAR basePath[kPathChars] = {};
  WORD port = 0;
  if (PALA_ParseURLW(base, &scheme, host, kPathChars, basePath, kPathChars, &port) != 0) return;
  if (scheme != kSchemeHttp && scheme != kSchemeHttps) return;
  std::u16string path = JoinMgtPath(basePath, m_subPath);
  path += CommonQuery(path);
  std::string narrowPath = Narrow(path.c_str());
  if (m_needToken && TextLengthW(m_token) > 0) narrowPath += "&token=" + Narrow(m_token);
  SetServiceInfo(scheme, port ? port : (scheme == kSchemeHttps ? 443 : 80), Narrow(host).c_str(), narrowPath.c_str());
}

void CEMWebRequest::FillTokenInfo() {
  // A preset address that needs no token is sent exactly as set, without the common query.
  if (!m_needToken) return;
  std::u16string path = Wide(m_path.c_str());
  path += CommonQuery(path);
  std::string narrowPath = Narrow(path.c_str());
  if (TextLengthW(m_token) > 0) narrowPath += "&token=" + Narrow(m_token);
  m_path = narrowPath;
}

// Returns 0, with no try counted and no callback made, when the service, a handler or the output
// is missing; otherwise returns the final state.
int CEMWebRequest::StartRequest(HTTPS_Output* output) {
  if (!m_service || !m_parser || !m_error || !output) return 0;
  ++m_tryCount;
  if (m_host.empty())
    FillServiceInfo();
  else
    FillTokenInfo();
  output->requestType = m_type;
  output->requestId = m_requestId;
  // The output holds its own reference to the payload. The pointer test keeps a record that is
  // already in place from being released before it is held again.
  if (output->userData != m_userData) {
    ReleaseRecord(output->userData);
    HoldRecord(m_userData);
    output->userData = static_cast<HTTPS_RecordHead*>(m_userData);
  }
  CFunTimeCollection timer(__FILE__, __LINE__, "CEMWebRequest::StartRequest", "server_request", GetTypeName());
  COSMutex::Lock lock(m_lock);
  // Set before anything can fail, so a missing address, a failed exchange, an empty body or a
  // dropped request all end in this state.
  m_state = kStateNoAnswer;
  if (!m_host.empty() && !m_path.empty()) {
    const int scheme = m_scheme == kSchemeHttp ? WEBSERVO_SCHEME_HTTP : WEBSERVO_SCHEME_HTTPS;
    m_service->SetServer(m_host.c_str(), m_port, m_path.c_str());
    SetServiceProxy(m_service);
    // Total limits in milliseconds: 3600000 is one hour for an upload, 30000 is half a minute for
    // other kinds.
    m_service->SetTimeout(m_service->GetKind() == REQUEST_UPLOAD ? 3600000 : 30000);
    m_service->SetConnectTimeout(static_cast<int>(kMgtConnectTimeout.count()));
    m_service->SetStallTimeout(static_cast<int>(
        ShortenedForTests("webservo_stall_seconds", kMgtStallTimeout, std::chrono::seconds(1)).count()));
    if (m_service->Execute(m_type == HTTP_GET_H5_COOKIE_AUTH_INFO ? 1 : 2, scheme, -1) == 0) {
      char* body = nullptr;
      const int length = m_service->ReadAnswer(&body);
      // The parser does not see an answer whose request was cancelled or disabled during the
      // exchange. A zero from the parser means refused, which is reported below like a failed
      // exchange.
      if (length > 0 && !Dropped()) m_state = m_parser(body, length, output) ? kStateAnswered : kStateRefused;
      if (body) m_service->FreeAnswer(body);
    } else {
      char* ignored = m_service->GetErrorText();
      m_service->FreeErrorText(ignored);
    }
  }
  // An accepted answer is logged as well when the service's error level is above 1.
  if (m_state != kStateAnswered || m_service->GetErrorLevel() > 1) {
    char* error = m_service->GetErrorText();
    WH_LOG("client_debug", "Recv response error: type=%s, url=%s, err= %s", GetTypeName(), m_host.c_str(),
           error ? error : "");
    MetrixRunLogEx(error ? error : "");
    if (error) m_service->FreeErrorText(error);
  }
  if (m_state != kStateAnswered && !Dropped() && m_error) {
    WEBPS_Mgt_ErrorInfo record{};
    // sizeof counts the terminator, so the copied text is complete. The record lives on this stack
    // frame: a callback must copy whatever it keeps.
    std::memcpy(record.code, u"1000", sizeof(u"1000"));
    std::memcpy(record.message, u"Error: StartRequest", sizeof(u"Error: StartRequest"));
    m_error(m_type, 6, m_requestId, &record);
  }
  return m_state;
}

void CEMWebRequest::Run() {
  WH_LOG("client_debug", "Start http request(Multi): id=%d, type=[%d:%s], Retry=[%d/%d]", static_cast<int>(m_requestId),
         m_type, GetTypeName(), m_tryCount, m_maxTryCount);
  HTTPS_Output* output = HTTPS_Output_New();
  // A null output gives state 0, and the finish callback still hears of it.
  const int state = StartRequest(output);
  // The output never goes to the queue: a management-site request reports through its own
  // messages only.
  if (m_finish && m_finishContext) m_finish(this, state, nullptr, m_finishContext);
  ReleaseRecord(output);
}

LONG QueueWebRequest(CEMWebRequest* request) {
  if (!request) return 0;
  request->SetAnswerHandlers(WebResponseParse, TransferWebErrorInfo);
  // Read before queueing: once added, the request may be run and released by another thread.
  const LONG id = request->GetRequestId();
  if (CHttpRequestMQ::GetInstance()->AddRequest(request, true) == -1) {
    // Nobody would ever run or release it.
    request->Release();
    return 0;
  }
  return id;
}

// The lock covers just the read of the pointer; use the helpers below for the poll id, as they
// hold it throughout.
CEMWebRequestMgr* WebRequestMgr() {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  return g_manager;
}

LONG PendingMergedPoll() {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  return g_manager ? g_manager->pendingMergedPoll.load() : 0;
}

void SetPendingMergedPoll(LONG id) {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  if (g_manager) g_manager->pendingMergedPoll = id;
}

void ClearPendingMergedPoll(LONG id) {
  std::lock_guard<std::mutex> lock(g_managerMutex);
  // The comparison protects a newer poll: if 8 has replaced 5, clearing 5 leaves 8 in place.
  if (g_manager && id != 0 && g_manager->pendingMergedPoll == id) g_manager->pendingMergedPoll = 0;
}

}  // namespace webhall

using namespace webhall;

extern "C" {

// The manager is created before the address is checked, so it exists even when 0 is returned. A
// repeated call keeps the existing one. Exceptions are caught because they must not cross the C
// interface.
WEBHALL_API int WINAPI WEBPA_Init() {
  try {
    WCHAR url[1024] = {};
    ADDRA_GetMgtSiteUrl(url, 1024);
    {
      std::lock_guard<std::mutex> lock(g_managerMutex);
      if (!g_manager) g_manager = new CEMWebRequestMgr;
    }
    INT scheme = 0;
    WCHAR host[kPathChars] = {};
    WCHAR path[kPathChars] = {};
    WORD port = 0;
    if (PALA_ParseURLW(url, &scheme, host, kPathChars, path, kPathChars, &port) != 0) return 0;
    return scheme == kSchemeHttp || scheme == kSchemeHttps ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

WEBHALL_API void WINAPI WEBPA_Release() {
  try {
    {
      std::lock_guard<std::mutex> lock(g_managerMutex);
      delete g_manager;
      g_manager = nullptr;
    }
    ClearWebResultCallbacks();
  } catch (...) {
  }
}

// Without a manager the answer is 0 and the queue is not asked. A pending merged poll answers for
// the types it covers, with its own id. `id` may be null and is left alone when the result is 0.
WEBHALL_API int WINAPI WEBPA_IsRequesting(int type, int* id) {
  try {
    if (!WebRequestMgr()) return 0;
    const LONG pending = PendingMergedPoll();
    if (pending != 0 && IsMergedPollPart(type)) {
      if (id) *id = pending;
      return 1;
    }
    LONG queued = 0;
    if (!CHttpRequestMQ::GetInstance()->IsRequesting(type, &queued)) return 0;
    if (id) *id = queued;
    return 1;
  } catch (...) {
    return 0;
  }
}

WEBHALL_API int WINAPI WEBPA_IsWorkLogTimeRuleGetting(int* id) { return WEBPA_IsRequesting(WORKLOG_SCET_GET, id); }
}
