// The notification area and the opening of addresses of the shell stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/notify.h"
#include "win32/process.h"

namespace {

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

// Gives each test a hidden window of its own to hang icons on. Icons outlive their window here, so
// TearDown has to delete them itself.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = u"QvNotifyWindow";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, u"QvNotifyWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    NOTIFYICONDATAW data = Data(0);
    // The tests use no ids but 1 and 2. Deleting one that was never added merely fails, and that
    // result is ignored.
    for (UINT id : {1u, 2u}) {
      data.uID = id;
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // The window goes before its class, since a class with a living window cannot be unregistered.
    DestroyWindow(window);
    UnregisterClassW(u"QvNotifyWindow", nullptr);
  }
  // Builds a zeroed record for icon 1 of the test window. Fields a test leaves alone are therefore
  // empty, and text copied in without a terminator still ends.
  NOTIFYICONDATAW Data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = flags;
    return data;
  }
  // The icon list is shared by the whole process, so icons of other windows are filtered out
  // before anything is counted.
  std::vector<qv::shell::NotifyIcon> Mine() const {
    std::vector<qv::shell::NotifyIcon> icons = qv::shell::NotifyIcons();
    icons.erase(std::remove_if(icons.begin(), icons.end(), [&](const auto& icon) { return icon.window != window; }),
                icons.end());
    return icons;
  }

  HWND window = nullptr;
};

// Copies the characters without a terminator and relies on the field being zeroed. The text must
// not be longer than N.
template <size_t N>
void Put(WCHAR (&field)[N], const std::u16string& text) {
  std::copy(text.begin(), text.end(), field);
}

TEST_F(NotifyTest, IconsAreAddedChangedAndDeletedByTheirFlags) {
  const HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(131));
  NOTIFYICONDATAW data = Data(NIF_ICON | NIF_MESSAGE | NIF_TIP);
  data.hIcon = icon;
  data.uCallbackMessage = WM_USER + 101;
  Put(data.szTip, u"Checking");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // Window and id together name an icon, so a second add with both unchanged is refused and the
  // count stays at one.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));  // the same icon twice
  ASSERT_EQ(Mine().size(), 1u);
  EXPECT_EQ(Mine()[0].icon, icon);
  EXPECT_EQ(Mine()[0].callbackMessage, WM_USER + 101);
  EXPECT_EQ(Mine()[0].tip, u"Checking");
  EXPECT_EQ(Mine()[0].balloon, u"");

  // Only the flagged fields count: the tip stays while the balloon changes.
  data = Data(NIF_INFO);
  // NIF_TIP is not set in this record, so this text must be ignored and "Checking" must remain.
  Put(data.szTip, u"not flagged");
  Put(data.szInfo, u"Ready");
  Put(data.szInfoTitle, u"Update");
  data.uTimeout = 300000;
  data.dwInfoFlags = NIIF_INFO;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_EQ(Mine()[0].tip, u"Checking");
  EXPECT_EQ(Mine()[0].balloon, u"Ready");
  EXPECT_EQ(Mine()[0].balloonTitle, u"Update");
  EXPECT_EQ(Mine()[0].balloonTimeout, 300000u);
  EXPECT_EQ(Mine()[0].balloonFlags, static_cast<DWORD>(NIIF_INFO));

  // A tip that fills its field without an end is read to the field's end, never beyond.
  data = Data(NIF_TIP);
  std::fill(std::begin(data.szTip), std::end(data.szTip), u'x');
  std::fill(std::begin(data.szInfo), std::end(data.szInfo), u'y');
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  // All 128 characters of szTip are text here, which leaves no terminator to stop at.
  EXPECT_EQ(Mine()[0].tip, std::u16string(128, u'x'));

  // Id 2 was never added for this window, so there is nothing to change or delete.
  data.uID = 2;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
  data.uID = 1;
  // A size of 8 is smaller than the record. The delete is refused although window and id match,
  // and the icon must still be there for the delete with the right size below.
  data.cbSize = 8;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
  data.cbSize = sizeof data;
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_TRUE(Mine().empty());
}

TEST_F(NotifyTest, AnIconOfAWindowThatIsGoneIsRefusedButOneLeftBehindStays) {
  HWND gone = CreateWindowExW(0, u"QvNotifyWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  NOTIFYICONDATAW data = Data(NIF_ICON);
  data.hWnd = gone;
  data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(131));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  DestroyWindow(gone);
  // As on the desktop, an icon nobody deleted stays behind its window.
  const auto icons = qv::shell::NotifyIcons();
  EXPECT_EQ(std::count_if(icons.begin(), icons.end(), [&](const auto& icon) { return icon.window == gone; }), 1);
  // The handle of a destroyed window still works as a key for deleting, though no longer for
  // adding.
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  data.uID = 2;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
}

TEST_F(NotifyTest, ARestartedTaskbarIsEmptyAndTellsEveryWindow) {
  NOTIFYICONDATAW data = Data(NIF_ICON);
  data.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(131));
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  qv::shell::RestartTaskbar();
  EXPECT_TRUE(Mine().empty());
  MSG message;
  // The announcement is posted, so it waits in the window's queue until it is fetched. Its number
  // is assigned at run time, and registering the same name again returns the same number.
  ASSERT_TRUE(PeekMessageW(&message, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, RegisterWindowMessageW(u"TaskbarCreated"));
}

TEST(AddressTest, AddressesAreRecordedNeverStarted) {
  qv::shell::ClearOpenedAddresses();
  auto open = [](const char16_t* verb, const char16_t* file) {
    // ShellExecuteW returns its status as a handle: values above 32 mean success, lower ones are
    // error codes.
    return reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, verb, file, nullptr, nullptr, SW_SHOW));
  };
  EXPECT_GT(open(u"open", u"http://www.example.com/a?b=c"), 32);
  EXPECT_GT(open(nullptr, u"mailto:someone@example.com"), 32);
  // Only the verb stands in the way here, since a web address with the open verb was accepted
  // above.
  EXPECT_EQ(open(u"runas", u"https://www.example.com/"), SE_ERR_NOASSOC);
  // A drive path is no address: it is looked for as a file.
  EXPECT_EQ(open(u"open", u"C:\\no\\such\\program.exe"), SE_ERR_FNF);
  qv::shell::SetAddressHandler(false);
  EXPECT_EQ(open(u"open", u"http://www.example.com/"), SE_ERR_NOASSOC);
  // The handler switch is shared state, so it is turned back on for whatever runs next.
  qv::shell::SetAddressHandler(true);
  const auto opened = qv::shell::OpenedAddresses();
  // Five calls were made and two succeeded. The wrong verb, the missing file and the call without
  // a handler leave no record.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].verb, u"open");
  EXPECT_EQ(opened[0].address, u"http://www.example.com/a?b=c");
  EXPECT_EQ(opened[0].showCommand, SW_SHOW);
  // The call passed no verb; it is recorded as the default one.
  EXPECT_EQ(opened[1].verb, u"open");
  EXPECT_EQ(opened[1].address, u"mailto:someone@example.com");
  qv::shell::ClearOpenedAddresses();
  EXPECT_TRUE(qv::shell::OpenedAddresses().empty());
}

}  // namespace
