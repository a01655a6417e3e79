// The system menu, registered messages, modal dialogs and ReplyMessage of the window stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "testkit/ChildProcess.h"
#include "winui/dialog.h"
#include "winui/menu.h"
#include "winui/winui.h"

namespace {

class WindowClass {
 public:
  WindowClass(const char16_t* name, WNDPROC proc) : name_(name) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    RegisterClassExW(&wc);
  }
  ~WindowClass() { UnregisterClassW(name_, nullptr); }
  HWND Make() const { return CreateWindowExW(0, name_, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr); }

 private:
  const char16_t* name_;
};

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

std::u16string MenuText(HMENU menu, UINT item, UINT flags) {
  char16_t text[64] = {};
  GetMenuStringW(menu, item, text, 64, flags);
  return text;
}

TEST(RegisteredMessageTest, OneNumberPerNameWhateverItsCase) {
  const UINT taskbar = RegisterWindowMessageW(u"TaskbarCreated");
  EXPECT_GE(taskbar, 0xC000u);
  EXPECT_LE(taskbar, 0xFFFFu);
  EXPECT_EQ(RegisterWindowMessageW(u"taskbarcreated"), taskbar);
  const UINT other = RegisterWindowMessageW(u"QvOtherMessage");
  EXPECT_NE(other, taskbar);
  EXPECT_GE(other, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u""), 0u);
  EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
}

// Every process of the session gives a name the same number, whatever order the names
// were registered in there.
TEST(RegisteredMessageTest, ProcessesOfTheSessionAgreeOnTheNumbers) {
  RegisterWindowMessageW(u"QvFirstHere");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const UINT numbers[2] = {RegisterWindowMessageW(u"QvSecondName"), RegisterWindowMessageW(u"QvThirdName")};
    _exit(write(pipeEnds[1], numbers, sizeof numbers) == sizeof numbers ? 0 : 1);
  }
  close(pipeEnds[1]);
  UINT theirs[2] = {};
  ASSERT_EQ(read(pipeEnds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  close(pipeEnds[0]);
  EXPECT_TRUE(testkit::EndedCleanly(testkit::Reap(child, std::chrono::seconds(30))));
  const UINT third = RegisterWindowMessageW(u"QVTHIRDNAME");  // here registered first
  EXPECT_EQ(RegisterWindowMessageW(u"QvSecondName"), theirs[0]);
  EXPECT_EQ(third, theirs[1]);
  EXPECT_NE(theirs[0], theirs[1]);
}

TEST(SystemMenuTest, ItemsAppendedAfterTheDialogItemsAndRevert) {
  WindowClass windows(u"QvMenuWindow", &PlainProc);
  HWND window = windows.Make();
  HMENU menu = GetSystemMenu(window, FALSE);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(GetSystemMenu(window, FALSE), menu);  // one menu per window
  const int first = GetMenuItemCount(menu);
  ASSERT_EQ(first, 2);
  EXPECT_EQ(GetMenuItemID(menu, 0), SC_MOVE);
  EXPECT_EQ(GetMenuItemID(menu, 1), SC_CLOSE);

  ASSERT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 99, u"ignored"));
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 16, u"About(&A)..."));
  EXPECT_EQ(GetMenuItemCount(menu), first + 2);
  EXPECT_EQ(GetMenuItemID(menu, first), 0u);  // a separator has no command
  EXPECT_EQ(MenuText(menu, first, MF_BYPOSITION), u"");
  EXPECT_EQ(GetMenuItemID(menu, first + 1), 16u);
  EXPECT_EQ(MenuText(menu, 16, MF_BYCOMMAND), u"About(&A)...");
  EXPECT_EQ(MenuText(menu, first + 1, MF_BYPOSITION), u"About(&A)...");
  EXPECT_EQ(GetMenuItemID(menu, first + 2), static_cast<UINT>(-1));
  EXPECT_EQ(GetMenuStringW(menu, 17, nullptr, 0, MF_BYCOMMAND), 0);

  EXPECT_EQ(GetSystemMenu(window, TRUE), nullptr);
  EXPECT_EQ(GetMenuItemCount(menu), first);
  EXPECT_FALSE(AppendMenuW(reinterpret_cast<HMENU>(0x1234), MF_STRING, 1, u"x"));

  DestroyWindow(window);
  EXPECT_EQ(GetSystemMenu(window, FALSE), nullptr);
}

struct AboutState {
  LPARAM initParam = 0;
  int commands = 0;
};

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  static AboutState* state = nullptr;
  if (message == WM_INITDIALOG) {
    state = reinterpret_cast<AboutState*>(lParam);
    state->initParam = lParam;
    SetWindowTextW(dialog, u"About");
    SetDlgItemTextW(dialog, 1006, u"Name 1.2.3.4");
    return TRUE;
  }
  if (message == WM_COMMAND) {
    ++state->commands;
    EndDialog(dialog, static_cast<INT_PTR>(wParam & 0xFFFF) + 100);
    return TRUE;
  }
  return FALSE;
}

// The dialog is met through the shown hook while its modal loop runs; how it is answered
// decides the result.
TEST(DialogTest, ModalLoopRunsUntilTheProcedureEndsTheDialog) {
  std::thread ender;  // ends the third dialog while its loop waits for messages
  struct Case {
    const char* name;
    std::function<void(HWND)> answer;
    INT_PTR result;
  } cases[] = {
      {"ok posted", [](HWND dialog) { PostMessageW(dialog, WM_COMMAND, IDOK, 0); }, 101},
      {"closed", [](HWND dialog) { PostMessageW(dialog, WM_CLOSE, 0, 0); }, 102},  // becomes IDCANCEL
      {"ended from another thread", [&](HWND dialog) { ender = std::thread([dialog] { EndDialog(dialog, 7); }); }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AboutState state;
    HWND seen = nullptr;
    int templateId = -1;
    std::u16string title, line, missing = u"unset";
    winui::SetDialogShownHook([&](HWND dialog, int id) {
      seen = dialog;
      templateId = id;
      char16_t text[64] = {};
      GetWindowTextW(dialog, text, 64);
      title = text;
      GetDlgItemTextW(dialog, 1006, text, 64);
      line = text;
      EXPECT_EQ(GetDlgItemTextW(dialog, 1, text, 64), 0u);
      missing = text;
      c.answer(dialog);
    });
    const INT_PTR result =
        DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, &AboutProc, reinterpret_cast<LPARAM>(&state));
    winui::SetDialogShownHook(nullptr);
    if (ender.joinable()) ender.join();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(state.initParam, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(templateId, 100);
    EXPECT_EQ(title, u"About");
    EXPECT_EQ(line, u"Name 1.2.3.4");
    EXPECT_EQ(missing, u"");
    EXPECT_FALSE(IsWindow(seen));  // the dialog window is gone once it returns
    EXPECT_FALSE(EndDialog(seen, 0));
  }
}

TEST(DialogTest, QuitEndsTheModalLoopAndReachesTheOuterLoop) {
  AboutState state;
  winui::SetDialogShownHook([](HWND, int) { PostQuitMessage(5); });
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(100), nullptr, &AboutProc, reinterpret_cast<LPARAM>(&state)),
            0);
  winui::SetDialogShownHook(nullptr);
  EXPECT_EQ(state.commands, 0);
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 5u);
}

// ReplyMessage lets the sender go on while the handler is still busy: here the handler
// waits for the sender to have its answer, which without the early reply never comes.
std::atomic<bool> g_senderGotAnswer{false};
std::atomic<int> g_replyResults{0};

LRESULT CALLBACK ReplyingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 1) {
    if (ReplyMessage(41)) g_replyResults |= 1;
    if (ReplyMessage(42)) g_replyResults |= 2;  // a second reply is no reply
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_senderGotAnswer && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 99;  // not looked at any more
  }
  if (message == WM_USER + 2) return ReplyMessage(1) ? 1 : 2;
  if (message == WM_USER + 3) {
    g_replyResults |= ReplyMessage(1) ? 4 : 8;
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(ReplyMessageTest, TheSenderHasItsAnswerBeforeTheHandlerEnds) {
  WindowClass windows(u"QvReplyWindow", &ReplyingProc);
  std::promise<HWND> made;
  std::thread owner([&] {
    made.set_value(windows.Make());
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0)) DispatchMessageW(&message);
  });
  HWND window = made.get_future().get();
  EXPECT_EQ(SendMessageW(window, WM_USER + 1, 0, 0), 41);
  g_senderGotAnswer = true;
  // A posted message has no sender to answer.
  PostMessageW(window, WM_USER + 3, 0, 0);
  owner.join();
  EXPECT_EQ(g_replyResults.load(), 1 | 8);  // one reply only; none for the posted message
  // Nor has a message the thread sends to its own window.
  HWND own = windows.Make();
  EXPECT_EQ(SendMessageW(own, WM_USER + 2, 0, 0), 2);
  DestroyWindow(own);
}

}  // namespace
