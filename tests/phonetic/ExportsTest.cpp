// The shared library as the client loads it: exactly the three functions, by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "DataFile.h"
#include "win32/module.h"

namespace phonetictest {
namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) names.insert(name);
  }
  pclose(pipe);
  return names;
}

TEST(PhoneticExports, TheLibraryExportsExactlyItsThreeFunctions) {
  HMODULE library = LoadLibraryW(u"Phonetic.dll");
  ASSERT_NE(library, nullptr) << qv::LastLoadError();
  using Init = void (*)();
  using Search = int (*)(const char16_t*, const char16_t*);
  auto init = reinterpret_cast<Init>(GetProcAddress(library, "PD_Init"));
  auto search = reinterpret_cast<Search>(GetProcAddress(library, "PD_Search"));
  auto release = reinterpret_cast<Init>(GetProcAddress(library, "PD_Release"));
  ASSERT_TRUE(init && search && release);

  AppFolder folder(ClientLines());
  init();
  EXPECT_EQ(search(u"行长", u"xc"), 1);
  EXPECT_EQ(search(u"行长", u"xs"), 0);
  release();

  char path[4096] = {};
  ASSERT_GT(GetModuleFileNameA(library, path, sizeof path), 0u);
  EXPECT_EQ(DefinedDynamicSymbols(path), (std::set<std::string>{"PD_Init", "PD_Release", "PD_Search"}));
  FreeLibrary(library);
}

}  // namespace
}  // namespace phonetictest
