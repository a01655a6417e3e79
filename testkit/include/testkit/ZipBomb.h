// ZIP archives made at test time, among them two that no real answer is: one that unpacks
// to far more than it holds, and one of very many entries. Link PkgConfig::MINIZIP.
//
//   const std::string bomb = testkit::ZipBomb(folder.path(), 65ull << 20);  // ~65 KiB of archive
//   EXPECT_EQ(-1, UnzipToTempFolder(&unpacked, bomb.data(), bomb.size()));
#pragma once

#include <minizip/zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testkit {

// Makes an archive through a file in `folder` with `add(zip)` (minizip's writing calls) and
// returns its bytes; the file is gone again.
template <class Add>
std::string MakeZip(const std::filesystem::path& folder, Add add) {
  const std::string path = (folder / "made.zip").string();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return {};
  add(zip);
  zipClose(zip, nullptr);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return bytes;
}

// One entry, "bomb.png", of `unpacked` zero bytes, deflated (about a thousandth of its size).
inline std::string ZipBomb(const std::filesystem::path& folder, std::uint64_t unpacked) {
  return MakeZip(folder, [unpacked](zipFile zip) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, "bomb.png", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_BEST_COMPRESSION, 1) != ZIP_OK)
      return;
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = unpacked; left > 0;) {
      const unsigned piece = static_cast<unsigned>(left < zeros.size() ? left : zeros.size());
      zipWriteInFileInZip(zip, zeros.data(), piece);
      left -= piece;
    }
    zipCloseFileInZip(zip);
  });
}

// `count` entries "<n>-1.png" of one byte each.
inline std::string ZipOfManyEntries(const std::filesystem::path& folder, std::uint64_t count) {
  return MakeZip(folder, [count](zipFile zip) {
    for (std::uint64_t n = 0; n < count; ++n) {
      zip_fileinfo info{};
      const std::string name = std::to_string(n) + "-1.png";
      if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION) != ZIP_OK)
        return;
      zipWriteInFileInZip(zip, "x", 1);
      zipCloseFileInZip(zip);
    }
  });
}

}  // namespace testkit
