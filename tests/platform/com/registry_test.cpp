/*
 * Exercises the registry calls against a store rooted in a temporary folder, through keys under
 * HKEY_CURRENT_USER. The fixture sets the root before each test and resets it afterwards, so a
 * test sees only the keys it made itself. The tests cover values read back through a reopened key,
 * deletion of keys and trees, and the refusal of bad names and closed handles.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>

#include "testkit/TempFolder.h"
#include "win32/error.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  // The root is shared state outside the fixture, so it must be set before the first key call. The
  // folder is a member and so outlives TearDown.
  void SetUp() override { qv::registry::SetRoot((folder_.path() / "reg").string()); }
  void TearDown() override { qv::registry::SetRoot(""); }

  // The caller owns the returned handle and must close it; it stays null if creation fails without
  // setting it.
  HKEY Create(const char16_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }
  testkit::TempFolder folder_{"registry"};
};

TEST_F(Registry, ValuesSurviveReopeningWithTheirTypesAndCase) {
  DWORD disposition = 0;
  HKEY key = Create(u"Software\\Quorvel\\Test", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const char16_t text[] = u"value \u4e2d";
  DWORD number = 0x12345678;
  // Sizes are in bytes and include the terminator: seven characters and a zero make 16.
  ASSERT_EQ(RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"d"), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  // The path is spelled in other case, yet must open the existing key.
  key = Create(u"software\\QUORVEL\\test", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  char16_t buffer[32] = {};
  // The size goes in as the buffer's capacity and comes back as the value's size, so it is set
  // again before later reads.
  DWORD size = sizeof buffer, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof text);
  EXPECT_EQ(std::u16string(buffer), std::u16string(text));
  DWORD read = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(read, number);
  // Two bytes cannot hold the 16-byte value; the call fails but still reports the size needed.
  size = 2;
  EXPECT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

TEST_F(Registry, KeysAreDeletedOnlyWithoutSubkeysAndTreesWhole) {
  // Creating the deepest key also creates its parents.
  RegCloseKey(Create(u"A\\B\\C"));
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A\\Missing", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
  // B still holds C, so it is refused until C is gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"A\\B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"A\\B\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"A\\B\\C"), ERROR_FILE_NOT_FOUND);
  // This puts a subkey back, so that DeleteTree has nested keys to remove.
  RegCloseKey(Create(u"A\\B\\D"));
  EXPECT_EQ(qv::registry::DeleteTree(HKEY_CURRENT_USER, u"A"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesCannotLeaveTheRootAndClosedHandlesAreRefused) {
  HKEY key = nullptr;
  // The second path goes down one level and up two, ending above its start. Any error code will
  // do, as long as creation fails.
  for (const char16_t* path : {u"..\\outside", u"a\\..\\..\\b", u"a/b"}) {
    EXPECT_NE(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
  }
  key = Create(u"Key");
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"y"), 4), ERROR_INVALID_HANDLE);
}

}  // namespace
