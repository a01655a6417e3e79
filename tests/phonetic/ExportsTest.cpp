// The shared library as the client loads it: exactly the three functions, by name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "DataFile.h"
#include "testkit/ChildProcess.h"
#include "win32/module.h"

namespace phonetictest {
namespace {

// Runs nm through the shell and keeps the third column. popen succeeds even when nm is missing,
// because the shell itself starts, so that failure shows up only in the exit status from pclose.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[900];
    // Each width is one less than its buffer, which leaves room for the ending zero.
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) names.insert(name);
  }
  EXPECT_TRUE(testkit::EndedCleanly(pclose(pipe))) << "nm -D " << path;
  return names;
}

TEST(PhoneticExports, TheLibraryExportsExactlyItsThreeFunctions) {
  LoadedLibrary phonetic;
  ASSERT_TRUE(phonetic.ok) << qv::LastLoadError();

  AppFolder folder(ClientLines());
  phonetic.init();
  // The file's readings are needed here: x comes from xing and c from chang.
  EXPECT_EQ(phonetic.search(u"行长", u"xc"), 1);
  EXPECT_EQ(phonetic.search(u"行长", u"xs"), 0);
  phonetic.release();

  char path[4096] = {};
  ASSERT_GT(GetModuleFileNameA(phonetic.library, path, sizeof path), 0u);
  EXPECT_EQ(DefinedDynamicSymbols(path), (std::set<std::string>{"PD_Init", "PD_Release", "PD_Search"}));
}

}  // namespace
}  // namespace phonetictest
