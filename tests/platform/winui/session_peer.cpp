// A second process of the session for the cross-process window and mutex tests. It reads one
// command a line on its standard input, runs it on its main thread (which runs the message
// loop that serves its windows) and answers one line; what its windows receive is printed as
// it arrives.
//
//   window <class> <title>          -> "window <handle>"
//   prop <handle> <name> <value>    -> "prop <1|0>"
//   find <class|-> <title|->        -> "found <handle>"
//   info <handle>                   -> "info <IsWindow> <process> <class> <title>"
//   send <handle> <message> <w> <l> -> "sent <result>"
//   post <handle> <message> <w> <l> -> "posted <1|0>"
//   copydata <handle> <data> <hex>  -> "sent <result>" (WM_COPYDATA; wParam is its first window)
//   mutex <name>                    -> "mutex <created|exists>" (owned when created)
//   wait <name> <ms>                -> "waited <result>"
//   release <name>                  -> "released <1|0>"
//   front <handle>                  -> "front <1|0>" (SetForegroundWindow)
//   foreground                      -> "foreground <handle>"
//   asked                           -> "asked <n>": how often other processes asked for the
//                                      facts of its windows
//   exit <code>                     -> ends at once, releasing nothing
// Window procedure: WM_COPYDATA prints "copydata <wParam> <data> <hex>" and answers the sum of
// the bytes plus dwData (with dwData 99 it replies first and reads the bytes once the mutex
// "qv-gate" is free); WM_USER+20 ends the process mid-send; WM_USER+21 sends WM_USER+22 to
// the window in wParam and answers that result plus 1; other messages from WM_USER on print
// "message <message> <w> <l>" and answer 2w+l.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "win32/error.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "win32/thread.h"
#include "winui/session.h"
#include "winui/winui.h"

namespace {

std::mutex g_outLock;
HWND g_firstWindow = nullptr;
std::map<std::string, HANDLE> g_mutexes;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<const unsigned char*>(data)[i];
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text.empty() ? "-" : text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; text != "-" && i + 1 < text.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

HWND Handle(const std::string& text) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(text))); }
std::string Text(HWND window) { return std::to_string(reinterpret_cast<uintptr_t>(window)); }
std::u16string Wide(const std::string& text) { return qv::Utf8ToUtf16(text); }

LRESULT CALLBACK PeerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    LRESULT sum = static_cast<LRESULT>(copy->dwData);
    for (DWORD i = 0; i < copy->cbData; ++i) sum += static_cast<const unsigned char*>(copy->lpData)[i];
    if (copy->dwData == 99) {
      // The sender is answered first; the bytes are read once the mutex "qv-gate" is free.
      ReplyMessage(sum);
      HANDLE gate = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"qv-gate");
      WaitForSingleObject(gate, 30000);
      ReleaseMutex(gate);
      CloseHandle(gate);
    }
    Say("copydata " + std::to_string(wParam) + " " + std::to_string(copy->dwData) + " " +
        Hex(copy->lpData, copy->cbData));
    return sum;
  }
  if (message == WM_USER + 20) _exit(9);
  if (message == WM_USER + 21)
    return SendMessageW(reinterpret_cast<HWND>(wParam), WM_USER + 22, 0, 0) + 1;
  if (message >= WM_USER) {
    Say("message " + std::to_string(message) + " " + std::to_string(wParam) + " " + std::to_string(lParam));
    return static_cast<LRESULT>(2 * wParam + lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void Run(const std::string& line) {
  std::istringstream in(line);
  std::string command, a, b, c, d;
  in >> command >> a >> b >> c >> d;
  if (command == "window") {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PeerProc;
    const std::u16string className = Wide(a);
    wc.lpszClassName = className.c_str();
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, className.c_str(), Wide(b).c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                  nullptr);
    if (!g_firstWindow) g_firstWindow = window;
    Say("window " + Text(window));
  } else if (command == "prop") {
    Say(std::string("prop ") + (SetPropW(Handle(a), Wide(b).c_str(), reinterpret_cast<HANDLE>(std::stoull(c))) ? "1" : "0"));
  } else if (command == "find") {
    const std::u16string className = Wide(a), title = Wide(b);
    Say("found " + Text(FindWindowW(a == "-" ? nullptr : className.c_str(), b == "-" ? nullptr : title.c_str())));
  } else if (command == "info") {
    DWORD process = 0;
    char16_t className[64] = {}, title[64] = {};
    GetWindowThreadProcessId(Handle(a), &process);
    GetClassNameW(Handle(a), className, 64);
    GetWindowTextW(Handle(a), title, 64);
    Say("info " + std::to_string(IsWindow(Handle(a))) + " " + std::to_string(process) + " " +
        qv::Utf16ToUtf8(className) + " " + qv::Utf16ToUtf8(title));
  } else if (command == "send") {
    Say("sent " + std::to_string(SendMessageW(Handle(a), std::stoul(b), std::stoull(c), std::stoll(d))));
  } else if (command == "post") {
    Say("posted " + std::to_string(PostMessageW(Handle(a), std::stoul(b), std::stoull(c), std::stoll(d))));
  } else if (command == "copydata") {
    std::string bytes = Unhex(c);
    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(std::stoull(b)), static_cast<DWORD>(bytes.size()), bytes.data()};
    Say("sent " + std::to_string(SendMessageW(Handle(a), WM_COPYDATA, reinterpret_cast<WPARAM>(g_firstWindow),
                                              reinterpret_cast<LPARAM>(&copy))));
  } else if (command == "mutex") {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, Wide(a).c_str());
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    g_mutexes[a] = mutex;
    Say(std::string("mutex ") + (!mutex ? "failed" : existed ? "exists" : "created"));
  } else if (command == "wait") {
    Say("waited " + std::to_string(WaitForSingleObject(g_mutexes[a], static_cast<DWORD>(std::stoul(b)))));
  } else if (command == "release") {
    Say(std::string("released ") + (ReleaseMutex(g_mutexes[a]) ? "1" : "0"));
  } else if (command == "front") {
    Say("front " + std::to_string(SetForegroundWindow(Handle(a))));
  } else if (command == "foreground") {
    Say("foreground " + Text(GetForegroundWindow()));
  } else if (command == "asked") {
    Say("asked " + std::to_string(winui::WindowQueriesServed()));
  } else if (command == "exit") {
    _exit(std::stoi(a));
  } else {
    Say("unknown " + command);
  }
}

}  // namespace

int main() {
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the queue commands are posted to
  const DWORD mainThread = GetCurrentThreadId();
  std::thread([mainThread] {
    std::string line;
    while (std::getline(std::cin, line)) PostThreadMessageW(mainThread, WM_APP, 0, reinterpret_cast<LPARAM>(new std::string(line)));
    _exit(0);  // the test went away
  }).detach();
  Say("ready " + std::to_string(getpid()));
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!message.hwnd && message.message == WM_APP) {
      std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(message.lParam));
      Run(*line);
    } else {
      DispatchMessageW(&message);
    }
  }
  return 0;
}
