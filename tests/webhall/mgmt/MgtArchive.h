// A ZIP archive for the management-site tests, made in memory.
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include "testkit/ZipBomb.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace mgmttest {

// The bytes of a ZIP archive of (entry name, bytes), made through a file in `folder`.
inline std::string MakeArchive(const std::filesystem::path& folder,
                               const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::string bytes = testkit::MakeZip(folder, [&entries](zipFile zip) {
    for (const auto& [name, data] : entries) {
      zip_fileinfo info{};
      EXPECT_EQ(ZIP_OK, zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                              Z_DEFAULT_COMPRESSION, 0));
      zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
      zipCloseFileInZip(zip);
    }
  });
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

}  // namespace mgmttest
