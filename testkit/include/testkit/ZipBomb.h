// ZIP archives made at test time, among them three that no real answer is: one that unpacks
// to far more than it holds, the same one lying about its size, and one of very many
// entries. Link PkgConfig::MINIZIP and ZLIB::ZLIB.
//
//   const std::string bomb = testkit::ZipBomb(folder.path(), 65ull << 20);  // ~65 KiB of archive
//   EXPECT_EQ(-1, UnzipToTempFolder(&unpacked, bomb.data(), bomb.size()));
#pragma once

#include <minizip/zip.h>
#include <zlib.h>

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

// The bomb's entry as its deflated bytes alone, with headers that declare `declared` bytes
// (and the checksum of all `unpacked`): a reader that trusts the headers sees a small file.
inline std::string LyingZipBomb(const std::filesystem::path& folder, std::uint64_t unpacked,
                                std::uint64_t declared) {
  z_stream deflater{};
  if (deflateInit2(&deflater, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string deflated, piece(1 << 16, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = unpacked;;) {
    const unsigned size = static_cast<unsigned>(left < zeros.size() ? left : zeros.size());
    left -= size;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), size);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    deflater.avail_in = size;
    do {
      deflater.next_out = reinterpret_cast<Bytef*>(piece.data());
      deflater.avail_out = static_cast<uInt>(piece.size());
      deflate(&deflater, left > 0 ? Z_NO_FLUSH : Z_FINISH);
      deflated.append(piece.data(), piece.size() - deflater.avail_out);
    } while (deflater.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&deflater);
  return MakeZip(folder, [&](zipFile zip) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip2_64(zip, "bomb.png", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_BEST_COMPRESSION, 1, 0) != ZIP_OK)
      return;
    zipWriteInFileInZip(zip, deflated.data(), static_cast<unsigned>(deflated.size()));
    zipCloseFileInZipRaw64(zip, declared, crc);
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
