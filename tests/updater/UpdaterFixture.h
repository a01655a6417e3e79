// A fixture that gives each updater test its own folders: the updater's own folder (with
// the database engine beside it), the shell's special folders and the temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testkit/TempFolder.h"
#include "updater/core/Folders.h"
#include "win32/module.h"

namespace rnv::testing {

class UpdaterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    own = (root.path() / "own").string();
    temp = (root.path() / "tmp").string();
    fs::create_directories(own);
    fs::create_directories(temp);
    if (const char* old = getenv("TMPDIR")) oldTemp = old;
    setenv("QV_SHELL_ROOT", (root.path() / "shell").c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    const std::string engine = qv::JoinPath(qv::ApplicationFolder(), "libTabrix.so");
    fs::copy_file(engine, qv::JoinPath(own, "libTabrix.so"));
    SetOwnFolder(own);
  }
  void TearDown() override {
    SetOwnFolder("");
    if (oldTemp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTemp.c_str(), 1);
  }

  std::string Write(const std::string& relative, const std::string& bytes) {
    return root.Write(relative, bytes);
  }

  testkit::TempFolder root{"rnv"};
  std::string own;
  std::string temp;
  std::string oldTemp;
};

}  // namespace rnv::testing
