// A scratch folder for the files a fuzz target reads or writes (one per program), a fence
// folder around a target folder for the targets that unpack archives, and the writing of
// an input into a file.
//   const std::filesystem::path& fence = FuzzFence("unzip-fuzz");
//   FuzzWriteFile(fence / "package.zip", data, size);
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzCheck.h"

// <temp>/qv-<name>-XXXXXX, made on the first call and removed when the program ends; later
// calls give the same folder.
inline const std::filesystem::path& FuzzFolder(const char* name) {
  struct Folder {
    explicit Folder(const char* name) {
      std::string pattern = (std::filesystem::temp_directory_path() / (std::string("qv-") + name + "-XXXXXX")).string();
      FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
      path = pattern;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static const Folder folder(name);
  return folder.path;
}

inline void FuzzWriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(static_cast<bool>(out.flush()));
}

// <folder>/fence with an empty folder "target" in it: an archive unpacked into the target
// must leave the rest of the fence as it was.
inline const std::filesystem::path& FuzzFence(const char* name) {
  static const std::filesystem::path fence = [name] {
    const std::filesystem::path made = FuzzFolder(name) / "fence";
    std::filesystem::create_directories(made / "target");
    return made;
  }();
  return fence;
}
