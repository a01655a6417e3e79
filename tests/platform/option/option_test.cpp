/*
 * Sends proxy settings in through option::SetProxy and reads them back through the exported C
 * functions, called directly or looked up by name in the loaded library. The settings outlast a
 * single call, so the fixture clears them after each test. Record offsets are pinned as plain
 * numbers, so reordering or resizing a field makes a test fail.
 */
#include "option/option.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

std::u16string Field(const WCHAR* text) { return std::u16string(text); }

class OptionTest : public ::testing::Test {
 protected:
  void TearDown() override { option::ClearProxy(); }
};

TEST_F(OptionTest, RecordsMirrorTheMessagingLayout) {
  // Header first, members after it at their natural places.
  EXPECT_EQ(sizeof(void*) * 2, offsetof(OPNA_ProxyInfo, nSetting));
  EXPECT_EQ(offsetof(OPNA_ProxyInfo, nProxyType) + 4, offsetof(OPNA_ProxyInfo, szHost));
  // 200 bytes hold 100 two-byte characters, 99 of them text before the terminator; the 40 bytes of
  // szAddress leave room for 19.
  EXPECT_EQ(offsetof(OPNA_ProxyInfo, szHost) + 200, offsetof(OPNA_ProxyInfo, szAddress));
  EXPECT_EQ(offsetof(OPNA_ProxyInfo, szAddress) + 40, offsetof(OPNA_ProxyInfo, nPort));
  EXPECT_EQ(offsetof(OPNA_ProxyInfo, nAuth) + 4, offsetof(OPNA_ProxyInfo, szUser));
  EXPECT_EQ(offsetof(OPNA_ProxyInfo, szUser) + 200, offsetof(OPNA_ProxyInfo, szPassword));
  EXPECT_EQ(260u, offsetof(OPNA_ProxyCredentialBlock, szUser));
  EXPECT_EQ(516u, offsetof(OPNA_ProxyCredentialBlock, szPassword));
}

TEST_F(OptionTest, FillsBothRecordsFromTheSettingsButNeverTheHeaders) {
  option::SetProxy({2, u"proxy.example", u"10.0.0.8", 3128, true, u"alice", u"s\u00e9cret"});
  OPNA_ProxyInfo proxy;
  std::memset(&proxy, 0, sizeof proxy);
  // The address of marker is only compared, never followed. A fill that cleared the whole record
  // would wipe it together with the count of 2.
  int marker = 0;
  proxy.header.vt = &marker;
  proxy.header.refCount = 2;
  OPNA_AuthInfo credentials{};
  ASSERT_EQ(0, OPNA_GetProxyInfo(&proxy, &credentials));
  EXPECT_EQ(&marker, proxy.header.vt);
  EXPECT_EQ(2, proxy.header.refCount);
  EXPECT_EQ(2, proxy.nProxyType);
  EXPECT_EQ(u"proxy.example", Field(proxy.szHost));
  EXPECT_EQ(u"10.0.0.8", Field(proxy.szAddress));
  EXPECT_EQ(3128, proxy.nPort);
  EXPECT_EQ(1, proxy.nAuth);
  EXPECT_EQ(u"alice", Field(proxy.szUser));
  EXPECT_EQ(u"s\u00e9cret", Field(proxy.szPassword));
  EXPECT_EQ(u"alice", Field(credentials.szUser));
  EXPECT_EQ(u"s\u00e9cret", Field(credentials.szPassword));
}

TEST_F(OptionTest, LongTextsAreCutToTheirFields) {
  option::SetProxy({3, std::u16string(300, u'h'), u"123456789012345678901234", 1080, false, {}, {}});
  OPNA_ProxyInfo proxy{};
  ASSERT_EQ(0, OPNA_GetProxyInfo(&proxy, nullptr));
  EXPECT_EQ(std::u16string(99, u'h'), Field(proxy.szHost));
  // 24 digits go in and 19 come out, because the twentieth place is kept for the terminator.
  EXPECT_EQ(u"1234567890123456789", Field(proxy.szAddress));
  EXPECT_EQ(-1, OPNA_GetProxyInfo(nullptr, nullptr));
}

TEST_F(OptionTest, NoProxyConfiguredGivesKindZero) {
  OPNA_ProxyInfo proxy{};
  // A stale 9 proves that the zero is written by the call and not left from the initialiser.
  proxy.nProxyType = 9;
  ASSERT_EQ(0, OPNA_GetProxyInfo(&proxy, nullptr));
  EXPECT_EQ(0, proxy.nProxyType);
  EXPECT_EQ(u"", Field(proxy.szHost));
}

TEST_F(OptionTest, CredentialBlockIsFoundByName) {
  option::SetProxy({2, u"proxy.example", u"", 8080, true, u"bob", u"pw"});
  void* module = dlopen("libOption.so", RTLD_NOW);
  ASSERT_NE(nullptr, module) << dlerror();
  auto getConfig = reinterpret_cast<int (*)(int, void*)>(dlsym(module, "OPNA_GetConfig"));
  ASSERT_NE(nullptr, getConfig);
  // 772 is the offset of szPassword, 516, plus 256 bytes for the password itself.
  unsigned char block[772] = {};
  ASSERT_EQ(0, getConfig(1004, block));
  const auto* typed = reinterpret_cast<const OPNA_ProxyCredentialBlock*>(block);
  EXPECT_EQ(u"bob", Field(typed->szUser));
  EXPECT_EQ(u"pw", Field(typed->szPassword));
  EXPECT_EQ(-1, getConfig(1003, block));
  EXPECT_EQ(-1, getConfig(1004, nullptr));
  dlclose(module);
}

}  // namespace
