// The statistics service on the test kit's HTTP(S) server: it takes the uploader's packets
// (big-endian topic length, topic, big-endian gzip length, gzip stream), unpacks them and
// answers with a scripted JSON text.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/HttpServer.h"

namespace qvtest {

// ParsePacket fills the fields in wire order and stops where the body runs out, so a cut packet
// keeps what was read and leaves wellFormed false.
struct UploadedPacket {
  uint32_t topicLength = 0;
  std::string topic;
  uint32_t gzipLength = 0;
  std::string gzip;
  std::string json;  // the expanded record
  bool wellFormed = false;
};

inline std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window; adding 16 makes inflate accept a gzip wrapper only, so raw
  // deflate or zlib data fails.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return {};
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // A truncated stream ends the loop too: once the input is used up, inflate makes no progress and
  // returns Z_BUF_ERROR, and the result is empty.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : std::string();
}

inline UploadedPacket ParsePacket(const std::string& body) {
  UploadedPacket packet;
  auto be32 = [&](size_t at) {
    // Going through unsigned char stops bytes from 0x80 up from sign-extending into the higher
    // ones. The bytes 00 00 01 02 give 258.
    return static_cast<uint32_t>(static_cast<unsigned char>(body[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(body[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(body[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(body[at + 3]));
  };
  if (body.size() < 8) return packet;
  packet.topicLength = be32(0);
  // The 8 counts both length fields. Widening to size_t before adding keeps a huge topic length
  // from wrapping around in 32 bits.
  if (body.size() < 8 + static_cast<size_t>(packet.topicLength)) return packet;
  packet.topic = body.substr(4, packet.topicLength);
  packet.gzipLength = be32(4 + packet.topicLength);
  // Takes the whole rest of the body rather than gzipLength bytes, so a wrong declared length
  // shows up as a mismatch below.
  packet.gzip = body.substr(8 + packet.topicLength);
  packet.json = Gunzip(packet.gzip);
  packet.wellFormed = packet.gzip.size() == packet.gzipLength && !packet.json.empty();
  return packet;
}

class StatisticsService {
 public:
  explicit StatisticsService(testkit::HttpServer& server, std::string path = "/hadoop/upload") : path_(path) {
    server.Route("POST", path_, [this](const testkit::HttpRequest& request) {
      // Held for the whole handler, so the status and body of one answer always come from the same
      // Answer call.
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(ParsePacket(request.body));
      testkit::HttpResponse response;
      response.status = status_;
      response.headers = {{"Content-Type", "application/json"}};
      response.body = answer_;
      return response;
    });
  }

  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
  }

  std::vector<UploadedPacket> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<UploadedPacket> packets_;
  int status_ = 200;
  std::string answer_ = "{\"isSuccessed\":\"Y\",\"message\":\"ok\"}";
};

}  // namespace qvtest
