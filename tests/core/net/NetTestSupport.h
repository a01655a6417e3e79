// Helpers shared by the network core's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    setenv("QV_APP_DIR", m_path.c_str(), 1);
  }
  ~AppFolder() {
    unsetenv("QV_APP_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  void WriteTestIni(const std::string& text) { std::ofstream(m_path / "eimtest.ini") << text; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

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
