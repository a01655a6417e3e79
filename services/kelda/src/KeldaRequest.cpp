#include "KeldaRequest.h"
#include "KeldaTimeout.h"

#include "shared/JsonText.h"
#include "shared/WebCommon.h"

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "basewell/basewell.h"
#include "journo/journo.h"
#include "urlatlas/urlatlas.h"
#include "win32/module.h"
#include "win32/windows.h"
#include "win32/textconv.h"
#include "winui/winui.h"

namespace webhall {
const char kModuleName[] = "KeldaService";
}  // namespace webhall

namespace kelda {
namespace {

constexpr const WCHAR* kWindowClass = u"QuorvelKeldaServiceWndClass";

std::string Bounded(std::string text, size_t bytes) {
  if (text.size() > bytes) text.resize(bytes);
  return text;
}

// ---- the hidden window of the loading thread ----

std::atomic<HWND> g_window{nullptr};

LRESULT CALLBACK KeldaWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      g_window = window;
      return TRUE;
    case WM_CREATE:
      return 0;
    case WM_DESTROY:
      g_window = nullptr;
      return 0;
    case KELDA_WM_REQUEST_DONE:
      if (lParam) {
        auto* request = reinterpret_cast<CKeldaRequest*>(lParam);
        request->InvokeCallback();
        request->Release();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Made when the library is loaded, on the loading thread, which then runs every callback.
struct HiddenWindow {
  HiddenWindow() {
    // The TLS library starts here, so its process-wide state belongs to the loading thread
    // and not to the worker, whose own state goes when it ends.
    OPENSSL_init_ssl(0, nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = KeldaWindowProc;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClass;
    m_registered = RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    if (m_registered)
      CreateWindowExW(0, kWindowClass, u"", WS_POPUP | WS_CAPTION, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  ~HiddenWindow() {
    if (HWND window = g_window.load()) DestroyWindow(window);
    if (m_registered) UnregisterClassW(kWindowClass, nullptr);
  }
  bool m_registered = false;
};

// ---- the queue and its worker ----

class CKeldaRequestMgr {
 public:
  CKeldaRequestMgr() {
    m_lock.Init();
    m_wake.Create();
    m_worker.Start(&CKeldaRequestMgr::WorkerEntry, this);
  }

  // True when the worker ended; otherwise the manager must outlive it.
  bool Shutdown() {
    m_stop = true;
    StopAllRequest();
    m_wake.Set();
    return m_worker.Stop(100);
  }

  void AddRequest(CKeldaRequest* request) {
    COSMutex::Lock lock(m_lock);
    if (!request || m_stop) return;
    request->AddRef();
    m_requests.push_back(request);
    m_wake.Set();
  }

  void RemoveRequest(CKeldaRequest* request) {
    std::list<CKeldaRequest*> removed;
    {
      COSMutex::Lock lock(m_lock);
      for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (*it == request) {
          removed.push_back(*it);
          it = m_requests.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (CKeldaRequest* entry : removed) entry->Release();
  }

  void StopAllRequest() {
    std::list<CKeldaRequest*> stopped;
    {
      COSMutex::Lock lock(m_lock);
      stopped.swap(m_requests);
    }
    for (CKeldaRequest* request : stopped) {
      request->Stop();
      request->SetEnable(0);
      request->Release();
    }
  }

 private:
  static int WorkerEntry(void* self) {
    static_cast<CKeldaRequestMgr*>(self)->WorkerLoop();
    // The thread's TLS library state goes now: the thread counts as ended (and the library
    // may be unloaded) before the thread's own exit handlers run.
    OPENSSL_thread_stop();
    return 0;
  }

  // The first queued request that has not run yet, with a reference of its own. Requests that
  // were stopped or disabled before they ran leave the queue here instead of waiting forever.
  CKeldaRequest* Pick(bool* empty) {
    std::list<CKeldaRequest*> dropped;
    CKeldaRequest* picked = nullptr;
    {
      COSMutex::Lock lock(m_lock);
      for (auto it = m_requests.begin(); it != m_requests.end() && !picked;) {
        CKeldaRequest* request = *it;
        if (request->State() == kStateQueued && request->CanRun()) {
          request->AddRef();
          picked = request;
        } else if (request->State() == kStateStopped || !request->CanRun()) {
          dropped.push_back(request);
          it = m_requests.erase(it);
          continue;
        }
        ++it;
      }
      *empty = m_requests.empty();
    }
    for (CKeldaRequest* request : dropped) request->Release();
    return picked;
  }

  void WorkerLoop() {
    while (!m_stop) {
      WaitForSingleObject(m_wake.Handle(), INFINITE);
      if (m_stop) break;
      bool empty = false;
      if (CKeldaRequest* request = Pick(&empty)) {
        request->Run();
        // A request runs once, whatever its outcome.
        RemoveRequest(request);
        request->Release();
        continue;
      }
      if (empty) {
        COSMutex::Lock lock(m_lock);
        if (m_requests.empty()) m_wake.Reset();
      } else {
        Sleep(50);
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::list<CKeldaRequest*> m_requests;
  COSThread m_worker;
  COSMutex m_lock;
  COSEvent m_wake;
};

std::mutex g_managerLock;
CKeldaRequestMgr* g_manager = nullptr;
// A manager whose worker outlived the teardown's wait: kept for that worker, which may still
// use it (and held here, so that it is not a lost block).
CKeldaRequestMgr* g_managerLeftRunning = nullptr;

CKeldaRequestMgr* Manager() {
  std::lock_guard<std::mutex> lock(g_managerLock);
  if (!g_manager) g_manager = new CKeldaRequestMgr;
  return g_manager;
}

// Library teardown: the queue stops before the window goes (objects are destroyed in reverse).
HiddenWindow g_hiddenWindow;
struct ManagerTeardown {
  ~ManagerTeardown() {
    std::lock_guard<std::mutex> lock(g_managerLock);
    // A worker still inside an exchange keeps using the manager: then it is left alive.
    if (g_manager && g_manager->Shutdown()) {
      delete g_manager;
    } else {
      g_managerLeftRunning = g_manager;
    }
    g_manager = nullptr;
  }
} g_managerTeardown;

// ---- salt ----

std::string BuiltInSalt() {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string salt;
  for (int i = 0; i < 32; ++i) salt += kAlphabet[(i * 29 + 11) % 62];
  return salt + "Qv7x";
}

}  // namespace

const std::string& SigningSalt() {
  static const std::string salt = [] {
    if (KT_GetIntegerConfig(u"WEBSERVICE", u"enabled", 0) > 0) {
      WCHAR configured[513] = {};
      KT_GetConfigString(u"WEBSERVICE", u"kelda_salt_string", configured, 512);
      std::string text = Bounded(webhall::Narrow(configured), 40);
      if (!text.empty()) return text;
    }
    return BuiltInSalt();
  }();
  return salt;
}

std::string SystemId() {
  char id[512] = {};
  PALA_GetSysID(id, 256);
  return id;
}

// ---- the request ----

CKeldaRequest::CKeldaRequest(int type, const char* name) : m_type(type), m_name(name) { Session(); }

CKeldaRequest::~CKeldaRequest() { FreeHttp(); }

void CKeldaRequest::FreeHttp() {
  std::lock_guard<std::mutex> lock(m_httpLock);
  if (m_http && !m_exchanging) {
    CKTWebservo::FreeInstance(m_http);
    m_http = nullptr;
  }
}

void CKeldaRequest::MakeHttp(REQUEST_TYPE type, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_httpLock);
  m_http = CKTWebservo::NewInstance(type);
  if (!m_http) return;
  m_http->SetBody(body.c_str(), static_cast<int>(body.size()), 1);
  m_bodyDigest = body.empty() ? std::string() : webhall::Sha1Text(body);
}

int CKeldaRequest::Stop() {
  m_state = kStateStopped;
  // An exchange under way ends by its own time-out; the worker frees the object after it.
  FreeHttp();
  return 0;
}

void CKeldaRequest::FillUrl() {
  if (!m_url.empty()) return;
  std::vector<WCHAR> base(5120, u'\0');
  ADDRA_GetWebservoUrl(u"kelda_gateway", base.data(), 5120);
  base[5119] = u'\0';
  // Base and sub-URL meet with exactly one '/' (or the sub-URL's own '?').
  m_url = webhall::Narrow(webhall::JoinUrl(qv::Utf8ToUtf16(Bounded(webhall::Narrow(base.data()), 5120)),
                                           qv::Utf8ToUtf16(m_subUrl))
                              .c_str());
}

std::string CKeldaRequest::MakeSign(int64_t stamp) {
  std::string text = SigningSalt();
  text += m_http->GetRequestMethod() ? "POST" : "GET";
  text += m_path.empty() ? m_subUrl : m_path;
  text += m_bodyDigest;
  text += std::to_string(stamp);
  return webhall::Sha1Text(text);
}

void CKeldaRequest::FillHeaders() {
  CKeldaSession* session = Session();
  IKeldaSession* session_ = session;
  auto sessionText = [session_](WCHAR* (IKeldaSession::*getter)(WCHAR*, int)) {
    return webhall::Narrow(webhall::ReadWholeText(session_, getter).c_str());
  };
  const int64_t stamp = KT_GetCurrentStamp();
  const std::string accessToken = sessionText(&IKeldaSession::GetAccessToken);
  m_http->ClearHeaders();
  const std::pair<const char*, std::string> headers[] = {
      {"x-source", "client"},
      {"x-did", SystemId()},
      {"x-app-version", webhall::Narrow(session->AppVersion().c_str())},
      {"x-uid", sessionText(&IKeldaSession::GetUID)},
      {"x-cid", sessionText(&IKeldaSession::GetCID)},
      {"x-aid", sessionText(&IKeldaSession::GetImid)},
      {"x-locale", "zh_CN"},
      {"x-client", "win"},
      {"Content-Type", "application/json;charset=utf-8"},
      {"x-ts", std::to_string(stamp)},
      {"x-sign", MakeSign(stamp)},
  };
  for (const auto& [name, value] : headers) m_http->AddHeader((std::string(name) + ":" + value).c_str());
  if (!accessToken.empty()) m_http->AddHeader(("x-auth-token:" + accessToken).c_str());
}

int CKeldaRequest::Run() {
  if (!CanRun()) return 0;
  CKTWebservo* http = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_httpLock);
    if (m_state == kStateStopped || !m_http) return m_state;
    KELDA_LOG("client_debug", 0, "Start kelda request: type=[%d:%s], Retry=[%d/%d]", m_type, m_name.c_str(), m_tries,
              m_maxTries);
    ++m_tries;
    FillUrl();
    FillHeaders();
    m_state = kStateRunning;
    http = m_http;
    m_exchanging = true;
  }
  http->SetURL(m_url.c_str());
  http->SetTimeout(RequestTimeoutMs());
  webhall::SetServiceProxy(http);
  const int failed = http->Execute(2, 2, -1);
  char* answer = nullptr;
  const int length = http->ReadAnswer(&answer);
  {
    std::lock_guard<std::mutex> lock(m_httpLock);
    m_exchanging = false;
  }
  if (m_state != kStateStopped) {
    if (failed == 0) {
      // An empty answer reads as an unreadable one, so the callback always gets a result.
      OnParse(length > 0 && answer ? answer : "", length > 0 ? length : 0);
    } else if (length < 1) {
      m_state = kStateNoAnswer;
      SetError(2, u"Network error!");
    } else {
      OnErrorReply(answer, length);
    }
  }
  http->FreeAnswer(answer);
  if (m_state == kStateStopped) FreeHttp();
  PostResult();
  return m_state;
}

void CKeldaRequest::OnErrorReply(const char* answer, int) {
  Json::Value root;
  if (!ParseAnswer(answer, &root)) {
    m_state = kStateUnreadable;
    SetError(2, u"Parse json error!");
    return;
  }
  m_state = kStateAnswered;
  const Json::Value& error = Member(root, "error");
  const Json::Value& code = Member(error, "code");
  if (!IsObjectOrNull(error) || code.isNull())
    SetError(2, u"Service json protocol error!");
  else
    SetError(JsonValueInt(code), u"Service return error!");
}

void CKeldaRequest::PostResult() {
  HWND window = g_window.load();
  if (!CanRun() || m_state == kStateStopped || !window || !IsWindow(window)) return;
  AddRef();
  if (!PostMessageW(window, KELDA_WM_REQUEST_DONE, 0, reinterpret_cast<LPARAM>(this))) Release();
}

void QueueRequest(CKeldaRequest* request, IKeldaRequest** out) {
  Manager()->AddRequest(request);
  if (out)
    *out = request;
  else
    request->Release();
}

void StopAllRequests() { Manager()->StopAllRequest(); }

// ---- JSON ----

bool ParseAnswer(const char* answer, Json::Value* root) {
  if (!answer) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  const char* end = answer + std::strlen(answer);
  if (!reader->parse(answer, end, root, &errors)) return false;
  return root->isObject() || root->isNull();
}

const Json::Value& Member(const Json::Value& value, const char* name) {
  static const Json::Value kNull;
  if (!value.isObject()) return kNull;
  const Json::Value* member = value.find(name, name + std::strlen(name));
  return member ? *member : kNull;
}

bool IsObjectOrNull(const Json::Value& value) { return value.isNull() || value.isObject(); }
bool IsFilledObject(const Json::Value& value) { return value.isObject() && value.size() > 0; }
bool IsFilledList(const Json::Value& value) { return value.isArray() && value.size() > 0; }

// The same reading as the web services' (built in with Webhall's common code).
int64_t JsonValueInt64(const Json::Value& value) { return webhall::JsonValueToInt64(value); }

int JsonValueInt(const Json::Value& value) { return static_cast<int>(JsonValueInt64(value)); }

// The messaging library's text form (built in from its header).
std::string JsonValueString(const Json::Value& value) { return wirelane::JsonValueToString(value); }

std::u16string JsonValueOSString(const Json::Value& value) { return qv::Utf8ToUtf16(JsonValueString(value)); }


}  // namespace kelda
