// The result window and the exports.
#include <algorithm>
#include <vector>

#include "AccountRequest.h"
#include "win32/windows.h"
#include "winui/winui.h"

namespace rollcall {
namespace {

// PostHttpResult and ResultWindowProc must agree on this number, because it is all that marks a
// message as carrying an HTTPS_Output in lParam.
constexpr UINT kResultMessage = 2912;
const WCHAR kClassName[] = u"HttpProtocolMsgWnd";

// The address of a record is the handle that callers get, so a record must not move while it is
// registered; that is why g_callbacks holds pointers. The user number serves here only to tell two
// registrations of one function apart.
struct CallbackRecord {
  HTTPA_AccountResultCallback callback;
  long user;
};

// Atomic because PostHttpResult may read it on another thread than the one that sets or clears it.
std::atomic<HWND> g_window{nullptr};
// Used only on the window's thread.
std::vector<CallbackRecord*> g_callbacks;

// Runs on the thread that created the window, which brings results over from the posting threads.
// The message owns one hold on the output, dropped after the last callback, so a callback that
// wants the output for longer needs a hold of its own.
LRESULT CALLBACK ResultWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kResultMessage) {
    auto* output = reinterpret_cast<HTTPS_Output*>(lParam);
    // A callback may unregister itself or others: a record is called only while registered.
    const std::vector<CallbackRecord*> snapshot = g_callbacks;
    for (CallbackRecord* record : snapshot) {
      // Only addresses are compared, so a freed record is never read. With A and B in the
      // snapshot, if A's callback unregisters B, B is deleted and gone from g_callbacks, and the
      // loop passes over it.
      if (std::find(g_callbacks.begin(), g_callbacks.end(), record) != g_callbacks.end())
        record->callback(static_cast<int>(wParam), output);
    }
    if (output) webhall::ReleaseRecord(output);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Keeps C++ exceptions from crossing the C exports by turning any of them into the failure value.
// That value has the return type of the function, which is why exports answering an id pass 0L.
template <class Fn>
auto Guarded(Fn fn, decltype(fn()) failure) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return failure;
  }
}

// The starting exports: a listed unfinished request of the type answers for a new one.
long StartRequest(int type, CEMHttpRequest* (*build)()) {
  CEMHttpRequestProc* queue = CEMHttpRequestProc::GetInstance();
  if (CEMHttpRequest* listed = queue->FindUnfinishedRequest(type)) return listed->Id();
  CEMHttpRequest* request = build();
  // An id of 0 tells the caller that nothing was started.
  if (!request) return 0;
  // Read before AddRequest, so the request is not touched once the queue has it.
  const long id = request->Id();
  queue->AddRequest(request);
  return id;
}

}  // namespace

// The caller keeps its own hold on the output and must still release it. An answer of -1 means
// there was no window and no hold was taken.
int PostHttpResult(HTTPS_Output* output, int type) {
  HWND window = g_window;
  if (!window || !IsWindow(window)) return -1;
  // Taken before posting, because the window's thread can handle the message and release its hold
  // before PostMessageW returns.
  webhall::HoldRecord(output);
  if (!PostMessageW(window, kResultMessage, static_cast<WPARAM>(type), reinterpret_cast<LPARAM>(output)))
    webhall::ReleaseRecord(output);
  return 0;
}

// Wraps the end of a request into a fresh output. The output starts with this function's hold,
// PostHttpResult adds one for the message, and the last line drops the first, leaving the message
// as owner. Without a window that last release drops the only hold.
void PostNewResult(CEMHttpRequest* request, unsigned status) {
  HTTPS_Output* output = HTTPS_Output_New();
  if (!output) return;
  output->requestType = request->Type();
  output->status = static_cast<int>(status);
  output->requestId = request->Id();
  output->userData = static_cast<HTTPS_RecordHead*>(request->UserData());
  // The output gets its own hold on the user data, so that it need not rely on the request still
  // being there when the callbacks run.
  webhall::HoldRecord(output->userData);
  PostHttpResult(output, request->Type());
  webhall::ReleaseRecord(output);
}

}  // namespace rollcall

using namespace rollcall;

extern "C" {

// Must be called on a thread that runs a message loop, since posted results are delivered on the
// thread that creates the window. Calling again while the window exists answers 1 and creates
// nothing.
ROLLCALL_API int WINAPI HTTPA_AccountInit() {
  return Guarded(
      [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ResultWindowProc;
        windowClass.lpszClassName = kClassName;
        // An existing class is no failure: an earlier call may have registered it.
        if (!RegisterClassW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return 0;
        HWND window = g_window;
        if (window && IsWindow(window)) return 1;
        window = CreateWindowExW(0, kClassName, u"", WS_POPUP | WS_CAPTION, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
        if (!window) return 0;
        // The class may be another library's of the same name: the window uses this procedure.
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ResultWindowProc));
        // Published last, so PostHttpResult cannot reach the window before its procedure is in
        // place.
        g_window = window;
        return 1;
      },
      0);
}

// The window pointer is cleared before the queue stops, so results that come up while stopping get
// -1 from PostHttpResult. Windows lets only the creating thread destroy a window, so call this on
// the thread that called the init export.
ROLLCALL_API int WINAPI HTTPA_AccountRelease() {
  Guarded(
      [] {
        if (HWND window = g_window.exchange(nullptr)) DestroyWindow(window);
        UnregisterClassW(kClassName, nullptr);
        CEMHttpRequestProc::GetInstance()->Stop();
        return 0;
      },
      0);
  return 1;
}

// Registering the same function and user number again gives back the first handle, so the callback
// still runs once per result and one unregistering removes it. The handle is left unwritten when
// the callback is null or memory runs out.
ROLLCALL_API void WINAPI HTTPA_AccountSetRequestResultCallback(HTTPA_AccountResultCallback callback, long user,
                                                               void** handle) {
  if (!callback) return;
  for (CallbackRecord* record : g_callbacks) {
    if (record->callback == callback && record->user == user) {
      if (handle) *handle = record;
      return;
    }
  }
  auto* record = new (std::nothrow) CallbackRecord{callback, user};
  if (!record) return;
  g_callbacks.push_back(record);
  if (handle) *handle = record;
}

// The handle is looked up by address before it is used, so an unknown or already removed one is
// ignored.
ROLLCALL_API void WINAPI HTTPA_AccountUnsetRequestResultCallback(void* handle) {
  auto it = std::find(g_callbacks.begin(), g_callbacks.end(), static_cast<CallbackRecord*>(handle));
  if (!handle || it == g_callbacks.end()) return;
  g_callbacks.erase(it);
  delete static_cast<CallbackRecord*>(handle);
}

// The id is written only when the answer is 1.
ROLLCALL_API int WINAPI HTTPA_AccountIsRequesting(int type, long* id) {
  return Guarded(
      [&] {
        CEMHttpRequest* listed = CEMHttpRequestProc::GetInstance()->FindUnfinishedRequest(type);
        if (!listed) return 0;
        if (id) *id = listed->Id();
        return 1;
      },
      0);
}

ROLLCALL_API void WINAPI HTTPA_AccountStopRequest(long id, unsigned status) {
  Guarded(
      [&] {
        CEMHttpRequestProc::GetInstance()->StopRequest(id, status);
        return 0;
      },
      0);
}

ROLLCALL_API void WINAPI HTTPA_AccountStopAllRequest(unsigned status) {
  Guarded(
      [&] {
        CEMHttpRequestProc::GetInstance()->StopAllRequest(status);
        return 0;
      },
      0);
}

ROLLCALL_API long WINAPI HTTPA_AccountLogin() {
  return Guarded([] { return static_cast<long>(CEMHttpRequestProc::GetInstance()->StartAccountLogin(1)); }, 0L);
}

ROLLCALL_API long WINAPI HTTPS_AccountInvitationList() {
  return Guarded([] { return StartRequest(HTTP_ACCOUNT_IVAITATIONLIST, CreateRequestAccountInvitationList); }, 0L);
}

ROLLCALL_API long WINAPI HTTPS_AccountAgreeInvitation(const WCHAR* cid, const WCHAR* userText) {
  return Guarded(
      [&]() -> long {
        CEMHttpRequestProc* queue = CEMHttpRequestProc::GetInstance();
        // While such a request is unfinished its id is the answer, and this call's cid and text go
        // unused.
        if (CEMHttpRequest* listed = queue->FindUnfinishedRequest(HTTP_ACCOUNT_AGREEIVAITATION)) return listed->Id();
        CEMHttpRequest* request = CreateRequestAccountAgreeInvitation(cid);
        if (!request) return 0;
        // Attached before AddRequest, because PostNewResult copies the request's user data into
        // the output that the callbacks get.
        if (userText && userText[0]) {
          webhall::PayloadStringW* payload = webhall::Alloc_StringW(userText);
          request->SetUserData(payload);
          webhall::ReleaseRecord(payload);
        }
        const long id = request->Id();
        queue->AddRequest(request);
        return id;
      },
      0L);
}

ROLLCALL_API long WINAPI HTTPS_AccountAccountInfo() {
  return Guarded([] { return StartRequest(HTTP_ACCOUNT_ACCOUNTINFO, CreateRequestAccountAccountInfo); }, 0L);
}

ROLLCALL_API long WINAPI HTTPS_AccountUpdateInfo(const WCHAR* uid, const WCHAR* username, const WCHAR* sex) {
  return Guarded(
      [&]() -> long {
        CEMHttpRequestProc* queue = CEMHttpRequestProc::GetInstance();
        // As with the invitation, an unfinished update answers with its own id and the new values
        // are not sent.
        if (CEMHttpRequest* listed = queue->FindUnfinishedRequest(HTTP_ACCOUNT_UPDATEACCOUNT)) return listed->Id();
        CEMHttpRequest* request = CreateRequestUpdateAccountInfo(uid, username, sex);
        if (!request) return 0L;
        const long id = request->Id();
        queue->AddRequest(request);
        return id;
      },
      0L);
}

ROLLCALL_API long WINAPI HTTPS_AccountTakeToken() {
  return Guarded([] { return StartRequest(HTTP_ACCOUNT_TAKETOKEN, CreateRequestAccountTakeToken); }, 0L);
}

}  // extern "C"
