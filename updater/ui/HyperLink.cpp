/*
 * Keeps the state of a link control and starts a browser for its address. A click leads to
 * OpenUrl, which asks the shell first and otherwise builds a command line from two registry reads
 * and BrowserCommandFor. An address may be assigned before or after the control is bound.
 */
#include "updater/ui/HyperLink.h"

#include "updater/common/Log.h"
#include "win32/error.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/textconv.h"

namespace rnv {
namespace {

// The registry's values are read into buffers of this many characters; longer ones count
// as missing.
constexpr DWORD kValueCapacity = 260;
// The longest command line a program can be started with.
constexpr size_t kCommandCapacity = 32767;

// An empty result stands for a missing key, a value that is no string and one that is too long
// alike, so callers test only for empty.
std::u16string ReadDefaultValue(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  char16_t value[kValueCapacity] = {};
  // Counted in bytes with one character held back: 259 characters fit, including a stored
  // terminator.
  DWORD size = sizeof value - sizeof(char16_t);
  DWORD type = 0;
  const LONG result = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // The registry may return the text with or without its terminator; a zero left in would cut
  // short the key path that OpenUrl builds from it.
  std::u16string text(value, size / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

}  // namespace

std::string BrowserCommandFor(const std::string& command, const std::string& url) {
  // The quoted form is tried first so that its opening quote is cut too: b.exe -u "%1" -x becomes
  // b.exe -u, two blanks and the address.
  size_t at = command.find("\"%1\"");
  if (at == std::string::npos) at = command.find("%1");
  return (at == std::string::npos ? command : command.substr(0, at)) + " " + url;
}

bool CHyperLink::OpenUrl(const std::string& url) {
  const std::u16string address = qv::Utf8ToUtf16(url);
  // ShellExecuteW reports success as a value above 32; smaller ones are error codes.
  if (reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"open", address.c_str(), nullptr, nullptr, SW_SHOW)) > 32)
    return true;
  // No program takes addresses: the one that opens web pages is started by its command.
  const std::u16string pageClass = ReadDefaultValue(HKEY_CLASSES_ROOT, u".htm");
  if (pageClass.empty()) return false;
  // The default value of .htm names a class, and the command stands under that class's key.
  const std::u16string browser = ReadDefaultValue(HKEY_CLASSES_ROOT, pageClass + u"\\shell\\open\\command");
  if (browser.empty()) return false;
  std::u16string command = qv::Utf8ToUtf16(BrowserCommandFor(qv::Utf16ToUtf8(browser), url));
  if (command.size() > kCommandCapacity) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION started{};
  // CreateProcessW may write into the command line, hence the modifiable buffer; without a program
  // name it takes the program from the line's start.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    WriteLog("open url failed: %s", url.c_str());
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

void CHyperLink::Subclass(DlgControl* control) {
  control_ = control;
  if (url_.empty()) url_ = control_->text;
  if (control_->text.empty()) control_->text = url_;
  // Binding again does not switch the tooltip back on after OnMouseLeave.
  if (!tooltipCreated_) {
    tooltipCreated_ = true;
    tooltipActive_ = true;
  }
  tooltipText_ = url_;
}

void CHyperLink::AssignUrl(const std::string& url) {
  url_ = url;
  if (control_) tooltipText_ = url_;
}

void CHyperLink::ApplyUnderline(bool underline) { underline_ = underline; }

void CHyperLink::SetColours(COLORREF link, COLORREF visited, COLORREF hover) {
  linkColour_ = link;
  visitedColour_ = visited;
  hoverColour_ = hover;
}

void CHyperLink::OnMouseMove() { pointerOver_ = true; }

void CHyperLink::OnMouseLeave() {
  pointerOver_ = false;
  tooltipActive_ = false;
}

void CHyperLink::OnClicked() {
  if (url_.empty()) return;
  // A failed start leaves the hover colour in place.
  if (OpenUrl(url_)) pointerOver_ = false;
}

}  // namespace rnv
