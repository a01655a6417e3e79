// eimtest.ini in an application folder of the test's own (QV_APP_DIR) for the object's life;
// the folder the process had before comes back after it. Header only.
//
//   const testkit::TestIni ini{"[TEST]\nstall_seconds=2\n"};
//   ... the libraries read the test settings from it ...
#pragma once

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "testkit/TempFolder.h"

namespace testkit {

class TestIni {
 public:
  explicit TestIni(const std::string& text) {
    if (const char* old = std::getenv("QV_APP_DIR")) old_ = old;
    std::ofstream(folder_.path() / "eimtest.ini") << text;
    setenv("QV_APP_DIR", folder_.path().c_str(), 1);
  }
  ~TestIni() {
    if (old_) setenv("QV_APP_DIR", old_->c_str(), 1);
    else unsetenv("QV_APP_DIR");
  }
  TestIni(const TestIni&) = delete;
  TestIni& operator=(const TestIni&) = delete;

 private:
  TempFolder folder_{"qv-testini"};
  std::optional<std::string> old_;
};

}  // namespace testkit
