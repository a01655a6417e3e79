/*
 * Stands in for a small part of the Windows window API without a screen. A HeadlessWindow adds
 * itself to a shared, locked set when constructed and leaves it when destroyed. The API functions
 * look the handle up in that set first and answer zero or FALSE if it is absent; otherwise they
 * read or change the window's own fields. Timers do not run by themselves: SetTimer records them
 * and FireTimer calls them.
 */
#include "com/hostwindow.h"

#include <mutex>
#include <set>

#include "win32/clock.h"

namespace qv::host {

namespace {

// Function-local statics are built on first use, so a window constructed during static
// initialization still finds them ready.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::set<HeadlessWindow*>& Windows() {
  static std::set<HeadlessWindow*> windows;
  return windows;
}

int g_scrollBarWidth = 17;

// Handles are window addresses; a destroyed or foreign one is refused.
HeadlessWindow* Find(HWND window) {
  std::lock_guard<std::mutex> guard(Lock());
  auto it = Windows().find(static_cast<HeadlessWindow*>(window));
  return it == Windows().end() ? nullptr : *it;
}

}  // namespace

HeadlessWindow::HeadlessWindow() {
  std::lock_guard<std::mutex> guard(Lock());
  Windows().insert(this);
}

HeadlessWindow::~HeadlessWindow() {
  std::lock_guard<std::mutex> guard(Lock());
  Windows().erase(this);
}

bool HeadlessWindow::FireTimer(UINT_PTR id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // The iterator is not used after the callback, which may therefore kill its own timer.
  if (it->second.proc) it->second.proc(Handle(), 0x0113u, id, static_cast<DWORD>(qv::NowMs()));
  return true;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period, TIMERPROC proc) {
  HeadlessWindow* target = Find(window);
  if (!target || id == 0) return 0;
  // Setting an id that exists replaces its period and callback.
  target->timers_[id] = HeadlessWindow::Timer{period, proc};
  return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  HeadlessWindow* target = Find(window);
  return target && target->timers_.erase(id) ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND window, const RECT*, BOOL) {
  HeadlessWindow* target = Find(window);
  if (!target) return FALSE;
  ++target->invalidations_;
  return TRUE;
}

BOOL GetClientRect(HWND window, RECT* rect) {
  HeadlessWindow* target = Find(window);
  if (!target || !rect) return FALSE;
  *rect = target->client;
  return TRUE;
}

BOOL IsWindow(HWND window) { return Find(window) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND window) {
  HeadlessWindow* target = Find(window);
  return target && target->visible ? TRUE : FALSE;
}

LONG GetWindowLongW(HWND window, int index) {
  HeadlessWindow* target = Find(window);
  return target && index == GWL_STYLE ? static_cast<LONG>(target->style) : 0;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  HeadlessWindow* target = Find(window);
  return target && target->onMessage ? target->onMessage(message, wParam, lParam) : 0;
}

BOOL ScreenToClient(HWND window, HOSTPOINT* point) {
  HeadlessWindow* target = Find(window);
  if (!target || !point) return FALSE;
  // With the origin at (100, 50), screen point (130, 70) becomes (30, 20).
  point->x -= target->screenOrigin.x;
  point->y -= target->screenOrigin.y;
  return TRUE;
}

int GetSystemMetrics(int index) { return index == SM_CXVSCROLL ? g_scrollBarWidth : 0; }

void SetVerticalScrollBarWidth(int width) { g_scrollBarWidth = width; }

}  // namespace qv::host
