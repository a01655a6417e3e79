// The bound of a KeldaService request's exchange as the test setting sets it: a value
// shortens the 30 s, and one past it, 0 or below keeps it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KeldaTimeout.h"

namespace {

namespace fs = std::filesystem;

TEST(KeldaTimeout, ATestSettingShortensTheRequestBoundAndNeverLengthensIt) {
  const fs::path folder = fs::temp_directory_path() / ("kelda-timeout-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  setenv("QV_APP_DIR", folder.c_str(), 1);
  struct Case {
    const char* setting;
    int timeoutMs;
  };
  const Case cases[] = {
      {"", 30000},
      {"kelda_timeout_seconds=0\n", 30000},
      {"kelda_timeout_seconds=-3\n", 30000},
      {"kelda_timeout_seconds=3\n", 3000},
      {"kelda_timeout_seconds=30\n", 30000},
      {"kelda_timeout_seconds=3600\n", 30000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    std::ofstream(folder / "eimtest.ini", std::ios::trunc) << "[TEST]\n" << c.setting;
    EXPECT_EQ(kelda::RequestTimeoutMs(), c.timeoutMs);
  }
  unsetenv("QV_APP_DIR");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
