/*
 * Shows a modal about box and fills it with localized texts and the version of the updater's own
 * file. DoModal passes the object as the dialog's creation parameter, Proc hands it on to
 * OnInitDialog, and OK or Cancel ends the dialog with the button's id as DoModal's result.
 */
#include "updater/ui/AboutDlg.h"

#include "updater/app/CommandLine.h"
#include "updater/app/Texts.h"
#include "updater/core/Folders.h"
#include "win32/module.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

// The updater's own program file, in the updater's folder.
std::string OwnProgramFile() {
  const std::string program = qv::ProgramPath();
  // Both kinds of slash count as separators, and a path without one is used whole: C:\a\b.exe
  // gives b.exe.
  const size_t slash = program.find_last_of("/\\");
  return qv::JoinPath(OwnFolder(), slash == std::string::npos ? program : program.substr(slash + 1));
}

}  // namespace

INT_PTR CAboutDlg::DoModal() {
  return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kAboutTemplate), parent_, &CAboutDlg::Proc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CAboutDlg::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    reinterpret_cast<CAboutDlg*>(lParam)->OnInitDialog(dialog);
    return TRUE;
  }
  if (message == WM_COMMAND && ((wParam & 0xFFFF) == IDOK || (wParam & 0xFFFF) == IDCANCEL)) {
    EndDialog(dialog, static_cast<INT_PTR>(wParam & 0xFFFF));
    return TRUE;
  }
  return FALSE;
}

void CAboutDlg::OnInitDialog(HWND dialog) {
  SetWindowTextW(dialog, qv::Utf8ToUtf16(GetText(40)).c_str());
  SetDlgItemTextW(dialog, IDOK, qv::Utf8ToUtf16(GetText(3)).c_str());
  const std::string line = GetText(1) + " " + GetText(42) + " " + FileVersion(OwnProgramFile());
  SetDlgItemTextW(dialog, kIdAboutText, qv::Utf8ToUtf16(line).c_str());
}

}  // namespace rnv
