// The hyperlink control: what it draws as the pointer comes and goes, and how it opens its
// address, by the shell or, where no program takes addresses, by the web-page program's
// command from the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/notify.h"
#include "testkit/TempFolder.h"
#include "updater/ui/HyperLink.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/textconv.h"

namespace fs = std::filesystem;

namespace rnv {
namespace {

TEST(HyperLinkTest, BrowserCommandTakesTheAddressInPlaceOfItsPercentOne) {
  struct Case {
    const char* command;
    const char* expected;
  } cases[] = {
      {"\"C:\\b\\browser.exe\" -- \"%1\" --tail", "\"C:\\b\\browser.exe\" --  http://x/?a=1"},
      {"browser.exe %1 --tail \"%1\"", "browser.exe %1 --tail  http://x/?a=1"},  // the quoted one first
      {"browser.exe -url %1 --tail", "browser.exe -url  http://x/?a=1"},
      {"browser.exe", "browser.exe http://x/?a=1"},
      {"", " http://x/?a=1"},
  };
  // The command is cut at the placeholder, whatever follows it is dropped, and a space and the
  // address are added. That is why two spaces appear where the command already had one before the
  // placeholder, and why "--tail" is missing. Without a placeholder the whole command is kept.
  for (const Case& c : cases) EXPECT_EQ(BrowserCommandFor(c.command, "http://x/?a=1"), c.expected) << c.command;
}

TEST(HyperLinkTest, HoverColourOnlyWhileThePointerIsOverTheLink) {
  DlgControl control;
  control.text = "Click here";
  CHyperLink link;
  // The first colour shows at rest and the third under the pointer; the checks below do not meet
  // the second.
  link.SetColours(Rgb(251, 134, 56), Rgb(85, 26, 139), Rgb(255, 0, 0));
  link.Subclass(&control);
  EXPECT_EQ(link.Url(), "Click here");  // no address yet: the text stands for it
  link.AssignUrl("http://down.example/");
  EXPECT_EQ(link.TooltipText(), "http://down.example/");
  EXPECT_TRUE(link.TooltipActive());
  EXPECT_EQ(link.TextColour(), Rgb(251, 134, 56));
  link.OnMouseMove();
  EXPECT_EQ(link.TextColour(), Rgb(255, 0, 0));
  link.OnMouseLeave();
  EXPECT_EQ(link.TextColour(), Rgb(251, 134, 56));
  EXPECT_FALSE(link.TooltipActive());
  // Assigning an address changes where the link leads, not the text the control already had.
  EXPECT_EQ(control.text, "Click here");

  // A click that opens the address ends the hover at once.
  qv::shell::ClearOpenedAddresses();
  // The list of opened addresses is shared by the process, so it is emptied before the click and
  // again after the checks.
  link.OnMouseMove();
  link.OnClicked();
  EXPECT_FALSE(link.PointerOver());
  ASSERT_EQ(qv::shell::OpenedAddresses().size(), 1u);
  EXPECT_EQ(qv::shell::OpenedAddresses()[0].address, u"http://down.example/");
  qv::shell::ClearOpenedAddresses();
}

TEST(HyperLinkTest, ALinkWithoutAddressOrTextShowsNothingAndIgnoresClicks) {
  DlgControl control;
  CHyperLink link;
  link.Subclass(&control);
  EXPECT_EQ(control.text, "");
  qv::shell::ClearOpenedAddresses();
  link.OnClicked();
  EXPECT_TRUE(qv::shell::OpenedAddresses().empty());

  // A control without text shows its address.
  DlgControl bare;
  CHyperLink addressed;
  // The address is given before the control is attached, so Subclass finds an empty text and fills
  // it in.
  addressed.AssignUrl("http://home.example/");
  addressed.Subclass(&bare);
  EXPECT_EQ(bare.text, "http://home.example/");
}

// Makes the shell refuse addresses, which leaves OpenUrl with the registry, here kept in the
// test's folder. Both settings hold for the whole process, so TearDown must undo them for later
// tests.
class BrowserCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::registry::SetRoot((root.path() / "registry").string());
    qv::shell::SetAddressHandler(false);  // no program takes addresses
  }
  void TearDown() override {
    qv::shell::SetAddressHandler(true);
    qv::registry::SetRoot("");
  }
  static void SetDefault(const std::u16string& path, const std::u16string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A null name writes the key's default value. The size is in bytes and counts the NUL:
    // "qvhtmlfile" gives 11 * 2 = 22.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  testkit::TempFolder root{"rnv-link"};
};

TEST_F(BrowserCommandTest, TheWebPageProgramOpensTheAddressWhenTheShellCannot) {
  EXPECT_FALSE(CHyperLink::OpenUrl("http://home.example/"));  // no web-page program either

  const fs::path out = root.path() / "browser-args";
  const fs::path browser = root.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".part'\nmv '"
                         << out.string() << ".part' '" << out.string() << "'\n";
  chmod(browser.c_str(), 0755);
  // The command is found in two steps: the default value of ".htm" names a class, and that class's
  // open command holds the program.
  SetDefault(u".htm", u"qvhtmlfile");
  SetDefault(u"qvhtmlfile\\shell\\open\\command", qv::Utf8ToUtf16(browser.string()) + u" -new \"%1\" -rest");
  ASSERT_TRUE(CHyperLink::OpenUrl("http://home.example/?a=1"));
  // The program runs on its own after OpenUrl returns, so its output is awaited for up to 30
  // seconds.
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) usleep(10000);
  std::ifstream in(out);
  std::stringstream args;
  args << in.rdbuf();
  // "-rest" stood after the placeholder and is cut off; the doubled space before the address makes
  // no extra argument.
  EXPECT_EQ(args.str(), "-new\nhttp://home.example/?a=1\n");
}

}  // namespace
}  // namespace rnv
