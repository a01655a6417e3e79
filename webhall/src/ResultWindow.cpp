#include "common/ResultWindow.h"
#include "transfer/DiskTransfer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "EMailRequests.h"
#include "common/RequestQueue.h"
#include "win32/module.h"
#include "win32/windows.h"
#include "winui/winui.h"

namespace webhall {
namespace {

constexpr UINT kFirstMgtMessage = 2111;
constexpr UINT kLastMgtMessage = 2168;

struct CallbackRecord {
  HTTPA_RequestResultCallback callback;
  intptr_t user;
};

std::atomic<HWND> g_window{nullptr};
// Used only on the window's thread.
std::vector<CallbackRecord*> g_callbacks;
std::atomic<DiskResultHook> g_diskHook{CFTTransmitter::OfferTokenResult};
MgtMessageHandler g_mgtHandlers[kLastMgtMessage - kFirstMgtMessage + 1] = {};
std::atomic<MgtEnvelopeDrop> g_mgtDrop{nullptr};

int DispatchHttpResult(int type, HTTPS_Output* output) {
  if (type == DISK_FILE_UPLOAD_TOKEN || type == DISK_FILE_DOWNLOAD_TOKEN) {
    DiskResultHook hook = g_diskHook;
    if (hook && hook(type, output) != 0) return 0;
  }
  // A callback may unregister itself or others: each record is called only while it is
  // still registered.
  const std::vector<CallbackRecord*> snapshot = g_callbacks;
  for (CallbackRecord* record : snapshot) {
    if (std::find(g_callbacks.begin(), g_callbacks.end(), record) == g_callbacks.end()) continue;
    record->callback(static_cast<HTTPE_REQUESTTYPE>(type), output);
  }
  return 0;
}

// Results still queued when the window goes would never be handled (the queue drops them with
// the window): they are freed here, not delivered.
void DropQueuedResults(HWND window) {
  MSG queued;
  while (PeekMessageW(&queued, window, kFirstMgtMessage, kLastMgtMessage, PM_REMOVE))
    if (MgtEnvelopeDrop drop = g_mgtDrop) drop(reinterpret_cast<void*>(queued.lParam));
  while (PeekMessageW(&queued, window, WM_HTTP_REQUEST_RESULT, WM_HTTP_REQUEST_RESULT, PM_REMOVE))
    if (auto* output = reinterpret_cast<HTTPS_Output*>(queued.lParam)) ReleaseRecord(output);
}

LRESULT CALLBACK HttpProtocolMsgWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    DropQueuedResults(window);
  } else if (message >= kFirstMgtMessage && message <= kLastMgtMessage) {
    if (MgtMessageHandler handler = g_mgtHandlers[message - kFirstMgtMessage])
      handler(reinterpret_cast<void*>(lParam), wParam);
  } else if (message == WM_HTTP_REQUEST_RESULT) {
    auto* output = reinterpret_cast<HTTPS_Output*>(lParam);
    DispatchHttpResult(static_cast<int>(wParam), output);
    if (output) ReleaseRecord(output);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

const WCHAR kClassName[] = u"HttpProtocolMsgWnd";

// A thread of the library still runs after the close (a request waits on a web service that
// does not answer): the library stays loaded for it, whatever the application unloads.
void PinLibrary() {
  static std::once_flag pinned;
  static bool kept = false;
  std::call_once(pinned, [] { kept = qv::PinModuleOf(reinterpret_cast<const void*>(&PinLibrary)); });
  if (kept) WH_LOG("client_debug", "a thread of the library outlived the close: the library stays loaded");
}

// Releases the outputs of the results posted to the window and not read yet (on the
// window's thread; elsewhere the queue is not this thread's and nothing is found).
void DropPostedResults(HWND window) {
  MSG message;
  while (PeekMessageW(&message, window, WM_HTTP_REQUEST_RESULT, WM_HTTP_REQUEST_RESULT, PM_REMOVE))
    if (auto* output = reinterpret_cast<HTTPS_Output*>(message.lParam)) ReleaseRecord(output);
}

bool RegisterHttpProtocolMsgWnd() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = HttpProtocolMsgWndProc;
  windowClass.hInstance = nullptr;
  windowClass.lpszClassName = kClassName;
  return RegisterClassW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

void SetDiskResultHook(DiskResultHook hook) { g_diskHook = hook ? hook : CFTTransmitter::OfferTokenResult; }

void SetMgtMessageHandler(UINT message, MgtMessageHandler handler) {
  if (message >= kFirstMgtMessage && message <= kLastMgtMessage) g_mgtHandlers[message - kFirstMgtMessage] = handler;
}

void SetMgtEnvelopeDrop(MgtEnvelopeDrop drop) { g_mgtDrop = drop; }

HWND ResultWindow() { return g_window; }

int PostHttpResult(HTTPS_Output* output, int type) {
  HWND window = g_window;
  if (!window || !IsWindow(window)) return -1;
  HoldRecord(output);
  if (!PostMessageW(window, WM_HTTP_REQUEST_RESULT, static_cast<WPARAM>(type), reinterpret_cast<LPARAM>(output)))
    ReleaseRecord(output);  // the message will never release its hold
  return 0;
}

void PostRequestFailure(IHttpRequestIntf* request) {
  HTTPS_Output* output = HTTPS_Output_New();
  if (!output) return;
  output->requestType = request->GetType();
  output->status = 2;
  output->requestId = request->GetRequestId();
  output->userData = static_cast<HTTPS_RecordHead*>(request->GetUserData());
  HoldRecord(output->userData);
  PostHttpResult(output, request->GetType());
  ReleaseRecord(output);
}

}  // namespace webhall

using namespace webhall;

extern "C" {

WEBHALL_API int WINAPI HTTPA_Init_Mgt() {
  try {
    if (!RegisterHttpProtocolMsgWnd()) return 0;
    CHttpRequestMQ::Restart();
    RestartEMailRunner();
    HWND window = g_window;
    if (window && IsWindow(window)) return 1;
    window = CreateWindowExW(0, kClassName, u"", WS_POPUP | WS_CAPTION, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
    if (!window) return 0;
    // The class may be another library's of the same name: the window uses this procedure.
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HttpProtocolMsgWndProc));
    g_window = window;
    return 1;
  } catch (...) {
    return 0;
  }
}

WEBHALL_API int WINAPI HTTPA_Release_Mgt() {
  try {
    // Nothing is posted once the window is taken; the queues' posts end, and their threads end
    // or are let go within their bounds, before the results already posted and not yet read
    // are let go with the window.
    HWND window = g_window.exchange(nullptr);
    bool joined = CHttpRequestMQ::GetInstance()->Stop(std::chrono::steady_clock::now() + ReleaseWait(CHttpRequestMQ::kStopWait));
    joined = ReleaseEMailRunner() && joined;
    if (!joined) PinLibrary();
    if (window) {
      DropPostedResults(window);
      DestroyWindow(window);
    }
    UnregisterClassW(kClassName, nullptr);
  } catch (...) {
  }
  return 1;
}

WEBHALL_API void WINAPI HTTPA_SetRequestResultCallback_Mgt(HTTPA_RequestResultCallback callback, intptr_t user,
                                                           void** handle) {
  if (!callback) return;
  for (CallbackRecord* record : g_callbacks) {
    if (record->callback == callback && record->user == user) {
      if (handle) *handle = record;
      return;
    }
  }
  auto* record = static_cast<CallbackRecord*>(WH_ALLOC(sizeof(CallbackRecord)));
  if (!record) return;
  *record = {callback, user};
  g_callbacks.push_back(record);
  if (handle) *handle = record;
}

WEBHALL_API void WINAPI HTTPA_UnsetRequestResultCallback_Mgt(void* handle) {
  auto it = std::find(g_callbacks.begin(), g_callbacks.end(), static_cast<CallbackRecord*>(handle));
  if (!handle || it == g_callbacks.end()) return;
  g_callbacks.erase(it);
  TrackedFree(handle);
}

WEBHALL_API int WINAPI HTTPA_SetAdvertRequestInfo(const SAdvertRequestInfo* info) {
  // The kept copy; nothing else in this library reads it.
  static std::mutex guard;
  static SAdvertRequestInfo* kept = nullptr;
  if (!info || !info->text || !info->text[0]) return 1;
  std::lock_guard<std::mutex> lock(guard);
  if (info == kept) return 0;
  SAdvertRequestInfo* copy = SAdvertRequestInfo_Dup(info);
  if (kept) ReleaseRecord(kept);
  kept = copy;
  return 0;
}

WEBHALL_API int WINAPI HTTPA_IsRequesting(int type, LONG* requestId) {
  try {
    return CHttpRequestMQ::GetInstance()->IsRequesting(type, requestId) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

WEBHALL_API int WINAPI HTTPA_StopRequest(LONG requestId) {
  try {
    CHttpRequestMQ::GetInstance()->StopRequest(requestId);
  } catch (...) {
  }
  return 0;
}

WEBHALL_API int WINAPI HTTPA_StopAllRequest() {
  try {
    CHttpRequestMQ::GetInstance()->StopAllRequest();
  } catch (...) {
  }
  return 0;
}

}  // extern "C"
