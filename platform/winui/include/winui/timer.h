// Window timers of the windows stand-in (winui.h). Timers run on the process clock (real time,
// or the virtual clock of a test). WM_TIMER (wParam = id, lParam = the procedure) comes out of
// the owning thread's GetMessageW or PeekMessageW once the period has passed and no posted
// message is waiting, then the period starts again; DispatchMessageW calls the procedure when
// there is one. A null window makes a timer of the calling thread with a new id. Setting an
// existing id again restarts it.
#pragma once

#include "winui/winui.h"

typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

extern "C" {
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND window, UINT_PTR id);
}
