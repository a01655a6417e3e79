/*
 * Runs modal dialogs as plain windows of one shared class and keeps what belongs to each dialog in
 * a locked map from handle to record. DialogBoxParamW creates the window, makes the record, calls
 * the procedure with WM_INITDIALOG and pumps messages until EndDialog has marked the record ended.
 * DialogWindowProc finds the dialog's procedure through the same map. Item texts live in the
 * record alone, so they can be set and read just while it exists.
 */
#include "winui/dialog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "win32/error.h"
#include "win32/textconv.h"

namespace {

constexpr char16_t kDialogClass[] = u"#32770";

struct DialogRecord {
  DLGPROC proc = nullptr;
  bool ended = false;
  INT_PTR result = 0;
  std::map<int, std::u16string> items;
};

struct Dialogs {
  std::mutex lock;
  std::map<HWND, DialogRecord> open;
  std::function<void(HWND, int)> shownHook;
};

Dialogs& Global() {
  static Dialogs* dialogs = new Dialogs;  // outlives every thread-exit cleanup
  return *dialogs;
}

// Hands back a copy of the pointer so that the caller runs the procedure without the lock; a
// procedure that calls EndDialog or SetDlgItemTextW takes the same non-recursive mutex.
DLGPROC ProcOf(HWND dialog) {
  Dialogs& dialogs = Global();
  std::lock_guard<std::mutex> lock(dialogs.lock);
  auto it = dialogs.open.find(dialog);
  return it == dialogs.open.end() ? nullptr : it->second.proc;
}

// A missing record counts as ended and leaves *result as it was.
bool Ended(HWND dialog, INT_PTR* result) {
  Dialogs& dialogs = Global();
  std::lock_guard<std::mutex> lock(dialogs.lock);
  auto it = dialogs.open.find(dialog);
  if (it == dialogs.open.end()) return true;
  *result = it->second.result;
  return it->second.ended;
}

// Runs fn on the record of an open dialog, under the lock; {} when there is none.
template <typename Fn>
auto WithDialog(HWND dialog, Fn fn) -> decltype(fn(std::declval<DialogRecord&>())) {
  Dialogs& dialogs = Global();
  std::lock_guard<std::mutex> lock(dialogs.lock);
  auto it = dialogs.open.find(dialog);
  if (it == dialogs.open.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  return fn(it->second);
}

LRESULT CALLBACK DialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // While CreateWindowExW is still running there is no record, so proc is null and DefWindowProcW
  // accepts WM_NCCREATE.
  DLGPROC proc = ProcOf(window);
  if (proc && proc(window, message, wParam, lParam)) return TRUE;
  if (message == WM_CLOSE) {
    // As the desktop's dialog manager: closing a dialog is its cancel command.
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterDialogClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DialogWindowProc;
    wc.lpszClassName = kDialogClass;
    RegisterClassExW(&wc);
  });
}

// An integer resource name such as 101 comes back as 101; a value above 0xFFFF is a pointer to a
// string and gives 0.
int TemplateId(LPCWSTR name) {
  const auto value = reinterpret_cast<uintptr_t>(name);
  return value <= 0xFFFF ? static_cast<int>(value) : 0;
}

}  // namespace

extern "C" {

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  RegisterDialogClass();
  HWND dialog = CreateWindowExW(0, kDialogClass, u"", WS_POPUP | WS_CAPTION, 0, 0, 0, 0, parent, nullptr, instance,
                                nullptr);
  if (!dialog) return -1;
  Dialogs& dialogs = Global();
  std::function<void(HWND, int)> hook;
  {
    std::lock_guard<std::mutex> lock(dialogs.lock);
    dialogs.open[dialog].proc = proc;
    hook = dialogs.shownHook;
  }
  // The record has to exist by now, because the procedure may set item texts or even end the
  // dialog here, in which case the loop below takes no message.
  proc(dialog, WM_INITDIALOG, 0, param);
  if (hook) hook(dialog, TemplateId(templateName));
  INT_PTR result = 0;
  MSG message;
  while (!Ended(dialog, &result)) {
    if (!GetMessageW(&message, nullptr, 0, 0)) {
      // GetMessageW has used up the quit request, so it is raised again for the loop that encloses
      // this one.
      PostQuitMessage(static_cast<int>(message.wParam));
      result = 0;
      break;
    }
    DispatchMessageW(&message);
  }
  // The record is erased after this, so the procedure still receives WM_DESTROY.
  DestroyWindow(dialog);
  std::lock_guard<std::mutex> lock(dialogs.lock);
  dialogs.open.erase(dialog);
  return result;
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  const BOOL open = WithDialog(dialog, [&](DialogRecord& record) -> BOOL {
    record.ended = true;
    record.result = result;
    return TRUE;
  });
  if (!open) return FALSE;
  // Wakes the modal loop when the end comes from another thread.
  PostMessageW(dialog, WM_NULL, 0, 0);
  return TRUE;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  return WithDialog(dialog, [&](DialogRecord& record) -> BOOL {
    record.items[id] = text ? std::u16string(qv::WideView(text)) : std::u16string();
    return TRUE;
  });
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return 0;
  out[0] = 0;
  return WithDialog(dialog, [&](DialogRecord& record) -> UINT {
    auto item = record.items.find(id);
    if (item == record.items.end()) return 0;
    // One unit is kept for the NUL: "Hello" with a capacity of 4 gives "Hel" and returns 3.
    const size_t n = std::min(item->second.size(), static_cast<size_t>(capacity - 1));
    std::copy_n(item->second.data(), n, out);
    out[n] = 0;
    return static_cast<UINT>(n);
  });
}

}  // extern "C"

namespace winui {

void SetDialogShownHook(std::function<void(HWND, int)> hook) {
  Dialogs& dialogs = Global();
  std::lock_guard<std::mutex> lock(dialogs.lock);
  dialogs.shownHook = std::move(hook);
}

}  // namespace winui
