// The notification area and the opening of addresses, without a screen.
//
// Shell_NotifyIconW keeps the icons of this process as records that a test reads with
// qv::shell::NotifyIcons(); an icon stays until it is deleted, also when its window is gone,
// as a forgotten icon stays on the desktop. qv::shell::RestartTaskbar() plays a restart of
// the shell: every icon goes and every window of this process is posted the registered
// "TaskbarCreated".
//
// ShellExecuteW with an address ("http://...", "mailto:...") never starts a browser here: the
// address is recorded (qv::shell::OpenedAddresses()) and the call succeeds, unless a test
// plays a machine without a program for addresses (SetAddressHandler(false)).
#pragma once

#include <string>
#include <vector>

#include "com/com.h"
#include "winui/winui.h"

#define NIM_ADD 0x0u
#define NIM_MODIFY 0x1u
#define NIM_DELETE 0x2u

#define NIF_MESSAGE 0x01u
#define NIF_ICON 0x02u
#define NIF_TIP 0x04u
#define NIF_STATE 0x08u
#define NIF_INFO 0x10u

#define NIIF_NONE 0x0u
#define NIIF_INFO 0x1u
#define NIIF_WARNING 0x2u
#define NIIF_ERROR 0x3u

// Notices of the icon to its window (lParam of the callback message) besides mouse messages.
#define NIN_BALLOONUSERCLICK (WM_USER + 5)

typedef struct _NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  WCHAR szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  WCHAR szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  WCHAR szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;

extern "C" {
// NIM_ADD fails for an icon (window, id) that exists or a window that does not; NIM_MODIFY
// and NIM_DELETE fail for an icon that does not exist. The flags say which fields count.
BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
}

namespace qv::shell {

struct NotifyIcon {
  HWND window = nullptr;
  UINT id = 0;
  UINT callbackMessage = 0;
  HICON icon = nullptr;
  std::u16string tip;
  std::u16string balloon;  // empty: no balloon shown
  std::u16string balloonTitle;
  UINT balloonTimeout = 0;
  DWORD balloonFlags = 0;
};
// The icons in the notification area, in the order they were added.
std::vector<NotifyIcon> NotifyIcons();
void RestartTaskbar();

struct OpenedAddress {
  std::u16string verb;
  std::u16string address;
  int showCommand = 0;
};
std::vector<OpenedAddress> OpenedAddresses();
void ClearOpenedAddresses();
void SetAddressHandler(bool present);

}  // namespace qv::shell
