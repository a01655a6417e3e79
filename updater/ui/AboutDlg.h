// The about box (dialog 100) that the main dialog's system menu opens: the product name and
// the updater file's own version, and an OK button. Modal: DoModal returns when it closes.
#pragma once

#include "winui/dialog.h"

namespace rnv {

constexpr int kAboutTemplate = 100;
constexpr int kIdAboutText = 1006;

class CAboutDlg {
 public:
  explicit CAboutDlg(HWND parent) : parent_(parent) {}
  INT_PTR DoModal();

 private:
  static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
  void OnInitDialog(HWND dialog);

  HWND parent_;
};

}  // namespace rnv
