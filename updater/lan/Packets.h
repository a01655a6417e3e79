// The packets of the LAN exchange: an 8-byte header and one payload per type. Integers are
// little-endian; texts are length-prefixed (length counts the NUL) and NUL-terminated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rnv::lan {

enum PacketType : uint8_t {
  kQuery = 1,
  kQueryResponse = 2,
  kRequestSendFile = 3,
  kFileData = 4,
  kFileStatus = 5,
  kHeart = 7,
};

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxData = 10240;
// A name or key travels with its NUL in at most this many bytes; a hash in a fixed field.
constexpr size_t kMaxText = 512;
constexpr size_t kHashField = 33;
// The largest datagram: a class-2 response whose asked-for and offered names both fill their
// fields (the header, the addresses and ports, then two names with size and hash).
constexpr size_t kMaxDatagram = kHeaderSize + 16 + 2 * (4 + kMaxText + 8 + kHashField);
// A TCP payload announced larger than this is refused (the largest real one is a data
// packet: 10240 bytes, the key and two lengths).
constexpr uint32_t kMaxPayload = 16384;

struct Header {
  uint8_t pt = 1;
  uint8_t type = 0;
  uint8_t version = 1;
  uint32_t length = 0;
};

struct FileId {
  std::string name;
  int64_t size = 0;
  std::string hash;
  bool operator==(const FileId& other) const { return name == other.name && size == other.size && hash == other.hash; }
};

struct QueryPayload {
  int32_t layer = 0;
  uint32_t udpIp = 0;
  uint16_t udpPort = 0;
  uint32_t tcpIp = 0;
  uint16_t tcpPort = 0;
  FileId file;
  std::optional<FileId> offered;  // class-2 responses only
};

struct RequestPayload {
  FileId file;
  std::string key;
  int64_t begin = 0;
  int64_t end = 0;
};

struct DataPayload {
  std::string key;
  std::string data;
};

using Packet = std::vector<uint8_t>;

Packet BuildQuery(const QueryPayload& query, uint8_t pt);
// For pt 2 the response carries `offered` (set it).
Packet BuildQueryResponse(const QueryPayload& response, uint8_t pt);
Packet BuildRequestSendFile(const RequestPayload& request);
Packet BuildFileData(const std::string& key, const void* data, size_t length);
Packet BuildFileStatus(const std::string& key);
Packet BuildHeart();

// False when bit 14 is set or bit 15 clear.
bool ParseHeader(const uint8_t* bytes, size_t length, Header* header);
// False when a length or fixed field runs past the payload.
bool ParseQuery(const uint8_t* payload, size_t length, uint8_t pt, QueryPayload* out);
bool ParseRequestSendFile(const uint8_t* payload, size_t length, RequestPayload* out);
bool ParseFileData(const uint8_t* payload, size_t length, DataPayload* out);
bool ParseFileStatus(const uint8_t* payload, size_t length, std::string* key, uint32_t* status);
bool ParseHeart(const uint8_t* payload, size_t length, uint32_t* value);

}  // namespace rnv::lan
