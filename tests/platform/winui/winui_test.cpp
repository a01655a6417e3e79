/*
 * Exercises windows, messages, window classes, properties and timers through the Win32-style
 * calls, comparing what a window procedure received with what the test sent. RecordingProc appends
 * to g_seen under g_seenLock, and tests drain that list with TakeSeen, first to drop leftovers and
 * creation messages, later to read what their own calls caused. The fixture registers a class for
 * the running test; tests needing a second thread use LoopThread, which owns its window and pumps
 * messages until WM_QUIT. Such a loop must be told to quit, by WM_USER + 9 or a WM_QUIT posted to
 * the thread, before it is joined.
 */
#include "winui/winui.h"
#include "winui/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "win32/clock.h"
#include "win32/error.h"
#include "win32/thread.h"

namespace {

// One call of the window procedure. The thread is kept so that a test can tell whether the owner
// of the window handled the message.
struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;

// Swapping leaves g_seen empty, so each call returns only what was recorded since the one before.
std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> lock(g_seenLock);
  std::vector<Seen> seen;
  seen.swap(g_seen);
  return seen;
}

LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    // The lock ends with this block: DefWindowProcW or a nested send may enter the procedure again
    // on the same thread, and std::mutex cannot be locked twice.
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.push_back({message, wParam, lParam, GetCurrentThreadId()});
  }
  // The answer depends on wParam, so a sender can tell it from a default 0: 21 gives 42.
  if (message == WM_USER + 1) return static_cast<LRESULT>(wParam * 2);
  if (message == WM_USER + 9) {
    // Ends the loop of the thread running this procedure; the 7 travels as wParam of WM_QUIT into
    // LoopThread::exitCode.
    PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class WinuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_seen is global, so messages recorded by an earlier test are dropped here.
    TakeSeen();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    className_ = u"QvTestWindow_";
    // Widening char by char is enough because a test name is a plain identifier; it keeps the
    // class names of the tests apart.
    for (const char* c = info->name(); *c; ++c) className_.push_back(static_cast<char16_t>(*c));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = className_.c_str();
    ASSERT_NE(0, RegisterClassExW(&wc));
  }
  void TearDown() override { UnregisterClassW(className_.c_str(), nullptr); }

  // The window belongs to the thread that calls this, which is why LoopThread takes a callable and
  // runs it on its own thread.
  HWND MakeWindow(LPVOID param = nullptr) {
    return CreateWindowExW(0, className_.c_str(), u"", WS_POPUP | WS_CAPTION, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           param);
  }

  std::u16string className_;
};

// A thread that owns one hidden window and runs its message loop until WM_QUIT.
struct LoopThread {
  // Fulfilled once creation has returned, so waiting for it also means the creation messages are
  // already in g_seen. A promise hands out its future only once.
  std::promise<HWND> window;
  std::promise<DWORD> id;
  // Written by the loop thread as it ends, so read it only after Join.
  int exitCode = -1;
  std::thread thread;

  explicit LoopThread(WinuiTest* test, std::function<HWND()> make) {
    (void)test;
    // The lambda keeps a pointer to this object, which therefore has to stay in place until the
    // thread is joined.
    thread = std::thread([this, make] {
      id.set_value(GetCurrentThreadId());
      window.set_value(make());
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      exitCode = static_cast<int>(msg.wParam);
    });
  }
  void Join() {
    // The check lets a test join early and the destructor join again.
    if (thread.joinable()) thread.join();
  }
  ~LoopThread() { Join(); }
};

TEST_F(WinuiTest, PostedMessagesReachTheProcedureInOrderOnTheOwningThread) {
  LoopThread loop(this, [this] { return MakeWindow(); });
  HWND window = loop.window.get_future().get();
  const DWORD owner = loop.id.get_future().get();
  ASSERT_NE(nullptr, window);
  TakeSeen();
  // lParam is ten times wParam, so order and both parameters can be checked: the third message
  // must be seen[2] with 3 and 30.
  for (WPARAM i = 1; i <= 5; ++i) ASSERT_TRUE(PostMessageW(window, 1124, i, static_cast<LPARAM>(i * 10)));
  ASSERT_TRUE(PostMessageW(window, WM_USER + 9, 0, 0));
  loop.Join();
  EXPECT_EQ(7, loop.exitCode);
  const auto seen = TakeSeen();
  // Five posted messages plus the quitting one. The window going away with its thread must add no
  // record of its own.
  ASSERT_EQ(6u, seen.size());
  for (WPARAM i = 1; i <= 5; ++i) {
    EXPECT_EQ(1124u, seen[i - 1].message);
    EXPECT_EQ(i, seen[i - 1].wParam);
    EXPECT_EQ(static_cast<LPARAM>(i * 10), seen[i - 1].lParam);
    EXPECT_EQ(owner, seen[i - 1].thread);
  }
  // The thread ended: its window went with it.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessageW(window, 1124, 0, 0));
}

TEST_F(WinuiTest, SentMessagesRunOnTheOwnerAndReturnItsResult) {
  LoopThread loop(this, [this] { return MakeWindow(); });
  HWND window = loop.window.get_future().get();
  const DWORD owner = loop.id.get_future().get();
  TakeSeen();
  // The send returns only after the owner has handled the message, so the record can be read at
  // once without waiting.
  EXPECT_EQ(42, SendMessageW(window, WM_USER + 1, 21, 0));
  auto seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(owner, seen[0].thread);
  PostMessageW(window, WM_USER + 9, 0, 0);
  loop.Join();
  // Sending to a window whose thread has ended gives 0.
  EXPECT_EQ(0, SendMessageW(window, WM_USER + 1, 21, 0));

  // On the owning thread itself the procedure is called directly.
  HWND local = MakeWindow();
  ASSERT_NE(nullptr, local);
  TakeSeen();
  EXPECT_EQ(10, SendMessageW(local, WM_USER + 1, 5, 0));
  seen = TakeSeen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(GetCurrentThreadId(), seen[0].thread);
  EXPECT_TRUE(DestroyWindow(local));
}

LRESULT CALLBACK CreateProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only the two creation messages carry a CREATESTRUCTW in lParam; for others it must not be
  // dereferenced, and mode is 0.
  const int mode = message == WM_NCCREATE || message == WM_CREATE
                       ? *static_cast<int*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams)
                       : 0;
  // Called for its recording only; the result is dropped because the lines below decide the
  // answer.
  RecordingProc(window, message, wParam, lParam);
  if (message == WM_NCCREATE && mode == 1) return FALSE;
  if (message == WM_CREATE && mode == 2) return -1;
  if (message == WM_NCCREATE) return TRUE;
  return 0;
}

TEST_F(WinuiTest, CreationAndDestructionFollowTheProcedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CreateProc;
  wc.lpszClassName = u"QvCreateProbe";
  ASSERT_NE(0, RegisterClassExW(&wc));

  // Refusing WM_NCCREATE stops creation there. Failing WM_CREATE comes later, so the window is
  // also torn down and the procedure sees both destruction messages.
  const struct {
    int mode;
    bool created;
    std::vector<UINT> messages;
  } cases[] = {
      {0, true, {WM_NCCREATE, WM_CREATE}},
      {1, false, {WM_NCCREATE}},
      {2, false, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TakeSeen();
    // A non-const copy, because the creation parameter is a plain void pointer. CreateProc reads
    // it only while CreateWindowExW runs.
    int mode = c.mode;
    HWND window = CreateWindowExW(0, u"qvcreateprobe", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, &mode);
    EXPECT_EQ(c.created, window != nullptr);
    std::vector<UINT> messages;
    for (const auto& s : TakeSeen()) messages.push_back(s.message);
    EXPECT_EQ(c.messages, messages);
    if (window) {
      // Left in the queue on purpose: destroying the window must discard it, which the
      // PeekMessageW below checks.
      PostMessageW(window, 1124, 1, 2);
      ASSERT_TRUE(DestroyWindow(window));
      messages.clear();
      for (const auto& s : TakeSeen()) messages.push_back(s.message);
      EXPECT_EQ((std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}), messages);
      MSG msg;
      EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "messages of a destroyed window are dropped";
      EXPECT_FALSE(IsWindow(window));
    }
  }
  EXPECT_TRUE(UnregisterClassW(u"QvCreateProbe", nullptr));
}

TEST_F(WinuiTest, ClassesAreMatchedWithoutCaseAndRegisteredOnce) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  // The fixture already registered this name in its own case, so registering the upper-case
  // spelling must count as a duplicate.
  std::u16string upper = className_;
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  wc.lpszClassName = upper.c_str();
  EXPECT_EQ(0, RegisterClassExW(&wc));
  EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());
  WNDCLASSEXW found{};
  EXPECT_TRUE(GetClassInfoExW(nullptr, upper.c_str(), &found));
  EXPECT_EQ(reinterpret_cast<void*>(RecordingProc), reinterpret_cast<void*>(found.lpfnWndProc));

  EXPECT_EQ(nullptr, CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_CLASS_DOES_NOT_EXIST, GetLastError());
  EXPECT_FALSE(UnregisterClassW(u"NoSuchClass", nullptr));
}

TEST_F(WinuiTest, WindowDataAndProcedureCanBeReplaced) {
  HWND window = MakeWindow();
  ASSERT_NE(nullptr, window);
  int marker = 0;
  // The call returns the previous value, which is 0 for a new window.
  EXPECT_EQ(0, SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&marker)));
  EXPECT_EQ(reinterpret_cast<LONG_PTR>(&marker), GetWindowLongPtrW(window, GWLP_USERDATA));
  EXPECT_EQ(GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr));
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_EQ(0, GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Set before the loop thread starts, so BouncingProc can read it there without a lock.
HWND g_peer = nullptr;

LRESULT CALLBACK BouncingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Asks the other thread's window while the other thread waits on this one.
  if (message == WM_USER + 2) return SendMessageW(g_peer, WM_USER + 1, wParam, 0) + 1;
  return RecordingProc(window, message, wParam, lParam);
}

TEST_F(WinuiTest, TwoThreadsSendingToEachOtherDoNotWaitForever) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = BouncingProc;
  wc.lpszClassName = u"QvBouncer";
  ASSERT_NE(0, RegisterClassExW(&wc));
  g_peer = MakeWindow();  // owned by this thread
  LoopThread loop(this, [] {
    return CreateWindowExW(0, u"QvBouncer", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  });
  HWND bouncer = loop.window.get_future().get();
  // This thread blocks here while the bouncer sends to g_peer, which this thread owns. The nested
  // message has to be served during the wait, or neither side would return.
  EXPECT_EQ(9 * 2 + 1, SendMessageW(bouncer, WM_USER + 2, 9, 0));
  ASSERT_TRUE(PostThreadMessageW(loop.id.get_future().get(), WM_QUIT, 0, 0));
  loop.Join();
  EXPECT_TRUE(DestroyWindow(g_peer));
  UnregisterClassW(u"QvBouncer", nullptr);
}

TEST_F(WinuiTest, ShowWindowShowsAndHidesAndTellsTheStateBefore) {
  HWND window = MakeWindow();
  HWND visible = CreateWindowExW(0, className_.c_str(), u"", WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindowVisible(visible));
  // The steps run in sequence on one window, so each before equals the previous after. The
  // repeated show and hide prove that ShowWindow returns the earlier state, not success.
  struct Step {
    int command;
    BOOL before;
    BOOL after;
  } steps[] = {{SW_SHOWNORMAL, FALSE, TRUE}, {SW_SHOW, TRUE, TRUE},     {SW_MINIMIZE, TRUE, FALSE},
               {SW_RESTORE, FALSE, TRUE},    {SW_HIDE, TRUE, FALSE},    {SW_HIDE, FALSE, FALSE}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(ShowWindow(window, step.command), step.before);
    EXPECT_EQ(IsWindowVisible(window), step.after);
  }
  EXPECT_TRUE(IsWindowVisible(visible));  // the other window kept its state
  DestroyWindow(window);
  DestroyWindow(visible);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(ShowWindow(window, SW_SHOW));
}

TEST_F(WinuiTest, ScreenSizeIsReportedAndCanBeSet) {
  EXPECT_EQ(1920, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(1080, GetSystemMetrics(SM_CYSCREEN));
  winui::SetScreenSize(1366, 768);
  EXPECT_EQ(1366, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(768, GetSystemMetrics(SM_CYSCREEN));
  // The size outlives the test, so the values asserted at the top are put back.
  winui::SetScreenSize(1920, 1080);
}

}  // namespace

namespace {

TEST_F(WinuiTest, PropertiesTitlesAndClassNamesFindAWindow) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(SetPropW(window, u"install_prop", reinterpret_cast<HANDLE>(100)));
  EXPECT_EQ(GetPropW(window, u"install_prop"), reinterpret_cast<HANDLE>(100));
  EXPECT_EQ(GetPropW(window, u"other"), nullptr);
  EXPECT_TRUE(SetWindowTextW(window, u"Setup"));
  WCHAR text[8] = {};
  // Capacity 4 leaves room for three characters and the terminator.
  EXPECT_EQ(GetWindowTextW(window, text, 4), 3);  // cut to the capacity, terminated
  EXPECT_EQ(std::u16string(text), u"Set");
  EXPECT_EQ(GetClassNameW(window, text, 8), 7);
  EXPECT_EQ(std::u16string(text), className_.substr(0, 7));

  std::u16string lower = className_;
  for (auto& c : lower) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
  EXPECT_EQ(FindWindowW(lower.c_str(), u"Setup"), window);
  EXPECT_EQ(FindWindowW(className_.c_str(), u"Other"), nullptr);

  struct Search {
    HWND found = nullptr;
  } search;
  // A lambda without captures is needed for the callback, so the result goes through LPARAM.
  // Returning FALSE stops the enumeration at the match.
  EnumWindows(
      [](HWND w, LPARAM param) -> BOOL {
        if (GetPropW(w, u"install_prop") != reinterpret_cast<HANDLE>(100)) return TRUE;
        reinterpret_cast<Search*>(param)->found = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  EXPECT_EQ(search.found, window);

  EXPECT_EQ(RemovePropW(window, u"install_prop"), reinterpret_cast<HANDLE>(100));
  EXPECT_EQ(GetPropW(window, u"install_prop"), nullptr);
  DestroyWindow(window);
  EXPECT_FALSE(SetPropW(window, u"install_prop", nullptr));
  EXPECT_EQ(FindWindowW(className_.c_str(), nullptr), nullptr);
}

}  // namespace

namespace {

std::atomic<int> g_procTicks{0};
void CALLBACK CountTick(HWND, UINT message, UINT_PTR, DWORD) {
  if (message == WM_TIMER) ++g_procTicks;
}


// Timers follow the process clock: on the virtual clock a loop thread's WM_TIMER arrives once
// per period the test moves time on, never before; killing the timer ends it, and a timer with
// a procedure runs the procedure instead of the window's.
TEST_F(WinuiTest, TimersArriveThroughTheLoopOnTheProcessClock) {
  // Switched before SetTimer so that the period is measured on the virtual clock.
  qv::clock::UseVirtual();
  HWND window = nullptr;
  LoopThread loop(this, [&] { return window = MakeWindow(); });
  window = loop.window.get_future().get();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(SetTimer(window, 12, 60000, nullptr), 12u);
  // Counts without draining g_seen, so the total grows from round to round.
  auto timerTicks = [] {
    int n = 0;
    std::lock_guard<std::mutex> lock(g_seenLock);
    for (const Seen& seen : g_seen) n += seen.message == WM_TIMER && seen.wParam == 12;
    return n;
  };
  // Time is moved only once the loop thread is waiting on the virtual clock.
  ASSERT_TRUE(qv::clock::WaitForVirtualWaiters(1));
  qv::clock::Advance(59999);
  // The loop thread waits again, the period not yet over.
  for (int i = 0; i < 200 && qv::clock::WaitersOnVirtualClock() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timerTicks(), 0);
  for (int round = 1; round <= 4; ++round) {
    // The first round adds the 1 ms missing from 59999; later rounds add a whole period, so round
    // 4 ends at 240000 ms with four ticks.
    qv::clock::Advance(round == 1 ? 1 : 60000);
    for (int i = 0; i < 2000 && timerTicks() < round; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(timerTicks(), round);
  }
  KillTimer(window, 12);
  EXPECT_FALSE(KillTimer(window, 12));
  // Ten more periods pass with the timer killed; the count taken after the join must still be 4.
  qv::clock::Advance(600000);
  PostMessageW(window, WM_USER + 9, 0, 0);
  loop.Join();
  qv::clock::UseReal();
  EXPECT_EQ(timerTicks(), 4);
}

TEST_F(WinuiTest, ATimerProcedureRunsInPlaceOfTheWindowAndEndsWithTheWindow) {
  HWND window = MakeWindow();
  ASSERT_NE(window, nullptr);
  g_procTicks = 0;
  // Runs on the real clock with a 1 ms period, so the loop below gets its two ticks quickly.
  ASSERT_NE(SetTimer(window, 3, 1, &CountTick), 0u);
  MSG msg;
  while (g_procTicks < 2 && GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  EXPECT_EQ(g_procTicks, 2);
  for (const Seen& seen : TakeSeen()) EXPECT_NE(seen.message, static_cast<UINT>(WM_TIMER));
  // The timer is still set here, so the failing KillTimer shows that destroying the window removed
  // it.
  DestroyWindow(window);
  EXPECT_FALSE(KillTimer(window, 3));
}

}  // namespace
