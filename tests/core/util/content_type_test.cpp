/*
 * Checks the lookup of a content type by file extension against a registry rooted in a temporary
 * folder. The fixture fills that registry before each test, and the lookups then have to give the
 * registered type or fall back to application/octet-stream.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/util/NetworkUtil.h"
#include "testkit/TempFolder.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace {

class ContentType : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must be moved before the first key is made, or the keys would land outside the
    // temporary folder.
    qv::registry::SetRoot(temp_.path().string());
    Register(u".png", u"image/png");
    Register(u".Doc", u"application/msword");
    HKEY key = nullptr;  // a key without the value
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".bare", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void Register(const char16_t* extension, const char16_t* type) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, extension, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string value(type);
    // The size is in bytes and includes the terminator: "image/png" is 10 units, so 20 bytes.
    RegSetValueExW(key, u"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
  }
  testkit::TempFolder temp_;
};

TEST_F(ContentType, RegisteredExtensionsGiveTheirTypeOthersTheDefault) {
  const struct {
    const char16_t* path;
    const char16_t* type;
  } cases[] = {
      {u"C:\\pictures\\cat.png", u"image/png"},
      {u"/home/a/archive.tar.png", u"image/png"},  // the last dot counts
      {u"report.Doc", u"application/msword"},
      {u"noextension", u"application/octet-stream"},
      {u"unknown.xyz", u"application/octet-stream"},
      {u"value-missing.bare", u"application/octet-stream"},
      {u"", u"application/octet-stream"},
  };
  for (const auto& c : cases) {
    // Starting from other text shows that the default is really written, even for an empty path.
    WCHAR out[1024] = u"garbage";
    // The call returns the caller's own buffer, and null when given a null buffer.
    EXPECT_EQ(wirelane::NWO_GetContentTypeByExt(c.path, out), out);
    EXPECT_EQ(std::u16string(out), std::u16string(c.type));
  }
  EXPECT_EQ(wirelane::NWO_GetContentTypeByExt(u"a.png", nullptr), nullptr);
  WCHAR out[1024] = {};
  wirelane::NWO_GetContentTypeByExt(nullptr, out);
  EXPECT_EQ(std::u16string(out), u"application/octet-stream");
}

TEST_F(ContentType, ATypeTooLongToReadGivesTheDefault) {
  Register(u".long", std::u16string(3000, u'a').c_str());
  WCHAR out[1025];
  // A guard just past the 1024 units the other calls provide: 3000 characters must neither overrun
  // into it nor leave a truncated type behind.
  out[1024] = u'#';
  wirelane::NWO_GetContentTypeByExt(u"x.long", out);
  EXPECT_EQ(out[1024], u'#');
  EXPECT_EQ(std::u16string(out), u"application/octet-stream");
}

}  // namespace
