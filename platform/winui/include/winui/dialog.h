// Modal dialogs without a screen. DialogBoxParamW makes the dialog window (class "#32770"),
// hands WM_INITDIALOG to the dialog procedure and runs the modal loop on the calling thread
// until EndDialog. A dialog's controls are records by id whose texts are set and read with
// SetDlgItemTextW and GetDlgItemTextW; nothing is drawn. A test meets an open dialog through
// the shown hook, which runs on the dialog's thread once WM_INITDIALOG is done:
//
//   winui::SetDialogShownHook([](HWND dialog, int templateId) {
//     PostMessageW(dialog, WM_COMMAND, IDOK, 0); });  // the user clicks OK
#pragma once

#include <functional>

#include "winui/winui.h"

typedef INT_PTR(CALLBACK* DLGPROC)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

#define WM_INITDIALOG 0x0110u
#ifndef WM_COMMAND
#define WM_COMMAND 0x0111u
#endif
#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#endif

extern "C" {
// The dialog's result as EndDialog gave it; -1 when the window could not be made. A WM_QUIT
// taken by the modal loop ends the dialog with 0 and is posted again for the outer loop.
// WM_CLOSE that the procedure leaves alone becomes the command IDCANCEL.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// The length copied; 0 for a control without text or a dialog that does not exist.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR out, int capacity);
}

namespace winui {
// Runs for every modal dialog that opens (templateId: the template's number, 0 for a named
// one); an empty function removes the hook.
void SetDialogShownHook(std::function<void(HWND dialog, int templateId)> hook);
}  // namespace winui
