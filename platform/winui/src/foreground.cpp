/*
 * Keeps the session's foreground window as a raw eight-byte handle at the start of a file, which
 * is opened anew for each call, so processes sharing the folder see one value.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "win32/error.h"
#include "win32/session.h"
#include "winui/session.h"

namespace {

// Without the session folder the record stays within the process.
std::atomic<uint64_t> g_localForeground{0};

int OpenRecord() {
  const std::string folder = qv::win32::SessionSubFolder("windows");
  return folder.empty() ? -1 : open((folder + "/foreground").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

extern "C" BOOL SetForegroundWindow(HWND window) {
  if (!window || !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const uint64_t value = reinterpret_cast<uintptr_t>(window);
  const int fd = OpenRecord();
  if (fd < 0) {
    g_localForeground = value;
    return TRUE;
  }
  const bool written = pwrite(fd, &value, sizeof value, 0) == sizeof value;
  close(fd);
  return written ? TRUE : FALSE;
}

extern "C" HWND GetForegroundWindow() {
  uint64_t value = g_localForeground;
  if (const int fd = OpenRecord(); fd >= 0) {
    // A short read, as from a file just created, counts as no window.
    if (pread(fd, &value, sizeof value, 0) != sizeof value) value = 0;
    close(fd);
  }
  const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
  // The stored handle may outlive its window, so it is checked on reading.
  return window && IsWindow(window) ? window : nullptr;
}
