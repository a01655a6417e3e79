// Runs in its own program: the store reads urlatlas.ini from the application folder only
// the first time it is used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "urlatlas/urlatlas.h"

TEST(UrlatlasFirstUse, FillsTheStoreFromTheApplicationFolder) {
  const auto folder = std::filesystem::temp_directory_path() / ("urlatlas-first-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "urlatlas.ini") << "[services]\nswitch_info = https://switch.example.com/\n"
                                            "[dns]\nim.example.com = 10.9.8.7\n[switches]\nuse_http_dns = yes\n";
  setenv("QV_APP_DIR", folder.c_str(), 1);
  WCHAR out[128];
  EXPECT_EQ(0, ADDRA_GetWebservoUrl(u"switch_info", out, 128));
  EXPECT_EQ(u"https://switch.example.com/", std::u16string(out));
  // Read once: later changes of the file do not count.
  std::ofstream(folder / "urlatlas.ini") << "[services]\nswitch_info = https://other.example.com/\n";
  EXPECT_EQ(0, ADDRA_GetWebservoUrl(u"switch_info", out, 128));
  EXPECT_EQ(u"https://switch.example.com/", std::u16string(out));
  EXPECT_EQ(0, ADDRA_GetIPByDomain(u"im.example.com", out, 128));
  EXPECT_EQ(u"10.9.8.7", std::u16string(out));
  EXPECT_EQ(1, ADDRA_IsUseHttpDNS());
  unsetenv("QV_APP_DIR");
  std::filesystem::remove_all(folder);
}
