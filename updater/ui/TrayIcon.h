// The updater's icon in the notification area: its tip and balloon texts live in one
// notification-icon record that every call hands to the shell.
//
//   CTrayIcon tray;  tray.SetOwner(dialogWindow, WM_USER + 101);
//   tray.ShowIcon(LoadIconW(nullptr, MAKEINTRESOURCEW(131)));   // added
//   tray.UpdateTip("Downloading update file...");  tray.ShowIcon(nullptr);  // deleted
#pragma once

#include <string>

#include "shell/notify.h"

namespace rnv {

class CTrayIcon {
 public:
  CTrayIcon();
  ~CTrayIcon();  // deletes the icon
  CTrayIcon(const CTrayIcon&) = delete;
  CTrayIcon& operator=(const CTrayIcon&) = delete;

  void SetOwner(HWND window, UINT callbackMessage);
  // Adds the icon when none is shown, else changes it; null deletes it. The stored handle
  // becomes null after a delete or a failed add.
  void ShowIcon(HICON icon);
  // At most 127 characters (the field holds 128 with its end).
  void UpdateTip(const std::string& text);
  void ShowBalloonText(const std::string& text, UINT timeoutMs, DWORD iconFlags, const std::string& title);
  // The shell has started again: the icon that was shown is added anew.
  void OnTaskbarCreated();

  HICON Icon() const { return data_.hIcon; }
  std::string Tip() const;
  std::string Balloon() const;

 private:
  NOTIFYICONDATAW data_{};
};

}  // namespace rnv
