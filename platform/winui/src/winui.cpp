/*
 * Implements windows, window classes, timers and message queues in memory, without a screen. One
 * State behind one lock holds the classes, the windows and a queue for each thread that has needed
 * one. Posted messages wait in the owner thread's queue until GetMessageW or PeekMessageW takes
 * them, and DispatchMessageW passes them to the window's procedure. A message sent to another
 * thread is run by that thread in HandleSent while the sender waits. Procedures are called with
 * the lock released, because they call back into these functions. Several functions turn to
 * winui::remote for a handle that is not found here.
 */
#include "winui/winui.h"
#include "winui/timer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "Remote.h"
#include "win32/clock.h"
#include "win32/error.h"
#include "win32/kernel.h"
#include "win32/textconv.h"
#include "win32/thread.h"

namespace winui {
namespace {

// Shared by the sender and the receiving thread, so it lives until both have let go of it; result
// and done are read and written under the state lock.
struct SentMessage {
  MSG msg{};
  LRESULT result = 0;
  bool done = false;
  // What lParam points into, kept until the procedure has returned, even when ReplyMessage
  // let the sender go on before.
  std::shared_ptr<void> payload;
};

// The payload SendKeeping hands to the next message this thread sends.
thread_local std::shared_ptr<void> t_payload;

struct Timer {
  HWND window = nullptr;
  UINT_PTR id = 0;
  UINT period = 0;
  TIMERPROC proc = nullptr;
  // Set to the current time plus the period when the timer is set and again each time its message
  // is taken.
  uint64_t due = 0;  // on the process clock
};

// One thread's messages and timers, guarded by the state lock. It is held by shared_ptr so that a
// waiting sender can still read alive after the queue has left the map.
struct Queue {
  bool alive = true;
  std::vector<Timer> timers;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  // A flag and not an entry in posted, so WM_QUIT comes out after the posted messages that match
  // the caller's filter.
  bool quit = false;
  int quitCode = 0;
};

struct Window {
  DWORD thread = 0;
  WNDPROC proc = nullptr;
  LONG_PTR userData = 0;
  // The name as it was registered; the lower-case form serves just as the key of the class map.
  std::u16string className;
  std::u16string title;
  std::map<std::u16string, HANDLE> props;
  bool visible = false;
};

// info.lpszClassName points into name, so the two have to stay together. A map node does not move,
// which keeps the pointer good until the class is unregistered.
struct ClassEntry {
  WNDCLASSEXW info{};
  std::u16string name;
};

// Waits and wake-ups go through the process clock's wait core, so a message loop whose
// timers are due wakes when a test moves the virtual clock past them.
struct Changed {
  void notify_all() { qv::win32::NotifyWaiters(); }
  // One wake-up (or a spurious one): the caller looks again.
  void wait(std::unique_lock<std::mutex>& lock) {
    bool woken = false;
    // The condition answers false the first time it is asked and true from then on, so it reports
    // a wake-up and not its cause. That is why callers test their own state again in a loop.
    qv::win32::WaitOnClock(lock, INFINITE, [&] { return std::exchange(woken, true); });
  }
  // As wait, but no later than `timeoutMs` on the process clock.
  void wait_for_ms(std::unique_lock<std::mutex>& lock, DWORD timeoutMs) {
    bool woken = false;
    qv::win32::WaitOnClock(lock, timeoutMs, [&] { return std::exchange(woken, true); });
  }
};

struct State {
  // The wait core's lock and not one of its own, because the waits above hand this same lock to
  // WaitOnClock.
  std::mutex& mutex = qv::win32::WaitLock();
  Changed changed;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<HWND, Window> windows;
  std::map<std::u16string, ClassEntry> classes;
  ATOM nextAtom = 0xC000;
  int screenWidth = 1920;
  int screenHeight = 1080;
};

State& Global() {
  static State* state = new State;  // outlives every thread-exit cleanup
  return *state;
}

// Folds ASCII letters alone, so "Button" and "BUTTON" share one key while other characters must
// match exactly.
std::u16string ClassKey(LPCWSTR name) {
  std::u16string key(qv::WideView(name));
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

// A null window accepts messages of any window, and 0 for both ends switches the range off.
// Otherwise both ends belong to the range, so first and last both WM_TIMER select timer messages
// alone.
bool Matches(const MSG& msg, HWND window, UINT first, UINT last) {
  if (window && msg.hwnd != window) return false;
  if (first == 0 && last == 0) return true;
  return msg.message >= first && msg.message <= last;
}

// Ends the thread's queue when the thread ends: its windows go away and senders waiting on it
// get 0.
struct QueueOwner {
  // Zero until CurrentQueueLocked has made a queue on this thread; a thread that never had one has
  // nothing to clean up.
  DWORD thread = 0;
  ~QueueOwner() {
    if (!thread) return;
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.queues.find(thread);
    if (it != state.queues.end()) {
      // Senders may hold this queue through their own shared_ptr; the flag tells them that nobody
      // will handle their message any more.
      it->second->alive = false;
      for (auto& sent : it->second->sent) sent->done = true;
      it->second->sent.clear();
      state.queues.erase(it);
    }
    // The windows are dropped without WM_DESTROY, since their thread can no longer run a
    // procedure.
    for (auto w = state.windows.begin(); w != state.windows.end();) {
      if (w->second.thread == thread)
        w = state.windows.erase(w);
      else
        ++w;
    }
    state.changed.notify_all();
  }
};

thread_local QueueOwner t_owner;

// The calling thread's queue, made on first use. Called with the lock held.
std::shared_ptr<Queue> CurrentQueueLocked(State& state) {
  const DWORD thread = GetCurrentThreadId();
  auto& queue = state.queues[thread];
  if (!queue) {
    queue = std::make_shared<Queue>();
    // Arms the cleanup at thread exit, which does nothing while this is zero.
    t_owner.thread = thread;
  }
  return queue;
}

// Copies the procedure under the lock and runs it without, on the calling thread. A window that is
// gone answers 0. The procedure is looked up anew for each call, so one changed through
// SetWindowLongPtrW takes effect with the next message.
LRESULT CallProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    State& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.windows.find(window);
    if (it != state.windows.end()) proc = it->second.proc;
  }
  return proc ? proc(window, message, wParam, lParam) : 0;
}

// The sent message this thread handles now, for ReplyMessage.
thread_local SentMessage* t_handling = nullptr;

// Handles every message sent to this thread. Called and returns with the lock held.
void HandleSent(State& state, Queue& queue, std::unique_lock<std::mutex>& lock) {
  while (!queue.sent.empty()) {
    auto sent = queue.sent.front();
    // Taken off before the lock is released, so a message loop run inside the procedure does not
    // handle it a second time.
    queue.sent.pop_front();
    lock.unlock();
    // A procedure may itself pump messages and so handle another sent message; the outer one is
    // put back afterwards, and ReplyMessage then answers the right sender.
    SentMessage* outer = std::exchange(t_handling, sent.get());
    const LRESULT result = CallProcedure(sent->msg.hwnd, sent->msg.message, sent->msg.wParam, sent->msg.lParam);
    t_handling = outer;
    lock.lock();
    if (!sent->done) sent->result = result;  // unless ReplyMessage answered already
    sent->done = true;
    state.changed.notify_all();
  }
}

// Takes the next message for GetMessageW/PeekMessageW. Returns false when none is there.
bool TakeMessage(State& state, Queue& queue, LPMSG out, HWND window, UINT first, UINT last, bool remove) {
  auto it = std::find_if(queue.posted.begin(), queue.posted.end(),
                         [&](const MSG& msg) { return Matches(msg, window, first, last); });
  if (it != queue.posted.end()) {
    if (out) *out = *it;
    if (remove) queue.posted.erase(it);
    return true;
  }
  if (queue.quit) {
    // WM_QUIT is given out whatever window or range the caller asked for.
    if (out) *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, GetTickCount(), {0, 0}};
    if (remove) queue.quit = false;
    return true;
  }
  // Timers come last, as on the desktop: the earliest one that is due.
  const uint64_t now = qv::NowMs();
  Timer* due = nullptr;
  for (Timer& timer : queue.timers) {
    // Timer messages are not stored; one is made up here to put the timer through the same filter
    // as a posted message. Among timers due at the same moment the first in the list wins.
    const MSG candidate{timer.window, WM_TIMER, timer.id, 0, 0, {0, 0}};
    if (timer.due <= now && Matches(candidate, window, first, last) && (!due || timer.due < due->due)) due = &timer;
  }
  if (due) {
    if (out)
      *out = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), static_cast<DWORD>(now), {0, 0}};
    // The next tick counts from now and not from the missed time, so late ticks melt into one.
    // With a period of 100 and due at 1000, a message taken at 1350 sets the next for 1450, and
    // the caller sees one tick instead of four.
    if (remove) due->due = now + due->period;
    return true;
  }
  (void)state;
  return false;
}

// Milliseconds until the thread's next timer is due (0: one is due now); INFINITE without one.
DWORD NextTimerIn(const Queue& queue) {
  if (queue.timers.empty()) return INFINITE;
  const uint64_t now = qv::NowMs();
  uint64_t earliest = UINT64_MAX;
  for (const Timer& timer : queue.timers) earliest = std::min(earliest, timer.due);
  // The cap keeps a distant timer from being mistaken for INFINITE, which is the largest DWORD.
  return earliest <= now ? 0 : static_cast<DWORD>(std::min<uint64_t>(earliest - now, 0x7FFFFFFF));
}

// Called with the lock held. wParam and lParam are stored as they are, so whatever they point to
// must last until the message is handled, which is after this returns.
bool PostTo(State& state, Queue& queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!queue.alive) return false;
  queue.posted.push_back(MSG{window, message, wParam, lParam, GetTickCount(), {0, 0}});
  state.changed.notify_all();
  return true;
}

}  // namespace

void SetScreenSize(int width, int height) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  Global().screenWidth = width;
  Global().screenHeight = height;
}

int WindowCount() {
  std::lock_guard<std::mutex> lock(Global().mutex);
  return static_cast<int>(Global().windows.size());
}

// The payload travels in a thread-local because SendMessageW has no parameter for it. SendMessageW
// moves it into the message when another thread of this process owns the window; the reset
// afterwards drops one that no message took.
LRESULT SendKeeping(HWND window, UINT message, WPARAM wParam, LPARAM lParam, std::shared_ptr<void> payload) {
  t_payload = std::move(payload);
  const LRESULT result = SendMessageW(window, message, wParam, lParam);
  t_payload.reset();
  return result;
}

// Returns copies, so callers can go through the list without the lock while windows come and go.
std::vector<WindowInfo> LocalWindows() {
  std::vector<WindowInfo> list;
  std::lock_guard<std::mutex> lock(Global().mutex);
  for (const auto& [window, w] : Global().windows)
    list.push_back(WindowInfo{window, static_cast<DWORD>(getpid()), w.thread, w.className, w.title});
  return list;
}

}  // namespace winui

using winui::Global;

extern "C" {

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::u16string key = winui::ClassKey(windowClass->lpszClassName);
  // Classes are one set for the whole process; hInstance plays no part in telling them apart.
  if (state.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  winui::ClassEntry& entry = state.classes[key];
  entry.info = *windowClass;
  entry.name = qv::WideView(windowClass->lpszClassName);
  // The caller's strings may vanish after this call, so the name is pointed at the entry's own
  // copy and the menu name is cleared.
  entry.info.lpszClassName = entry.name.c_str();
  entry.info.lpszMenuName = nullptr;
  return state.nextAtom++;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  // Passed on as null so that the error is set in one place.
  if (!windowClass) return RegisterClassExW(nullptr);
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW),        windowClass->style,        windowClass->lpfnWndProc,
                 windowClass->cbClsExtra,    windowClass->cbWndExtra,   windowClass->hInstance,
                 windowClass->hIcon,         windowClass->hCursor,      windowClass->hbrBackground,
                 windowClass->lpszMenuName,  windowClass->lpszClassName, nullptr};
  return RegisterClassExW(&ex);
}

// Windows already made keep working, since each has its own copy of the procedure and the class
// name.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!className || !state.classes.erase(winui::ClassKey(className))) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, WNDCLASSEXW* windowClass) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = className ? state.classes.find(winui::ClassKey(className)) : state.classes.end();
  if (it == state.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // The copied structure's class name still points into the entry, so it is good only until the
  // class is unregistered.
  if (windowClass) *windowClass = it->second.info;
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  auto& state = Global();
  // Taken before the lock: the first handle starts serving the windows to other processes.
  HWND window = winui::remote::NewWindowHandle();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = className ? state.classes.find(winui::ClassKey(className)) : state.classes.end();
    if (it == state.classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    // The owner needs a queue from the start: posts, sends and timers for the window look it up by
    // the owner's thread.
    winui::CurrentQueueLocked(state);
    // The window is entered before its first message, so the procedure can already use the handle,
    // for example to set its user data.
    state.windows[window] = winui::Window{GetCurrentThreadId(), it->second.info.lpfnWndProc, 0,
                                          it->second.name, windowName ? windowName : u"", {}};
    state.windows[window].visible = (style & WS_VISIBLE) != 0;
  }
  CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                       className, exStyle};
  // A procedure that answers 0 refuses the window, which then goes without WM_DESTROY. A refusal
  // at WM_CREATE, by -1, comes later and takes the full way through DestroyWindow.
  if (!winui::CallProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.windows.erase(window);
    return nullptr;
  }
  if (winui::CallProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
    DestroyWindow(window);
    return nullptr;
  }
  return window;
}

BOOL DestroyWindow(HWND window) {
  auto& state = Global();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.windows.find(window);
    // Just the owning thread may destroy a window, so the procedure below runs on its own thread
    // and the queue cleaned up afterwards is the caller's.
    if (it == state.windows.end() || it->second.thread != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
  }
  // The entry stays until both messages are handled, so the procedure can still read its user data
  // and properties; the lock is free meanwhile.
  winui::CallProcedure(window, WM_DESTROY, 0, 0);
  winui::CallProcedure(window, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.windows.erase(window);
  if (auto queue = state.queues.find(GetCurrentThreadId()); queue != state.queues.end()) {
    auto& posted = queue->second->posted;
    // What is still waiting for the window goes with it, so the message loop does not hand out a
    // dead handle.
    posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& msg) { return msg.hwnd == window; }),
                 posted.end());
    auto& timers = queue->second->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](const winui::Timer& timer) { return timer.window == window; }),
                 timers.end());
  }
  return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::shared_ptr<winui::Queue> queue;
  if (window) {
    auto it = state.windows.find(window);
    auto owner = it == state.windows.end() ? state.queues.end() : state.queues.find(it->second.thread);
    if (owner == state.queues.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The timer belongs to the thread that owns the window, whichever thread sets it, so its
    // messages come up in the owner's loop.
    queue = owner->second;
  } else {
    queue = winui::CurrentQueueLocked(state);
    static UINT_PTR nextThreadTimer = 0x7FFF;
    // Without a window the id passed in is ignored and a fresh one is given out, 0x8000 for the
    // first; the caller needs the returned value for KillTimer.
    id = ++nextThreadTimer;
  }
  // Zero becomes 1 ms, since a timer with no period would be due again at once.
  const UINT period = std::max<UINT>(elapse, 1);
  auto same = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [&](const winui::Timer& timer) { return timer.window == window && timer.id == id; });
  // Setting a timer with the same window and id replaces the old one and starts its period afresh.
  if (same == queue->timers.end()) same = queue->timers.insert(queue->timers.end(), winui::Timer{});
  *same = winui::Timer{window, id, period, proc, qv::NowMs() + period};
  // The owner may be asleep with a wait worked out before this timer existed; it has to wake and
  // work it out again.
  state.changed.notify_all();
  // Zero means failure to the caller, so a window timer with id 0 reports 1. It is still stored
  // under 0, the id KillTimer has to be given.
  return window ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  std::shared_ptr<winui::Queue> queue;
  if (window) {
    auto it = state.windows.find(window);
    auto owner = it == state.windows.end() ? state.queues.end() : state.queues.find(it->second.thread);
    if (owner == state.queues.end()) return FALSE;
    queue = owner->second;
  } else {
    queue = winui::CurrentQueueLocked(state);
  }
  // Removing the timer is enough, because ticks are made when a message is taken and none waits in
  // posted.
  auto& timers = queue->timers;
  const auto before = timers.size();
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [&](const winui::Timer& timer) { return timer.window == window && timer.id == id; }),
               timers.end());
  return timers.size() != before ? TRUE : FALSE;
}

BOOL IsWindow(HWND window) {
  {
    // The lock covers the local lookup alone and is released before another process is asked.
    std::lock_guard<std::mutex> lock(Global().mutex);
    if (Global().windows.count(window)) return TRUE;
  }
  return winui::remote::IsForeign(window) && winui::remote::Describe(window) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int command) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  auto it = Global().windows.find(window);
  if (it == Global().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const bool before = it->second.visible;
  // Minimizing counts as hidden; any other command but SW_HIDE shows the window. The return value
  // is the state before the call, not a sign of success.
  it->second.visible = command != SW_HIDE && command != SW_MINIMIZE;
  return before ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  auto it = Global().windows.find(window);
  return it != Global().windows.end() && it->second.visible ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  {
    std::lock_guard<std::mutex> lock(Global().mutex);
    auto it = Global().windows.find(window);
    if (it != Global().windows.end()) {
      if (processId) *processId = static_cast<DWORD>(getpid());
      return it->second.thread;
    }
  }
  const auto other = winui::remote::IsForeign(window) ? winui::remote::Describe(window) : std::nullopt;
  if (!other) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = other->process;
  return other->thread;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  auto it = Global().windows.find(window);
  if (it == Global().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  if (index == GWLP_USERDATA) {
    old = it->second.userData;
    it->second.userData = value;
  } else if (index == GWLP_WNDPROC) {
    // The old procedure is returned so that a caller who replaces it can pass messages on to it. A
    // message already being handled finishes in the old one.
    old = reinterpret_cast<LONG_PTR>(it->second.proc);
    it->second.proc = reinterpret_cast<WNDPROC>(value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  auto it = Global().windows.find(window);
  if (it == Global().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == GWLP_USERDATA) return it->second.userData;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(it->second.proc);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE:
      // Zero here would make CreateWindowExW give the window up.
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& state = Global();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // A message without a window goes to the calling thread's own queue, which is made if need be.
    if (!window) return winui::PostTo(state, *winui::CurrentQueueLocked(state), nullptr, message, wParam, lParam);
    auto it = state.windows.find(window);
    auto queue = it == state.windows.end() ? state.queues.end() : state.queues.find(it->second.thread);
    if (queue != state.queues.end()) return winui::PostTo(state, *queue->second, window, message, wParam, lParam);
  }
  if (winui::remote::IsForeign(window) && winui::remote::Post(window, message, wParam, lParam)) return TRUE;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The target must already have a queue, from creating a window or asking for a message, for
  // instance. None can be made for it here, because CurrentQueueLocked serves only the calling
  // thread.
  auto queue = state.queues.find(threadId);
  if (queue == state.queues.end()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return winui::PostTo(state, *queue->second, nullptr, message, wParam, lParam);
}

// Takes one of three ways: a window of the calling thread is called directly, one of another
// thread gets the message through that thread's queue, and a handle unknown here is tried as
// another process's window. The last two wait for the answer while still serving this thread's own
// sent messages.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& state = Global();
  std::unique_lock<std::mutex> lock(state.mutex);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) {
    lock.unlock();
    auto pending = winui::remote::IsForeign(window) ? winui::remote::StartSend(window, message, wParam, lParam)
                                                     : nullptr;
    if (!pending) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // As in a send to another thread, messages sent to this thread meanwhile are handled.
    lock.lock();
    std::shared_ptr<winui::Queue> own = winui::CurrentQueueLocked(state);
    while (!pending->done) {
      winui::HandleSent(state, *own, lock);
      if (!pending->done) state.changed.wait(lock);
    }
    // Tells a window that could not be reached from one whose answer was 0.
    if (!pending->delivered) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return pending->result;
  }
  const DWORD owner = it->second.thread;
  if (owner == GetCurrentThreadId()) {
    // A direct call overtakes whatever is queued for this thread. The lock has to go first, or the
    // procedure would block on its first call back into these functions.
    lock.unlock();
    return winui::CallProcedure(window, message, wParam, lParam);
  }
  auto target = state.queues.find(owner);
  if (target == state.queues.end()) return 0;
  auto sent = std::make_shared<winui::SentMessage>();
  sent->msg = MSG{window, message, wParam, lParam, GetTickCount(), {0, 0}};
  sent->payload = std::move(winui::t_payload);
  // Keeps the queue object readable if the target thread ends and takes it out of the map during
  // the wait.
  std::shared_ptr<winui::Queue> targetQueue = target->second;
  targetQueue->sent.push_back(sent);
  state.changed.notify_all();
  // Messages sent to this thread meanwhile are handled, so two threads sending to each other
  // do not wait forever.
  std::shared_ptr<winui::Queue> own = winui::CurrentQueueLocked(state);
  while (!sent->done && targetQueue->alive) {
    winui::HandleSent(state, *own, lock);
    // HandleSent releases the lock while a procedure runs, so the answer may have come in the
    // meantime. Without this second look the thread would sleep through a wake-up that has already
    // passed.
    if (!sent->done && targetQueue->alive) state.changed.wait(lock);
  }
  // A target thread that ended before answering yields 0.
  return sent->done ? sent->result : 0;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last) {
  auto& state = Global();
  std::unique_lock<std::mutex> lock(state.mutex);
  std::shared_ptr<winui::Queue> queue = winui::CurrentQueueLocked(state);
  for (;;) {
    // Sent messages are served on each round, before any posted one, because their senders are
    // blocked until then.
    winui::HandleSent(state, *queue, lock);
    // Taken into a local first, so WM_QUIT is recognized even when the caller passes a null
    // pointer.
    MSG taken{};
    if (winui::TakeMessage(state, *queue, &taken, window, first, last, true)) {
      if (message) *message = taken;
      return taken.message == WM_QUIT ? FALSE : TRUE;
    }
    // NextTimerIn knows nothing of the caller's filter: a due timer that the filter leaves out
    // gives 0 each time. The floor of 1 ms below keeps the loop from spinning in that case.
    const DWORD next = winui::NextTimerIn(*queue);
    if (next == INFINITE)
      state.changed.wait(lock);
    else
      state.changed.wait_for_ms(lock, std::max<DWORD>(next, 1));
  }
}

BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove) {
  auto& state = Global();
  std::unique_lock<std::mutex> lock(state.mutex);
  std::shared_ptr<winui::Queue> queue = winui::CurrentQueueLocked(state);
  // Sent messages are handled even if the call then reports that no message is there, so polling
  // alone keeps senders going.
  winui::HandleSent(state, *queue, lock);
  return winui::TakeMessage(state, *queue, message, window, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

// Answers the sender early and lets it go on while the procedure is still running; HandleSent then
// leaves this result in place. Returns FALSE when this thread is not handling a sent message or it
// has been answered already.
BOOL ReplyMessage(LRESULT result) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  winui::SentMessage* sent = winui::t_handling;
  if (!sent || sent->done) return FALSE;
  sent->result = result;
  sent->done = true;
  state.changed.notify_all();
  return TRUE;
}

// Makes no character messages, which is what FALSE tells the caller.
BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
  // TakeMessage has put the timer's procedure into lParam. It is run here in place of the window
  // procedure, and also for a thread timer, which has no window and would be dropped below.
  if (message && message->message == WM_TIMER && message->lParam) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, message->time);
    return 0;
  }
  if (!message || !message->hwnd) return 0;
  return winui::CallProcedure(message->hwnd, message->message, message->wParam, message->lParam);
}

void PostQuitMessage(int exitCode) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto queue = winui::CurrentQueueLocked(state);
  queue->quit = true;
  // A second call before WM_QUIT is taken replaces the exit code; the loop still sees one WM_QUIT.
  queue->quitCode = exitCode;
  state.changed.notify_all();
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
  // Cursors have no use without a screen; a stable non-null handle stands for each.
  return reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(0x7F000000u) | reinterpret_cast<uintptr_t>(name));
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
  // The prefix differs from that of LoadCursorW, so equal integer names stay apart: 0x7F00 gives
  // 0x7E007F00 here and 0x7F007F00 there.
  return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x7E000000u) | reinterpret_cast<uintptr_t>(name));
}

int GetSystemMetrics(int index) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  if (index == SM_CXSCREEN) return Global().screenWidth;
  if (index == SM_CYSCREEN) return Global().screenHeight;
  return 0;
}

}  // extern "C"

// Window properties, names and the window list.
namespace {
// Runs fn on a window of this process under the lock; without one it sets the last error and
// returns {}, which is 0, FALSE or null to the callers. As the lock is not recursive, fn must not
// call anything that takes it.
template <typename Fn>
auto WithWindow(HWND window, Fn fn) -> decltype(fn(std::declval<winui::Window&>())) {
  auto& state = Global();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.windows.find(window);
  if (it == state.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  return fn(it->second);
}

// The answer can be out of date as soon as it is returned, so callers go on through WithWindow,
// which looks the window up again.
bool IsLocal(HWND window) {
  std::lock_guard<std::mutex> lock(Global().mutex);
  return Global().windows.count(window) != 0;
}

// Copies a text into the caller's buffer, cut to its capacity and ended by a NUL.
int CopyOut(const std::u16string& text, LPWSTR out, int capacity) {
  // The capacity must be at least 1, which callers check. "Hello" with 4 gives "Hel", a NUL and
  // the result 3; with 1 it gives just the NUL and 0.
  const int n = static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(capacity - 1)));
  std::copy_n(text.data(), n, out);
  out[n] = 0;
  return n;
}

// A text of another process's window; empty (and the last error set) when it is gone.
std::u16string RemoteText(HWND window, std::u16string winui::WindowInfo::*member) {
  const auto other = winui::remote::IsForeign(window) ? winui::remote::Describe(window) : std::nullopt;
  if (!other) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return {};
  }
  // The member pointer picks the class name or the title, so one lookup serves both callers.
  return (*other).*member;
}
}  // namespace

extern "C" {

BOOL SetPropW(HWND window, LPCWSTR name, HANDLE data) {
  if (!name) return FALSE;
  return WithWindow(window, [&](winui::Window& w) -> BOOL {
    // The name is copied as the key and compared exactly, unlike class names, where letter case is
    // ignored.
    w.props[name] = data;
    return TRUE;
  });
}

HANDLE GetPropW(HWND window, LPCWSTR name) {
  if (!name) return nullptr;
  if (!IsLocal(window)) {
    HANDLE value = nullptr;
    if (winui::remote::IsForeign(window) && winui::remote::GetProp(window, name, &value)) return value;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return WithWindow(window, [&](winui::Window& w) -> HANDLE {
    auto it = w.props.find(name);
    // A property that is not set gives null without touching the last error; a window that is not
    // found sets it.
    return it == w.props.end() ? nullptr : it->second;
  });
}

HANDLE RemovePropW(HWND window, LPCWSTR name) {
  if (!name) return nullptr;
  return WithWindow(window, [&](winui::Window& w) -> HANDLE {
    auto it = w.props.find(name);
    if (it == w.props.end()) return nullptr;
    HANDLE data = it->second;
    w.props.erase(it);
    return data;
  });
}

int GetClassNameW(HWND window, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return 0;
  if (!IsLocal(window)) return CopyOut(RemoteText(window, &winui::WindowInfo::className), out, capacity);
  return WithWindow(window, [&](winui::Window& w) -> int { return CopyOut(w.className, out, capacity); });
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return WithWindow(window, [&](winui::Window& w) -> BOOL {
    // Changes the stored title directly; the window procedure gets no message about it.
    w.title = text ? text : u"";
    return TRUE;
  });
}

int GetWindowTextW(HWND window, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return 0;
  if (!IsLocal(window)) return CopyOut(RemoteText(window, &winui::WindowInfo::title), out, capacity);
  return WithWindow(window, [&](winui::Window& w) -> int { return CopyOut(w.title, out, capacity); });
}

BOOL EnumWindows(WNDENUMPROC visit, LPARAM param) {
  if (!visit) return FALSE;
  std::vector<HWND> windows;
  {
    auto& state = Global();
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& entry : state.windows) windows.push_back(entry.first);
  }
  // The handles were copied so that visit runs without the lock and may create or destroy windows.
  // IsLocal then skips one that an earlier visit has destroyed.
  for (HWND window : windows)
    if (IsLocal(window) && !visit(window, param)) return TRUE;
  // Then the windows of the other processes of the session.
  for (const winui::WindowInfo& other : winui::remote::OtherWindows())
    if (!visit(other.window, param)) break;
  return TRUE;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR title) {
  // A null argument matches anything. Class names are compared without regard to ASCII letter
  // case, titles exactly. Windows of this process are searched first, so one here wins over an
  // equal match elsewhere.
  auto matches = [&](const winui::WindowInfo& w) {
    return (!className || winui::ClassKey(className) == winui::ClassKey(w.className.c_str())) &&
           (!title || w.title == title);
  };
  for (const winui::WindowInfo& w : winui::LocalWindows())
    if (matches(w)) return w.window;
  for (const winui::WindowInfo& w : winui::remote::OtherWindows())
    if (matches(w)) return w.window;
  return nullptr;
}

}  // extern "C"

