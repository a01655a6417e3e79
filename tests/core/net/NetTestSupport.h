// Helpers shared by the network core's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "win32/module.h"

namespace wirelane::test {

// A temporary application folder holding the statistics double and, when a test writes
// one, an eimtest.ini. Made the process's application folder while it lives.
class AppFolder {
 public:
  AppFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wirelane-net-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no temp folder";
    m_path = pattern;
    std::filesystem::create_symlink(std::string(METRIX_DOUBLE_DIR) + "/libMetrix.so", m_path / "libMetrix.so");
    if (const char* previous = std::getenv("QV_APP_DIR")) m_previous = previous;
    setenv("QV_APP_DIR", m_path.c_str(), 1);
  }
  ~AppFolder() {
    if (m_previous.empty())
      unsetenv("QV_APP_DIR");
    else
      setenv("QV_APP_DIR", m_previous.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  void WriteTestIni(const std::string& text) { std::ofstream(m_path / "eimtest.ini") << text; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
  std::string m_previous;
};

// The library keeps the first statistics library it loads for the life of the process, so
// when several tests share a process the first one loaded must already be the double.
class StatisticsDoubleForTheProcess : public ::testing::Environment {
 public:
  void SetUp() override { m_folder = std::make_unique<AppFolder>(); }
  void TearDown() override { m_folder.reset(); }

 private:
  std::unique_ptr<AppFolder> m_folder;
};
inline ::testing::Environment* const g_statisticsDouble =
    ::testing::AddGlobalTestEnvironment(new StatisticsDoubleForTheProcess);

// What the statistics double was told since the last call, one call per line.
inline std::string TakeStatistics() {
  HMODULE metrix = LoadLibraryW(u"Metrix.dll");
  if (!metrix) return "<no statistics library>";
  using Take = int (*)(char*, int);
  auto take = reinterpret_cast<Take>(GetProcAddress(metrix, "MetrixDouble_TakeJournal"));
  std::string journal(1 << 16, '\0');
  journal.resize(take ? static_cast<size_t>(take(journal.data(), static_cast<int>(journal.size()))) : 0);
  FreeLibrary(metrix);
  return journal;
}

}  // namespace wirelane::test
