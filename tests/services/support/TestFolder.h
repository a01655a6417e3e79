// A temporary application folder for one test: the libraries look for eimtest.ini and their
// database there. Removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qvtest {

class TestFolder {
 public:
  TestFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("qv_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    setenv("QV_APP_DIR", path_.c_str(), 1);
  }
  ~TestFolder() {
    unsetenv("QV_APP_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes eimtest.ini whole.
  void WriteIni(const std::string& text) const { std::ofstream(path_ / "eimtest.ini", std::ios::trunc) << text; }

 private:
  std::filesystem::path path_;
};

}  // namespace qvtest
