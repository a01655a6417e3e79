// Windows among the processes of the user's session (win32/session.h): the one foreground
// window of the session, and what tests can see of the service to the other processes.
//
//   SetForegroundWindow(otherProcessWindow);            // as a second instance brings the first up
//   EXPECT_EQ(GetForegroundWindow(), otherProcessWindow);
#pragma once

#include "winui/winui.h"

extern "C" {
// Without a screen, the front is a record the session keeps: the last window, of any process
// of the session, brought there. FALSE for a window that does not exist.
BOOL SetForegroundWindow(HWND window);
// That window while it exists, else null.
HWND GetForegroundWindow();
}

namespace winui {
// How often other processes asked for the facts of one of this process's windows (IsWindow,
// GetWindowThreadProcessId, its class or title).
int WindowQueriesServed();
}  // namespace winui
