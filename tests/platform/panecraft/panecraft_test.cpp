#include <gtest/gtest.h>

#include "win32/module.h"
#include "win32/wintypes.h"

namespace {

using GetNewId = LONG (*)();

// Loads the library by name, takes one id and frees it again, as its callers do.
LONG NextIdByName() {
  HMODULE module = LoadLibraryW(u"Panecraft.dll");
  if (!module) return -1;
  auto next = reinterpret_cast<GetNewId>(GetProcAddress(module, "UIUTILA_GetNewID"));
  const LONG id = next ? next() : -1;
  FreeLibrary(module);
  return id;
}

TEST(Panecraft, IdsKeepGrowingWhileCallersLoadAndFreeTheLibrary) {
  const LONG first = NextIdByName();
  ASSERT_GT(first, 0);
  EXPECT_EQ(first + 1, NextIdByName());
  EXPECT_EQ(first + 2, NextIdByName());
}

}  // namespace
