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

// The archive with the stored data of entry `name` damaged: `count` bytes from its middle
// turned over, so that inflating them fails or gives other bytes.
inline std::string DamageEntryData(std::string zip, const std::string& name, size_t count = 16) {
  const size_t header = zip.find(name);  // the local header's name comes first
  const auto field = [&zip](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(zip[at]) | (static_cast<uint8_t>(zip[at + 1]) << 8));
  };
  const size_t start = header - 30;
  const size_t data = header + name.size() + field(start + 28);
  const size_t compressed = field(start + 18) | (field(start + 20) << 16);
  for (size_t i = data + compressed / 2; i < data + compressed / 2 + count && i < data + compressed; ++i)
    zip[i] = static_cast<char>(~zip[i]);
  return zip;
}

// The archive with entry `name`'s checksum changed in its local and its central header
// alike: its data inflates cleanly but is not what the checksum says.
inline std::string ChangeEntryChecksum(std::string zip, const std::string& name) {
  const size_t local = zip.find(name) - 30;
  zip[local + 14] = static_cast<char>(zip[local + 14] ^ 0x5A);
  const size_t central = zip.find(std::string("PK\x01\x02", 4));
  for (size_t at = central; at != std::string::npos; at = zip.find(std::string("PK\x01\x02", 4), at + 4)) {
    if (zip.compare(at + 46, name.size(), name) != 0) continue;
    zip[at + 16] = static_cast<char>(zip[at + 16] ^ 0x5A);
    break;
  }
  return zip;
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
