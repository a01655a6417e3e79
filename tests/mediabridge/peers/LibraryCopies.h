// Copies of Mediabridge loaded side by side in one process, each with its own module state:
// the library file is copied under a name of its own into a folder of the test's and opened.
//
//   LibraryCopies copies;                        // a fresh folder, removed at the end
//   void* library = copies.Load("A");            // libMediabridgeA.so, opened RTLD_LOCAL
//   Bind(library, "CFCA_CreateConnect", &create);
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace peers {

class LibraryCopies {
 public:
  LibraryCopies() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mediabridge-copies-XXXXXX").string();
    if (mkdtemp(pattern.data())) folder_ = pattern;
  }
  // The copies stay loaded for the process: their threads may outlive a test's objects.
  ~LibraryCopies() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  LibraryCopies(const LibraryCopies&) = delete;
  LibraryCopies& operator=(const LibraryCopies&) = delete;

  // The copy named `name`, opened; null (with a test failure) when it cannot be.
  void* Load(const std::string& name) {
    if (folder_.empty()) {
      ADD_FAILURE() << "no folder for the library copies";
      return nullptr;
    }
    const auto original = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libMediabridge.so";
    const auto file = folder_ / ("libMediabridge" + name + ".so");
    std::filesystem::copy_file(original, file);
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    return library;
  }

 private:
  std::filesystem::path folder_;
};

// Looks an export of a loaded copy up into a function pointer (a test failure when missing).
template <class Fn> void Bind(void* library, const char* name, Fn* out) {
  *out = library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
  EXPECT_NE(*out, nullptr) << name;
}

}  // namespace peers
