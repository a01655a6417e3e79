/*
 * Checks what the platform layer tells about the machine and its folders: locale, time zone, ids,
 * versions, picture types, files, and the data and application folders. Many of the answers come
 * from environment variables, which the tests set through ScopedEnv; its objects put the former
 * values back as their scopes end. The tests that touch files share a fixture that gives them an
 * empty folder and removes it afterwards. Environment and application version belong to the whole
 * process, so a value left behind would reach later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "Owned.h"
#include "win32/textconv.h"

namespace {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned. A null value removes the variable, which is not the same as setting it to
    // an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means the variable did not exist, so it is removed again rather than set to "".
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BasewellMachine, LanguageAndRegionFollowTheLocale) {
  struct Case {
    const char* lang;
    std::string osLang, region, charset;
  };
  // "en_GB.ISO-8859-1@euro" splits into language and region, joined by a dash, and the charset;
  // the part from "@" on is dropped. "de" has no region and gets UTF-8, while "C" and an empty
  // value count as en-US.
  const std::vector<Case> cases = {
      {"zh_CN.UTF-8", "zh-CN", "CN", "UTF-8"},
      {"en_GB.ISO-8859-1@euro", "en-GB", "GB", "ISO-8859-1"},
      {"de", "de", "", "UTF-8"},
      {"C", "en-US", "US", "UTF-8"},
      {"C.UTF-8", "en-US", "US", "UTF-8"},
      {"", "en-US", "US", "UTF-8"},
  };
  // By the POSIX rules both variables outrank LANG, so they have to be gone for the cases to have
  // an effect.
  ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  for (const auto& c : cases) {
    ScopedEnv lang("LANG", c.lang);
    char osLang[100], region[100], charset[100];
    EXPECT_EQ(0, PALA_GetOSLang(osLang, 100));
    EXPECT_EQ(c.osLang, std::string(osLang)) << c.lang;
    EXPECT_EQ(0, PALA_GetRegion(region, 100, charset, 100));
    EXPECT_EQ(c.region, std::string(region)) << c.lang;
    EXPECT_EQ(c.charset, std::string(charset)) << c.lang;
  }
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv override("LC_ALL", "ja_JP.UTF-8");
  char osLang[100];
  PALA_GetOSLang(osLang, 100);
  EXPECT_STREQ("ja-JP", osLang);
}

TEST(BasewellMachine, TimeZoneIsTheOffsetOfLocalTimeFromUtc) {
  // A POSIX zone text counts hours west of UTC as positive: "<-03>3" is a zone called -03 that
  // lies three hours behind, hence -3 * 3600. Kolkata covers an offset that is not a whole hour.
  const std::vector<std::pair<const char*, LONG>> cases = {
      {"UTC", 0}, {"Asia/Shanghai", 8 * 3600}, {"Asia/Kolkata", 5 * 3600 + 1800}, {"<-03>3", -3 * 3600}};
  for (const auto& [zone, offset] : cases) {
    ScopedEnv tz("TZ", zone);
    tzset();
    EXPECT_EQ(offset, PALA_GetTimeZone()) << zone;
  }
  // The last ScopedEnv of the loop has restored TZ by now, but the C library keeps the zone it
  // last read until it is told to read again.
  tzset();
}

TEST(BasewellMachine, DeviceIdIsStableHexAndTheSystemIdIsTheSame) {
  char first[512], second[256], sys[256];
  ASSERT_EQ(0, PALA_GetDeviceId(first, 512));
  ASSERT_EQ(0, PALA_GetDeviceId(second, 256));
  ASSERT_EQ(0, PALA_GetSysID(sys, 256));
  const std::string id(first);
  EXPECT_EQ(32u, id.size());
  EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ(id, std::string(second));
  EXPECT_EQ(id, std::string(sys));
  // 32 digits and the terminator do not fit in 16. The id is refused as a whole and the buffer
  // emptied, as part of an id would pass for another id.
  char small[16] = "stale";
  EXPECT_NE(0, PALA_GetDeviceId(small, 16));
  EXPECT_STREQ("", small);
}

TEST(BasewellMachine, GuidsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char guid[256];
    ASSERT_EQ(0, PALA_CreateGUID(guid, 256));
    const std::string text(guid);
    ASSERT_EQ(36u, text.size());
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ('-', text[dash]);
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits are 10,
    // which leaves 8, 9, A or B; the letters must be upper case.
    EXPECT_EQ('4', text[14]);
    EXPECT_NE(std::string::npos, std::string("89AB").find(text[19]));
    EXPECT_TRUE(seen.insert(text).second);
  }
  // One short: the 36 characters need a 37th place for the terminator.
  char small[36];
  EXPECT_NE(0, PALA_CreateGUID(small, 36));
  EXPECT_STREQ("", small);
}

TEST(BasewellMachine, VersionsAndOsTextFillTheirBuffers) {
  basewell::SetAppVersion(u"3.2.1.77");
  WCHAR version[256];
  EXPECT_EQ(0, PALA_GetAppVersion(version, 256));
  EXPECT_EQ(u"3.2.1.77", std::u16string(version));
  EXPECT_EQ(0, PALA_GetUpgradeFileVersion(version, 256));
  EXPECT_EQ(u"3.2.1.77", std::u16string(version));
  // Unlike the ids, a version is cut: capacity 4 holds "3.2" and the terminator, and result 2 says
  // so.
  EXPECT_EQ(2, PALA_GetAppVersion(version, 4));
  EXPECT_EQ(u"3.2", std::u16string(version));
  basewell::SetAppVersion(u"");
  char os[200];
  EXPECT_EQ(0, PALA_GetOSVersion(os, 200));
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(0, std::string(os).rfind("Linux ", 0));
  WCHAR wideOs[200];
  EXPECT_EQ(0, PALA_GetOSVersionW(wideOs, 200));
  EXPECT_EQ(qv::Utf8ToUtf16(os), std::u16string(wideOs));
}

class BasewellFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test name and process id together keep tests that run side by side out of each other's
    // folders. Ids are reused, so SetUp also removes what an interrupted run may have left.
    root_ = std::filesystem::temp_directory_path() /
            ("basewell-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::u16string Wide(const std::filesystem::path& path) { return qv::Utf8ToUtf16(path.string()); }
  std::filesystem::path root_;
};

TEST_F(BasewellFolder, RecognisesPictureTypesByTheirFirstBytes) {
  // Signatures with zero bytes are built with an explicit length, because a string made from a
  // bare literal ends at its first zero byte.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), u"image/png"},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10), u"image/jpeg"},
      {"GIF89a....", u"image/gif"},
      {"GIF87a....", u"image/gif"},
      {"BM6\0\0\0", u"image/bmp"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), u"image/webp"},
      {std::string("\0\0\x01\0\x01\0", 6), u"image/x-icon"},
      {std::string("II*\0\x08\0", 6), u"image/tiff"},
      {"plain text", u""},
      {"", u""},
  };
  int n = 0;
  for (const auto& [bytes, type] : cases) {
    const auto path = root_ / ("img" + std::to_string(n++));
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before the call below reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    WCHAR out[128] = u"stale";
    // An unknown type gives 1 and an empty text. The messages print n after its increment, so a
    // failure marked 1 is about img0.
    EXPECT_EQ(type.empty() ? 1 : 0, PALA_GetImageType(Wide(path).c_str(), out, 128)) << n;
    EXPECT_EQ(type, std::u16string(out)) << n;
  }
  WCHAR out[128];
  EXPECT_NE(0, PALA_GetImageType(Wide(root_ / "missing").c_str(), out, 128));
}

TEST_F(BasewellFolder, CreatesFoldersAndTellsAboutFiles) {
  const auto nested = root_ / "a" / "b" / "c";
  EXPECT_EQ(0, PALA_CreateDir(Wide(nested).c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(0, PALA_CreateDir(Wide(nested).c_str()));  // already there
  const auto file = nested / "f.bin";
  std::ofstream(file, std::ios::binary) << std::string(1234, 'x');
  EXPECT_NE(0, PALA_CreateDir(Wide(file / "under-a-file").c_str()));
  EXPECT_EQ(0, PALA_FileExist(Wide(file).c_str()));
  // Zero means that a file exists; a folder of that name does not count.
  EXPECT_NE(0, PALA_FileExist(Wide(nested).c_str()));
  EXPECT_NE(0, PALA_FileExist(Wide(root_ / "none").c_str()));
  EXPECT_EQ(1234, PALA_GetFileSize(Wide(file).c_str()));
  EXPECT_EQ(-1, PALA_GetFileSize(Wide(root_ / "none").c_str()));
  EXPECT_NE(0, PALA_CreateDir(nullptr));
  EXPECT_NE(0, PALA_FileExist(u""));
}

TEST_F(BasewellFolder, OpensFilesOnlyInsideTheDataFolder) {
  ScopedEnv data("QV_DATA_DIR", root_.c_str());
  // The backslash separates folders here too, and the missing log and curl folders are made on the
  // way.
  FILE* file = PALA_OpenFileInQuorvelDir(u"log\\curl", u"curl_upload_0000abcd.log", "w");
  ASSERT_NE(nullptr, file);
  std::fputs("URL: x\n", file);
  std::fclose(file);
  EXPECT_TRUE(std::filesystem::exists(root_ / "log" / "curl" / "curl_upload_0000abcd.log"));
  file = PALA_OpenFileInQuorvelDir(u"", u"top.log", "w");
  ASSERT_NE(nullptr, file);
  std::fclose(file);
  EXPECT_TRUE(std::filesystem::exists(root_ / "top.log"));

  // The folder may have several parts but must stay below the data folder: "log/../../x" climbs
  // one level above it. The name must be a single part, so either kind of slash, ".." and an empty
  // name are refused.
  struct Bad {
    std::u16string folder, name;
  };
  for (const auto& bad : std::vector<Bad>{{u"..\\..", u"x.log"},
                                          {u"log/../../x", u"x.log"},
                                          {u"/tmp", u"x.log"},
                                          {u"log", u"../x.log"},
                                          {u"log", u"a/b.log"},
                                          {u"log", u"a\\b.log"},
                                          {u"log", u".."},
                                          {u"log", u""}}) {
    EXPECT_EQ(nullptr, PALA_OpenFileInQuorvelDir(bad.folder.c_str(), bad.name.c_str(), "w"))
        << qv::Utf16ToUtf8(bad.folder) << " " << qv::Utf16ToUtf8(bad.name);
  }
  EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "x.log"));
}

// QV_DATA_DIR comes first and is taken as it stands. Without it the folder is Quorvel below
// XDG_DATA_HOME, and without that, Quorvel below .local/share in HOME. Each step removes the
// variable that would win over the next.
TEST(BasewellMachine, DataFolderFollowsTheEnvironment) {
  {
    ScopedEnv data("QV_DATA_DIR", "/srv/quorvel-data");
    EXPECT_EQ("/srv/quorvel-data", basewell::DataFolder());
  }
  ScopedEnv data("QV_DATA_DIR", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/home/u/.data");
    EXPECT_EQ("/home/u/.data/Quorvel", basewell::DataFolder());
  }
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ("/home/u/.local/share/Quorvel", basewell::DataFolder());
}

}  // namespace

namespace {

TEST(BasewellAppFolder, GivesTheApplicationFolderAndItsSettingsFile) {
  ScopedEnv folder("QV_APP_DIR", "/opt/quorvel/bin");
  WCHAR out[2048];
  EXPECT_EQ(0, PALA_GetAppDir(out, 2048));
  EXPECT_EQ(u"/opt/quorvel/bin", std::u16string(out));
  EXPECT_EQ(0, PALA_GetConfigFilePath(out, 260));
  EXPECT_EQ(u"/opt/quorvel/bin/eimtest.ini", std::u16string(out));
  // A folder that does not fit is not cut into another folder.
  WCHAR small[8] = u"stale";
  EXPECT_NE(0, PALA_GetAppDir(small, 8));
  EXPECT_EQ(u"", std::u16string(small));
}

}  // namespace
