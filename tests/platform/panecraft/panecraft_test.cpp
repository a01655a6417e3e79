/*
 * Loads Panecraft by name, resolves its exports with GetProcAddress and checks the ids, GUID texts
 * and language suffix they return. The text functions take a buffer and its size in characters,
 * and answer 0 on success and 1 when the text does not fit.
 */
#include <gtest/gtest.h>

#include <string>

#include "win32/module.h"
#include "win32/wintypes.h"

namespace {

using GetNewId = LONG (*)();

// Loads the library by name, takes one id and frees it again, as its callers do.
LONG NextIdByName() {
  HMODULE module = LoadLibraryW(u"Panecraft.dll");
  if (!module) return -1;
  auto next = reinterpret_cast<GetNewId>(GetProcAddress(module, "UIUTILA_GetNewID"));
  // A missing export gives -1 just as a missing library does, which the caller's check for a
  // positive id catches.
  const LONG id = next ? next() : -1;
  FreeLibrary(module);
  return id;
}

TEST(Panecraft, IdsKeepGrowingWhileCallersLoadAndFreeTheLibrary) {
  const LONG first = NextIdByName();
  ASSERT_GT(first, 0);
  // The counter has to survive FreeLibrary, or the second load would start over at the first id.
  EXPECT_EQ(first + 1, NextIdByName());
  EXPECT_EQ(first + 2, NextIdByName());
}

TEST(Panecraft, GuidTextsAreFreshAndTheLanguageSuffixFitsOrFails) {
  using CreateGuid = INT (*)(WCHAR*, INT);
  using GetLang = INT (*)(WCHAR*, INT);
  HMODULE module = LoadLibraryW(u"Panecraft.dll");
  ASSERT_NE(nullptr, module);
  auto guid = reinterpret_cast<CreateGuid>(GetProcAddress(module, "UIUTILA_CreateStringGUID"));
  auto lang = reinterpret_cast<GetLang>(GetProcAddress(module, "UIUTILA_GetMgtUrlLang"));
  ASSERT_TRUE(guid && lang);
  WCHAR first[256] = {};
  WCHAR second[256] = {};
  ASSERT_EQ(0, guid(first, 256));
  ASSERT_EQ(0, guid(second, 256));
  // 32 hexadecimal digits and 4 hyphens make 36, so there are no braces around the text.
  EXPECT_EQ(36u, std::u16string(first).size());
  EXPECT_NE(std::u16string(first), std::u16string(second));
  WCHAR small[4] = {};
  EXPECT_EQ(1, guid(small, 4));
  WCHAR suffix[256] = {};
  ASSERT_EQ(0, lang(suffix, 256));
  EXPECT_EQ(u"&lang=en_US", std::u16string(suffix));
  EXPECT_EQ(1, lang(small, 4));
  FreeLibrary(module);
}

}  // namespace
