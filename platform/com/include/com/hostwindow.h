// A headless model of the windows that host embedded objects: client rectangle, style,
// visibility, screen origin, window timers and invalidations, all readable by tests.
// The calls keep their Windows shapes inside qv::host, beside the message-window stand-in.
#pragma once

#include <functional>
#include <map>

#include "com/com.h"

#define GWL_STYLE (-16)
#define SM_CXVSCROLL 2

typedef struct tagPOINT_HOST {
  LONG x;
  LONG y;
} HOSTPOINT;

typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

namespace qv::host {

class HeadlessWindow {
 public:
  HeadlessWindow();
  ~HeadlessWindow();
  HeadlessWindow(const HeadlessWindow&) = delete;
  HeadlessWindow& operator=(const HeadlessWindow&) = delete;

  HWND Handle() { return this; }

  RECT client{0, 0, 400, 300};
  DWORD style = 0;
  bool visible = true;
  HOSTPOINT screenOrigin{0, 0};
  // Answers the messages sent to the window (EM_GETOLEINTERFACE, EM_POSFROMCHAR ...).
  std::function<LRESULT(UINT, WPARAM, LPARAM)> onMessage;

  struct Timer {
    UINT period;
    TIMERPROC proc;
  };
  const std::map<UINT_PTR, Timer>& Timers() const { return timers_; }
  int Invalidations() const { return invalidations_; }
  // Runs the timer's procedure as the window's message loop would; false when it is not set.
  bool FireTimer(UINT_PTR id);

 private:
  friend UINT_PTR SetTimer(HWND, UINT_PTR, UINT, TIMERPROC);
  friend BOOL KillTimer(HWND, UINT_PTR);
  friend BOOL InvalidateRect(HWND, const RECT*, BOOL);
  std::map<UINT_PTR, Timer> timers_;
  int invalidations_ = 0;
};

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);
BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase);
BOOL GetClientRect(HWND window, RECT* rect);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
LONG GetWindowLongW(HWND window, int index);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL ScreenToClient(HWND window, HOSTPOINT* point);
// SM_CXVSCROLL is 17 unless a test says otherwise.
int GetSystemMetrics(int index);
void SetVerticalScrollBarWidth(int width);

}  // namespace qv::host
