// Named mutexes, windows and messages between two processes of one session: the test and
// session_peer, a second program started for it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "SessionPeer.h"
#include "win32/error.h"
#include "win32/process.h"
#include "win32/session.h"
#include "win32/sync.h"
#include "win32/textconv.h"
#include "winui/session.h"
#include "winui/winui.h"

namespace {

using qvtest::SessionPeer;

// One message as TestProc got it. For anything but WM_COPYDATA, data is 0 and bytes is empty. The
// bytes are a copy, because the sender's block may be read only while the message is being
// handled.
struct Received {
  UINT message;
  WPARAM wParam;
  ULONG_PTR data;
  std::string bytes;
};
// Global because a window procedure gets no fixture pointer. SetUp empties it, so each test counts
// its messages from index 0.
std::vector<Received> g_received;

// Records what arrives and gives each kind its own result, so that a sender can tell which branch
// answered: 77 for WM_COPYDATA, 40 plus the offset for others, thus 62 for WM_USER + 22. The rest,
// creation messages included, must go to DefWindowProcW or windows of this class could not be
// made.
LRESULT CALLBACK TestProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    g_received.push_back({message, wParam, copy->dwData,
                          std::string(static_cast<const char*>(copy->lpData), copy->cbData)});
    return 77;
  }
  if (message >= WM_USER) {
    g_received.push_back({message, wParam, 0, {}});
    return 40 + static_cast<LRESULT>(message - WM_USER);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Gives each test a freshly registered class, whose procedure is TestProc, and destroys the
// windows made through MakeWindow afterwards.
class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_received.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = u"QvSessionTest";
    RegisterClassExW(&wc);
  }
  void TearDown() override {
    // Windows go first: a class cannot be unregistered while a window of it still exists.
    for (HWND window : windows_) DestroyWindow(window);
    UnregisterClassW(u"QvSessionTest", nullptr);
  }
  HWND MakeWindow(const char16_t* title) {
    HWND window = CreateWindowExW(0, u"QvSessionTest", title, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    windows_.push_back(window);
    return window;
  }
  // Runs this thread's message loop until the peer's line with `prefix` comes.
  static std::string PumpUntil(SessionPeer& peer, const std::string& prefix) {
    // Needed wherever the peer sends to a window of this thread. The peer's send returns only
    // after this thread has handled it, so a plain Expect would leave both sides waiting. Draining
    // the queue therefore alternates with short looks at the pipe. The result is empty after 30
    // seconds; a line holding only the prefix is consumed and counts as none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      std::string line = peer.Expect(prefix, 5);
      if (!line.empty()) return line;
    }
    return {};
  }

  std::vector<HWND> windows_;
};

// ---- Named mutexes

TEST_F(CrossProcessTest, AMutexHeldByAnotherProcessIsSeenHereAndFreedAsItsOwnerLetsGo) {
  struct Case {
    const char* how;
    DWORD expected;
  };
  // Only an explicit release gives a plain WAIT_OBJECT_0. A process that ends as owner abandons
  // the mutex, whether it exits in order or is killed.
  for (const Case& c : {Case{"release", WAIT_OBJECT_0}, Case{"exit", WAIT_ABANDONED}, Case{"kill", WAIT_ABANDONED}}) {
    SCOPED_TRACE(c.how);
    // A name for each case, so that no round can meet the mutex of the one before.
    const std::string name = std::string("Global\\qv-peer-mutex-") + c.how;
    SessionPeer peer;
    ASSERT_TRUE(peer.Running());
    ASSERT_EQ(peer.Ask("mutex " + name, "mutex "), "created");

    // Seen here, held there.
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, qv::Utf8ToUtf16(name).c_str());
    ASSERT_NE(opened, nullptr);
    // Asking for ownership has no effect on a mutex that exists already. The call still returns a
    // handle, so only the last error, read at once, tells the two outcomes apart.
    HANDLE created = CreateMutexW(nullptr, TRUE, qv::Utf8ToUtf16(name).c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);  // the initial ownership was not given
    EXPECT_EQ(WaitForSingleObject(opened, 50), WAIT_TIMEOUT);

    if (std::string(c.how) == "release") {
      EXPECT_EQ(peer.Ask("release " + name, "released "), "1");
    } else if (std::string(c.how) == "exit") {
      // Say rather than Ask, as the proof here is the exit code. Reap also clears the pid, so
      // Running() is false below, just as after Kill.
      peer.Say("exit 3");
      EXPECT_EQ(peer.Reap(), 3);
    } else {
      peer.Kill();
    }
    // An abandoned wait grants ownership too, so the ReleaseMutex below is due in all three cases.
    EXPECT_EQ(WaitForSingleObject(opened, 30000), c.expected);
    // Held here now: the peer, if still there, cannot take it until it is released.
    if (peer.Running()) {
      EXPECT_EQ(peer.Ask("wait " + name + " 0", "waited "), std::to_string(WAIT_TIMEOUT));
    }
    // One release is enough: ownership is counted per successful wait, and the waits that timed
    // out added nothing.
    EXPECT_TRUE(ReleaseMutex(opened));
    if (peer.Running()) {
      EXPECT_EQ(peer.Ask("wait " + name + " 30000", "waited "), std::to_string(WAIT_OBJECT_0));
    }
    CloseHandle(created);
    CloseHandle(opened);
  }
}

TEST_F(CrossProcessTest, AWaitEndsWhenAnotherProcessReleasesTheMutex) {
  HANDLE mine = CreateMutexW(nullptr, TRUE, u"qv-held-here");
  ASSERT_NE(mine, nullptr);
  // Success rather than ERROR_ALREADY_EXISTS shows that the mutex is new, and so that the
  // requested ownership was given.
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  SessionPeer peer;
  ASSERT_EQ(peer.Ask("mutex qv-held-here", "mutex "), "exists");
  // Say, not Ask: the answer can come only after the release below, which this thread still has to
  // make.
  peer.Say("wait qv-held-here 30000");
  EXPECT_EQ(peer.Expect("waited ", 200), "");  // still held here
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_EQ(peer.Expect("waited "), std::to_string(WAIT_OBJECT_0));
  // The peer owns it now. Were this thread still the owner, the wait would succeed at once, since
  // an owner may take its mutex again.
  EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_TIMEOUT);
  CloseHandle(mine);
}

TEST_F(CrossProcessTest, AMutexThatNoProcessHasOpenAnyMoreIsGone) {
  {
    SessionPeer peer;
    ASSERT_EQ(peer.Ask("mutex qv-short-lived", "mutex "), "created");
    // Ends the only process with a handle to the mutex, and returns only once that process is
    // gone, so the next call cannot come too early.
    peer.Kill();
  }
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"qv-short-lived"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A new one, not the abandoned one of the ended process.
  HANDLE fresh = CreateMutexW(nullptr, FALSE, u"qv-short-lived");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // WAIT_ABANDONED here would mean that state of the killed owner had survived under the name.
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);
  ReleaseMutex(fresh);
  CloseHandle(fresh);
}

// A process this one did not start (the peer is spawned directly, not by CreateProcessW):
// its handle from OpenProcess is signaled when it ends, even before anyone reaps it.
TEST_F(CrossProcessTest, AHandleToAProcessStartedElsewhereIsSignaledWhenItEnds) {
  SessionPeer peer;
  ASSERT_TRUE(peer.Running());
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(peer.Pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  peer.Say("exit 4");
  // Must come before Reap: until then the ended child is still a zombie, which is the state this
  // test is about.
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(peer.Reap(), 4);
  CloseHandle(process);
}

// ---- Windows

TEST_F(CrossProcessTest, WindowsOfEachProcessAreFoundByTheOther) {
  SessionPeer peer;
  // The character outside ASCII checks that titles survive the way between the UTF-8 text of the
  // pipe and the UTF-16 of the window calls.
  const HWND theirs = SessionPeer::Handle(peer.Ask("window QvPeerClass Peer-\u2603", "window "));
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(peer.Ask("prop " + SessionPeer::Text(theirs) + " vuv_win_instance 225", "prop "), "1");
  const HWND mine = MakeWindow(u"Here");
  ASSERT_NE(mine, theirs);

  EXPECT_EQ(FindWindowW(u"qvpeerclass", u"Peer-\u2603"), theirs);  // class without regard to case
  EXPECT_EQ(FindWindowW(u"QvPeerClass", nullptr), theirs);
  EXPECT_EQ(FindWindowW(nullptr, u"Peer-\u2603"), theirs);
  EXPECT_EQ(FindWindowW(u"QvPeerClass", u"Other"), nullptr);
  EXPECT_TRUE(IsWindow(theirs));
  DWORD process = 0;
  EXPECT_NE(GetWindowThreadProcessId(theirs, &process), 0u);
  EXPECT_EQ(process, static_cast<DWORD>(peer.Pid()));
  char16_t text[64] = {};
  EXPECT_EQ(GetClassNameW(theirs, text, 64), 11);
  EXPECT_EQ(std::u16string(text), u"QvPeerClass");
  // A buffer of 5 holds 4 characters and the terminator, so the six characters of the title shrink
  // to "Peer".
  EXPECT_EQ(GetWindowTextW(theirs, text, 5), 4);  // cut to the buffer
  EXPECT_EQ(std::u16string(text), u"Peer");
  EXPECT_EQ(GetPropW(theirs, u"vuv_win_instance"), reinterpret_cast<HANDLE>(225));
  EXPECT_EQ(GetPropW(theirs, u"absent"), nullptr);

  struct Seen {
    std::vector<HWND> windows;
  } seen;
  // Only a lambda without captures converts to the callback type, so the list travels through the
  // LPARAM. Returning TRUE keeps the enumeration going.
  EnumWindows([](HWND window, LPARAM param) -> BOOL {
    reinterpret_cast<Seen*>(param)->windows.push_back(window);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&seen));
  // Exactly one: neither missed nor listed twice. Other windows of the session may appear as well.
  EXPECT_EQ(std::count(seen.windows.begin(), seen.windows.end(), theirs), 1);
  EXPECT_EQ(std::count(seen.windows.begin(), seen.windows.end(), mine), 1);

  // And the other way round.
  EXPECT_EQ(peer.Ask("find QvSessionTest Here", "found "), SessionPeer::Text(mine));
  // This thread sits in Expect meanwhile, so the peer has to learn class and title without this
  // thread's message loop running.
  EXPECT_EQ(peer.Ask("info " + SessionPeer::Text(mine), "info "),
            "1 " + std::to_string(getpid()) + " QvSessionTest Here");
}

TEST_F(CrossProcessTest, CopyDataAndNoticesReachTheOtherProcessesProcedureAndTheSenderGetsTheResult) {
  SessionPeer peer;
  const HWND theirs = SessionPeer::Handle(peer.Ask("window QvPeerClass Peer", "window "));
  ASSERT_NE(theirs, nullptr);
  const HWND mine = MakeWindow(u"Here");

  // Every byte value, NULs among them, arrives as it was sent.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  std::string hex;
  // The peer answers with dwData plus the sum of the bytes: 300 + (0 + 1 + ... + 255) = 300 +
  // 32640 = 32940. A lost or altered byte would show in the result.
  LRESULT sum = 300;
  for (unsigned char c : bytes) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
    sum += c;
  }
  COPYDATASTRUCT copy{300, static_cast<DWORD>(bytes.size()), bytes.data()};
  EXPECT_EQ(SendMessageW(theirs, WM_COPYDATA, reinterpret_cast<WPARAM>(mine), reinterpret_cast<LPARAM>(&copy)), sum);
  EXPECT_EQ(peer.Expect("copydata "), SessionPeer::Text(mine) + " 300 " + hex);
  // Without bytes the sum is dwData alone, 12, and the peer prints "-" in place of the hex digits.
  COPYDATASTRUCT empty{12, 0, nullptr};
  EXPECT_EQ(SendMessageW(theirs, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 12);
  EXPECT_EQ(peer.Expect("copydata "), "0 12 -");

  // Plain notices carry their numbers.
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 104, 5, 7), 17);
  EXPECT_EQ(peer.Expect("message "), std::to_string(WM_USER + 104) + " 5 7");
  // A post returns without the receiver's result, so the peer's line is the only proof of arrival.
  EXPECT_TRUE(PostMessageW(theirs, WM_USER + 105, 1, 0));
  EXPECT_EQ(peer.Expect("message "), std::to_string(WM_USER + 105) + " 1 0");

  // From there to here: the procedure runs on this thread's message loop.
  peer.Say("copydata " + SessionPeer::Text(mine) + " 10 00ff41");
  EXPECT_EQ(PumpUntil(peer, "sent "), "77");
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].message, static_cast<UINT>(WM_COPYDATA));
  EXPECT_EQ(g_received[0].wParam, reinterpret_cast<WPARAM>(theirs));
  EXPECT_EQ(g_received[0].data, 10u);
  // The explicit length keeps the leading NUL, and the split literal stops \xff from taking the A
  // as a further hex digit.
  EXPECT_EQ(g_received[0].bytes, std::string("\0\xff" "A", 3));
  peer.Say("post " + SessionPeer::Text(mine) + " " + std::to_string(WM_USER + 3) + " 9 0");
  EXPECT_EQ(peer.Expect("posted "), "1");
  MSG message;
  // Takes the posted message straight from the queue without dispatching it, so TestProc does not
  // see it and g_received stays at one entry.
  ASSERT_TRUE(GetMessageW(&message, mine, 0, 0));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_USER + 3));
  EXPECT_EQ(message.wParam, 9u);
}

TEST_F(CrossProcessTest, TheReceiversCopyOfTheBytesOutlivesAnEarlyReply) {
  SessionPeer peer;
  const HWND theirs = SessionPeer::Handle(peer.Ask("window QvPeerClass Peer", "window "));
  // Taken before the send and let go only after it has returned, so that the peer's procedure can
  // be held up between its reply and its use of the bytes.
  HANDLE gate = CreateMutexW(nullptr, TRUE, u"qv-gate");
  ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
  const std::string bytes(4000, 'x');
  COPYDATASTRUCT copy{99, static_cast<DWORD>(bytes.size()), const_cast<char*>(bytes.data())};
  // Answered by ReplyMessage while the procedure still runs.
  EXPECT_EQ(SendMessageW(theirs, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 99 + 4000 * 'x');
  EXPECT_TRUE(ReleaseMutex(gate));
  std::string hex;
  // 'x' is 0x78, so the expected line has 8000 hex digits. That is more than one 4096-byte read of
  // the pipe, and Expect has to join the pieces.
  for (int i = 0; i < 4000; ++i) hex += "78";
  EXPECT_EQ(peer.Expect("copydata "), "0 99 " + hex);
  CloseHandle(gate);
}

TEST_F(CrossProcessTest, ASenderHandlesWhatIsSentBackToItWhileItWaits) {
  SessionPeer peer;
  const HWND theirs = SessionPeer::Handle(peer.Ask("window QvPeerClass Peer", "window "));
  const HWND mine = MakeWindow(u"Here");
  // The peer's procedure sends WM_USER+22 to this window before it answers.
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 21, reinterpret_cast<WPARAM>(mine), 0), 40 + 22 + 1);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].message, static_cast<UINT>(WM_USER + 22));
}

TEST_F(CrossProcessTest, TheForegroundWindowIsOneForTheWholeSession) {
  SessionPeer peer;
  const HWND theirs = SessionPeer::Handle(peer.Ask("window QvPeerClass Peer", "window "));
  const HWND mine = MakeWindow(u"Here");
  EXPECT_TRUE(SetForegroundWindow(theirs));
  EXPECT_EQ(GetForegroundWindow(), theirs);
  EXPECT_EQ(peer.Ask("foreground", "foreground "), SessionPeer::Text(theirs));
  peer.Say("front " + SessionPeer::Text(mine));
  EXPECT_EQ(peer.Expect("front "), "1");
  EXPECT_EQ(GetForegroundWindow(), mine);
  // Brings the peer's window back to the front, so that the kill takes away the foreground window
  // itself and not one behind it.
  EXPECT_TRUE(SetForegroundWindow(theirs));
  peer.Kill();
  EXPECT_EQ(GetForegroundWindow(), nullptr);  // the window at the front went with its process
  EXPECT_FALSE(SetForegroundWindow(theirs));
}

TEST_F(CrossProcessTest, TheWindowsOfAnEndedProcessVanish) {
  for (const char* how : {"killed", "ended while handling a sent message"}) {
    SCOPED_TRACE(how);
    SessionPeer peer;
    const HWND theirs = SessionPeer::Handle(peer.Ask("window QvDoomed Doomed", "window "));
    ASSERT_TRUE(IsWindow(theirs));
    ASSERT_EQ(FindWindowW(u"QvDoomed", nullptr), theirs);
    // Kept now because Kill and Reap both reset the peer's pid to 0, and the session entry is
    // looked up by it at the end.
    const pid_t process = peer.Pid();
    if (std::string(how) == "killed") {
      peer.Kill();
    } else {
      EXPECT_EQ(SendMessageW(theirs, WM_USER + 20, 0, 0), 0);  // answered by the end, not a time-out
      // Code 9 shows that the process exited by itself inside the handler; for death by a signal
      // Reap gives -1.
      EXPECT_EQ(peer.Reap(), 9);
    }
    EXPECT_FALSE(IsWindow(theirs));
    EXPECT_EQ(GetWindowThreadProcessId(theirs, nullptr), 0u);
    EXPECT_EQ(FindWindowW(u"QvDoomed", nullptr), nullptr);
    // From here on the handle is stale: posting must fail with an error, while a send and a
    // property lookup just give 0 and null.
    EXPECT_FALSE(PostMessageW(theirs, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageW(theirs, WM_USER + 1, 0, 0), 0);
    EXPECT_EQ(GetPropW(theirs, u"vuv_win_instance"), nullptr);
    // Its entry in the session is gone as well.
    const std::string entry = qv::win32::SessionFolder() + "/windows/" + std::to_string(process);
    EXPECT_NE(access(entry.c_str(), F_OK), 0);
  }
}

}  // namespace
