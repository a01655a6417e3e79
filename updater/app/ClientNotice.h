// How the updater reaches the client's windows and its own first instance: the windows
// marked as the client's, the notice of an install's outcome, and the progress record the
// install instance sends to the instance that started it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winui/winui.h"

namespace rnv {

constexpr UINT_PTR kNoticeInstalled = 10;
constexpr UINT_PTR kNoticeInstalledRestartComputer = 11;
constexpr UINT_PTR kNoticeInstalledRestartClient = 12;
constexpr UINT_PTR kProgressRecordKind = 300;

// Top-level windows whose property "vuv_win_instance" has the value 0xE1.
std::vector<HWND> CollectClientWindows();
// The ids of the processes (other than this one) that own those windows, each once.
std::vector<DWORD> CollectClientProcesses();
// Whether the process still runs.
bool ProcessRunning(DWORD id);
// Sends WM_COPYDATA (wParam the dialog, dwData the notice, data the auth text in at most
// 255 bytes) to every client window; how many got it.
int NotifyClientWindows(HWND dialog, UINT_PTR notice, const std::string& auth);

// The 88-byte UpdateProgressInfo.
std::vector<uint8_t> UpdateProgressInfo(int32_t startMode, int32_t updateMode, int32_t dialog, int32_t kind,
                                        int32_t total, int32_t done);
// Sends it with dwData 300; false when the window is gone.
bool SendProgressRecord(HWND target, HWND dialog, const std::vector<uint8_t>& record);

}  // namespace rnv
