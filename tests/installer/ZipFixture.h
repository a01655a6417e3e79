// Builds ZIP archives for the installer's tests with minizip's writer.
#pragma once

#include <minizip/zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace installer_test {

struct ZipItem {
  ZipItem(std::string entryName, std::string bytes) : name(std::move(entryName)), data(std::move(bytes)) {}
  std::string name;
  std::string data;
  uint32_t dosDate = (44u << 25) | (6u << 21) | (15u << 16) | (10u << 11) | (30u << 5) | 5u;  // 2024-06-15 10:30:10
  uint32_t external = 0x20;                                                                  // archive
  uint32_t versionMadeBy = 0x0014;                                                           // MS-DOS host
  std::string localExtra;
};

inline std::string BuildZip(const std::filesystem::path& scratch, const std::vector<ZipItem>& items) {
  const std::string path = (scratch / "fixture.zip").string();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const ZipItem& item : items) {
    zip_fileinfo info{};
    info.dosDate = item.dosDate;
    info.external_fa = !item.name.empty() && item.name.back() == '/' ? 0x10 : item.external;
    zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, item.localExtra.data(),
                            static_cast<uInt>(item.localExtra.size()), nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                            -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, item.versionMadeBy, 0, 0);
    if (!item.data.empty()) zipWriteInFileInZip(zip, item.data.data(), static_cast<unsigned>(item.data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

// An extended-timestamp block with the modification time (and access time when given).
inline std::string TimestampBlock(uint32_t modified, const uint32_t* accessed = nullptr) {
  std::string block = "UT";
  const uint8_t size = static_cast<uint8_t>(1 + 4 + (accessed ? 4 : 0));
  block += static_cast<char>(size);
  block += '\0';
  block += static_cast<char>(accessed ? 3 : 1);
  for (uint32_t value : {modified, accessed ? *accessed : 0u}) {
    for (int i = 0; i < 4; ++i) block += static_cast<char>((value >> (8 * i)) & 0xFF);
    if (!accessed) break;
  }
  return block;
}

}  // namespace installer_test
