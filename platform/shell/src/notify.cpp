/*
 * Keeps the tray icons and opened addresses of this process in memory instead of on a screen.
 * Shell_NotifyIconW looks an icon up by window and id, then adds, changes or deletes its record,
 * and NotifyIcons hands out a copy. Addresses arrive through RecordAddress, which is registered
 * during static initialization. One mutex guards both lists and the address switch.
 */
#include "shell/notify.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "win32/error.h"
#include "win32/process.h"

namespace {

std::mutex iconLock;
std::vector<qv::shell::NotifyIcon> icons;
bool addressHandler = true;
std::vector<qv::shell::OpenedAddress> openedAddresses;

// The text of a fixed field, which need not be NUL-terminated.
template <size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
  // std::find returns field + N when there is no NUL, so a tip that fills its 128 characters comes
  // out whole and nothing past the array is read.
  return std::u16string(field, std::find(field, field + N, u'\0'));
}

// Fields without their flag keep what the icon had: NIM_MODIFY with NIF_TIP alone leaves the
// picture and balloon as they were. NIF_INFO with an empty szInfo takes the balloon away.
void Apply(const NOTIFYICONDATAW& data, qv::shell::NotifyIcon& icon) {
  if (data.uFlags & NIF_MESSAGE) icon.callbackMessage = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON) icon.icon = data.hIcon;
  if (data.uFlags & NIF_TIP) icon.tip = FieldText(data.szTip);
  if (data.uFlags & NIF_INFO) {
    icon.balloon = FieldText(data.szInfo);
    icon.balloonTitle = FieldText(data.szInfoTitle);
    icon.balloonTimeout = data.uTimeout;
    icon.balloonFlags = data.dwInfoFlags;
  }
}

intptr_t RecordAddress(std::u16string_view verb, std::u16string_view address, int showCommand) {
  std::lock_guard<std::mutex> lock(iconLock);
  if (!addressHandler) return SE_ERR_NOASSOC;
  openedAddresses.push_back({std::u16string(verb), std::u16string(address), showCommand});
  // ShellExecuteW counts values above 32 as success, so 42 means opened, while SE_ERR_NOASSOC (31)
  // means failure.
  return 42;
}

// The shell takes over the addresses that ShellExecuteW is given as soon as it is loaded.
const bool addressOpenerSet = [] {
  qv::SetAddressOpener(&RecordAddress);
  return true;
}();

}  // namespace

extern "C" BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
  // The stated size must reach szTip, so that window, id, flags, callback message and icon are
  // present.
  if (!data || data->cbSize < offsetof(NOTIFYICONDATAW, szTip)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(iconLock);
  auto it = std::find_if(icons.begin(), icons.end(), [&](const qv::shell::NotifyIcon& icon) {
    return icon.window == data->hWnd && icon.id == data->uID;
  });
  switch (message) {
    case NIM_ADD: {
      if (it != icons.end() || !IsWindow(data->hWnd)) return FALSE;
      qv::shell::NotifyIcon icon;
      icon.window = data->hWnd;
      icon.id = data->uID;
      Apply(*data, icon);
      icons.push_back(std::move(icon));
      return TRUE;
    }
    case NIM_MODIFY:
      if (it == icons.end()) return FALSE;
      Apply(*data, *it);
      return TRUE;
    case NIM_DELETE:
      if (it == icons.end()) return FALSE;
      icons.erase(it);
      return TRUE;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
}

namespace qv::shell {

std::vector<NotifyIcon> NotifyIcons() {
  std::lock_guard<std::mutex> lock(iconLock);
  return icons;
}

namespace {
// The notification area is this process's own, and so is its restart: only this process's
// windows are told.
BOOL CALLBACK TellTaskbarCreated(HWND window, LPARAM message) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId()) PostMessageW(window, static_cast<UINT>(message), 0, 0);
  return TRUE;
}
}  // namespace

void RestartTaskbar() {
  {
    // The list is emptied before the windows are told, so a window that adds its icon again on
    // "TaskbarCreated" is not refused as a duplicate.
    std::lock_guard<std::mutex> lock(iconLock);
    icons.clear();
  }
  EnumWindows(&TellTaskbarCreated, static_cast<LPARAM>(RegisterWindowMessageW(u"TaskbarCreated")));
}

std::vector<OpenedAddress> OpenedAddresses() {
  std::lock_guard<std::mutex> lock(iconLock);
  return openedAddresses;
}

void ClearOpenedAddresses() {
  std::lock_guard<std::mutex> lock(iconLock);
  openedAddresses.clear();
}

void SetAddressHandler(bool present) {
  std::lock_guard<std::mutex> lock(iconLock);
  addressHandler = present;
}

}  // namespace qv::shell
