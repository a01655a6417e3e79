// Windows without a screen: window classes, hidden windows owned by the thread that made them,
// per-thread message queues with posted and sent messages, and the message loop. A window's
// procedure always runs on its owning thread: posted messages when that thread takes them from
// its queue, sent messages while it waits in GetMessageW, PeekMessageW or its own SendMessageW.
#pragma once

#include <cstdint>

#include "win32/wintypes.h"

typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HBRUSH;
typedef HANDLE HMENU;
typedef WORD ATOM;

typedef LRESULT(CALLBACK* WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW;

typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
} WNDCLASSW;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW;

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_COPYDATA 0x004Au
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// The payload of WM_COPYDATA (lParam); within one process the pointer is passed as it is,
// another process's window gets a copy of the structure and its bytes for the call.
typedef struct tagCOPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
} COPYDATASTRUCT, *PCOPYDATASTRUCT;

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CAPTION 0x00C00000u
#define WS_VISIBLE 0x10000000u

// Show commands (the same numbers as the shell's start calls use).
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))
#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_HAND MAKEINTRESOURCEW(32649)

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1

#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_INVALID_THREAD_ID 1444u

extern "C" {
// Classes are process-wide and matched by name without regard to case.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* windowClass);

// The window belongs to the calling thread. WM_NCCREATE (FALSE refuses) and WM_CREATE (-1
// refuses) reach the procedure before this returns; lpCreateParams carries `param`.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Only the owning thread destroys a window: WM_DESTROY, then WM_NCDESTROY; messages still
// queued for it are dropped.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Visibility of a window of this process: WS_VISIBLE at creation, then ShowWindow (SW_HIDE
// and SW_MINIMIZE hide it, the other commands show it). ShowWindow returns whether the
// window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL IsWindowVisible(HWND window);

// FALSE for a window that does not exist (or whose thread or process ended). A null window
// posts to the calling thread's queue. A message for another process's window goes to that
// window's thread there; its wParam and lParam travel as numbers.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the procedure on the owning thread and waits for its result; 0 when the window does
// not exist or its thread ended before handling the message. For another process's window,
// 0 also when that process ends first or gives no answer within 60 s.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// FALSE when WM_QUIT was taken, TRUE otherwise. Sent messages are handled while waiting.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
// Inside the handling of a message sent from another thread: the sender gets `result` now
// and goes on while the handler still runs (TRUE). FALSE when the message was posted or sent
// by the handler's own thread; what the handler returns later is then not looked at.
BOOL ReplyMessage(LRESULT result);
// Registered messages: one number in 0xC000..0xFFFF per name (case ignored), the same for
// every window of the process; 0 for an empty name.
UINT RegisterWindowMessageW(LPCWSTR name);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
void PostQuitMessage(int exitCode);

// Properties, class name, title and the list of windows. Windows of the other processes of
// the user's session are found and listed too (after this process's own), and their class,
// title and properties can be read.
typedef BOOL(CALLBACK* WNDENUMPROC)(HWND window, LPARAM param);
BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data);
HANDLE GetPropW(HWND window, LPCWSTR name);
HANDLE RemovePropW(HWND window, LPCWSTR name);
int GetClassNameW(HWND window, LPWSTR out, int capacity);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR out, int capacity);
BOOL EnumWindows(WNDENUMPROC visit, LPARAM param);
// The first window of the class (case ignored) and title; either may be null (any).
HWND FindWindowW(LPCWSTR className, LPCWSTR title);

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// A stable non-null handle for each icon resource number (or name).
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
int GetSystemMetrics(int index);
}

namespace winui {
// The size of the screen the system reports (1920 x 1080 unless a test sets another).
void SetScreenSize(int width, int height);
// Number of windows that exist, all threads.
int WindowCount();
}  // namespace winui
