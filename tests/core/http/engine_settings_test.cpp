// The test settings of eimtest.ini as the library reads them: kept between look-ups, and
// read again whenever the file is rewritten, replaced or removed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/http/CurlRequest.h"
#include "core/http/EngineSettings.h"
#include "win32/ini.h"
#include "win32/textconv.h"

namespace {

using namespace wirelane;
namespace fs = std::filesystem;

class EngineSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("engine-settings-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    setenv("QV_APP_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QV_APP_DIR");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path File() const { return folder_ / "eimtest.ini"; }
  void WriteInPlace(const std::string& text) const { std::ofstream(File(), std::ios::trunc) << text; }
  void Replace(const std::string& text) const {
    const fs::path next = folder_ / "eimtest.next";
    std::ofstream(next) << text;
    fs::rename(next, File());
  }
  static std::string Text(const char16_t* section, const char16_t* key, int32_t capacity = 64) {
    char16_t out[64] = {u'x'};
    const int32_t count = NWO_ReadTestString(section, key, out, capacity);
    const std::string text = qv::Utf16ToUtf8(qv::WideView(out));
    EXPECT_EQ(static_cast<size_t>(count), qv::Utf8ToUtf16(text).size());
    return text;
  }

  fs::path folder_;
};

// Every change of the file between two look-ups, each of the same size as the text before
// it, so that only the file's times or inode can tell it changed.
TEST_F(EngineSettingsTest, EachChangeOfTheFileIsSeenByTheNextLookUp) {
  WriteInPlace("[SERVER]\nconnect_mode=1\nmain_control=aaaa\n");
  EXPECT_EQ(NWO_ReadTestInt(u"SERVER", u"connect_mode", 0), 1);
  EXPECT_EQ(Text(u"SERVER", u"main_control"), "aaaa");
  EXPECT_EQ(NWO_ReadTestInt(u"SERVER", u"connect_mode", 0), 1);

  struct Step {
    const char* what;
    bool replace;
    const char* text;
    int32_t mode;
    const char* control;
  } const steps[] = {
      {"rewritten in place", false, "[SERVER]\nconnect_mode=2\nmain_control=bbbb\n", 2, "bbbb"},
      {"rewritten again at once", false, "[SERVER]\nconnect_mode=3\nmain_control=cccc\n", 3, "cccc"},
      {"replaced by another file", true, "[SERVER]\nconnect_mode=4\nmain_control=dddd\n", 4, "dddd"},
      {"replaced again at once", true, "[SERVER]\nconnect_mode=5\nmain_control=eeee\n", 5, "eeee"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.replace ? Replace(step.text) : WriteInPlace(step.text);
    EXPECT_EQ(NWO_ReadTestInt(u"SERVER", u"connect_mode", 0), step.mode);
    EXPECT_EQ(Text(u"SERVER", u"main_control"), step.control);
  }
  // Written through the profile functions, as the application's own settings are.
  ASSERT_TRUE(WritePrivateProfileStringW(u"SERVER", u"connect_mode", u"6", qv::Utf8ToUtf16(File().string()).c_str()));
  EXPECT_EQ(NWO_ReadTestInt(u"SERVER", u"connect_mode", 0), 6);

  fs::remove(File());
  EXPECT_EQ(NWO_ReadTestInt(u"SERVER", u"connect_mode", 7), 7);
  EXPECT_EQ(Text(u"SERVER", u"main_control"), "");
}

// A kept answer is the one the file gives for the same question: defaults, missing keys,
// and texts cut to the capacity asked with.
TEST_F(EngineSettingsTest, KeptAnswersAreTheFilesOwn) {
  WriteInPlace("[TEST]\nnumber=0x10\nname=abcdefgh\nempty=\n");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "read" : "kept");
    EXPECT_EQ(NWO_ReadTestInt(u"TEST", u"number", 3), 16);
    EXPECT_EQ(NWO_ReadTestInt(u"TEST", u"missing", 3), 3);
    EXPECT_EQ(NWO_ReadTestInt(u"TEST", u"missing", 9), 9);
    EXPECT_EQ(NWO_ReadTestInt(u"TEST", u"empty", 4), 4);
    EXPECT_EQ(Text(u"TEST", u"name"), "abcdefgh");
    EXPECT_EQ(Text(u"TEST", u"name", 4), "abc");
    EXPECT_EQ(Text(u"TEST", u"missing"), "");
  }
  // Another application folder is another file.
  const fs::path other = folder_ / "other";
  fs::create_directories(other);
  std::ofstream(other / "eimtest.ini") << "[TEST]\nnumber=5\n";
  setenv("QV_APP_DIR", other.c_str(), 1);
  EXPECT_EQ(NWO_ReadTestInt(u"TEST", u"number", 3), 5);
}

// The close keeps each of its own bounds unless a test shortens them; the setting never
// lengthens one.
TEST_F(EngineSettingsTest, TheCloseWaitsTheirOwnBoundsUnlessATestShortensThem) {
  using std::chrono::milliseconds;
  EXPECT_EQ(NWO_CloseWait(milliseconds(5000)), milliseconds(5000));
  EXPECT_EQ(NWO_CloseWait(milliseconds(10000)), milliseconds(10000));
  WriteInPlace("[TEST]\nclose_wait_ms=0\n");
  EXPECT_EQ(NWO_CloseWait(milliseconds(5000)), milliseconds(5000));
  WriteInPlace("[TEST]\nclose_wait_ms=2000\n");
  EXPECT_EQ(NWO_CloseWait(milliseconds(5000)), milliseconds(2000));
  EXPECT_EQ(NWO_CloseWait(milliseconds(10000)), milliseconds(2000));
  EXPECT_EQ(NWO_CloseWait(milliseconds(1000)), milliseconds(1000));
}

// The transfers' bounds as the test settings set them: a value shortens its bound, and one
// past the bound, 0 or below keeps the bound.
TEST_F(EngineSettingsTest, TheTestSettingsShortenTheTransferBoundsAndNeverLengthenThem) {
  struct Case {
    const char* setting;
    int32_t stallSeconds;
    long connectSeconds;
  };
  const Case cases[] = {
      {"", kStalledTransferSeconds, kFileConnectSeconds},
      {"stall_seconds=0\nfile_connect_seconds=0\n", kStalledTransferSeconds, kFileConnectSeconds},
      {"stall_seconds=-5\nfile_connect_seconds=-5\n", kStalledTransferSeconds, kFileConnectSeconds},
      {"stall_seconds=3\nfile_connect_seconds=2\n", 3, 2},
      {"stall_seconds=3600\nfile_connect_seconds=3600\n", kStalledTransferSeconds, kFileConnectSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    WriteInPlace(std::string("[TEST]\n") + c.setting);
    EXPECT_EQ(NWO_TransferStallSeconds(), c.stallSeconds);
    EXPECT_EQ(NWO_FileConnectSeconds(), c.connectSeconds);
  }
}

}  // namespace
