// Windows of the other processes of the session (win32/session.h), for the window calls of
// winui.cpp: handles unique across the session, the list of another process's windows, and
// messages posted and sent to them. Each process with windows serves them on a Unix-domain
// socket of its own in the session folder; a request is answered by a thread of the serving
// process, and a sent message runs on the target window's thread as a local send would.
//
//   HWND window = winui::remote::NewWindowHandle();   // in CreateWindowExW
//   if (auto info = winui::remote::Describe(other)) ... info->process ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winui/winui.h"

namespace winui {

struct WindowInfo {
  HWND window = nullptr;
  DWORD process = 0;
  DWORD thread = 0;
  std::u16string className;
  std::u16string title;
};

// This process's windows, oldest first (winui.cpp).
std::vector<WindowInfo> LocalWindows();
// SendMessageW to a window of another thread of this process, keeping `payload` (what
// lParam points into) until the procedure has returned (winui.cpp).
LRESULT SendKeeping(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> payload);

namespace remote {

// A handle no other process of the session gives out; the first one also starts serving
// this process's windows to the others.
HWND NewWindowHandle();
// The handle belongs to another process (which may have ended).
bool IsForeign(HWND window);
// A window of another live process, or nothing.
std::optional<WindowInfo> Describe(HWND window);
// The windows of every other live process; entries of ended processes are removed.
std::vector<WindowInfo> OtherWindows();
bool GetProp(HWND window, const std::u16string& name, HANDLE* value);
// FALSE when the window is gone; wParam and lParam travel as numbers.
BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// A message sent to another process's window. The exchange runs on a thread of its own;
// when it ends, `done` is set under the wait lock (win32/kernel.h) and the waiters are woken,
// so the sender keeps handling messages sent to its own thread meanwhile. WM_COPYDATA
// carries its COPYDATASTRUCT and bytes; the receiver gets a copy of them.
struct PendingSend {
  bool done = false;
  bool delivered = false;
  LRESULT result = 0;
};
std::shared_ptr<PendingSend> StartSend(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace remote
}  // namespace winui
