// What tests can see of the windows stand-in's service to the other processes of the session
// (win32/session.h): windows, their facts and their messages reach those processes.
//
//   const int before = winui::WindowQueriesServed();
//   ... another program calls GetWindowThreadProcessId on one of this process's windows ...
//   EXPECT_GT(winui::WindowQueriesServed(), before);
#pragma once

namespace winui {
// How often other processes asked for the facts of one of this process's windows (IsWindow,
// GetWindowThreadProcessId, its class or title).
int WindowQueriesServed();
}  // namespace winui
