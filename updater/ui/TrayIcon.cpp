/*
 * Keeps one notification-icon record and sends it to the shell for each change. The stored icon
 * handle doubles as the "shown" mark: ShowIcon chooses between adding and changing by it, and
 * OnTaskbarCreated clears it to force a new add. Each call sets the flags to the parts it wants
 * the shell to read, so older texts stay in the record without being sent. SetOwner must come
 * before the first ShowIcon, or the icon is added without its callback message and tip.
 */
#include "updater/ui/TrayIcon.h"

#include <algorithm>

#include "win32/textconv.h"

namespace rnv {
namespace {

// Copies the text into a fixed field, cut on a character boundary and ended with NUL.
template <size_t N>
void SetField(WCHAR (&field)[N], const std::string& text) {
  const std::u16string wide = qv::Utf8ToUtf16(text);
  size_t n = std::min(wide.size(), N - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;  // no half pair
  std::copy_n(wide.data(), n, field);
  // Clears the whole rest of the field, so no tail of a longer earlier text remains.
  std::fill(field + n, field + N, u'\0');
}

template <size_t N>
std::string FieldText(const WCHAR (&field)[N]) {
  return qv::Utf16ToUtf8(std::u16string_view(field, std::find(field, field + N, u'\0') - field));
}

}  // namespace

CTrayIcon::CTrayIcon() { data_.cbSize = sizeof data_; }

CTrayIcon::~CTrayIcon() { ShowIcon(nullptr); }

void CTrayIcon::SetOwner(HWND window, UINT callbackMessage) {
  data_.hWnd = window;
  data_.uCallbackMessage = callbackMessage;
}

void CTrayIcon::ShowIcon(HICON icon) {
  if (!icon) {
    data_.uFlags = 0;
    Shell_NotifyIconW(NIM_DELETE, &data_);
    data_.hIcon = nullptr;
    return;
  }
  // Read before the new handle overwrites the old one.
  const bool shown = data_.hIcon != nullptr;
  data_.hIcon = icon;
  data_.uFlags = NIF_ICON;
  if (shown) {
    Shell_NotifyIconW(NIM_MODIFY, &data_);
    return;
  }
  if (data_.hWnd && data_.uCallbackMessage) data_.uFlags |= NIF_MESSAGE | NIF_TIP;
  // A failed add clears the handle, so the next ShowIcon tries to add again instead of changing an
  // icon the shell does not have.
  if (!Shell_NotifyIconW(NIM_ADD, &data_)) data_.hIcon = nullptr;
}

void CTrayIcon::UpdateTip(const std::string& text) {
  SetField(data_.szTip, text);
  data_.uFlags = NIF_TIP;
  Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void CTrayIcon::ShowBalloonText(const std::string& text, UINT timeoutMs, DWORD iconFlags, const std::string& title) {
  data_.uFlags = NIF_INFO;
  data_.uTimeout = timeoutMs;
  data_.dwInfoFlags = iconFlags;
  SetField(data_.szInfo, text);
  SetField(data_.szInfoTitle, title);
  Shell_NotifyIconW(NIM_MODIFY, &data_);
}

void CTrayIcon::OnTaskbarCreated() {
  HICON icon = data_.hIcon;
  if (!icon) return;
  // The restarted shell no longer knows the icon, so ShowIcon must take its add branch, which also
  // sends the stored tip again.
  data_.hIcon = nullptr;
  ShowIcon(icon);
}

std::string CTrayIcon::Tip() const { return FieldText(data_.szTip); }
std::string CTrayIcon::Balloon() const { return FieldText(data_.szInfo); }

}  // namespace rnv
