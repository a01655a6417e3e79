/*
 * Feeds the address store from ini files and setters, then reads it back through the exported
 * ADDRA functions, which answer 0 when they have something to give and 1 when they do not. The KT
 * functions are covered too: settings from eimtest.ini and a clock that follows a server stamp.
 * Store and clock are shared by the whole process, so both fixtures reset them before and after
 * each test. Environment variables that point to the test folder are unset again by the test that
 * set them.
 */
#include "urlatlas/urlatlas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "heapwell/heapwell.h"
#include "win32/clock.h"

namespace {

// Gives each test an empty store and a folder of its own for ini files.
class Urlatlas : public ::testing::Test {
 protected:
  void SetUp() override {
    urlatlas::Reset();
    folder_ = std::filesystem::temp_directory_path() /
              ("urlatlas-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    urlatlas::Reset();
    std::filesystem::remove_all(folder_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(folder_ / name) << text;
    return (folder_ / name).string();
  }
  // The URLs of a service as the engine reads them: the wide text at byte 512 of each
  // 2560-byte entry.
  std::vector<std::u16string> Urls(const char16_t* name) {
    ADDRA_WebservoEntry* entries = nullptr;
    // Starting at -1 keeps the loop below from running if the call never sets the count.
    INT count = -1;
    const INT result = ADDRA_GetWebservoUrls(name, &entries, &count);
    std::vector<std::u16string> urls;
    const auto* bytes = reinterpret_cast<const unsigned char*>(entries);
    // Computes positions from raw bytes, so a change in the entry layout shows up here. The URL of
    // the second entry is at 1 * 2560 + 512 = 3072.
    for (INT i = 0; i < count; ++i) urls.emplace_back(reinterpret_cast<const WCHAR*>(bytes + i * 2560 + 512));
    EXPECT_EQ(urls.empty() ? 1 : 0, result);
    if (urls.empty()) {
      EXPECT_EQ(nullptr, entries);
    }
    // The entries belong to the caller, who frees them with PALA_FreeMemory. With no URLs the
    // pointer is null.
    PALA_FreeMemory(entries);
    return urls;
  }
  std::filesystem::path folder_;
};

TEST_F(Urlatlas, ReadsServicesAddressesAndSwitchesFromItsFile) {
  const std::string path = Write("urlatlas.ini",
                                 "; addresses of the test installation\n"
                                 "[services]\n"
                                 "kelda_gateway = https://gw.example.com/oauth\n"
                                 "control = https://mc1.example.com:8443/ http://mc2.example.com/\n"
                                 "mgt_site = https://mgt.example.com/\n"
                                 "web_login = https://web.example.com/\n"
                                 "web_login_xp = https://xp.example.com/\n"
                                 "mail = https://mail.example.com/\n"
                                 "129 = https://disk.example.com\n"
                                 "[dns]\n"
                                 "im.example.com = 10.1.2.3\n"
                                 "[switches]\n"
                                 "use_ip_connect = 1\n"
                                 "use_http_dns = 0\n");
  ASSERT_TRUE(urlatlas::LoadFile(path));
  // One line may list several URLs separated by spaces, and their order is kept.
  EXPECT_EQ((std::vector<std::u16string>{u"https://mc1.example.com:8443/", u"http://mc2.example.com/"}),
            Urls(u"control"));
  // Service names are found regardless of case, as are domains further down.
  EXPECT_EQ((std::vector<std::u16string>{u"https://gw.example.com/oauth"}), Urls(u"KELDA_GATEWAY"));
  EXPECT_TRUE(Urls(u"switch_info").empty());

  struct Single {
    INT (*call)(WCHAR*, INT);
    std::u16string url;
  };
  for (const auto& [call, url] : std::vector<Single>{{ADDRA_GetMgtSiteUrl, u"https://mgt.example.com/"},
                                                     {ADDRA_GetWebLoginUrl, u"https://web.example.com/"},
                                                     {ADDRA_GetWebLoginUrlForXP, u"https://xp.example.com/"},
                                                     {ADDRA_GetMailUrl, u"https://mail.example.com/"}}) {
    WCHAR out[1024];
    EXPECT_EQ(0, call(out, 1024));
    EXPECT_EQ(url, std::u16string(out));
  }
  WCHAR out[5120];
  EXPECT_EQ(0, ADDRA_GetWebservoUrl(u"129", out, 5120));
  EXPECT_EQ(u"https://disk.example.com", std::u16string(out));
  EXPECT_EQ(0, ADDRA_GetIPByDomain(u"IM.Example.com", out, 128));
  EXPECT_EQ(u"10.1.2.3", std::u16string(out));
  EXPECT_EQ(1, ADDRA_IsUseIPConnect());
  EXPECT_EQ(0, ADDRA_IsUseHttpDNS());
  // The file has no ready entry, so the store counts as ready unless it is told otherwise.
  EXPECT_EQ(1, ADDRA_IsReadly());
}

TEST_F(Urlatlas, UnconfiguredServicesAndDomainsGiveEmptyAnswers) {
  WCHAR out[128] = u"stale";
  EXPECT_TRUE(Urls(u"control").empty());
  EXPECT_EQ(1, ADDRA_GetWebservoUrl(u"control", out, 128));
  EXPECT_EQ(u"", std::u16string(out));
  // copy writes the five letters and no terminator; the zeros left from the initialiser end the
  // text. Refilling the buffer proves that each failed call empties it.
  std::u16string(u"stale").copy(out, 6);
  EXPECT_EQ(1, ADDRA_GetMgtSiteUrl(out, 128));
  EXPECT_EQ(u"", std::u16string(out));
  std::u16string(u"stale").copy(out, 6);
  EXPECT_EQ(1, ADDRA_GetIPByDomain(u"unknown.example.com", out, 128));
  EXPECT_EQ(u"", std::u16string(out));
  EXPECT_EQ(1, ADDRA_GetIPByDomain(nullptr, out, 128));
  ADDRA_WebservoEntry* entries = nullptr;
  INT count = 0;
  EXPECT_EQ(1, ADDRA_GetWebservoUrls(nullptr, &entries, &count));
  EXPECT_EQ(1, ADDRA_GetWebservoUrls(u"control", nullptr, &count));
}

TEST_F(Urlatlas, RemembersAddressesAndSwitches) {
  WCHAR out[512];
  EXPECT_EQ(0, ADDRA_SetDnsHostIP(u"im.example.com", u"10.0.0.1"));
  // Host names ignore case, so this replaces the first address instead of adding a second host.
  EXPECT_EQ(0, ADDRA_SetDnsHostIP(u"IM.example.com", u"10.0.0.2"));  // the last one counts
  EXPECT_EQ(0, ADDRA_GetIPByDomain(u"im.example.com", out, 512));
  EXPECT_EQ(u"10.0.0.2", std::u16string(out));
  // An empty address removes the host and counts as success, while a missing or empty host name is
  // refused.
  EXPECT_EQ(0, ADDRA_SetDnsHostIP(u"im.example.com", u""));
  EXPECT_EQ(1, ADDRA_GetIPByDomain(u"im.example.com", out, 512));
  EXPECT_EQ(1, ADDRA_SetDnsHostIP(nullptr, u"10.0.0.3"));
  EXPECT_EQ(1, ADDRA_SetDnsHostIP(u"", u"10.0.0.3"));

  EXPECT_EQ(0, ADDRA_IsUseIPConnect());
  ADDRA_SetUseIPConnect(1);
  EXPECT_EQ(1, ADDRA_IsUseIPConnect());
  ADDRA_SetUseIPConnect(0);
  EXPECT_EQ(0, ADDRA_IsUseIPConnect());
  ADDRA_SetUseHttpDNS(0x01);
  EXPECT_EQ(1, ADDRA_IsUseHttpDNS());
  ADDRA_SetUseHttpDNS(0);
  EXPECT_EQ(0, ADDRA_IsUseHttpDNS());
  urlatlas::SetReady(false);
  EXPECT_EQ(0, ADDRA_IsReadly());
}

TEST_F(Urlatlas, AddressesThatDoNotFitAreNotCut) {
  ADDRA_SetDnsHostIP(u"host", u"2001:db8::1234:5678");
  WCHAR small[8] = u"stale";
  // The address has 19 characters and needs 20 places. With 8 the call fails and empties the
  // buffer, because part of an address would be a different one.
  EXPECT_EQ(1, ADDRA_GetIPByDomain(u"host", small, 8));
  EXPECT_EQ(u"", std::u16string(small));
  EXPECT_EQ(1, ADDRA_GetIPByDomain(u"host", small, 0));
  EXPECT_EQ(1, ADDRA_GetIPByDomain(u"host", nullptr, 8));
}

TEST_F(Urlatlas, TestsSetServicesThroughTheInterface) {
  EXPECT_TRUE(urlatlas::SetServiceUrls(u"switch_info", {u"http://127.0.0.1:4000/switch", u"http://127.0.0.1:4001/"}));
  EXPECT_EQ((std::vector<std::u16string>{u"http://127.0.0.1:4000/switch", u"http://127.0.0.1:4001/"}),
            Urls(u"switch_info"));
  ADDRA_WebservoEntry* entries = nullptr;
  INT count = 0;
  ASSERT_EQ(0, ADDRA_GetWebservoUrls(u"switch_info", &entries, &count));
  EXPECT_EQ(u"switch_info", std::u16string(entries[0].name));
  // One block is live however many URLs it holds; there are two here. It stays live until the
  // caller frees it.
  EXPECT_EQ(heapwell::LiveCount("Urlatlas"), 1u);
  PALA_FreeMemory(entries);
  EXPECT_EQ(heapwell::LiveCount("Urlatlas"), 0u);

  EXPECT_FALSE(urlatlas::SetServiceUrls(u"", {u"http://x/"}));
  // The limit is 1023 characters plus the terminator, so 1024 is refused and 1023 on the next line
  // is accepted.
  EXPECT_FALSE(urlatlas::SetServiceUrls(u"long", {std::u16string(1024, u'x')}));
  EXPECT_TRUE(urlatlas::SetServiceUrls(u"long", {std::u16string(1023, u'x')}));
  EXPECT_FALSE(urlatlas::SetServiceUrls(std::u16string(256, u'n'), {u"http://x/"}));
  // An empty list is valid and removes the service.
  EXPECT_TRUE(urlatlas::SetServiceUrls(u"switch_info", {}));
  EXPECT_TRUE(Urls(u"switch_info").empty());
}

TEST_F(Urlatlas, BrokenFilesLeaveTheStoreAsItWas) {
  urlatlas::SetServiceUrls(u"control", {u"http://kept/"});
  EXPECT_FALSE(urlatlas::LoadFile((folder_ / "missing.ini").string()));
  // The first control line is fine by itself, but the duplicate rejects the whole file and nothing
  // of it may reach the store.
  EXPECT_FALSE(urlatlas::LoadFile(Write("dup.ini", "[services]\ncontrol = http://a/\ncontrol = http://b/\n")));
  // The URL has 7 + 1100 + 1 = 1108 characters, more than the 1023 that an entry takes.
  EXPECT_FALSE(urlatlas::LoadFile(Write("long.ini", "[services]\nx = http://" + std::string(1100, 'a') + "/\n")));
  EXPECT_FALSE(urlatlas::LoadFile(Write("bad.ini", "[services\ncontrol = http://a/\n")));
  EXPECT_EQ((std::vector<std::u16string>{u"http://kept/"}), Urls(u"control"));
}

TEST_F(Urlatlas, ReadsTheFileInTheApplicationFolder) {
  Write("urlatlas.ini", "[services]\ncontrol = http://from-app-folder/\n[switches]\nready = 0\n");
  setenv("QV_APP_DIR", folder_.c_str(), 1);
  EXPECT_TRUE(urlatlas::LoadDefaultFile());
  unsetenv("QV_APP_DIR");
  EXPECT_EQ((std::vector<std::u16string>{u"http://from-app-folder/"}), Urls(u"control"));
  EXPECT_EQ(0, ADDRA_IsReadly());
}

TEST_F(Urlatlas, KitSettingsComeFromTheTestSettingsFile) {
  Write("eimtest.ini", "[WEBSERVICE]\nenabled=2\nkelda_salt_string=  s4lt-from-file  \n[SERVER]\nbad=12abc\n");
  setenv("QV_APP_DIR", folder_.c_str(), 1);
  EXPECT_EQ(2, KT_GetIntegerConfig(u"WEBSERVICE", u"enabled", 0));
  EXPECT_EQ(2, KT_GetIntegerConfig(u"webservice", u"ENABLED", 0));
  // Reading stops at the first character that is not a digit, so 12abc gives 12 and not the
  // default.
  EXPECT_EQ(12, KT_GetIntegerConfig(u"SERVER", u"bad", 0));
  EXPECT_EQ(-7, KT_GetIntegerConfig(u"WEBSERVICE", u"missing", -7));
  WCHAR salt[512];
  // Blanks around the value are dropped, and the return value is the length without the
  // terminator: 14 for s4lt-from-file.
  EXPECT_EQ(14, KT_GetConfigString(u"WEBSERVICE", u"kelda_salt_string", salt, 512));
  EXPECT_EQ(u"s4lt-from-file", std::u16string(salt));
  EXPECT_EQ(0, KT_GetConfigString(u"WEBSERVICE", u"missing", salt, 512));
  EXPECT_EQ(u"", std::u16string(salt));
  EXPECT_EQ(0, KT_GetConfigString(u"WEBSERVICE", u"enabled", nullptr, 512));
  std::filesystem::remove(folder_ / "eimtest.ini");
  // The default comes back as soon as the file is gone, so the settings are not kept from the
  // earlier calls.
  EXPECT_EQ(5, KT_GetIntegerConfig(u"WEBSERVICE", u"enabled", 5)) << "no file";
  unsetenv("QV_APP_DIR");
}

TEST_F(Urlatlas, ServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread has its own host, h0 to h3, while all four share the switch. What matters is
      // that no call crashes or loses a host.
      const std::u16string host = u"h" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      for (int i = 0; i < 500; ++i) {
        ADDRA_SetDnsHostIP(host.c_str(), u"10.0.0.1");
        WCHAR out[32];
        ADDRA_GetIPByDomain(host.c_str(), out, 32);
        ADDRA_SetUseIPConnect(i & 1);
      }
    });
  for (auto& thread : threads) thread.join();
  WCHAR out[32];
  EXPECT_EQ(0, ADDRA_GetIPByDomain(u"h3", out, 32));
}

}  // namespace

namespace {

// The virtual clock stands still between calls, so stamps can be compared exactly. It is switched
// on before the kit clock is reset and off only after the second reset.
class KitClock : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::clock::UseVirtual();
    urlatlas::ResetClock();
  }
  void TearDown() override {
    urlatlas::ResetClock();
    qv::clock::UseReal();
  }
};

TEST_F(KitClock, FollowsTheServerStampAndThePlatformClock) {
  const LONGLONG local = KT_GetCurrentStamp();
  EXPECT_EQ(local / 1000, KT_GetCurrentTime());
  KT_SetCurrentStamp(1900000000123LL);
  EXPECT_EQ(1900000000123LL, KT_GetCurrentStamp());
  EXPECT_EQ(1900000000LL, KT_GetCurrentTime());
  qv::clock::Advance(3000);
  // The server stamp is a starting point that moves on with the platform clock: 1900000000123 +
  // 3000 = 1900000003123.
  EXPECT_EQ(1900000003123LL, KT_GetCurrentStamp());
  EXPECT_EQ(1900000003LL, KT_GetCurrentTime());
}

TEST_F(KitClock, ReadsSecondStampsAndIgnoresEmptyOnes) {
  const std::vector<std::pair<LONGLONG, LONGLONG>> cases = {
      {1700000000LL, 1700000000000LL},  // seconds
      {1700000000500LL, 1700000000500LL},
  };
  for (const auto& [stamp, expected] : cases) {
    // Small stamps are taken as seconds and multiplied by 1000; 1700000000500 is already in
    // milliseconds and stays as it is.
    KT_SetCurrentStamp(stamp);
    EXPECT_EQ(expected, KT_GetCurrentStamp()) << stamp;
  }
  KT_SetCurrentStamp(0);
  KT_SetCurrentStamp(-5);
  // Zero and negative stamps are ignored, so the last valid stamp still holds.
  EXPECT_EQ(1700000000500LL, KT_GetCurrentStamp());
}

}  // namespace
